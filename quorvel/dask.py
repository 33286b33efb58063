"""Fingerprints of the rows of a ``dask.array``, computed block by block.

``fingerprint(array, J, Q, depth)`` gives a lazy dask array equal, bit for
bit, to ``quorvel.fingerprint`` of the whole array: each row is fingerprinted
on its own, so cutting the array between rows changes nothing, and the
array is first rechunked so that every block holds whole rows. Needs the
extra ``quorvel[dask]``.
"""

from __future__ import annotations

import importlib
from typing import Any

import numpy as np
from numpy.typing import NDArray

import quorvel
from quorvel.running.fingerprinting import Settings, check_settings


def _dask_array() -> Any:
    try:
        return importlib.import_module("dask.array")
    except ImportError:
        raise ImportError("quorvel.dask needs Dask: pip install 'quorvel[dask]'") from None


def fingerprint(array: Any, J: int = 8, Q: int = 1, depth: int = 2) -> Any:
    """The fingerprints of ``array`` (B, N) or (N,), as a float32 dask array of its shape.

    Anything ``dask.array.asarray`` takes is accepted. Raises ValueError for
    settings no signal can use and for a rank other than 1 or 2.
    """
    da = _dask_array()
    check_settings(Settings(J, Q, depth))
    rows = da.asarray(array)
    if rows.ndim not in (1, 2):
        raise ValueError(
            f"expected a 1-D signal or a 2-D array of signals, one per row; "
            f"got {rows.ndim} dimensions, shape {rows.shape}"
        )
    # A row split across blocks would be fingerprinted in pieces.
    whole = rows.rechunk({rows.ndim - 1: -1})
    return whole.map_blocks(
        _fingerprint_block,
        J,
        Q,
        depth,
        dtype=np.float32,
        chunks=whole.chunks,
        meta=np.empty((0,) * whole.ndim, np.float32),
    )


def _fingerprint_block(block: NDArray[Any], J: int, Q: int, depth: int) -> NDArray[np.float32]:
    # A configuration cannot be pickled, so each block makes its own.
    return quorvel.fingerprint(block, quorvel.WSTConfig(J, Q, depth))
