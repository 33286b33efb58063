"""Where fingerprints are kept: an .npz archive or a Parquet dataset.

Both stores take a run's parts through one small interface
(``quorvel.stores.base``); ``open_store`` picks the store by the output's
form, and ``load_fingerprints`` reads either back into the same records.
"""

from __future__ import annotations

import os

from quorvel.errors import SettingsError, literal
from quorvel.stores.base import PartTarget, PartWriter, RunStore
from quorvel.stores.npz import NpzStore, load_archive
from quorvel.stores.parquet import ParquetStore, load_dataset
from quorvel.stores.records import Failure, FingerprintRecord, InputInfo, PartResult

__all__ = [
    "Failure",
    "FingerprintRecord",
    "InputInfo",
    "PartResult",
    "PartTarget",
    "PartWriter",
    "RunStore",
    "load_fingerprints",
    "open_store",
    "store_kind",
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
    inputs. Raises ValueError when the file is not such an archive, or the
    dataset is unfinished, and OSError when it cannot be read.
    """
    text = os.fspath(path)
    if os.path.isdir(text) or "://" in text:
        return load_dataset(text)
    return load_archive(text)
