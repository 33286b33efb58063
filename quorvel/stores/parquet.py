"""Fingerprint datasets: one folder of Parquet parts, its writer and its reader.

A dataset is a folder (local or an fsspec URL) that pandas, Polars, DuckDB,
Spark and pyarrow read as one table:

``part-PPPPPPPPP-HHHHHHHHHHHH.parquet``
    One part per group of inputs, one row per signal, in input order then
    row order. ``P`` is the position of the group's first input in the run's
    list of inputs, ``H`` a digest of the group's keys, so a part's name
    depends only on what it holds: a task run twice writes the same file.
    Columns: ``key`` (string), ``row`` (int32, the signal's row in its input;
    0 for a 1-D input), ``sample_rate`` (float64, null when the input has
    none), ``channels`` (int32, null when not audio), ``source_format``
    (string), ``samples`` (int64), ``J``, ``Q``, ``depth`` (int32),
    ``version`` (string), ``label`` (string, the signal's name where its
    input gives one: a table's column name or the first field of its line;
    null otherwise) and ``fingerprint`` (list<float32>). Rows go in row
    groups of thousands of rows, inputs side by side. The file's key-value
    metadata ``quorvel`` (JSON) holds the settings and version that wrote
    the part and lists its inputs with their shapes (so that a 1-D input and
    an input without rows come back as they were) and where each was read
    (its absolute path or URL, by which a resumed run knows the inputs done
    whatever its working directory), plus the inputs of the group that
    failed.
``_quorvel.json``
    The settings of the run and whether it finished; written first, so that
    a resumed run can refuse different settings before any work.
``_errors``
    When a run kept going past inputs that failed, one JSON line per such
    input: its key, its location and the reason.
``_manifest.json``
    Written last, when the run is complete: every part with its rows, its
    size in bytes and its SHA-256, the ``_errors`` file likewise, and the
    settings and version of quorvel that wrote them. Reading the dataset
    (``load_fingerprints``), completing it (``resume``) and checking it
    (``quorvel verify``) compare every file with it, so a part missing, cut
    short, changed, copied in from another run or twice is an error that
    names the file; a resumed run writes again the parts that lost or
    changed bytes, from their inputs, and refuses files it did not write.
    Each page of a part also carries a CRC, checked on every read, which
    finds damage where no manifest is written yet (an interrupted run).

Parts are written under a hidden temporary name (``.part-...tmp``, which
readers of the dataset skip) and renamed into place when complete: a reader
never sees a partial part, and an interrupted run keeps exactly its finished
parts. A temporary name holds the run's own identifier
(``.NAME.RUN-XXXXXXXX.tmp``), and a run removes only the temporary files
that carry its identifier: never a file it did not make, such as a user's
``.notes.tmp``, nor one of another run.

While a run writes a local dataset it holds the lock of ``.quorvel.lock``
in the folder (see ``quorvel.stores.locking``): a second run on the same
dataset refuses at once. A folder is taken as a new dataset only when it is
empty; one that holds anything but a dataset, hidden files included, is
refused. Each part is written by the process that fingerprints its inputs
(see ``quorvel.running``); the parts are planned from the list of inputs
alone, never from the number of workers, so every way of running a job
gives the same files.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import posixpath
import re
import stat
import uuid
from collections.abc import Sequence
from dataclasses import asdict, dataclass, field
from typing import Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

from quorvel.errors import DatasetError, InputError, OutputError, literal
from quorvel.extras import require
from quorvel.reading.collect import InputFile, filesystem, is_url
from quorvel.reading.files import RefusedFile, open_binary, read_whole, refusal, system_reason
from quorvel.settings import Settings
from quorvel.stores.base import (
    DAMAGED,
    PART_PREFIX,
    REFUSED,
    SEAL,
    Columns,
    Problem,
    VerifyReport,
    part_metadata,
    part_name,
    present_keys,
    problem,
    result_of,
    sealed,
    unsealed,
)
from quorvel.stores.locking import OutputLock
from quorvel.stores.records import Failure, FingerprintRecord, InputInfo, PartFile, PartResult
from quorvel.version import VERSION

STATE_FILE = "_quorvel.json"
ERRORS_FILE = "_errors"
MANIFEST_FILE = "_manifest.json"
MANIFEST_FORMAT = 1
METADATA_KEY = "quorvel"
PART_SUFFIX = ".parquet"
TEMPORARY_SUFFIX = ".tmp"
LOCK_FILE = ".quorvel.lock"

# Dictionaries pay only for the columns that repeat a few values; statistics
# only for the small columns, which are every column but the fingerprint.
# Tried on the fingerprint values, either one costs several times what the
# engine spends on them (and a dictionary of noise-like floats makes the file
# larger, not smaller).
DICTIONARY_COLUMNS = ["key", "source_format", "version", "label"]

# Rows are written in row groups of about this many rows (fewer when their
# fingerprints pass the byte bound first, as those of long recordings do):
# large enough that a reader pays little per group, small enough that a
# writer holds little.
ROW_GROUP_ROWS = 8192
ROW_GROUP_BYTES = 16 << 20

# The most that the files describing a dataset (the state file and the
# manifest) may hold: a manifest lists about 150 bytes a part, so this is
# room for hundreds of thousands of parts, and no file of another kind put
# in their place makes a reader take more.
DESCRIPTION_BYTES = 64 << 20


def writer_options(table_schema: Any) -> dict[str, Any]:
    return {
        "use_dictionary": DICTIONARY_COLUMNS,
        "write_statistics": [name for name in table_schema.names if name != "fingerprint"],
        # A CRC of every page, which readers that ask for it check: a part
        # damaged where no manifest says what it should be is still found.
        "write_page_checksum": True,
        # Fingerprint values are float32 noise to a byte-level compressor
        # (Snappy saves nothing on them but takes a fifth of the writing);
        # the other columns repeat and compress well.
        "compression": {
            name: "none" if name == "fingerprint" else "snappy" for name in table_schema.names
        },
    }


def pyarrow_modules() -> tuple[Any, Any]:
    """pyarrow and pyarrow.parquet, or an error naming the extra that brings them."""
    job = "a Parquet dataset"
    return require("pyarrow", "parquet", job), require("pyarrow.parquet", "parquet", job)


class _Digesting:
    """A file being written, and the size and SHA-256 of what was written to it,
    so that a part's digest costs no second read. pyarrow only ever appends."""

    def __init__(self, file: BinaryIO) -> None:
        self._file = file
        self.size = 0
        self.sha256 = hashlib.sha256()
        # pyarrow asks for this from C++ where it cannot pass on an exception:
        # a plain attribute runs no Python code, so a worker's stop (raised
        # by its signal handler) cannot land there and be lost.
        self.closed = False

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        self.sha256.update(view)
        self.size += len(view)
        self._file.write(view)
        return len(view)

    def tell(self) -> int:
        return self.size

    def flush(self) -> None:
        self._file.flush()

    def writable(self) -> bool:
        return True

    def readable(self) -> bool:
        return False

    def seekable(self) -> bool:
        return False

    def close(self) -> None:
        self._file.close()
        self.closed = True


# --- where parts go ----------------------------------------------------------------------


def new_run_id() -> str:
    """An identifier for one run, carried by the name of every temporary file it makes."""
    return uuid.uuid4().hex[:16]


class Folder:
    """A dataset's folder, on the local file system or behind an fsspec URL.

    ``run`` identifies the run that writes through this folder: its
    temporary files carry it, and ``remove_temporaries`` removes only those.
    A failure to change the folder is raised as OutputError naming the file
    and the system's reason.
    """

    def __init__(self, root: str, run: str | None = None) -> None:
        root = root.removeprefix("file://")
        self.shown = root
        self.local = not is_url(root)
        self.root = os.path.abspath(root) if self.local else root
        self.run = new_run_id() if run is None else run
        self.fs: Any = None
        self.path = self.root
        if not self.local:
            self.fs, self.path = filesystem(root)

    def failed(self, doing: str, name: str, err: OSError) -> OutputError:
        return OutputError(f"cannot {doing} {self.shown_name(name)}: {err.strerror or err}")

    def join(self, name: str) -> str:
        return os.path.join(self.path, name) if self.local else posixpath.join(self.path, name)

    def shown_name(self, name: str) -> str:
        """A file of the folder as the user would name it: below the folder as given."""
        return (
            posixpath.join(self.shown, name) if not self.local else os.path.join(self.shown, name)
        )

    def exists(self, name: str = "") -> bool:
        target = self.join(name) if name else self.path
        return os.path.exists(target) if self.local else bool(self.fs.exists(target))

    def is_folder(self) -> bool:
        return os.path.isdir(self.path) if self.local else bool(self.fs.isdir(self.path))

    def makedirs(self) -> bool:
        """Makes the folder (and its parents) when missing; returns whether it made it."""
        try:
            if not self.local:
                self.fs.makedirs(self.path, exist_ok=True)
                return False
            parent = os.path.dirname(self.path)
            os.makedirs(parent, exist_ok=True)
            try:
                os.mkdir(self.path)
            except FileExistsError:
                if not os.path.isdir(self.path):
                    raise
                return False
            return True
        except OSError as err:
            raise OutputError(f"cannot write {self.shown}: {err.strerror or err}") from None

    def names(self) -> list[str]:
        if not self.is_folder():
            return []
        if self.local:
            return sorted(os.listdir(self.path))
        return sorted(
            posixpath.basename(entry.rstrip("/")) for entry in self.fs.ls(self.path, detail=False)
        )

    def parts(self) -> list[str]:
        return [
            name
            for name in self.names()
            if name.startswith(PART_PREFIX) and name.endswith(PART_SUFFIX)
        ]

    def open(self, name: str, mode: str) -> BinaryIO:
        """The file ``name`` opened in binary ``mode``; read from a local
        folder, only a regular file, never through a link (see
        ``quorvel.reading.files``)."""
        if self.local:
            if "r" in mode:
                return open_binary(self.join(name), follow_links=False)  # type: ignore[return-value]
            return open(self.join(name), mode)  # type: ignore[return-value]
        return self.fs.open(self.join(name), mode)  # type: ignore[no-any-return]

    def size(self, name: str) -> int:
        """The size of the file ``name`` in bytes, as it lies in the folder
        (a link is not followed); RefusedFile for anything but a regular file."""
        path = self.join(name)
        if not self.local:
            return int(self.fs.size(path))
        mode = os.lstat(path)
        if not stat.S_ISREG(mode.st_mode):
            raise refusal(path, mode.st_mode, follow_links=False)
        return mode.st_size

    def read_bytes(self, name: str, most: int | None = None) -> bytes:
        """Every byte of the file ``name``: a regular file, never read through a
        link, refused unread when larger than ``most`` bytes."""
        if self.local:
            return read_whole(self.join(name), most=most, follow_links=False)
        if most is not None and self.size(name) > most:
            raise RefusedFile(
                self.join(name), f"it is larger than the {most} bytes a file of its kind may be"
            )
        with self.open(name, "rb") as f:
            return f.read()

    def temporary(self, name: str) -> str:
        """A new hidden name under which ``name`` is written before it is published."""
        return f".{name}.{self.run}-{uuid.uuid4().hex[:8]}{TEMPORARY_SUFFIX}"

    def is_temporary(self, name: str) -> bool:
        """Whether ``name`` is a temporary file of this folder's run."""
        found = _TEMPORARY.fullmatch(name)
        return found is not None and found["run"] == self.run

    def publish(self, temporary: str, name: str) -> None:
        try:
            if self.local:
                os.replace(self.join(temporary), self.join(name))
            else:
                self.fs.mv(self.join(temporary), self.join(name))
        except OSError as err:
            raise self.failed("write", name, err) from None

    def remove(self, name: str) -> None:
        try:
            if self.local:
                os.unlink(self.join(name))
            else:
                self.fs.rm(self.join(name))
        except FileNotFoundError:
            pass
        except OSError as err:
            raise self.failed("remove", name, err) from None

    def discard(self, name: str) -> None:
        """Removes a temporary file of this run if it can: called on the way
        out of a failure, it must not hide that failure behind its own."""
        try:
            self.remove(name)
        except OutputError:
            pass

    def read_text(self, name: str) -> str:
        """A file of the dataset's own that describes it (state, manifest)."""
        return self.read_bytes(name, most=DESCRIPTION_BYTES).decode("utf-8")

    def write_text(self, name: str, text: str) -> None:
        temporary = self.temporary(name)
        try:
            with self.open(temporary, "wb") as f:
                f.write(text.encode("utf-8"))
            self.publish(temporary, name)
        except OSError as err:
            self.discard(temporary)
            raise self.failed("write", name, err) from None
        except BaseException:
            self.discard(temporary)
            raise

    def remove_temporaries(self) -> None:
        """Removes what this run's interrupted writers left, which no reader ever
        looks at; the temporary files of other runs and every other file stay."""
        try:
            names = self.names()
        except OSError:
            return  # the folder is gone or unreadable: nothing of ours to find
        for name in names:
            if self.is_temporary(name):
                self.discard(name)


# A run's temporary file: ``.NAME.RUN-XXXXXXXX.tmp`` (see ``Folder.temporary``).
_TEMPORARY = re.compile(r"\..+\.(?P<run>[0-9a-f]{16})-[0-9a-f]{8}\.tmp")


def schema(pa: Any, columns: Columns | None = None) -> Any:
    """The table of a fingerprint dataset, or, with ``columns``, of a dataset
    of named values: the same columns but J, Q, depth and fingerprint, then
    one column per value."""
    # Where each row came from, then (after the settings of fingerprints) the
    # version that wrote it and the row's name: every dataset has these.
    origin = [
        ("key", pa.string()),
        ("row", pa.int32()),
        ("start", pa.int64()),
        ("sample_rate", pa.float64()),
        ("channels", pa.int32()),
        ("source_format", pa.string()),
        ("samples", pa.int64()),
    ]
    written = [("version", pa.string()), ("label", pa.string())]
    if columns is not None:
        kind = getattr(pa, columns.dtype)()
        return pa.schema([*origin, *written, *((name, kind) for name in columns.names)])
    settings = [("J", pa.int32()), ("Q", pa.int32()), ("depth", pa.int32())]
    return pa.schema([*origin, *settings, *written, ("fingerprint", pa.list_(pa.float32()))])


class _RowGroup:
    """Rows of one or more inputs held until they fill a row group.

    Rows are kept as the blocks they came in, with what each row's columns
    need; the table is built once per row group, column by column, so that an
    input of one signal costs a few list appends rather than a table of its own.
    """

    def __init__(self) -> None:
        self.rows = 0
        self.nbytes = 0
        self.blocks: list[tuple[InputInfo, int, NDArray[Any]]] = []

    def add(self, info: InputInfo, first: int, rows: NDArray[Any]) -> None:
        self.blocks.append((info, first, rows))
        self.rows += rows.shape[0]
        self.nbytes += rows.nbytes

    def table(self, pa: Any, settings: Settings, named: Columns | None = None) -> Any:
        """The rows as a table of the dataset's schema; with frames, each signal
        (channel) takes as many rows as it has frames, and frame f starts at
        sample f * hop."""
        keys: list[str] = []
        rates: list[float | None] = []
        channels: list[int | None] = []
        formats: list[str] = []
        labels: list[str | None] = []
        row_index: list[NDArray[np.int64]] = []
        starts: list[NDArray[np.int64]] = []
        lengths: list[NDArray[np.int64]] = []
        values: list[NDArray[np.float32]] = []
        for info, first, rows in self.blocks:
            count, length = rows.shape
            per_row = 1 if info.frame_length is None else max(1, info.shape[-2])
            index = np.arange(first, first + count, dtype=np.int64)
            signal = index // per_row
            keys += [info.key] * count
            rates += [info.sample_rate] * count
            channels += [info.channels] * count
            formats += [info.source_format] * count
            if info.labels is None:
                labels += [None] * count
            else:
                labels += [info.labels[int(row)] for row in signal]
            row_index.append(signal)
            starts.append(index % per_row * (info.frame_hop or 0))
            lengths.append(np.full(count, length if named is None else info.samples, np.int64))
            if named is None:
                values.append(np.ascontiguousarray(rows, dtype=np.float32).reshape(-1))
            else:
                values.append(rows)
        count = self.rows
        if named is not None:
            return self._named(
                pa,
                named,
                keys,
                rates,
                channels,
                formats,
                labels,
                row_index,
                starts,
                lengths,
                values,
            )
        sizes = np.concatenate(lengths) if lengths else np.zeros(0, np.int64)
        # A row group is bounded in bytes, so its offsets fit the list type's int32.
        offsets = np.zeros(count + 1, np.int32)
        np.cumsum(sizes, out=offsets[1:])
        flat = np.concatenate(values) if values else np.zeros(0, np.float32)
        signals = np.concatenate(row_index) if row_index else np.zeros(0, np.int64)
        rate_values = np.array([np.nan if rate is None else rate for rate in rates], np.float64)
        channel_values = np.array([0 if c is None else c for c in channels], np.int32)
        columns = [  # in the schema's order
            _strings(pa, keys),
            _numbers(pa, pa.int32(), signals.astype(np.int32)),
            _numbers(pa, pa.int64(), np.concatenate(starts) if starts else np.zeros(0, np.int64)),
            _numbers(pa, pa.float64(), rate_values, [rate is not None for rate in rates]),
            _numbers(pa, pa.int32(), channel_values, [c is not None for c in channels]),
            _strings(pa, formats),
            _numbers(pa, pa.int64(), sizes),
            _numbers(pa, pa.int32(), np.full(count, settings.J, np.int32)),
            _numbers(pa, pa.int32(), np.full(count, settings.Q, np.int32)),
            _numbers(pa, pa.int32(), np.full(count, settings.depth, np.int32)),
            _strings(pa, [VERSION] * count),
            _strings(pa, labels),
            pa.ListArray.from_arrays(
                _numbers(pa, pa.int32(), offsets), _numbers(pa, pa.float32(), flat)
            ),
        ]
        return pa.Table.from_arrays(columns, schema=schema(pa))

    def _named(
        self,
        pa: Any,
        columns: Columns,
        keys: list[str],
        rates: list[float | None],
        channels: list[int | None],
        formats: list[str],
        labels: list[str | None],
        row_index: list[NDArray[np.int64]],
        starts: list[NDArray[np.int64]],
        lengths: list[NDArray[np.int64]],
        values: list[NDArray[Any]],
    ) -> Any:
        """The rows as a table of named values: one column per value."""
        count = self.rows
        width = len(columns.names)
        dtype = np.dtype(columns.dtype)
        block = (
            np.concatenate([rows.reshape(-1, width) for rows in values])
            if values
            else np.zeros((0, width), dtype)
        ).astype(dtype, copy=False)
        rate_values = np.array([np.nan if rate is None else rate for rate in rates], np.float64)
        channel_values = np.array([0 if c is None else c for c in channels], np.int32)
        empty = np.zeros(0, np.int64)
        kind = getattr(pa, columns.dtype)()
        arrays = [  # in the schema's order
            _strings(pa, keys),
            _numbers(pa, pa.int32(), np.concatenate([empty, *row_index]).astype(np.int32)),
            _numbers(pa, pa.int64(), np.concatenate([empty, *starts])),
            _numbers(pa, pa.float64(), rate_values, [rate is not None for rate in rates]),
            _numbers(pa, pa.int32(), channel_values, [c is not None for c in channels]),
            _strings(pa, formats),
            _numbers(pa, pa.int64(), np.concatenate([empty, *lengths])),
            _strings(pa, [VERSION] * count),
            _strings(pa, labels),
            *(_numbers(pa, kind, np.ascontiguousarray(block[:, i])) for i in range(width)),
        ]
        return pa.Table.from_arrays(arrays, schema=schema(pa, columns))


# Columns are built from their buffers: pyarrow's converters of Python lists
# and NumPy arrays load pandas on first use, a second's start-up that every
# process writing parts would pay.


def _validity(pa: Any, valid: list[bool] | None) -> tuple[Any, int]:
    if valid is None or all(valid):
        return None, 0
    flags = np.array(valid, bool)
    return pa.py_buffer(np.packbits(flags, bitorder="little")), int((~flags).sum())


def _numbers(pa: Any, kind: Any, values: NDArray[Any], valid: list[bool] | None = None) -> Any:
    bitmap, nulls = _validity(pa, valid)
    data = pa.py_buffer(np.ascontiguousarray(values))
    return pa.Array.from_buffers(kind, len(values), [bitmap, data], null_count=nulls)


def _strings(pa: Any, values: Sequence[str | None]) -> Any:
    encoded = [b"" if value is None else value.encode("utf-8") for value in values]
    offsets = np.zeros(len(encoded) + 1, np.int32)
    np.cumsum([len(item) for item in encoded], out=offsets[1:])
    bitmap, nulls = _validity(pa, [value is not None for value in values])
    return pa.Array.from_buffers(
        pa.string(),
        len(encoded),
        [bitmap, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))],
        null_count=nulls,
    )


def _state_text(identity: dict[str, Any], *, complete: bool, **extra: Any) -> str:
    state = {"settings": identity, "version": VERSION, "complete": complete, **extra}
    return json.dumps(state, indent=1, sort_keys=True) + "\n"


# --- the store of a run ------------------------------------------------------------------


class ParquetStore:
    """A dataset as the output of a run: its parts are published by the
    processes that write them, and the state file says when it is complete."""

    resumable = True

    def __init__(self, root: str, columns: Columns | None = None) -> None:
        self.columns = columns
        """The named values its parts hold, or None for fingerprints."""
        self.folder = Folder(root)
        self.shown = self.folder.shown
        self._settings: Settings | None = None
        self._identity: dict[str, Any] = {}
        self._files: dict[str, PartFile] = {}
        self._located: dict[str, str] = {}
        self.repairs: list[str] = []
        """What resuming found damaged, one sentence each: parts missing, cut
        short or changed, whose inputs are fingerprinted again."""
        self._lock: OutputLock | None = None
        self._made_folder = False
        self._resuming = False
        self._stored_norm: float | None = None
        self._damaged: list[str] = []

    def check_inputs(self, inputs: Sequence[InputFile]) -> None:
        pyarrow_modules()
        folder = self.folder
        for item in inputs:
            if (
                not is_url(item.location)
                and folder.local
                and os.path.abspath(item.location).startswith(folder.root + os.sep)
            ):
                raise InputError(
                    f"{item.location} lies inside the output {self.shown}; choose another output"
                )

    def begin(self, settings: Settings, identity: dict[str, Any], resume: bool) -> set[str]:
        """Takes the output's lock, checks the output and records the run's
        settings; returns the keys already done.

        Resuming checks every part against the manifest (or, where a run was
        interrupted before writing one, by its page checksums and what it
        says of itself): a part that lost or changed bytes is removed, and
        its inputs are fingerprinted again; a file the dataset did not write
        (a part of other settings, a copy of a part, any other file) is
        refused, with its name.
        """
        folder = self.folder
        self._settings = settings
        self._identity = identity
        if folder.local and os.path.islink(folder.path) and not os.path.exists(folder.path):
            raise OutputError(
                f"cannot write {folder.shown}: it is a symbolic link to "
                f"{os.readlink(folder.path)}, which does not exist; make that folder "
                "or choose another output"
            )
        if folder.exists() and not folder.is_folder():
            raise OutputError(f"cannot write {folder.shown}: it exists and is not a folder")
        if folder.local:
            # The lock lives in the folder, so the folder is made first; a
            # run refused below removes it again when it made it.
            self._made_folder = folder.makedirs()
            self._lock = OutputLock(folder.join(LOCK_FILE), folder.shown)
            self._lock.acquire()
        try:
            return self._begin_locked(identity, resume)
        except BaseException:
            self.close()
            raise

    def _begin_locked(self, identity: dict[str, Any], resume: bool) -> set[str]:
        folder = self.folder
        state = None
        if folder.exists(STATE_FILE):
            state = _read_state(folder)
        else:
            try:
                names = folder.names()
            except OSError as err:
                raise OutputError(f"cannot read {folder.shown}: {err.strerror or err}") from None
            foreign = [name for name in names if name != LOCK_FILE]
            if foreign:
                raise OutputError(
                    f"cannot write {folder.shown}: the folder holds files that are not "
                    f"a quorvel dataset ({foreign[0]}); choose another output"
                )
        present: set[str] = set()
        if state is not None:
            if not resume:
                raise OutputError.marked(
                    f"{literal(folder.shown)} exists; add {{resume=True}} to complete it, or "
                    "remove it to start again"
                )
            stored = state["settings"]
            differing = [name for name in identity if stored.get(name) != identity[name]]
            if differing:
                theirs = ", ".join(f"{name}={stored.get(name)!r}" for name in differing)
                asked = ", ".join(f"{name}={identity[name]!r}" for name in differing)
                raise OutputError(
                    f"{folder.shown} was written with {theirs}; this run asks for "
                    f"{asked}: resume with the same settings, or choose another "
                    "output"
                )
            folder.remove_temporaries()
            examined = _examine(folder, state, keep=False)
            refused = [found for found in examined.problems if found.kind in REFUSED]
            if refused:
                raise DatasetError.marked(_first_of(refused))
            for found in examined.problems:
                if found.kind in DAMAGED:
                    self.repairs.append(
                        f"{found.file} {_DAMAGE[found.kind]}; "
                        + (
                            "its inputs are fingerprinted again"
                            if posixpath.basename(found.file).startswith(PART_PREFIX)
                            else "it is written again"
                        )
                    )
                    name = posixpath.basename(found.file.replace(os.sep, "/"))
                    if name.startswith(PART_PREFIX):
                        self._damaged.append(name)  # removed once the run goes ahead
            # An input written in ranges of frames is done once all its
            # ranges are, whichever parts hold them.
            held: list[dict[str, Any]] = []
            for part in examined.parts:
                self._files[part.name] = part.file
                for item in part.meta["inputs"]:
                    held.append(item)
                    if item.get("location") is not None:
                        self._located[item["key"]] = item["location"]
            present_keys(held, present)
            self._stored_norm = next(
                (
                    part.meta["l1_norm_psi"]
                    for part in examined.parts
                    if part.meta.get("l1_norm_psi") is not None
                ),
                None,
            )
        self._resuming = state is not None
        return present

    def start(self) -> None:
        """Marks the dataset unfinished and removes the parts found damaged, now
        that the run goes ahead: a run refused before this leaves the dataset
        as it was."""
        folder = self.folder
        folder.makedirs()
        for name in self._damaged:
            folder.remove(name)  # its inputs are fingerprinted again
        folder.write_text(STATE_FILE, _state_text(self._identity, complete=False))
        if self._resuming:
            # The parts found sound, so that a run interrupted again finds
            # them by their digests rather than checking them anew.
            folder.write_text(
                MANIFEST_FILE,
                _manifest_text(self._identity, self._files, None, self._stored_norm),
            )

    def locations(self) -> dict[str, str]:
        return dict(self._located)

    def target(self) -> ParquetTarget:
        assert self._settings is not None
        return ParquetTarget(
            self.folder.root, self._settings, self._identity, self.folder.run, self.columns
        )

    def accept(self, result: PartResult) -> None:
        """Takes note of the part's digest; the part is in place already."""
        file = result.file
        if file is None:  # not said by its writer: read it back
            data = _read_bytes(self.folder, result.name)
            meta = _parse_part(data, keep=False)
            rows = 0 if isinstance(meta, str) else _rows_of(meta[0])
            file = PartFile(rows, len(data), hashlib.sha256(data).hexdigest())
        self._files[result.name] = file

    def finish(self, failures: Sequence[Failure], l1_norm_psi: float | None) -> None:
        folder = self.folder
        if l1_norm_psi is None:
            # Every input was done by an earlier run: its parts say the norm.
            l1_norm_psi = self._stored_norm
        errors: PartFile | None = None
        if failures:
            text = "".join(json.dumps(asdict(failure)) + "\n" for failure in failures).encode()
            folder.write_text(ERRORS_FILE, text.decode())
            errors = PartFile(len(failures), len(text), hashlib.sha256(text).hexdigest())
        else:
            folder.remove(ERRORS_FILE)
        folder.write_text(
            STATE_FILE, _state_text(self._identity, complete=True, l1_norm_psi=l1_norm_psi)
        )
        # Last: a manifest is there only for a dataset whose every file is.
        folder.write_text(
            MANIFEST_FILE, _manifest_text(self._identity, self._files, errors, l1_norm_psi)
        )

    def close(self) -> None:
        """Removes this run's temporary files and lets go of the lock; a folder
        this run made and left empty goes too."""
        lock, self._lock = self._lock, None
        try:
            if lock is None or lock.held:
                self.folder.remove_temporaries()
        finally:
            if lock is not None:
                lock.release()
        if self._made_folder:
            self._made_folder = False
            try:
                os.rmdir(self.folder.path)
            except OSError:
                pass  # not empty: it holds what the run wrote


@dataclass(frozen=True)
class ParquetTarget:
    """The dataset folder of a run, as the processes that write its parts see it."""

    root: str
    settings: Settings
    identity: dict[str, Any]
    run: str
    """The run's identifier, which its temporary files carry."""
    columns: Columns | None = None

    def part_name(self, first: int, keys: Sequence[str], frames: int | None = None) -> str:
        return part_name(first, keys, PART_SUFFIX, frames)

    def open_part(self, name: str) -> ParquetPartWriter:
        return ParquetPartWriter(
            Folder(self.root, self.run), name, self.settings, self.identity, self.columns
        )

    def published(self, name: str) -> PartResult | None:
        folder = Folder(self.root)
        if not folder.exists(name):
            return None
        data = _read_bytes(folder, name)
        part = _parse_part(data, keep=False)
        if isinstance(part, str):
            raise OutputError(f"{folder.shown_name(name)} is damaged ({part}); run again")
        meta = part[0]
        result = result_of(name, meta)
        return PartResult(
            result.name,
            result.done,
            result.failures,
            result.l1_norm_psi,
            file=PartFile(_rows_of(meta), len(data), hashlib.sha256(data).hexdigest()),
        )


class ParquetPartWriter:
    """One part file, written under a temporary name and renamed into place."""

    def __init__(
        self,
        folder: Folder,
        name: str,
        settings: Settings,
        identity: dict[str, Any],
        columns: Columns | None = None,
    ) -> None:
        self._pa, pq = pyarrow_modules()
        self._columns = columns
        self._folder = folder
        self._name = name
        self._settings = settings
        self._identity = identity
        self._temporary = folder.temporary(name)
        self._info: InputInfo | None = None
        self._written = 0
        self._file: _Digesting | None = None
        self._group = _RowGroup()
        self._writer: Any = None
        try:
            self._file = _Digesting(folder.open(self._temporary, "wb"))
            table_schema = schema(self._pa, columns)
            self._writer = pq.ParquetWriter(
                self._file, table_schema, **writer_options(table_schema)
            )
        except OSError as err:
            self.discard()
            raise self._error(err) from None
        except BaseException:
            # A worker stopped while it opens the part: the caller has no
            # writer to discard, so the file goes here.
            self.discard()
            raise

    def _error(self, err: OSError) -> OutputError:
        return OutputError(f"cannot write {self._folder.join(self._name)}: {err.strerror or err}")

    def begin(self, info: InputInfo) -> None:
        self._info = info
        # Rows are numbered over the whole input, also in a part holding a range of it.
        self._written = 0 if info.frames is None else info.frames[0]

    def write(self, block: NDArray[Any]) -> None:
        """Takes the next rows of the current input; they are kept (not copied)
        until their row group is full."""
        assert self._info is not None
        # Rows counted from the block's shape: a row may hold no samples.
        rows = block.reshape(math.prod(block.shape[:-1]), self._info.shape[-1])
        self._group.add(self._info, self._written, rows)
        self._written += rows.shape[0]
        if self._group.rows >= ROW_GROUP_ROWS or self._group.nbytes >= ROW_GROUP_BYTES:
            self._flush()

    def _flush(self) -> None:
        group, self._group = self._group, _RowGroup()
        if not group.rows:
            return
        try:
            self._writer.write_table(group.table(self._pa, self._settings, self._columns))
        except OSError as err:
            raise self._error(err) from None

    def end(self) -> None:
        self._info = None

    def publish(
        self, done: Sequence[InputInfo], failures: Sequence[Failure], l1_norm_psi: float | None
    ) -> PartFile:
        meta = part_metadata(self._identity, VERSION, l1_norm_psi, done, failures)
        self._flush()
        try:
            self._writer.add_key_value_metadata({METADATA_KEY: sealed(meta)})
            writer, self._writer = self._writer, None
            writer.close()
            file = self._file
            assert file is not None
            file.close()
            # Only now: a stop during the close leaves the file to discard().
            self._file = None
            self._folder.publish(self._temporary, self._name)
        except OSError as err:
            self.discard()
            raise self._error(err) from None
        return PartFile(_rows_of(meta), file.size, file.sha256.hexdigest())

    def discard(self) -> None:
        for close in (self._writer, self._file):
            if close is not None:
                try:
                    close.close()
                except (OSError, ValueError):
                    pass
        self._writer = self._file = None
        self._folder.discard(self._temporary)


# --- checking and reading -------------------------------------------------------------


def _read_state(folder: Folder) -> dict[str, Any]:
    """The state file's settings and completeness; DatasetError, in one line, when it
    cannot be read or does not hold them."""
    shown = folder.shown_name(STATE_FILE)
    try:
        state = json.loads(folder.read_text(STATE_FILE))
    except (ValueError, UnicodeDecodeError) as err:
        raise DatasetError(
            f"{shown} is damaged ({err}); it should describe the dataset's settings: "
            "write the dataset again into a new folder"
        ) from None
    except OSError as err:
        raise OutputError(f"cannot read {shown}: {err.strerror or err}") from None
    if not isinstance(state, dict) or not isinstance(state.get("settings"), dict):
        raise DatasetError(
            f"{shown} is damaged (it does not hold the dataset's settings); "
            "write the dataset again into a new folder"
        )
    return state


def _read_bytes(folder: Folder, name: str, most: int | None = None) -> bytes:
    try:
        return folder.read_bytes(name, most)
    except OSError as err:
        raise OutputError(f"cannot read {folder.shown_name(name)}: {system_reason(err)}") from None


def _rows_of(meta: dict[str, Any]) -> int:
    """The table rows of a part."""
    return sum(_rows_count(item) for item in meta["inputs"])


PARQUET_MAGIC = b"PAR1"


def _parse_part(data: bytes, *, keep: bool) -> tuple[dict[str, Any], Any] | str:
    """What a part says of itself and, with ``keep``, its keys and fingerprints;
    or, for a file that is not a sound part, why.

    Every column is read, so every page's checksum is checked, and the rows
    are compared with the part's list of inputs."""
    pa, pq = pyarrow_modules()
    try:
        part = pq.ParquetFile(pa.BufferReader(data), page_checksum_verification=True)
        raw = (part.metadata.metadata or {}).get(METADATA_KEY.encode())
        if raw is None:
            return "it is not a part written by quorvel: it has no quorvel metadata"
        meta = unsealed(raw)
        if meta is None:
            if SEAL.encode() not in raw:
                # Written before parts were sealed: what it says cannot be trusted.
                return "it was written by a version of quorvel that did not seal its metadata"
            return "what it says of itself has changed since it was written"
        table = part.read()
    except (pa.ArrowException, OSError, ValueError) as err:
        return str(err).strip().splitlines()[0] if str(err).strip() else type(err).__name__
    try:
        keys = table.column("key").to_pylist()
        expected = [item["key"] for item in meta["inputs"] for _ in range(_rows_count(item))]
        settings = meta["settings"]
        if not isinstance(settings, dict):
            raise TypeError
    except (KeyError, TypeError, ValueError):
        return "its quorvel metadata is not that of a part"
    if keys != expected:
        return "its rows do not match its list of inputs"
    if "fingerprint" not in table.column_names:
        # Named values: one column per value, after the label.
        width = table.num_columns - table.column_names.index("label") - 1
        if any(item["shape"][-1] != width for item in meta["inputs"]):
            return "its columns of values do not match its list of inputs"
        return meta, table if keep else None
    pc = require("pyarrow.compute", "parquet", "reading a Parquet dataset")
    values = pc.sum(pc.list_value_length(table.column("fingerprint"))).as_py() or 0
    if values != sum(_rows_count(item) * item["shape"][-1] for item in meta["inputs"]):
        return "its fingerprints do not match its list of inputs"
    return meta, table.select(["key", "fingerprint"]) if keep else None


def _rows_count(item: dict[str, Any]) -> int:
    """The table rows of one input: one per signal, or per frame of a signal
    (of its range of frames, when the input was written in ranges)."""
    return InputInfo.from_stored(item).rows


def _settings_difference(theirs: dict[str, Any], ours: dict[str, Any]) -> str:
    differing = sorted(
        name for name in set(theirs) | set(ours) if theirs.get(name) != ours.get(name)
    )
    return ", ".join(f"{name}={theirs.get(name)!r}" for name in differing) + (
        " (the dataset has " + ", ".join(f"{name}={ours.get(name)!r}" for name in differing) + ")"
    )


def _manifest_text(
    identity: dict[str, Any],
    files: dict[str, PartFile],
    errors: PartFile | None,
    l1_norm_psi: float | None,
) -> str:
    def entry(file: PartFile) -> dict[str, Any]:
        return {"rows": file.rows, "bytes": file.size, "sha256": file.sha256}

    manifest = {
        "format": MANIFEST_FORMAT,
        "version": VERSION,
        "settings": identity,
        "l1_norm_psi": l1_norm_psi,
        "parts": [{"name": name, **entry(files[name])} for name in sorted(files)],
        "errors": None if errors is None else entry(errors),
    }
    return json.dumps(manifest, indent=1, sort_keys=True) + "\n"


@dataclass
class _Part:
    name: str
    meta: dict[str, Any]
    file: PartFile
    table: Any = None


@dataclass
class _Examined:
    """What checking a dataset's files found: its sound parts, in name order, and its problems."""

    parts: list[_Part] = field(default_factory=list)
    problems: list[Problem] = field(default_factory=list)


_DAMAGE = {
    "missing": "missing",
    "truncated": "cut short",
    "altered": "changed since it was written",
}

_RESUME = "complete the dataset with {resume=True} to write it again from its inputs"


def _examine(folder: Folder, state: dict[str, Any], *, keep: bool) -> _Examined:
    """Checks every file of a dataset against its manifest and its state file.

    Without a manifest (a run interrupted before writing one), each part is
    checked by its page checksums and by what it says of itself. Unfinished
    is not a problem here: the callers decide what it means to them."""
    settings = state["settings"]
    complete = state.get("complete") is True
    found = _Examined()
    shown = folder.shown_name
    manifest: dict[str, Any] | None = None
    if folder.exists(MANIFEST_FILE):
        try:
            manifest = json.loads(_read_bytes(folder, MANIFEST_FILE, DESCRIPTION_BYTES))
            listed = {entry["name"]: entry for entry in manifest["parts"]}
            errors_entry = manifest["errors"]
            if manifest["settings"] != settings:
                raise ValueError("its settings are not those of the dataset")
        except (ValueError, KeyError, TypeError, UnicodeDecodeError) as err:
            reason = str(err) if isinstance(err, ValueError) else "not a manifest"
            found.problems.append(
                Problem(
                    shown(MANIFEST_FILE),
                    "manifest",
                    f"{literal(shown(MANIFEST_FILE))} is damaged ({literal(reason)}), so "
                    "the parts cannot be checked against it; complete the dataset "
                    "with {resume=True} to check every part and write it again",
                )
            )
            manifest = None
    elif complete:
        found.problems.append(
            Problem(
                shown(MANIFEST_FILE),
                "manifest",
                f"{literal(shown(MANIFEST_FILE))} is missing, so the parts cannot be "
                "checked against it; complete the dataset with {resume=True} to check "
                "every part and write it again",
            )
        )
    if manifest is None:
        listed, errors_entry = {}, None
    names = folder.names()
    candidates: list[tuple[_Part, bool]] = []  # a part read whole, and whether it is listed
    for name in names:
        if name.startswith((".", "_")):
            # Hidden files are writers' temporaries; files beginning with _
            # are the dataset's own, or other tools' notes. Readers of the
            # folder skip both.
            continue
        file_shown = literal(shown(name))
        if not (name.startswith(PART_PREFIX) and name.endswith(PART_SUFFIX)):
            found.problems.append(
                Problem(
                    shown(name),
                    "extra",
                    f"{file_shown} is not a part of the dataset; move it out of the folder, "
                    "since readers of the folder (pandas, DuckDB, ...) would read it as one",
                )
            )
            continue
        entry = listed.get(name)
        try:
            size = folder.size(name)
            if entry is not None and size < entry["bytes"]:
                # Cut short: told by its size, without reading it.
                found.problems.append(
                    Problem(
                        shown(name),
                        "truncated",
                        f"{file_shown} is cut short ({size} of its {entry['bytes']} "
                        f"bytes); {_RESUME}",
                    )
                )
                continue
            data = folder.read_bytes(name)
        except RefusedFile as refused:
            found.problems.append(
                Problem(
                    shown(name),
                    "extra",
                    f"{file_shown} is {literal(system_reason(refused))}: it is not a part that "
                    "quorvel wrote; move it out of the folder",
                )
            )
            continue
        except OSError as err:
            raise OutputError(f"cannot read {shown(name)}: {system_reason(err)}") from None
        digest = hashlib.sha256(data).hexdigest()
        parsed = _parse_part(data, keep=keep)
        if not isinstance(parsed, str) and parsed[0]["settings"] != settings:
            found.problems.append(
                Problem(
                    shown(name),
                    "foreign",
                    f"{file_shown} was written with "
                    f"{literal(_settings_difference(parsed[0]['settings'], settings))}: it "
                    "belongs to another dataset; move it out of the folder",
                )
            )
            continue
        if entry is not None and (entry["bytes"] != len(data) or entry["sha256"] != digest):
            if len(data) < entry["bytes"]:
                found.problems.append(
                    Problem(
                        shown(name),
                        "truncated",
                        f"{file_shown} is cut short ({len(data)} of its {entry['bytes']} "
                        f"bytes); {_RESUME}",
                    )
                )
            else:
                found.problems.append(
                    Problem(
                        shown(name),
                        "altered",
                        f"{file_shown} has changed since it was written (its SHA-256 is "
                        f"not the one in {MANIFEST_FILE}); {_RESUME}",
                    )
                )
            continue
        if isinstance(parsed, str):
            cut = not data.endswith(PARQUET_MAGIC)
            found.problems.append(
                Problem(
                    shown(name),
                    "truncated" if cut else "altered",
                    f"{file_shown} "
                    + ("is cut short" if cut else f"is damaged ({literal(parsed)})")
                    + f"; {_RESUME}",
                )
            )
            continue
        meta, table = parsed
        candidates.append(
            (
                _Part(name, meta, PartFile(_rows_of(meta), len(data), digest), table),
                entry is not None,
            )
        )
    # Listed parts first, then parts named for what they hold, then the rest:
    # of two parts holding the same input, the copy is the one reported.
    candidates.sort(key=lambda c: (not c[1], not _named_for_contents(c[0]), c[0].name))
    owner: dict[str, str] = {}
    for part, is_listed in candidates:
        # An input written in ranges of frames is held by one part a range.
        held = [_held(item) for item in part.meta["inputs"]]
        shared = [key for key in held if key in owner]
        if shared:
            found.problems.append(
                Problem(
                    shown(part.name),
                    "duplicate",
                    f"{literal(shown(part.name))} holds {literal(shared[0])}, which "
                    f"{literal(shown(owner[shared[0]]))} holds too: it is a copy; move it "
                    "out of the folder",
                )
            )
            continue
        if not is_listed and manifest is not None and complete:
            found.problems.append(
                Problem(
                    shown(part.name),
                    "extra",
                    f"{literal(shown(part.name))} is not listed in {MANIFEST_FILE}, so it "
                    "is not a part of this dataset; move it out of the folder",
                )
            )
            continue
        owner.update((key, part.name) for key in held)
        found.parts.append(part)
    present = set(names)
    for name in sorted(listed):
        if name not in present:
            found.problems.append(
                Problem(
                    shown(name),
                    "missing",
                    f"{literal(shown(name))} is missing (it is listed in {MANIFEST_FILE}); "
                    + _RESUME,
                )
            )
    if manifest is not None and complete:
        _check_errors_file(folder, errors_entry, found)
    found.parts.sort(key=lambda part: part.name)
    found.problems.sort(key=lambda item: item.file)
    return found


def _held(item: dict[str, Any]) -> str:
    """What one entry of a part holds: an input, or a range of its frames."""
    frames = item.get("frames")
    if frames is None:
        return str(item["key"])
    return f"{item['key']} (frames {frames[0]} to {frames[1] - 1})"


def _named_for_contents(part: _Part) -> bool:
    inputs = part.meta["inputs"]
    keys = [item["key"] for item in inputs]
    first = min((item["position"] for item in inputs), default=0)
    frames = inputs[0].get("frames") if len(inputs) == 1 else None
    return part.name == part_name(first, keys, PART_SUFFIX, None if frames is None else frames[0])


def _check_errors_file(folder: Folder, entry: dict[str, Any] | None, found: _Examined) -> None:
    shown = folder.shown_name(ERRORS_FILE)
    if entry is None:
        if folder.exists(ERRORS_FILE):
            found.problems.append(
                problem(
                    shown,
                    "altered",
                    f"{shown} is not listed in {MANIFEST_FILE}: the run it describes had no "
                    "failed inputs",
                )
            )
        return
    if not folder.exists(ERRORS_FILE):
        found.problems.append(Problem(shown, "missing", f"{literal(shown)} is missing; {_RESUME}"))
        return
    try:
        # Another size is a change, told without reading the file.
        size = folder.size(ERRORS_FILE)
    except OSError as err:
        raise OutputError(f"cannot read {shown}: {system_reason(err)}") from None
    data = _read_bytes(folder, ERRORS_FILE) if size == entry["bytes"] else b""
    if len(data) != entry["bytes"] or hashlib.sha256(data).hexdigest() != entry["sha256"]:
        found.problems.append(
            Problem(
                shown,
                "altered",
                f"{literal(shown)} has changed since it was written; {_RESUME}",
            )
        )


def _first_of(problems: Sequence[Problem]) -> str:
    """The template of the first problem, and how many more there are."""
    more = len(problems) - 1
    return problems[0].template + (
        f" (and {more} more problem{'' if more == 1 else 's'})" if more else ""
    )


def check_dataset(path: str) -> VerifyReport:
    """Checks a dataset in place: every file against the manifest, every page's checksum."""
    folder = Folder(path)
    report = VerifyReport(path, "parquet")
    if not folder.is_folder():
        raise OutputError(f"{path}: no such dataset folder")
    if not folder.exists(STATE_FILE):
        report.problems.append(
            problem(
                folder.shown_name(STATE_FILE),
                "state",
                f"{path} is not a fingerprint dataset of quorvel (it has no {STATE_FILE})",
            )
        )
        return report
    try:
        state = _read_state(folder)
    except DatasetError as err:
        report.problems.append(problem(folder.shown_name(STATE_FILE), "state", str(err)))
        return report
    if state.get("complete") is not True:
        report.problems.append(
            Problem(
                folder.shown_name(STATE_FILE),
                "state",
                f"{literal(path)} is unfinished; complete it with {{resume=True}}",
            )
        )
    examined = _examine(folder, state, keep=False)
    report.problems.extend(examined.problems)
    report.parts = len(examined.parts)
    report.inputs = sum(len(part.meta["inputs"]) for part in examined.parts)
    report.rows = sum(part.file.rows for part in examined.parts)
    return report


VALUES = "values"
"""The entry of a dataset's settings that names what its values are, when
they are not fingerprints (absent from fingerprint datasets)."""


def _checked_parts(path: str) -> tuple[dict[str, Any], list[_Part]]:
    """The settings and sound parts of a finished dataset; DatasetError naming
    the first file that is not as the manifest says, and what to do."""
    store = Folder(path)
    if not store.exists(STATE_FILE):
        raise DatasetError(
            f"{path} is not a fingerprint dataset of quorvel (it has no {STATE_FILE})"
        )
    state = _read_state(store)
    if state.get("complete") is not True:
        raise DatasetError.marked(
            f"{literal(path)} is unfinished; complete it with {{resume=True}}"
        )
    examined = _examine(store, state, keep=True)
    if examined.problems:
        raise DatasetError.marked(_first_of(examined.problems))
    return state["settings"], examined.parts


def load_values(path: str) -> tuple[dict[str, Any], list[tuple[InputInfo, NDArray[Any]]]]:
    """Reads a finished dataset of named values (see ``Columns``): its
    settings, and each input with its values (of the input's stored shape),
    part by part in the order of their names, within a part in the order
    written. Checked first, as ``load_dataset`` checks."""
    settings, parts = _checked_parts(path)
    found: list[tuple[InputInfo, NDArray[Any]]] = []
    for part in parts:
        table = part.table
        names = table.column_names[table.column_names.index("label") + 1 :]
        if "fingerprint" in table.column_names:
            raise DatasetError(f"{path} holds fingerprints; read it with load_fingerprints")
        values = np.stack([table.column(name).to_numpy() for name in names], axis=1).reshape(
            -1, len(names)
        )
        offset = 0
        for item in part.meta["inputs"]:
            info = InputInfo.from_stored(item)
            rows = info.rows
            block = values[offset : offset + rows]
            offset += rows
            shape = info.shape if info.frames is None else (rows, info.shape[-1])
            found.append((info, block.reshape(shape)))
    return settings, found


def load_dataset(path: str) -> dict[str, FingerprintRecord]:
    """Reads a finished dataset into records, in the order of the run's inputs.

    Every file is checked first (see ``check_dataset``): DatasetError names
    the first file that is not as the manifest says, and what to do."""
    settings, parts = _checked_parts(path)
    if VALUES in settings:
        raise DatasetError(
            f"{path} holds {settings[VALUES]}, not fingerprints; read it with "
            "pandas.read_parquet (or another reader of Parquet)"
        )
    found: list[tuple[int, FingerprintRecord, str]] = []
    # Inputs written in ranges of frames: their pieces, joined once all are read.
    pieces: dict[str, list[tuple[int, NDArray[np.float32], dict[str, Any]]]] = {}
    for part in parts:
        table = part.table
        column = table.column("fingerprint").combine_chunks()
        values = column.flatten().to_numpy(zero_copy_only=False).astype(np.float32, copy=False)
        offset = 0
        for item in part.meta["inputs"]:
            shape = tuple(item["shape"])
            info = InputInfo.from_stored(item)
            rows = info.rows  # signals, or frames of signals
            size = rows * shape[-1]
            block = values[offset : offset + size].reshape(rows, shape[-1]).copy()
            offset += size
            if info.frames is not None:
                pieces.setdefault(info.key, []).append((info.frames[0], block, item))
                continue
            found.append(
                (item["position"], _record(block.reshape(shape), item, settings), info.key)
            )
    for key, held in pieces.items():
        held.sort(key=lambda piece: piece[0])
        item = held[0][2]
        shape = tuple(item["shape"])
        starts = [piece[0] for piece in held]
        joined = np.concatenate([piece[1] for piece in held])
        if starts[0] != 0 or len(joined) != math.prod(shape[:-1]):
            raise ValueError(f"{path}: the frames of {key} are not all there")
        found.append((item["position"], _record(joined.reshape(shape), item, settings), key))
    found.sort(key=lambda entry: entry[0])
    return {key: record for _, record, key in found}


def _record(
    fingerprint: NDArray[np.float32], item: dict[str, Any], settings: dict[str, Any]
) -> FingerprintRecord:
    return FingerprintRecord(
        fingerprint=fingerprint,
        source_format=item["source_format"],
        sample_rate=item["sample_rate"],
        channels=item["channels"],
        J=settings["J"],
        Q=settings["Q"],
        depth=settings["depth"],
        frame_length=item.get("frame_length"),
        frame_hop=item.get("frame_hop"),
        labels=None if item.get("labels") is None else tuple(item["labels"]),
    )
