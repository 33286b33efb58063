"""Where fingerprints are kept: an .npz archive or a Parquet dataset.

Both stores take a run's parts through one small interface
(``quorvel.stores.base``); ``open_store`` picks the store by the output's
form, and ``load_fingerprints`` reads either back into the same records.
"""

from __future__ import annotations

import os

from quorvel.errors import SettingsError, literal
from quorvel.reading.collect import is_url
from quorvel.stores.base import PartTarget, PartWriter, Problem, RunStore, VerifyReport
from quorvel.stores.npz import NpzStore, check_archive, load_archive
from quorvel.stores.parquet import ParquetStore, check_dataset, load_dataset
from quorvel.stores.records import Failure, FingerprintRecord, InputInfo, PartResult

__all__ = [
    "Failure",
    "FingerprintRecord",
    "InputInfo",
    "PartResult",
    "PartTarget",
    "PartWriter",
    "Problem",
    "RunStore",
    "VerifyReport",
    "load_fingerprints",
    "open_store",
    "store_kind",
    "stored_kind",
    "verify",
]


def store_kind(output: str) -> str:
    """``"npz"`` or ``"parquet"`` by the output's name; SettingsError for any other name."""
    name = output.rstrip("/")
    if name.endswith(".parquet"):
        return "parquet"
    if name.endswith(".npz"):
        return "npz"
    raise SettingsError(
        "output",
        output,
        f"{{output}} {literal(output)} is neither an .npz archive (NAME.npz) nor a "
        "Parquet dataset folder (NAME.parquet); name it as one of the two",
    )


def stored_kind(path: str) -> str:
    """``"npz"`` or ``"parquet"``: what is stored at ``path``, to read or check it.

    By its name first, as a run names its output (``store_kind``); a name
    that says neither is a dataset when it is a folder or a URL, an archive
    otherwise."""
    name = path.rstrip("/")
    if name.endswith((".npz", ".parquet")):
        return store_kind(name)
    return "parquet" if is_url(path) or os.path.isdir(path) else "npz"


def open_store(output: str) -> RunStore:
    """The store of a run writing to ``output``: an archive or a dataset, by its name."""
    if store_kind(output) == "parquet":
        return ParquetStore(output)
    return NpzStore(output)


def load_fingerprints(path: str | os.PathLike[str]) -> dict[str, FingerprintRecord]:
    """Reads an archive or a Parquet dataset written by ``quorvel fingerprint``.

    Returns a dict from input key to ``FingerprintRecord``, in the order the
    inputs were given. A dataset is a folder (or an fsspec URL) and needs
    pyarrow; the records of a dataset equal those of the archive of the same
    inputs. Every file of a dataset is checked against its manifest first.
    Raises ValueError when the file is not such an archive, and DatasetError
    (a ValueError) when the dataset is unfinished or does not hold what its
    manifest lists (a part missing, cut short, changed, copied in from
    another run or twice, or a file that is not the dataset's), naming the
    file; OSError when it cannot be read.

    Parameters
    ----------
    path : str or os.PathLike
        An archive (``NAME.npz``), or a dataset folder or URL (``NAME.parquet``).

    Returns
    -------
    dict of str to FingerprintRecord
        Each input's key to its fingerprints and metadata, in input order.

    Raises
    ------
    ValueError
        When the file is not an archive written by quorvel.
    DatasetError
        When the dataset is unfinished or does not hold what its manifest
        lists; the message names the file and says what to do.
    OSError
        When the file cannot be read (``FileNotFoundError`` when missing).

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> np.save("a.npy", np.ones((2, 64), np.float32))
    >>> np.save("b.npy", np.zeros(32, np.float32))
    >>> summary = quorvel.fingerprint_files(["a.npy", "b.npy"], "ab.npz", J=4, depth=1)
    >>> records = quorvel.load_fingerprints("ab.npz")
    >>> {key: record.fingerprint.shape for key, record in records.items()}
    {'a.npy': (2, 64), 'b.npy': (32,)}
    """
    text = os.fspath(path)
    if stored_kind(text) == "parquet":
        return load_dataset(text)
    return load_archive(text)


def verify(path: str | os.PathLike[str]) -> VerifyReport:
    """Checks an archive or a dataset written by ``quorvel fingerprint`` in place.

    A dataset's every file is compared with its manifest (size and SHA-256)
    and every page's checksum is checked; an archive's every member is
    checked against its CRC, and every key it lists must have its array.
    Returns a ``VerifyReport``: ``sound`` when ``problems`` is empty, else
    one ``Problem`` per file (its name, what is wrong, what to do). Raises
    OutputError when there is nothing at ``path`` to check.

    Parameters
    ----------
    path : str or os.PathLike
        An archive (``NAME.npz``), or a dataset folder or URL (``NAME.parquet``).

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
    >>> np.save("x.npy", np.ones(64, np.float32))
    >>> summary = quorvel.fingerprint_files(["x.npy"], "x.npz", J=4, depth=1)
    >>> quorvel.verify("x.npz").sound
    True
    >>> with open("x.npz", "r+b") as archive:  # flip one byte of the stored array
    ...     _ = archive.seek(200)
    ...     byte = archive.read(1)
    ...     _ = archive.seek(200)
    ...     _ = archive.write(bytes([byte[0] ^ 0xFF]))
    >>> quorvel.verify("x.npz").sound
    False
    """
    text = os.fspath(path)
    if stored_kind(text) == "parquet":
        return check_dataset(text)
    return check_archive(text)
