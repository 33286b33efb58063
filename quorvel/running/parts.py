"""Writing one part of a run: what every process that runs a part does.

``write_part`` fingerprints a part's inputs one after another into the
store's part writer and publishes the part. It runs in the main process, in
a worker process or on a Dask worker alike, and is idempotent: run again, it
writes the same part under the same name.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import replace

import numpy as np
from numpy.typing import NDArray

from quorvel.errors import InputError, literal
from quorvel.reading.collect import local_copy
from quorvel.running.fingerprinting import fingerprint_opened, open_checked
from quorvel.running.plan import Job, PartTask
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
        )


def _write_part_once(
    task: PartTask, failed: list[Failure], progress: Progress | None
) -> tuple[list[InputInfo], float | None, PartFile | None]:
    keep_going = task.options.keep_going
    excluded = {failure.key for failure in failed}
    done: list[InputInfo] = []
    l1_norm_psi: float | None = None
    writer = task.target.open_part(task.name)
    try:
        for job in task.jobs:
            if job.key in excluded:
                continue
            try:
                info, norm = _write_input(writer, job, task, progress)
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
            l1_norm_psi = norm
        file = writer.publish(done, failed, l1_norm_psi)
    except BaseException:
        writer.discard()
        raise
    return done, l1_norm_psi, file


def _write_input(
    writer: PartWriter, job: Job, task: PartTask, progress: Progress | None
) -> tuple[InputInfo, float]:
    started = time.perf_counter()
    options = task.options
    settings = options.settings
    with local_copy(job.readable) as path:
        try:
            opened = open_checked(path, settings, options.read_options())
        except InputError as err:
            raise _named_as(err, path, job.location) from None
        source = opened.source
        info = InputInfo(
            job.key,
            job.position,
            opened.shape,
            source.source_format,
            source.sample_rate,
            source.channels,
            opened.frame_length,
            opened.frame_hop,
            location=job.readable,
            signal_shape=source.shape,
            warnings=tuple(warning.replace(path, job.location) for warning in source.warnings),
        )
        written = False

        def write(block: NDArray[np.float32]) -> None:
            nonlocal written
            writer.write(block)
            written = True

        shape = opened.engine_shape
        total = shape[0] if len(shape) == 2 else 1

        def advance(count: int) -> None:
            if progress is not None:
                progress(job.key, count, total)

        writer.begin(info)
        try:
            norm = fingerprint_opened(
                opened, settings, write, rows=options.chunk_rows, progress=advance
            )
        except InputError as err:
            error = _named_as(err, path, job.location)
            if written:
                raise _PartlyWritten(error) from None
            raise error from None
        writer.end()
    seconds = time.perf_counter() - started
    return replace(info, seconds=seconds), norm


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
