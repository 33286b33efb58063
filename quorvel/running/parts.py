"""Writing one part of a run: what every process that runs a part does.

``write_part`` computes the values of a part's inputs (fingerprints, or what
the run's ``Computation`` makes) into the store's part writer, in their
order, and publishes the part. Small inputs are read whole and computed in
batches, one call for many rows; a large input is read and computed a
bounded block at a time. It runs in the main process, in
a worker process or on a Dask worker alike, and is idempotent: run again, it
writes the same part under the same name.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quorvel.errors import InputError, literal
from quorvel.reading.collect import local_copy
from quorvel.running.computation import compute_opened, crop, open_for, values_shape
from quorvel.running.fingerprinting import Opened, chunk_rows, read_rows
from quorvel.running.plan import Job, PartTask
from quorvel.settings import BATCH_SAMPLES
from quorvel.stores.base import PartWriter
from quorvel.stores.records import Failure, InputInfo, PartFile, PartResult


class _Restart(Exception):
    """An input failed after some of its rows went into the part: write it again without."""

    def __init__(self, failure: Failure) -> None:
        super().__init__(failure.reason)
        self.failure = failure


class _PartlyWritten(Exception):
    def __init__(self, error: InputError) -> None:
        super().__init__(str(error))
        self.error = error


Progress = Callable[[str, int, int], object]
"""Told, after each engine call, the key of the input, the signals (or frames)
just fingerprinted and how many the input has in all."""


def write_part(task: PartTask, progress: Progress | None = None) -> PartResult:
    """Fingerprints a part's inputs into one part and publishes it.

    Without ``keep_going`` the first bad input raises InputError and nothing
    is published; with it, bad inputs are left out and listed in the result
    (a part cannot take back rows it holds, so an input that fails midway
    makes the part be written again without it).
    """
    started = time.perf_counter()
    cpu_started = time.process_time()
    failed: list[Failure] = []
    while True:
        try:
            done, l1_norm_psi, file = _write_part_once(task, failed, progress)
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
            file,
            os.getpid(),
        )


def _write_part_once(
    task: PartTask, failed: list[Failure], progress: Progress | None
) -> tuple[list[InputInfo], float | None, PartFile | None]:
    keep_going = task.options.keep_going
    excluded = {failure.key for failure in failed}
    done: list[InputInfo] = []
    norms: list[float | None] = []
    writer = task.target.open_part(task.name)
    batch = _Batch(task, writer, done, failed, norms, progress)
    try:
        for job in task.jobs:
            if job.key in excluded:
                continue
            try:
                with local_copy(job.readable) as path:
                    opened, info = _open(job, task, path)
                    if batch.takes(opened):
                        rows = _read_whole(opened, path, job.location)
                        batch.add(job, _warned(info, opened, path, job.location), rows)
                        continue
                    # A large input goes on its own, after the small ones before it.
                    batch.flush()
                    info, norm = _write_input(writer, job, task, opened, info, path, progress)
            except InputError as err:
                if not keep_going:
                    raise
                failed.append(_failure(job, err))
                continue
            except _PartlyWritten as partly:
                if not keep_going:
                    raise partly.error from None
                raise _Restart(_failure(job, partly.error)) from None
            done.append(info)
            norms.append(norm)
        batch.flush()
        l1_norm_psi = norms[-1] if norms else None
        file = writer.publish(done, failed, l1_norm_psi)
    except BaseException:
        writer.discard()
        raise
    return done, l1_norm_psi, file


def _open(job: Job, task: PartTask, path: str) -> tuple[Opened, InputInfo]:
    """Opens and checks an input; what a store records of it."""
    computation = task.options.computing
    try:
        opened = open_for(path, computation, task.options.read_options())
    except InputError as err:
        raise _named_as(err, path, job.location) from None
    source = opened.source
    # Several rows of values per signal are kept as frames of their own.
    frame_length, frame_hop = computation.frames or (opened.frame_length, opened.frame_hop)
    info = InputInfo(
        job.key,
        job.position,
        values_shape(opened, computation),
        source.source_format,
        source.sample_rate,
        source.channels,
        frame_length,
        frame_hop,
        samples=None if computation.columns is None else opened.frame_length or source.row_length,
        location=job.readable,
        labels=source.labels,
        frames=job.frames,
        signal_shape=source.shape,
        warnings=tuple(warning.replace(path, job.location) for warning in source.warnings)
        if source.warnings
        else (),
    )
    return opened, info


def _read_whole(opened: Opened, path: str, location: str) -> NDArray[np.float32]:
    try:
        return read_rows(opened.source)
    except InputError as err:
        raise _named_as(err, path, location) from None


# Inputs of at most this many samples in all, fingerprinted whole, are read
# whole and fingerprinted together: rows of one engine length share an engine
# call (the engine treats rows independently, so the bits are those of one
# call per input). A batch holds at most settings.BATCH_SAMPLES samples as
# the engine sees them, padded.
SMALL_INPUT_SAMPLES = BATCH_SAMPLES


class _BatchRefused(Exception):
    """The engine refused a call of several inputs' rows."""


class _Batch:
    """Small inputs read and waiting for the engine, in the order of the part."""

    def __init__(
        self,
        task: PartTask,
        writer: PartWriter,
        done: list[InputInfo],
        failed: list[Failure],
        norms: list[float | None],
        progress: Progress | None,
    ) -> None:
        self._task = task
        self._writer = writer
        self._done = done
        self._failed = failed
        self._norms = norms
        self._progress = progress
        self._pad = task.options.pad
        self._computation = task.options.computing
        self._entries: list[tuple[Job, InputInfo, NDArray[np.float32], float]] = []
        self._samples = 0
        self._started = time.perf_counter()

    def takes(self, opened: Opened) -> bool:
        source = opened.source
        if opened.framing is not None or source.rows == 0 or source.row_length == 0:
            return False
        # Only an input that goes to the engine in one chunk anyway.
        if chunk_rows(source, self._task.options.chunk_rows, pad=self._pad) < source.rows:
            return False
        return source.rows * self._length(source.row_length) <= SMALL_INPUT_SAMPLES

    def _length(self, n: int) -> int:
        return self._computation.group(n)

    def add(self, job: Job, info: InputInfo, rows: NDArray[np.float32]) -> None:
        now = time.perf_counter()
        self._entries.append((job, info, rows, now - self._started))
        self._started = now
        self._samples += rows.shape[0] * self._length(rows.shape[1])
        if self._samples >= BATCH_SAMPLES:
            self.flush()

    def flush(self) -> None:
        entries, self._entries = self._entries, []
        self._samples = 0
        if not entries:
            self._started = time.perf_counter()
            return
        started = time.perf_counter()
        results = self._values(entries)
        share = (time.perf_counter() - started) / len(entries)
        norm = self._computation.norm()
        writer = self._writer
        for (job, info, rows, seconds), result in zip(entries, results):
            if result is None:
                continue
            writer.begin(info)
            writer.write(result.reshape(info.shape))
            writer.end()
            self._done.append(replace(info, seconds=seconds + share))
            self._norms.append(norm)
            if self._progress is not None:
                self._progress(job.key, rows.shape[0], rows.shape[0])
        self._started = time.perf_counter()

    def _values(
        self, entries: list[tuple[Job, InputInfo, NDArray[np.float32], float]]
    ) -> list[NDArray[Any] | None]:
        """Each entry's values, rows of one length as the computation groups
        them in one call; None for an input refused (with ``keep_going``)."""
        groups: dict[int, list[int]] = {}
        for index, (_, _, rows, _) in enumerate(entries):
            groups.setdefault(self._length(rows.shape[1]), []).append(index)
        results: list[NDArray[Any] | None] = [None] * len(entries)
        per_call = self._task.options.chunk_rows or sum(e[2].shape[0] for e in entries)
        for length, members in groups.items():
            first = 0
            while first < len(members):
                # At most ``per_call`` rows in one call, but never an input split.
                stop, rows_in = first, 0
                while stop < len(members) and (
                    stop == first or rows_in + entries[members[stop]][2].shape[0] <= per_call
                ):
                    rows_in += entries[members[stop]][2].shape[0]
                    stop += 1
                chosen = members[first:stop]
                first = stop
                try:
                    self._call(entries, chosen, length, results)
                except _BatchRefused:
                    # Find the input the engine refuses, and name it.
                    for index in chosen:
                        self._call(entries, [index], length, results)
        return results

    def _call(
        self,
        entries: list[tuple[Job, InputInfo, NDArray[np.float32], float]],
        chosen: list[int],
        length: int,
        results: list[NDArray[Any] | None],
    ) -> None:
        job, _, block, _ = entries[chosen[0]]
        if len(chosen) > 1:
            count = sum(entries[index][2].shape[0] for index in chosen)
            block = np.zeros((count, length), np.float32)
            row = 0
            for index in chosen:
                rows = entries[index][2]
                block[row : row + rows.shape[0], : rows.shape[1]] = rows
                row += rows.shape[0]
        # One input alone goes as it is, so that a refusal names its own shape.
        try:
            values = self._computation.compute(job.location, block)
        except InputError as error:
            if len(chosen) > 1:
                raise _BatchRefused from None
            if not self._task.options.keep_going:
                raise
            self._failed.append(_failure(job, error))
            return
        row = 0
        for index in chosen:
            count, n = entries[index][2].shape
            shape = self._computation.shape(n)
            results[index] = np.ascontiguousarray(crop(values[row : row + count], shape))
            row += count


def _write_input(
    writer: PartWriter,
    job: Job,
    task: PartTask,
    opened: Opened,
    info: InputInfo,
    path: str,
    progress: Progress | None,
) -> tuple[InputInfo, float | None]:
    started = time.perf_counter()
    computation = task.options.computing
    written = False

    def write(block: NDArray[Any]) -> None:
        nonlocal written
        writer.write(block)
        written = True

    shape = opened.engine_shape
    total = info.rows if job.frames is not None else shape[0] if len(shape) == 2 else 1

    def advance(count: int) -> None:
        if progress is not None:
            progress(job.key, count, total)

    writer.begin(info)
    try:
        compute_opened(
            opened,
            computation,
            write,
            rows=task.options.chunk_rows,
            progress=advance,
            frames=job.frames,
        )
        norm = computation.norm()
    except InputError as err:
        error = _named_as(err, path, job.location)
        if written:
            raise _PartlyWritten(error) from None
        raise error from None
    writer.end()
    seconds = time.perf_counter() - started
    return replace(_warned(info, opened, path, job.location), seconds=seconds), norm


def _warned(info: InputInfo, opened: Opened, path: str, location: str) -> InputInfo:
    """``info`` with the input's warnings as they stand once its signals are
    read (NaN and infinite samples among them), naming the input as given."""
    said = opened.warnings()
    if len(said) == len(info.warnings):
        return info
    return replace(info, warnings=tuple(warning.replace(path, location) for warning in said))


def _failure(job: Job, error: InputError) -> Failure:
    # The reason without the input's name, which the key already gives.
    return Failure(job.key, job.location, str(error).removeprefix(f"{job.location}: "))


def _named_as(error: InputError, path: str, location: str) -> InputError:
    """The error as the user would read it: naming the input as given, not where
    a worker read it (an absolute path, or a local copy of a URL's file)."""
    if path == location:
        return error
    if error.template is None:
        return InputError(str(error).replace(path, location))
    return InputError.marked(error.template.replace(literal(path), literal(location)))
