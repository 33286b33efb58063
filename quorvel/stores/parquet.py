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
    groups of thousands of rows, inputs side by side. The file's
    key-value metadata ``quorvel`` (JSON) lists the part's inputs with their
    shapes, so that a 1-D input and an input without rows come back as they
    were, plus the inputs of the group that failed.
``_quorvel.json``
    The settings of the run and whether it finished; written first, so that
    a resumed run can refuse different settings before any work.
``_errors``
    When a run kept going past inputs that failed, one JSON line per such
    input: its key, its location and the reason.

Parts are written under a hidden temporary name (``.part-...tmp``, which
readers of the dataset skip) and renamed into place when complete: a reader
never sees a partial part, and an interrupted run keeps exactly its finished
parts. Each part is written by the process that fingerprints its inputs
(see ``quorvel.running``); the parts are planned from the list of inputs
alone, never from the number of workers, so every way of running a job
gives the same files.
"""

from __future__ import annotations

import importlib
import json
import math
import os
import posixpath
import uuid
from collections.abc import Sequence
from dataclasses import asdict, dataclass
from typing import Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

from quorvel.errors import InputError, OutputError, literal
from quorvel.reading.collect import InputFile, filesystem, is_url
from quorvel.settings import Settings
from quorvel.stores.base import PART_PREFIX, part_metadata, part_name, present_keys, result_of
from quorvel.stores.records import Failure, FingerprintRecord, InputInfo, PartResult
from quorvel.version import VERSION

STATE_FILE = "_quorvel.json"
ERRORS_FILE = "_errors"
METADATA_KEY = "quorvel"
PART_SUFFIX = ".parquet"
TEMPORARY_SUFFIX = ".tmp"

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


def writer_options(table_schema: Any) -> dict[str, Any]:
    return {
        "use_dictionary": DICTIONARY_COLUMNS,
        "write_statistics": [name for name in table_schema.names if name != "fingerprint"],
    }


def pyarrow_modules() -> tuple[Any, Any]:
    """pyarrow and pyarrow.parquet, or an error naming the extra that brings them."""
    try:
        return importlib.import_module("pyarrow"), importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise OutputError("Parquet datasets need pyarrow: pip install 'quorvel[parquet]'") from None


# --- where parts go ----------------------------------------------------------------------


class Folder:
    """A dataset's folder, on the local file system or behind an fsspec URL."""

    def __init__(self, root: str) -> None:
        root = root.removeprefix("file://")
        self.shown = root
        self.local = not is_url(root)
        self.root = os.path.abspath(root) if self.local else root
        self.fs: Any = None
        self.path = self.root
        if not self.local:
            self.fs, self.path = filesystem(root)

    def join(self, name: str) -> str:
        return os.path.join(self.path, name) if self.local else posixpath.join(self.path, name)

    def exists(self, name: str = "") -> bool:
        target = self.join(name) if name else self.path
        return os.path.exists(target) if self.local else bool(self.fs.exists(target))

    def is_folder(self) -> bool:
        return os.path.isdir(self.path) if self.local else bool(self.fs.isdir(self.path))

    def makedirs(self) -> None:
        if self.local:
            os.makedirs(self.path, exist_ok=True)
        else:
            self.fs.makedirs(self.path, exist_ok=True)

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
        if self.local:
            return open(self.join(name), mode)  # type: ignore[return-value]
        return self.fs.open(self.join(name), mode)  # type: ignore[no-any-return]

    def temporary(self, name: str) -> str:
        return f".{name}.{uuid.uuid4().hex}{TEMPORARY_SUFFIX}"

    def publish(self, temporary: str, name: str) -> None:
        if self.local:
            os.replace(self.join(temporary), self.join(name))
        else:
            self.fs.mv(self.join(temporary), self.join(name))

    def remove(self, name: str) -> None:
        try:
            if self.local:
                os.unlink(self.join(name))
            else:
                self.fs.rm(self.join(name))
        except FileNotFoundError:
            pass

    def read_text(self, name: str) -> str:
        with self.open(name, "rb") as f:
            return f.read().decode("utf-8")

    def write_text(self, name: str, text: str) -> None:
        temporary = self.temporary(name)
        try:
            with self.open(temporary, "wb") as f:
                f.write(text.encode("utf-8"))
            self.publish(temporary, name)
        except BaseException:
            self.remove(temporary)
            raise

    def remove_temporaries(self) -> None:
        """Removes what interrupted writers left, which no reader ever looks at."""
        for name in self.names():
            if name.startswith(".") and name.endswith(TEMPORARY_SUFFIX):
                self.remove(name)


def schema(pa: Any) -> Any:
    return pa.schema(
        [
            ("key", pa.string()),
            ("row", pa.int32()),
            ("start", pa.int64()),
            ("sample_rate", pa.float64()),
            ("channels", pa.int32()),
            ("source_format", pa.string()),
            ("samples", pa.int64()),
            ("J", pa.int32()),
            ("Q", pa.int32()),
            ("depth", pa.int32()),
            ("version", pa.string()),
            ("label", pa.string()),
            ("fingerprint", pa.list_(pa.float32())),
        ]
    )


class _RowGroup:
    """Rows of one or more inputs held until they fill a row group.

    Rows are kept as the blocks they came in, with what each row's columns
    need; the table is built once per row group, column by column, so that an
    input of one signal costs a few list appends rather than a table of its own.
    """

    def __init__(self) -> None:
        self.rows = 0
        self.nbytes = 0
        self.blocks: list[tuple[InputInfo, int, NDArray[np.float32]]] = []

    def add(self, info: InputInfo, first: int, rows: NDArray[np.float32]) -> None:
        self.blocks.append((info, first, rows))
        self.rows += rows.shape[0]
        self.nbytes += rows.nbytes

    def table(self, pa: Any, settings: Settings) -> Any:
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
            lengths.append(np.full(count, length, np.int64))
            values.append(np.ascontiguousarray(rows, dtype=np.float32).reshape(-1))
        count = self.rows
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


def _read_part_metadata(folder: Folder, name: str) -> dict[str, Any]:
    _, pq = pyarrow_modules()
    with folder.open(name, "rb") as f:
        return _metadata_of(pq.ParquetFile(f))


def _metadata_of(part: Any) -> dict[str, Any]:
    return json.loads((part.metadata.metadata or {})[METADATA_KEY.encode()])  # type: ignore[no-any-return]


def _state_text(identity: dict[str, Any], *, complete: bool, **extra: Any) -> str:
    state = {"settings": identity, "version": VERSION, "complete": complete, **extra}
    return json.dumps(state, indent=1, sort_keys=True) + "\n"


# --- the store of a run ------------------------------------------------------------------


class ParquetStore:
    """A dataset as the output of a run: its parts are published by the
    processes that write them, and the state file says when it is complete."""

    resumable = True

    def __init__(self, root: str) -> None:
        self.folder = Folder(root)
        self.shown = self.folder.shown
        self._settings: Settings | None = None
        self._identity: dict[str, Any] = {}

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
        """Checks the output and records the run's settings; returns the keys already done."""
        folder = self.folder
        self._settings = settings
        self._identity = identity
        state = None
        if folder.exists() and not folder.is_folder():
            raise OutputError(f"cannot write {folder.shown}: it exists and is not a folder")
        if folder.exists(STATE_FILE):
            try:
                state = json.loads(folder.read_text(STATE_FILE))
            except (ValueError, OSError) as err:
                raise OutputError(f"{folder.shown}: cannot read {STATE_FILE} ({err})") from None
        elif any(not name.startswith(".") for name in folder.names()):
            raise OutputError(
                f"cannot write {folder.shown}: the folder holds files that are not "
                "a quorvel dataset; choose another output"
            )
        present: set[str] = set()
        if state is not None:
            if not resume:
                raise OutputError.marked(
                    f"{literal(folder.shown)} exists; add {{resume=True}} to complete it, or "
                    "remove it to start again"
                )
            differing = [name for name in identity if state["settings"].get(name) != identity[name]]
            if differing:
                theirs = ", ".join(f"{name}={state['settings'].get(name)!r}" for name in differing)
                asked = ", ".join(f"{name}={identity[name]!r}" for name in differing)
                raise OutputError(
                    f"{folder.shown} was written with {theirs}; this run asks for "
                    f"{asked}: resume with the same settings, or choose another "
                    "output"
                )
            folder.remove_temporaries()
            for name in folder.parts():
                present_keys(_read_part_metadata(folder, name)["inputs"], present)
        folder.makedirs()
        folder.write_text(STATE_FILE, _state_text(identity, complete=False))
        return present

    def target(self) -> ParquetTarget:
        assert self._settings is not None
        return ParquetTarget(self.folder.root, self._settings, self._identity)

    def accept(self, result: PartResult) -> None:
        """Nothing to do: the part is in place already."""

    def finish(self, failures: Sequence[Failure], l1_norm_psi: float | None) -> None:
        folder = self.folder
        if failures:
            folder.write_text(
                ERRORS_FILE, "".join(json.dumps(asdict(failure)) + "\n" for failure in failures)
            )
        else:
            folder.remove(ERRORS_FILE)
        folder.write_text(
            STATE_FILE, _state_text(self._identity, complete=True, l1_norm_psi=l1_norm_psi)
        )

    def close(self) -> None:
        self.folder.remove_temporaries()


@dataclass(frozen=True)
class ParquetTarget:
    """The dataset folder of a run, as the processes that write its parts see it."""

    root: str
    settings: Settings
    identity: dict[str, Any]

    def part_name(self, first: int, keys: Sequence[str], frames: int | None = None) -> str:
        return part_name(first, keys, PART_SUFFIX, frames)

    def open_part(self, name: str) -> ParquetPartWriter:
        return ParquetPartWriter(Folder(self.root), name, self.settings, self.identity)

    def published(self, name: str) -> PartResult | None:
        folder = Folder(self.root)
        if not folder.exists(name):
            return None
        return result_of(name, _read_part_metadata(folder, name))


class ParquetPartWriter:
    """One part file, written under a temporary name and renamed into place."""

    def __init__(
        self, folder: Folder, name: str, settings: Settings, identity: dict[str, Any]
    ) -> None:
        self._pa, pq = pyarrow_modules()
        self._folder = folder
        self._name = name
        self._settings = settings
        self._identity = identity
        self._temporary = folder.temporary(name)
        self._info: InputInfo | None = None
        self._written = 0
        self._group = _RowGroup()
        self._file: BinaryIO | None = None
        self._writer: Any = None
        try:
            self._file = folder.open(self._temporary, "wb")
            table_schema = schema(self._pa)
            self._writer = pq.ParquetWriter(
                self._file, table_schema, **writer_options(table_schema)
            )
        except OSError as err:
            self.discard()
            raise self._error(err) from None

    def _error(self, err: OSError) -> OutputError:
        return OutputError(f"cannot write {self._folder.join(self._name)}: {err.strerror or err}")

    def begin(self, info: InputInfo) -> None:
        self._info = info
        # Rows are numbered over the whole input, also in a part holding a range of it.
        self._written = 0 if info.frames is None else info.frames[0]

    def write(self, block: NDArray[np.float32]) -> None:
        """Takes the next rows of the current input; they are kept (not copied)
        until their row group is full."""
        assert self._info is not None
        rows = block.reshape(-1, self._info.shape[-1])
        self._group.add(self._info, self._written, rows)
        self._written += rows.shape[0]
        if self._group.rows >= ROW_GROUP_ROWS or self._group.nbytes >= ROW_GROUP_BYTES:
            self._flush()

    def _flush(self) -> None:
        group, self._group = self._group, _RowGroup()
        if not group.rows:
            return
        try:
            self._writer.write_table(group.table(self._pa, self._settings))
        except OSError as err:
            raise self._error(err) from None

    def end(self) -> None:
        self._info = None

    def publish(
        self, done: Sequence[InputInfo], failures: Sequence[Failure], l1_norm_psi: float | None
    ) -> None:
        meta = part_metadata(self._identity, VERSION, l1_norm_psi, done, failures)
        self._flush()
        try:
            self._writer.add_key_value_metadata({METADATA_KEY: json.dumps(meta)})
            writer, self._writer = self._writer, None
            writer.close()
            file, self._file = self._file, None
            assert file is not None
            file.close()
            self._folder.publish(self._temporary, self._name)
        except OSError as err:
            self.discard()
            raise self._error(err) from None

    def discard(self) -> None:
        for close in (self._writer, self._file):
            if close is not None:
                try:
                    close.close()
                except (OSError, ValueError):
                    pass
        self._writer = self._file = None
        self._folder.remove(self._temporary)


# --- reading ---------------------------------------------------------------------------


def load_dataset(path: str) -> dict[str, FingerprintRecord]:
    """Reads a finished dataset into records, in the order of the run's inputs."""
    _, pq = pyarrow_modules()
    store = Folder(path)
    if not store.exists(STATE_FILE):
        raise ValueError(f"{path} is not a fingerprint dataset of quorvel (it has no {STATE_FILE})")
    state = json.loads(store.read_text(STATE_FILE))
    if not state.get("complete"):
        raise ValueError(f"{path} is unfinished: run the same command again with --resume")
    settings = state["settings"]
    found: list[tuple[int, FingerprintRecord, str]] = []
    # Inputs written in ranges of frames: their pieces, joined once all are read.
    pieces: dict[str, list[tuple[int, NDArray[np.float32], dict[str, Any]]]] = {}
    for name in store.parts():
        with store.open(name, "rb") as f:
            part = pq.ParquetFile(f)
            meta = _metadata_of(part)
            table = part.read(columns=["key", "fingerprint"])
        column = table.column("fingerprint").combine_chunks()
        values = column.flatten().to_numpy(zero_copy_only=False).astype(np.float32, copy=False)
        keys = table.column("key").to_pylist()
        offset = row = 0
        for item in meta["inputs"]:
            shape = tuple(item["shape"])
            info = InputInfo.from_stored(item)
            rows = info.rows  # signals, or frames of signals
            if keys[row : row + rows] != [item["key"]] * rows:
                raise ValueError(f"{path}/{name}: its rows do not match its list of inputs")
            size = rows * shape[-1]
            block = values[offset : offset + size].reshape(rows, shape[-1]).copy()
            offset += size
            row += rows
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
