"""Checking what a path holds in place, whatever wrote it: an identification
library (``quorvel index``), or a dataset or an archive (``quorvel
fingerprint``)."""

from __future__ import annotations

import os

from quorvel.identify import storage
from quorvel.identify.library import verify_library
from quorvel.stores import verify as verify_store
from quorvel.stores.base import VerifyReport


def verify(path: str | os.PathLike[str]) -> VerifyReport:
    """Checks a library, a dataset or an archive in place, reading every byte.

    A library (``quorvel index``) is checked by ``verify_library``: every
    file of the generation answering against its manifest, and its dataset
    of codes; a dataset or an archive (``quorvel fingerprint``) as
    ``quorvel.stores.verify`` checks it. Returns a ``VerifyReport``, sound
    when its ``problems`` are none.

    Parameters
    ----------
    path : str or os.PathLike
        A library's folder, a dataset folder or URL, or an archive.

    Returns
    -------
    VerifyReport
        ``sound``, or the ``problems`` found, one per file.

    Raises
    ------
    OutputError
        When there is nothing at ``path`` to check.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> noise = np.random.default_rng(4).standard_normal(40000)
    >>> _ = quorvel.Library.build("checked.library", [("noise", noise, 8000)])
    >>> report = quorvel.verify("checked.library")
    >>> report.sound, report.kind, report.inputs
    (True, 'library', 1)
    """
    if storage.is_library(path):
        return verify_library(path)
    return verify_store(path)
