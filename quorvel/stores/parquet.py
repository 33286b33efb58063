"""Fingerprint datasets: many inputs, many processes, one folder of Parquet parts.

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
    ``version`` (string) and ``fingerprint`` (list<float32>). The file's
    key-value metadata ``quorvel`` (JSON) lists the part's inputs with their
    shapes, so that a 1-D input and an input without rows come back as they
    were, plus the inputs of the group that failed.
``_quorvel.json``
    The settings of the run and whether it finished; written first, so that
    ``--resume`` can refuse different settings before any work.
``_errors``
    With ``--keep-going``, one JSON line per input that failed: key, input
    and reason.

Parts are written under a hidden temporary name (``.part-...tmp``, which
readers of the dataset skip) and renamed into place when complete: a reader
never sees a partial part, and an interrupted run keeps exactly its finished
parts. Groups are formed from the list of inputs alone, never from the
number of workers, so every way of running a job gives the same files.
"""

from __future__ import annotations

import concurrent.futures as cf
import hashlib
import importlib
import json
import math
import multiprocessing
import os
import posixpath
import signal
import tempfile
import time
import uuid
from collections.abc import Callable, Generator, Iterator, Sequence
from concurrent.futures.process import BrokenProcessPool
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field
from types import FrameType
from typing import Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

import quorvel
from quorvel.reading.collect import Collection, InputFile, collect_inputs, filesystem, is_url
from quorvel.reading.signals import CsvOptions, InputError, Source, open_input
from quorvel.running.fingerprinting import (
    Framing,
    Settings,
    check_settings,
    engine_shape,
    fingerprint_frames,
    fingerprint_source,
    frame_spans,
    framing_of,
    limit_problem,
)
from quorvel.stores.npz import FingerprintRecord, OutputError

STATE_FILE = "_quorvel.json"
ERRORS_FILE = "_errors"
METADATA_KEY = "quorvel"
PART_PREFIX = "part-"
PART_SUFFIX = ".parquet"
TEMPORARY_SUFFIX = ".tmp"

# A group holds enough inputs that opening and closing its part costs little
# beside them, and there are enough groups to keep every worker busy to the end.
MAX_PART_INPUTS = 256
TARGET_PARTS = 64

# Dictionaries pay only for the columns that repeat a few values; statistics
# only for the small columns, which are every column but the fingerprint.
# Tried on the fingerprint values, either one costs several times what the
# engine spends on them (and a dictionary of noise-like floats makes the file
# larger, not smaller).
DICTIONARY_COLUMNS = ["key", "source_format", "version"]


def writer_options(table_schema: Any) -> dict[str, Any]:
    return {
        "use_dictionary": DICTIONARY_COLUMNS,
        "write_statistics": [name for name in table_schema.names if name != "fingerprint"],
    }


# A pool whose workers keep dying without finishing anything is given up
# after this many restarts in a row.
MAX_FRUITLESS_RESTARTS = 3


def pyarrow_modules() -> tuple[Any, Any]:
    """pyarrow and pyarrow.parquet, or an error naming the extra that brings them."""
    try:
        return importlib.import_module("pyarrow"), importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise OutputError("Parquet datasets need pyarrow: pip install 'quorvel[parquet]'") from None


def distributed_module() -> Any:
    """dask.distributed, or an error naming the extra that brings it."""
    try:
        return importlib.import_module("distributed")
    except ImportError:
        raise OutputError(
            "running on a Dask cluster needs Dask: pip install 'quorvel[dask]'"
        ) from None


# --- what a run is asked to do ---------------------------------------------------------


@dataclass(frozen=True)
class RunOptions:
    """Everything that decides a run's fingerprints, and how failures are handled."""

    J: int = 8
    Q: int = 1
    depth: int = 2
    sample_rate: float | None = None
    mono: bool = False
    csv: CsvOptions = field(default_factory=CsvOptions)
    keep_going: bool = False
    chunk_rows: int | None = None
    flags: bool = False
    frame: int | str | None = None
    hop: int | str | None = None

    @property
    def settings(self) -> Settings:
        return Settings(self.J, self.Q, self.depth, flags=self.flags)

    def identity(self) -> dict[str, Any]:
        """What must be equal for two runs to write the same fingerprints."""
        return {
            "J": self.J,
            "Q": self.Q,
            "depth": self.depth,
            "sample_rate": self.sample_rate,
            "mono": self.mono,
            "csv": asdict(self.csv),
            "frame": self.frame,
            "hop": self.hop,
        }

    def framing(self, source: Source) -> Framing | None:
        """How ``source``'s signals are cut, or None for whole signals."""
        frame, hop = frame_spans(self.frame, self.hop, flags=self.flags)
        return framing_of(source, frame, hop, flags=self.flags)


@dataclass(frozen=True)
class PartTask:
    """One group of inputs to be written to one part; small enough to send anywhere."""

    root: str
    name: str
    # (position, the input as the user named it, where a worker reads it, key)
    inputs: tuple[tuple[int, str, str, str], ...]
    options: RunOptions


@dataclass(frozen=True)
class InputDone:
    key: str
    shape: tuple[int, ...]
    source_format: str
    sample_rate: float | None
    channels: int | None
    seconds: float
    warnings: tuple[str, ...] = ()
    frame_length: int | None = None
    frame_hop: int | None = None


@dataclass(frozen=True)
class Failure:
    """An input that could not be fingerprinted, and why."""

    key: str
    location: str
    reason: str


@dataclass(frozen=True)
class PartResult:
    name: str
    done: tuple[InputDone, ...]
    failures: tuple[Failure, ...]
    l1_norm_psi: float | None
    seconds: float = 0.0
    cpu_seconds: float = 0.0

    @property
    def signals(self) -> int:
        return sum(info.shape[0] if len(info.shape) == 2 else 1 for info in self.done)


@dataclass
class RunSummary:
    """What a run of ``fingerprint_files`` did.

    ``signals`` and ``inputs`` count what this run fingerprinted; ``present``
    the inputs found already done (with ``resume``); ``failures`` the inputs
    skipped with ``keep_going`` (key, input, reason); ``hidden`` and
    ``unknown`` the files that walking folders left out; ``seconds`` the
    wall-clock time of the run and ``cpu_seconds`` the processor time its
    parts took, in whichever processes wrote them.
    """

    signals: int = 0
    inputs: int = 0
    failures: list[Failure] = field(default_factory=list)
    seconds: float = 0.0
    present: int = 0
    hidden: int = 0
    unknown: int = 0
    parts: int = 0
    cpu_seconds: float = 0.0


# --- where parts go ----------------------------------------------------------------------


class Store:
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


# --- writing one part ------------------------------------------------------------------


class _Restart(Exception):
    """An input failed after some of its rows went into the part: write it again without."""

    def __init__(self, failure: Failure) -> None:
        super().__init__(failure.reason)
        self.failure = failure


def write_part(task: PartTask) -> PartResult:
    """Fingerprints a group's inputs into one part and publishes it by renaming.

    Idempotent: run again, it writes the same bytes under the same name.
    Without ``keep_going`` the first bad input raises InputError and nothing
    is published; with it, bad inputs are left out and listed in the result.
    """
    started = time.perf_counter()
    cpu_started = time.process_time()
    failed: list[Failure] = []
    while True:
        try:
            done, l1_norm_psi = _write_part_once(task, failed)
        except _Restart as restart:
            failed.append(restart.failure)
            continue
        return PartResult(
            task.name,
            tuple(done),
            tuple(failed),
            l1_norm_psi,
            time.perf_counter() - started,
            time.process_time() - cpu_started,
        )


def _write_part_once(task: PartTask, failed: list[Failure]) -> tuple[list[InputDone], float | None]:
    pa, pq = pyarrow_modules()
    store = Store(task.root)
    options = task.options
    excluded = {failure.key for failure in failed}
    done: list[InputDone] = []
    positions: list[int] = []
    l1_norm_psi: float | None = None
    temporary = store.temporary(task.name)
    try:
        with store.open(temporary, "wb") as f:
            table_schema = schema(pa)
            writer = pq.ParquetWriter(f, table_schema, **writer_options(table_schema))
            try:
                for position, location, readable, key in task.inputs:
                    if key in excluded:
                        continue
                    try:
                        info, norm = _write_input(writer, pa, location, readable, key, options)
                    except InputError as err:
                        if not options.keep_going:
                            raise
                        failed.append(_failure(key, location, err))
                        continue
                    except _PartlyWritten as partly:
                        if not options.keep_going:
                            raise partly.error from None
                        raise _Restart(_failure(key, location, partly.error)) from None
                    done.append(info)
                    positions.append(position)
                    l1_norm_psi = norm
                writer.add_key_value_metadata(
                    {
                        METADATA_KEY: json.dumps(
                            _part_metadata(options, l1_norm_psi, done, positions, failed)
                        )
                    }
                )
            finally:
                writer.close()
        store.publish(temporary, task.name)
    except OSError as err:
        store.remove(temporary)
        raise OutputError(f"cannot write {store.join(task.name)}: {err.strerror or err}") from None
    except BaseException:
        store.remove(temporary)
        raise
    return done, l1_norm_psi


def _failure(key: str, location: str, error: InputError) -> Failure:
    # The reason without the input's name, which the key already gives.
    reason = str(error)
    return Failure(key, location, reason.removeprefix(f"{location}: "))


class _PartlyWritten(Exception):
    def __init__(self, error: InputError) -> None:
        super().__init__(str(error))
        self.error = error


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
            ("fingerprint", pa.list_(pa.float32())),
        ]
    )


def _write_input(
    writer: Any, pa: Any, location: str, readable: str, key: str, options: RunOptions
) -> tuple[InputDone, float]:
    started = time.perf_counter()
    settings = options.settings
    with local_copy(readable) as path:
        try:
            source = open_input(
                path, sample_rate=options.sample_rate, mono=options.mono, csv=options.csv
            )
            framing = options.framing(source)
            problem = limit_problem(settings, engine_shape(source, framing))
            if problem is not None:
                raise InputError(f"{path}: {problem}")
        except InputError as err:
            raise _named_as(err, path, location) from None
        written = 0
        # A row of the table is one signal, or one frame of one.
        length = source.row_length if framing is None else framing.length
        per_row = 1 if framing is None else max(1, framing.count(source.row_length))
        hop = 0 if framing is None else framing.hop

        def write(block: NDArray[np.float32]) -> None:
            nonlocal written
            rows = block.reshape(-1, length)
            writer.write_table(_rows_table(pa, key, written, rows, source, options, per_row, hop))
            written += rows.shape[0]

        try:
            if framing is None:
                norm = fingerprint_source(source, settings, write, rows=options.chunk_rows)
            else:
                norm = fingerprint_frames(source, settings, framing, write)
        except InputError as err:
            error = _named_as(err, path, location)
            if written:
                raise _PartlyWritten(error) from None
            raise error from None
    shape = source.shape if framing is None else framing.shape(source.shape)
    info = InputDone(
        key,
        tuple(shape),
        source.source_format,
        source.sample_rate,
        source.channels,
        time.perf_counter() - started,
        tuple(source.warnings),
        None if framing is None else framing.length,
        None if framing is None else hop,
    )
    return info, norm


def _named_as(error: InputError, path: str, location: str) -> InputError:
    """The error as the user would read it: naming the URL, not a local copy."""
    if path == location:
        return error
    return InputError(str(error).replace(path, location))


@contextmanager
def local_copy(location: str) -> Iterator[str]:
    """A local path holding the input: the path itself, or a copy of a URL's file."""
    if not is_url(location) or location.startswith("file://"):
        yield location.removeprefix("file://")
        return
    fs, path = filesystem(location)
    suffix = posixpath.splitext(path)[1]
    fd, copy = tempfile.mkstemp(prefix="quorvel-input-", suffix=suffix)
    os.close(fd)
    try:
        try:
            fs.get_file(path, copy)
        except FileNotFoundError:
            raise InputError(f"{location}: no such file") from None
        except OSError as err:
            raise InputError(f"{location}: cannot read: {err.strerror or err}") from None
        yield copy
    finally:
        os.unlink(copy)


def _rows_table(
    pa: Any,
    key: str,
    first: int,
    rows: NDArray[np.float32],
    source: Any,
    options: RunOptions,
    per_row: int = 1,
    hop: int = 0,
) -> Any:
    """Table rows ``first`` on of one input; with frames, ``per_row`` of them
    make one signal (channel) and frame f starts at sample f * ``hop``."""
    count, length = rows.shape
    index = np.arange(first, first + count, dtype=np.int64)
    # A chunk is bounded in bytes, so its offsets fit the list type's int32.
    offsets = pa.array((np.arange(count + 1, dtype=np.int64) * length).astype(np.int32))
    values = pa.array(np.ascontiguousarray(rows, dtype=np.float32).reshape(-1))
    columns = {
        "key": pa.array([key] * count, pa.string()),
        "row": pa.array((index // per_row).astype(np.int32)),
        "start": pa.array(index % per_row * hop),
        "sample_rate": pa.array([source.sample_rate] * count, pa.float64()),
        "channels": pa.array([source.channels] * count, pa.int32()),
        "source_format": pa.array([source.source_format] * count, pa.string()),
        "samples": pa.array(np.full(count, length, np.int64)),
        "J": pa.array(np.full(count, options.J, np.int32)),
        "Q": pa.array(np.full(count, options.Q, np.int32)),
        "depth": pa.array(np.full(count, options.depth, np.int32)),
        "version": pa.array([quorvel.__version__] * count, pa.string()),
        "fingerprint": pa.ListArray.from_arrays(offsets, values),
    }
    return pa.table(columns, schema=schema(pa))


def _part_metadata(
    options: RunOptions,
    l1_norm_psi: float | None,
    done: list[InputDone],
    positions: list[int],
    failed: list[Failure],
) -> dict[str, Any]:
    return {
        "settings": options.identity(),
        "version": quorvel.__version__,
        "l1_norm_psi": l1_norm_psi,
        "inputs": [
            {
                "key": info.key,
                "position": position,
                "shape": list(info.shape),
                "source_format": info.source_format,
                "sample_rate": info.sample_rate,
                "channels": info.channels,
                "frame_length": info.frame_length,
                "frame_hop": info.frame_hop,
            }
            for info, position in zip(done, positions)
        ],
        "failed": [asdict(failure) for failure in failed],
    }


def _read_part_metadata(store: Store, name: str) -> dict[str, Any]:
    _, pq = pyarrow_modules()
    with store.open(name, "rb") as f:
        return _metadata_of(pq.ParquetFile(f))


def _metadata_of(part: Any) -> dict[str, Any]:
    return json.loads((part.metadata.metadata or {})[METADATA_KEY.encode()])  # type: ignore[no-any-return]


def _result_of_published(store: Store, name: str) -> PartResult:
    """The result of a part published by a worker that died before reporting it."""
    meta = _read_part_metadata(store, name)
    done = tuple(
        InputDone(
            item["key"],
            tuple(item["shape"]),
            item["source_format"],
            item["sample_rate"],
            item["channels"],
            0.0,
        )
        for item in meta["inputs"]
    )
    failures = tuple(Failure(**item) for item in meta["failed"])
    return PartResult(name, done, failures, meta["l1_norm_psi"])


# --- planning a run --------------------------------------------------------------------


def part_inputs_for(count: int) -> int:
    """Inputs per part for a run of ``count`` inputs (never the number of workers)."""
    return min(MAX_PART_INPUTS, max(1, math.ceil(count / TARGET_PARTS)))


def plan_parts(
    root: str,
    inputs: Sequence[InputFile],
    options: RunOptions,
    present: set[str],
    per_part: int | None = None,
) -> list[PartTask]:
    size = per_part or part_inputs_for(len(inputs))
    tasks = []
    for start in range(0, len(inputs), size):
        # Workers may start elsewhere: local inputs travel as absolute paths.
        group = tuple(
            (
                position,
                item.location,
                item.location if is_url(item.location) else os.path.abspath(item.location),
                item.key,
            )
            for position, item in enumerate(inputs[start : start + size], start)
            if item.key not in present
        )
        if not group:
            continue
        digest = hashlib.sha256("\n".join(entry[3] for entry in group).encode()).hexdigest()
        name = f"{PART_PREFIX}{group[0][0]:09d}-{digest[:12]}{PART_SUFFIX}"
        tasks.append(PartTask(root, name, group, options))
    return tasks


def _prepare(store: Store, options: RunOptions, resume: bool) -> set[str]:
    """Checks the output and records the run's settings; returns the keys already done."""
    state = None
    if store.exists() and not store.is_folder():
        raise OutputError(f"cannot write {store.shown}: it exists and is not a folder")
    if store.exists(STATE_FILE):
        try:
            state = json.loads(store.read_text(STATE_FILE))
        except (ValueError, OSError) as err:
            raise OutputError(f"{store.shown}: cannot read {STATE_FILE} ({err})") from None
    elif any(not name.startswith(".") for name in store.names()):
        raise OutputError(
            f"cannot write {store.shown}: the folder holds files that are not "
            "a quorvel dataset; choose another output"
        )
    present: set[str] = set()
    if state is not None:
        if not resume:
            raise OutputError(
                f"{store.shown} exists; add --resume to complete it, or remove it to start again"
            )
        ours = options.identity()
        differing = [name for name in ours if state["settings"].get(name) != ours[name]]
        if differing:
            theirs = ", ".join(f"{name}={state['settings'].get(name)!r}" for name in differing)
            asked = ", ".join(f"{name}={ours[name]!r}" for name in differing)
            raise OutputError(
                f"{store.shown} was written with {theirs}; this run asks for "
                f"{asked}: resume with the same settings, or choose another "
                "output"
            )
        store.remove_temporaries()
        for name in store.parts():
            present.update(item["key"] for item in _read_part_metadata(store, name)["inputs"])
    store.makedirs()
    store.write_text(STATE_FILE, _state_text(options, complete=False))
    return present


def _state_text(options: RunOptions, *, complete: bool, **extra: Any) -> str:
    state = {
        "settings": options.identity(),
        "version": quorvel.__version__,
        "complete": complete,
        **extra,
    }
    return json.dumps(state, indent=1, sort_keys=True) + "\n"


# --- running the parts -----------------------------------------------------------------


class _WorkerStopped(BaseException):
    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# Whether this worker process is writing a part, which it must clean up.
_writing = False


def _worker_stop(signum: int, frame: FrameType | None) -> None:
    if not _writing:
        # Idle: nothing to remove, and no traceback for the user to read.
        os._exit(128 + signum)
    raise _WorkerStopped(signum)


def _init_worker() -> None:
    # Ctrl-C reaches the whole process group; the parent decides, and stops
    # its workers with SIGTERM, which each turns into an orderly exit that
    # removes its temporary file.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _worker_stop)


def _pool_task(task: PartTask) -> PartResult:
    global _writing
    _writing = True
    try:
        return write_part(task)
    except _WorkerStopped as stop:
        os._exit(128 + stop.signum)
    finally:
        _writing = False


Results = Generator[PartResult]


def _in_process(tasks: list[PartTask]) -> Results:
    for task in tasks:
        yield write_part(task)


def _with_pool(tasks: list[PartTask], workers: int, store: Store) -> Results:
    """Runs the tasks on a pool of worker processes; a pool whose worker dies is replaced.

    A task that a dead worker had finished is known by its published part;
    every other task that had not reported is run again.
    """
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["quorvel.stores.parquet"])
    pending = {task.name: task for task in tasks}
    fruitless = 0
    while pending:
        pool = cf.ProcessPoolExecutor(
            min(workers, len(pending)), mp_context=context, initializer=_init_worker
        )
        progress = False
        try:
            futures = {pool.submit(_pool_task, task): name for name, task in pending.items()}
            try:
                for future in cf.as_completed(futures):
                    result = future.result()
                    del pending[futures[future]]
                    progress = True
                    yield result
            except BrokenProcessPool:
                fruitless = 0 if progress else fruitless + 1
                if fruitless > MAX_FRUITLESS_RESTARTS:
                    raise OutputError(
                        "worker processes keep dying before finishing a part "
                        "(killed by the system, perhaps out of memory); try "
                        "fewer --workers or a smaller --chunk-rows"
                    ) from None
                for name in [name for name in pending if store.exists(name)]:
                    del pending[name]
                    yield _result_of_published(store, name)
                continue
        except BaseException:
            _stop_workers(pool)
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)


def _stop_workers(pool: cf.ProcessPoolExecutor) -> None:
    processes = list((pool._processes or {}).values())
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(timeout=10)
        if process.is_alive():
            process.kill()
            process.join()


def _with_dask(tasks: list[PartTask], client: Any) -> Results:
    as_completed = distributed_module().as_completed
    # Keys name the part for the dashboard; a run's own suffix keeps two runs
    # writing same-named parts to different datasets apart on one scheduler.
    run = uuid.uuid4().hex[:8]
    futures = [
        client.submit(write_part, task, key=f"quorvel-{task.name}-{run}", pure=False)
        for task in tasks
    ]
    try:
        for future in as_completed(futures):
            yield future.result()
    except BaseException:
        client.cancel(futures)
        raise


def connect(scheduler: str) -> Any:
    """A Dask client of the scheduler at ``scheduler`` (an address or a scheduler file)."""
    Client = distributed_module().Client
    try:
        if "://" in scheduler or not os.path.exists(scheduler):
            return Client(scheduler, timeout="10s")
        return Client(scheduler_file=scheduler, timeout="10s")
    except (OSError, TimeoutError, ValueError) as err:
        raise OutputError(f"cannot reach the Dask scheduler {scheduler}: {err}") from None


def run_dataset(
    collection: Collection,
    output: str,
    options: RunOptions,
    *,
    workers: int | None = None,
    client: Any = None,
    resume: bool = False,
    per_part: int | None = None,
    on_part: Callable[[PartResult], None] | None = None,
    on_start: Callable[[int, int], None] | None = None,
) -> RunSummary:
    """Fingerprints every input of ``collection`` into the dataset at ``output``."""
    started = time.perf_counter()
    check_settings(options.settings)
    pyarrow_modules()
    if client is not None:
        distributed_module()
    store = Store(output)
    for item in collection.inputs:
        if (
            not is_url(item.location)
            and store.local
            and os.path.abspath(item.location).startswith(store.root + os.sep)
        ):
            raise InputError(
                f"{item.location} lies inside the output {output}; choose another output"
            )
    present = _prepare(store, options, resume)
    tasks = plan_parts(store.root, collection.inputs, options, present, per_part)
    summary = RunSummary(
        present=sum(1 for item in collection.inputs if item.key in present),
        hidden=collection.hidden,
        unknown=collection.unknown,
    )
    if on_start is not None:
        on_start(sum(len(task.inputs) for task in tasks), summary.present)
    count = workers if workers is not None else (os.process_cpu_count() or 1)
    results: Results
    if client is not None:
        results = _with_dask(tasks, client)
    elif count <= 1 or len(tasks) <= 1:
        results = _in_process(tasks)
    else:
        results = _with_pool(tasks, count, store)
    norms: list[float] = []
    # Closing the generator stops its workers whatever ends the loop.
    try:
        for result in results:
            summary.inputs += len(result.done)
            summary.signals += result.signals
            summary.failures.extend(result.failures)
            summary.parts += 1
            summary.cpu_seconds += result.cpu_seconds
            if result.l1_norm_psi is not None:
                norms.append(result.l1_norm_psi)
            if on_part is not None:
                on_part(result)
    finally:
        results.close()
        store.remove_temporaries()
    order = {item.key: position for position, item in enumerate(collection.inputs)}
    summary.failures.sort(key=lambda failure: order.get(failure.key, 0))
    if summary.failures:
        store.write_text(
            ERRORS_FILE, "".join(json.dumps(asdict(failure)) + "\n" for failure in summary.failures)
        )
    else:
        store.remove(ERRORS_FILE)
    store.write_text(
        STATE_FILE, _state_text(options, complete=True, l1_norm_psi=norms[0] if norms else None)
    )
    summary.seconds = time.perf_counter() - started
    return summary


# --- the Python API --------------------------------------------------------------------


def fingerprint_files(
    inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    output: str | os.PathLike[str],
    *,
    J: int = 8,
    Q: int = 1,
    depth: int = 2,
    workers: int | None = None,
    client: Any = None,
    resume: bool = False,
    keep_going: bool = False,
    sample_rate: float | None = None,
    mono: bool = False,
    frame: int | str | None = None,
    hop: int | str | None = None,
    chunk_rows: int | None = None,
    part_inputs: int | None = None,
    **csv_options: Any,
) -> RunSummary:
    """Fingerprints many files into a Parquet dataset at ``output``.

    ``inputs`` is a file, folder, glob pattern or fsspec URL, or a list of
    them, expanded as the command line expands them (folders walked, hidden
    files and unknown types skipped). Each input is read as ``read_signals``
    reads it (``sample_rate``, ``mono`` and the CSV options mean the same);
    ``frame`` and ``hop`` cut signals into frames as for ``fingerprint_file``,
    one table row per frame, with its first sample in the column ``start``.

    The work runs in ``workers`` processes (default: the cores this process
    may use; 1 runs in this process), or on the Dask cluster of ``client``
    (a ``distributed.Client``), whose workers must reach the inputs and
    ``output``. Every way gives the same dataset. ``resume`` completes an
    interrupted run with the same settings; ``keep_going`` skips inputs that
    cannot be read and lists them in the summary and the dataset's
    ``_errors`` file. ``part_inputs`` sets how many inputs go to one part.

    Returns a ``RunSummary``. Raises InputError for a bad input (without
    ``keep_going``), ValueError for settings no signal can use, and
    ``quorvel.stores.npz.OutputError`` when the dataset cannot be written.
    """
    named = (
        [os.fspath(inputs)]
        if isinstance(inputs, (str, os.PathLike))
        else [os.fspath(item) for item in inputs]
    )
    target = os.fspath(output)
    if target.endswith(".npz"):
        raise ValueError(
            f"{target}: fingerprint_files writes a Parquet dataset; name the output NAME.parquet"
        )
    options = RunOptions(
        J,
        Q,
        depth,
        sample_rate,
        mono,
        CsvOptions(**csv_options),
        keep_going,
        chunk_rows,
        frame=frame,
        hop=hop,
    )
    check_settings(options.settings)
    frame_spans(frame, hop)
    collection = collect_inputs(named)
    return run_dataset(
        collection,
        target,
        options,
        workers=workers,
        client=client,
        resume=resume,
        per_part=part_inputs,
    )


# --- reading ---------------------------------------------------------------------------


def load_dataset(path: str) -> dict[str, FingerprintRecord]:
    """Reads a finished dataset into records, in the order of the run's inputs."""
    _, pq = pyarrow_modules()
    store = Store(path)
    if not store.exists(STATE_FILE):
        raise ValueError(f"{path} is not a fingerprint dataset of quorvel (it has no {STATE_FILE})")
    state = json.loads(store.read_text(STATE_FILE))
    if not state.get("complete"):
        raise ValueError(f"{path} is unfinished: run the same command again with --resume")
    settings = state["settings"]
    found: list[tuple[int, FingerprintRecord, str]] = []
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
            rows = math.prod(shape[:-1])  # signals, or frames of signals
            if keys[row : row + rows] != [item["key"]] * rows:
                raise ValueError(f"{path}/{name}: its rows do not match its list of inputs")
            size = rows * shape[-1]
            fingerprint = values[offset : offset + size].reshape(shape).copy()
            offset += size
            row += rows
            found.append(
                (
                    item["position"],
                    FingerprintRecord(
                        fingerprint=fingerprint,
                        source_format=item["source_format"],
                        sample_rate=item["sample_rate"],
                        channels=item["channels"],
                        J=settings["J"],
                        Q=settings["Q"],
                        depth=settings["depth"],
                        frame_length=item.get("frame_length"),
                        frame_hop=item.get("frame_hop"),
                    ),
                    item["key"],
                )
            )
    found.sort(key=lambda entry: entry[0])
    return {key: record for _, record, key in found}
