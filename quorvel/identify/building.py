"""The runner's part of building a library: the frame codes of every
recording, computed where its part is written, kept in a dataset.

A library folder holds, beside the files ``Library.open`` reads, the Parquet
dataset ``descriptors.parquet``: one row per frame of every recording (its
key, its ``start`` in samples at the library's rate, its 32-bit ``code`` and
whether it is ``silent``), written in parts by the runner, with the
runner's manifest, lock, ``keep_going`` and ``resume``. The library's own
files are made from that dataset (``quorvel.identify.library``) once the
run is over, in the order recordings were added; adding recordings runs
again over the same dataset, skipping the keys it holds, and makes the
files again from all of them, as building with all of them at once makes
them.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import soundfile  # type: ignore[import-untyped]
from numpy.typing import NDArray

from quorvel.errors import DatasetError
from quorvel.identify import descriptors as d
from quorvel.reading.collect import Collection, InputFile
from quorvel.reading.signals import Source
from quorvel.running.driver import RunSummary, check_run, run
from quorvel.running.parts import Progress
from quorvel.running.plan import RunOptions
from quorvel.stores.base import Columns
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

    settings: dict[str, Any]
    """The descriptor's settings, recorded with the codes."""
    columns: Columns = CODE_COLUMNS
    frames: tuple[int, int] = (d.SPAN * d.HOP, d.HOP)

    def identity(self) -> dict[str, Any]:
        return {VALUES: "identification codes", **self.settings}

    def check(self) -> None:
        pass

    def problem(self, source: Source, shape: tuple[int, ...]) -> str | None:
        if source.sample_rate is None:
            return "not a recording (it has no sample rate)"
        if len(shape) == 2 and shape[0] != 1:
            return f"holds {shape[0]} signals, not one recording"
        if shape[-1] == 0:
            return "holds no samples: an empty recording cannot be identified"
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


def codes_store(folder: Path) -> ParquetStore:
    """The dataset of codes inside the library folder ``folder``."""
    return ParquetStore(os.fspath(folder / DESCRIPTORS), CODE_COLUMNS)


def run_codes(
    folder: Path,
    collection: Collection,
    settings: dict[str, Any],
    *,
    workers: int | None = None,
    client: Any = None,
    keep_going: bool = False,
    on_start: Callable[[int, int, bool], None] | None = None,
    on_part: Callable[[PartResult], None] | None = None,
    on_rows: Progress | None = None,
) -> RunSummary:
    """Computes the codes of the recordings of ``collection`` that the
    library's dataset does not hold yet into it, read mono at the library's
    rate, as ``run`` runs any collection."""
    options = RunOptions(
        sample_rate=d.RATE,
        mono=True,
        keep_going=keep_going,
        computation=CodeComputation(settings),
    )
    return run(
        collection,
        codes_store(folder),
        options,
        workers=workers,
        client=client,
        resume=(folder / DESCRIPTORS / STATE_FILE).exists(),
        on_start=on_start,
        on_part=on_part,
        on_rows=on_rows,
    )


def check_codes(folder: Path, workers: int | None, client: Any, resume: bool) -> None:
    """Refuses, before any input is read, ways of running that the dataset
    of codes cannot take, and, unless a run is ``resume``d (which checks the
    dataset itself, writing again the parts of the inputs it is given that
    lost bytes), a dataset not as its manifest says (DatasetError naming the
    file)."""
    check_run(codes_store(folder), workers=workers, client=client, resume=False)
    descriptors = folder / DESCRIPTORS
    if descriptors.exists() and not resume:
        report = check_dataset(os.fspath(descriptors))
        if report.problems:
            raise DatasetError.marked(report.problems[0].template)


def has_codes(folder: Path) -> bool:
    """Whether a run has begun a dataset of codes in ``folder``."""
    return (folder / DESCRIPTORS / STATE_FILE).exists()


@dataclass(frozen=True)
class StoredCodes:
    """One recording's codes as the dataset holds them."""

    key: str
    codes: NDArray[np.uint32]
    silent: NDArray[np.bool_]
    samples: int


def read_codes(folder: Path) -> list[StoredCodes]:
    """Every recording of the library's dataset with its codes, checked as
    datasets are, part by part."""
    _, found = load_values(os.fspath(folder / DESCRIPTORS))
    stored = []
    for info, values in found:
        rows = values.reshape(-1, 2)
        assert info.samples is not None
        stored.append(
            StoredCodes(
                info.key,
                np.ascontiguousarray(rows[:, 0], dtype=np.uint32),
                rows[:, 1].astype(np.bool_),
                info.samples,
            )
        )
    return stored


def spooled(folder: str, signals: Sequence[tuple[str, NDArray[np.float32]]]) -> list[InputFile]:
    """Recordings in memory, mono at the library's rate, as float WAV files in
    ``folder`` that a run reads back sample for sample, with their keys."""
    inputs = []
    for index, (key, signal) in enumerate(signals):
        location = os.path.join(folder, f"{index}.wav")
        soundfile.write(location, signal, d.RATE, subtype="FLOAT")
        inputs.append(InputFile(location, key))
    return inputs
