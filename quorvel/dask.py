"""Fingerprints of the rows of a ``dask.array``, computed block by block.

``fingerprint(array, J, Q, depth)``, or ``fingerprint(array, cfg)`` with a
``WSTConfig`` as ``quorvel.fingerprint`` takes it, gives a lazy dask array
equal, bit for bit, to ``quorvel.fingerprint`` of the whole array: each row
is fingerprinted on its own, so cutting the array between rows changes
nothing, and the array is first rechunked so that every block holds whole
rows. Needs the extra ``quorvel[dask]``.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from _quorvel_core import WSTConfig
from _quorvel_core import fingerprint as engine_fingerprint
from quorvel.extras import require
from quorvel.settings import Settings, check_settings


def _dask_array() -> Any:
    return require("dask.array", "dask", "quorvel.dask")


def fingerprint(
    array: Any, J: int | WSTConfig = 8, Q: int | None = None, depth: int | None = None
) -> Any:
    """The fingerprints of ``array`` (B, N) or (N,), as a float32 dask array of its shape.

    The settings are ``J``, ``Q`` and ``depth`` (default 8, 1, 2), or a
    ``WSTConfig`` in place of ``J``, as for ``quorvel.fingerprint(x, cfg)``;
    the configuration is read, not written (the computation is lazy, so its
    ``l1_norm_psi`` is left as it is). Anything ``dask.array.asarray`` takes
    is accepted. Raises SettingsError (a ValueError) for settings no signal
    can use, ValueError for a rank other than 1 or 2, and TypeError for a
    configuration given together with ``Q`` or ``depth``.

    Parameters
    ----------
    array : dask.array.Array or array_like
        One signal (N,) or signals (B, N), one per row.
    J : int or WSTConfig, default 8
        Octaves of the filter bank, or a whole configuration.
    Q : int, optional
        Responses per octave (default 1); not with a configuration.
    depth : int, optional
        Layers (default 2); not with a configuration.

    Returns
    -------
    dask.array.Array
        Lazy float32 fingerprints of ``array``'s shape, rechunked to whole
        rows.

    Raises
    ------
    SettingsError
        For settings no signal can use.
    ValueError
        For an array of a rank other than 1 or 2.
    TypeError
        For a configuration given together with ``Q`` or ``depth``.
    ImportError
        Without Dask (the extra ``quorvel[dask]``).

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np, quorvel, quorvel.dask
    >>> rows = np.random.default_rng(0).standard_normal((6, 512)).astype(np.float32)
    >>> lazy = quorvel.dask.fingerprint(da.from_array(rows, chunks=(2, 128)), 8, 1, 2)
    >>> lazy.chunks  # whole rows in every block
    ((2, 2, 2), (512,))
    >>> whole = quorvel.fingerprint(rows, quorvel.WSTConfig(8, 1, 2))
    >>> bool(np.array_equal(lazy.compute(scheduler="synchronous"), whole))
    True
    """
    da = _dask_array()
    if isinstance(J, WSTConfig):
        if Q is not None or depth is not None:
            raise TypeError("fingerprint() takes a WSTConfig or J, Q and depth, not both")
        settings = Settings(J.J, J.Q, J.depth)
    else:
        settings = Settings(J, 1 if Q is None else Q, 2 if depth is None else depth)
    settings = check_settings(settings)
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
        settings.J,
        settings.Q,
        settings.depth,
        dtype=np.float32,
        chunks=whole.chunks,
        meta=np.empty((0,) * whole.ndim, np.float32),
    )


def _fingerprint_block(block: NDArray[Any], J: int, Q: int, depth: int) -> NDArray[np.float32]:
    # A configuration cannot be pickled, so each block makes its own.
    return engine_fingerprint(block, WSTConfig(J, Q, depth))
