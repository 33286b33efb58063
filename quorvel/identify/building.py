"""Building a library through the runner: codes computed per recording by
the run's workers, the library's files assembled from them at the end.

A library folder holds, beside the files ``Library.open`` reads, the Parquet
dataset ``descriptors.parquet``: one row per frame of every recording (its
key, its ``start`` in samples at the library's rate, its 32-bit ``code`` and
whether it is ``silent``), written in parts by the runner, with the
runner's manifest, lock, ``keep_going`` and ``resume``. The library's own
files are made from that dataset in this process once the run is over, in
the order recordings were added; adding recordings runs again over the same
dataset, skipping the keys it holds, and makes the files again from all of
them, as building with all of them at once makes them.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import soundfile  # type: ignore[import-untyped]
from numpy.typing import NDArray

from quorvel.errors import DatasetError, OutputError
from quorvel.identify import descriptors as d
from quorvel.identify.library import (
    Library,
    LibraryError,
    Recording,
    _Described,
    _settings,
    _write,
    to_library_rate,
)
from quorvel.reading.collect import Collection, InputFile, collect_inputs
from quorvel.reading.signals import Source
from quorvel.running.driver import RunSummary, check_run, run
from quorvel.running.parts import Progress
from quorvel.running.plan import RunOptions
from quorvel.stores.base import Columns
from quorvel.stores.locking import OutputLock
from quorvel.stores.parquet import (
    STATE_FILE,
    VALUES,
    ParquetStore,
    check_dataset,
    load_values,
)
from quorvel.stores.records import PartResult

DESCRIPTORS = "descriptors.parquet"
"""The dataset of frame codes inside a library folder."""

LOCK = ".quorvel.lock"
"""The lock a run that builds or adds to a library holds in its folder."""

CODE_COLUMNS = Columns(("code", "silent"), "uint32")


def code_frames(samples: int) -> int:
    """The frames ``descriptors.describe`` gives a recording of ``samples`` samples."""
    return max(0, samples // d.HOP - d.SPAN + 1)


@dataclass(frozen=True)
class CodeComputation:
    """The frame codes of a recording, read mono at the library's rate: one
    row of values (the 32-bit code, and 1 for a silent frame) per frame."""

    columns: Columns = CODE_COLUMNS
    frames: tuple[int, int] = (d.SPAN * d.HOP, d.HOP)

    def identity(self) -> dict[str, Any]:
        return {VALUES: "identification codes", **_settings()}

    def check(self) -> None:
        pass

    def problem(self, source: Source, shape: tuple[int, ...]) -> str | None:
        if source.sample_rate is None:
            return "not a recording (it has no sample rate)"
        if len(shape) == 2 and shape[0] != 1:
            return f"holds {shape[0]} signals, not one recording"
        return None

    def shape(self, length: int) -> tuple[int, ...]:
        return (code_frames(length), 2)

    def group(self, length: int) -> int:
        return length

    def compute(self, path: str, rows: NDArray[Any]) -> NDArray[np.uint32]:
        signals = np.asarray(rows, dtype=np.float32).reshape(-1, rows.shape[-1])
        out = np.empty((signals.shape[0], code_frames(signals.shape[1]), 2), np.uint32)
        for index, signal in enumerate(signals):
            codes = d.describe(np.ascontiguousarray(signal))
            out[index, :, 0] = codes.codes
            out[index, :, 1] = codes.silent
        return out

    def norm(self) -> None:
        return None


def index_options(keep_going: bool) -> RunOptions:
    """How a library run reads and computes: mono, at the library's rate."""
    return RunOptions(
        sample_rate=d.RATE, mono=True, keep_going=keep_going, computation=CodeComputation()
    )


def index_collection(
    path: str | os.PathLike[str],
    collection: Collection,
    *,
    workers: int | None = None,
    client: Any = None,
    keep_going: bool = False,
    resume: bool = False,
    overwrite: bool = False,
    on_start: Callable[[int, int, bool], None] | None = None,
    on_part: Callable[[PartResult], None] | None = None,
    on_rows: Progress | None = None,
) -> tuple[RunSummary, Library]:
    """Adds the recordings of ``collection`` to the library at ``path`` (made
    when missing), skipping the keys it holds; returns the run's summary and
    the library.

    An existing library is checked first: its files against its manifest
    (``Library.open``) and its descriptors dataset against its own; a damaged
    one is refused (LibraryError naming the file). A folder left by a run
    that was interrupted is completed with ``resume``, and refused without;
    ``overwrite`` replaces an existing library.
    """
    folder = Path(path)
    options = index_options(keep_going)
    options.check()
    store = ParquetStore(os.fspath(folder / DESCRIPTORS), CODE_COLUMNS)
    check_run(store, workers=workers, client=client, resume=False)
    made = not folder.exists()
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as err:
        raise OutputError(f"cannot write {folder}: {err.strerror or err}") from None
    lock = OutputLock(os.fspath(folder / LOCK), os.fspath(folder))
    lock.acquire()
    try:
        if overwrite:
            _clear(folder)
        old = _existing(folder, resume)
        summary = run(
            collection,
            store,
            options,
            workers=workers,
            client=client,
            resume=(folder / DESCRIPTORS / STATE_FILE).exists(),
            on_start=on_start,
            on_part=on_part,
            on_rows=on_rows,
        )
        order = [*old, *(item.key for item in collection.inputs)]
        _assemble(folder, order)
    finally:
        lock.release()
        if made and not any(folder.iterdir()):
            folder.rmdir()
    return summary, Library.open(folder, verify=False)


def _existing(folder: Path, resume: bool) -> list[str]:
    """The keys of the library in ``folder``, in order, after checking it;
    none for a new one. Refuses a folder that is neither."""
    names = {entry.name for entry in folder.iterdir()} - {LOCK}
    descriptors = folder / DESCRIPTORS
    if not names:
        return []
    if "library.json" in names:
        library = Library.open(folder)
        if not descriptors.exists():
            raise LibraryError(
                f"{descriptors}: missing: the library cannot take more recordings "
                "without it; build it again"
            )
        if not resume:
            # With resume, the run itself checks the dataset, and writes again
            # the parts of the inputs it is given that lost bytes.
            report = check_dataset(os.fspath(descriptors))
            if report.problems:
                raise DatasetError.marked(report.problems[0].template)
        return list(library.keys)
    if names == {DESCRIPTORS} and (descriptors / STATE_FILE).exists():
        if not resume:
            raise OutputError.marked(
                f"{folder}: a run building this library was interrupted; complete it "
                "with {resume=True}, or remove the folder to start again"
            )
        return []
    raise OutputError(
        f"cannot write {folder}: the folder holds files that are not a library "
        f"({sorted(names)[0]}); choose another folder"
    )


def _clear(folder: Path) -> None:
    """Removes a library's files (``overwrite``); refuses a folder that is not one."""
    if not (folder / "library.json").exists():
        return
    for entry in folder.iterdir():
        if entry.name == LOCK:
            continue
        if entry.is_dir():
            shutil.rmtree(entry)
        else:
            entry.unlink()


def _assemble(folder: Path, order: Sequence[str]) -> None:
    """Writes the library's files from its descriptors dataset, recordings in
    ``order`` first (those already in the library, then this run's inputs),
    then any other the dataset holds."""
    _, found = load_values(os.fspath(folder / DESCRIPTORS))
    by_key = {info.key: (info, values) for info, values in found}
    keys = [key for key in dict.fromkeys(order) if key in by_key]
    keys += [info.key for info, _ in found if info.key not in set(keys)]
    described = []
    for key in keys:
        info, values = by_key[key]
        rows = values.reshape(-1, 2)
        assert info.samples is not None
        described.append(
            _Described(
                key,
                np.ascontiguousarray(rows[:, 0], dtype=np.uint32),
                rows[:, 1].astype(np.bool_),
                info.samples,
            )
        )
    _write(folder, described)


# --- the library's way in ------------------------------------------------------------------


def index_recordings(
    path: str | os.PathLike[str],
    recordings: Iterable[Recording],
    *,
    workers: int | None = 1,
    client: Any = None,
    keep_going: bool = False,
    overwrite: bool = False,
) -> tuple[RunSummary, Library]:
    """``index_collection`` of recordings given as ``Library.build`` takes them:
    paths (files, folders, patterns, keyed as the command line keys them) and
    ``(key, signal, sample_rate)`` in memory, which are resampled and mixed
    here and handed to the run as float WAV files at the library's rate, in
    a temporary folder (workers must share this machine's files). Paths come
    first, then the recordings in memory, each in the order given."""
    paths: list[str] = []
    signals: list[tuple[str, Any, float]] = []
    for item in recordings:
        if isinstance(item, tuple):
            key, signal, rate = item
            signals.append((str(key), signal, float(rate)))
        else:
            paths.append(os.fspath(item))
    collection = collect_inputs(paths) if paths else Collection()
    keys = [item.key for item in collection.inputs] + [key for key, _, _ in signals]
    seen: set[str] = set()
    for key in keys:
        if key in seen:
            raise ValueError(f"key {key!r}: given twice; keys of a library are unique")
        seen.add(key)
    with tempfile.TemporaryDirectory(prefix="quorvel-library-") as spool:
        collection.inputs.extend(_spooled(spool, signals))
        return index_collection(
            path,
            collection,
            workers=workers,
            client=client,
            keep_going=keep_going,
            overwrite=overwrite,
        )


def _spooled(folder: str, signals: Sequence[tuple[str, Any, float]]) -> list[InputFile]:
    inputs = []
    for index, (key, signal, rate) in enumerate(signals):
        location = os.path.join(folder, f"{index}.wav")
        soundfile.write(location, to_library_rate(signal, rate), d.RATE, subtype="FLOAT")
        inputs.append(InputFile(location, key))
    return inputs
