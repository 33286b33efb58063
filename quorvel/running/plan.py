"""What a run is asked to do, planned once: jobs of (input, settings), grouped into parts.

A job is one input, to be read with the run's read options and fingerprinted
with its settings; the jobs are grouped into parts of consecutive inputs,
which is what a process writes at a time. Groups are formed from the list of
inputs alone, never from the number of workers or the store, so every way of
running a job gives the same parts.
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import asdict, dataclass, field, replace
from typing import Any

from quorvel.errors import InputError
from quorvel.reading.collect import InputFile, is_url
from quorvel.reading.signals import CsvOptions
from quorvel.running.computation import Computation, FingerprintComputation, open_for
from quorvel.running.fingerprinting import ReadOptions
from quorvel.settings import (
    Settings,
    check_count,
    check_sample_rate,
    padded_length,
)
from quorvel.stores.base import PartTarget

# A run is cut into about TARGET_PARTS groups of consecutive inputs, enough
# to keep every worker busy to the end; a group of many small inputs shares
# engine calls and row groups, up to MAX_PART_INPUTS of them. A group also
# ends once its files hold a TARGET_PARTS-th of the run's bytes (at least
# MIN_PART_BYTES), the best cheap measure of their work, so that a few large
# inputs among many small ones do not end up in one group.
MAX_PART_INPUTS = 8192
TARGET_PARTS = 32
MIN_PART_BYTES = 16 << 20
# A recording cut into frames whose file holds at least SPLIT_BYTES is
# shared out in ranges of frames of about RANGE_SAMPLES samples (as the engine
# sees them), each a part of its own, so that every worker takes a share of
# one long recording.
SPLIT_BYTES = 4 << 20
RANGE_SAMPLES = 1 << 21
# What an input whose size cannot be had cheaply (a URL, an array inside an
# archive) is taken to weigh.
UNKNOWN_INPUT_BYTES = 1 << 20


@dataclass(frozen=True)
class RunOptions:
    """Everything that decides a run's output, and how failures are handled.

    ``computation`` is what is computed from each signal (or frame); None,
    the default, computes fingerprints with ``J``, ``Q``, ``depth`` and
    ``pad`` (which other computations do not use).
    """

    J: int = 8
    Q: int = 1
    depth: int = 2
    sample_rate: float | str | None = None
    mono: bool = False
    csv: CsvOptions = field(default_factory=CsvOptions)
    keep_going: bool = False
    chunk_rows: int | None = None
    frame: int | str | None = None
    hop: int | str | None = None
    pad: bool = True
    computation: Computation | None = None

    @property
    def settings(self) -> Settings:
        return Settings(self.J, self.Q, self.depth)

    @property
    def computing(self) -> Computation:
        """What the run computes from each signal or frame."""
        if self.computation is not None:
            return self.computation
        return FingerprintComputation(self.settings, self.pad)

    def read_options(self) -> ReadOptions:
        """How each input is read and cut; SettingsError for options no input can use."""
        return ReadOptions.checked(
            sample_rate=self.sample_rate,
            mono=self.mono,
            csv=self.csv,
            frame=self.frame,
            hop=self.hop,
            pad=self.pad,
        )

    def check(self) -> None:
        """Refuses, before any input is read, what no input can be fingerprinted with."""
        self.computing.check()
        self.read_options()
        check_count("chunk_rows", self.chunk_rows)

    def identity(self) -> dict[str, Any]:
        """What must be equal for two runs to write the same output."""
        return {
            # The rate as a number, so that 16000 and "16k" are the same run.
            "sample_rate": check_sample_rate(self.sample_rate),
            "mono": self.mono,
            "csv": asdict(self.csv),
            "frame": self.frame,
            "hop": self.hop,
            **self.computing.identity(),
        }


@dataclass(frozen=True, slots=True)
class Job:
    """One input of a run: where it is, how the user named it, and its key.

    ``position`` is its place in the run's list of inputs; ``readable`` where
    a worker reads it (an absolute path, or the URL), since workers may start
    in another working directory. ``frames``, when not None, limits the job
    to frames ``first`` to ``stop - 1`` of the input (counted over its signals
    in order), so that the frames of one long recording are shared out.
    """

    position: int
    location: str
    readable: str
    key: str
    frames: tuple[int, int] | None = None


@dataclass(frozen=True)
class PartTask:
    """One part of a run: its jobs and where it goes; small enough to send anywhere."""

    target: PartTarget
    name: str
    jobs: tuple[Job, ...]
    options: RunOptions


def input_bytes(location: str) -> int:
    """The size of an input's file, or a nominal size where it is not had cheaply."""
    if is_url(location):
        return UNKNOWN_INPUT_BYTES
    try:
        return os.stat(location).st_size
    except OSError:
        return UNKNOWN_INPUT_BYTES


def part_bounds(sizes: Sequence[int], per_part: int | None = None) -> list[int]:
    """Where each group of consecutive inputs starts, from the inputs' sizes alone
    (never the number of workers): ``per_part`` inputs each when given."""
    if per_part is not None:
        return list(range(0, len(sizes), per_part))
    most = min(MAX_PART_INPUTS, max(1, math.ceil(len(sizes) / TARGET_PARTS)))
    budget = max(MIN_PART_BYTES, math.ceil(sum(sizes) / TARGET_PARTS))
    starts = []
    held = count = 0
    for index, size in enumerate(sizes):
        if count == 0 or held >= budget or count >= most:
            starts.append(index)
            held = count = 0
        held += size
        count += 1
    return starts


def frame_ranges(location: str, size: int, options: RunOptions) -> list[tuple[int, int]] | None:
    """The ranges of frames a long recording cut into frames is shared out in,
    or None for an input written whole by one part.

    Only a local file of at least SPLIT_BYTES is opened to count its frames,
    and only in a run that stops at the first failure (with ``keep_going`` an
    input that failed must be left out whole, which parts written apart from
    each other cannot do). An input that cannot be opened is left whole: its
    job reports the problem.
    """
    if options.frame is None or options.keep_going or size < SPLIT_BYTES or is_url(location):
        return None
    try:
        opened = open_for(location, options.computing, options.read_options())
    except InputError:
        return None
    frames, length = opened.engine_shape
    per_range = max(1, RANGE_SAMPLES // (padded_length(length) if options.pad else length))
    if frames <= per_range:
        return None
    return [(first, min(first + per_range, frames)) for first in range(0, frames, per_range)]


def plan_parts(
    target: PartTarget,
    inputs: Sequence[InputFile],
    options: RunOptions,
    present: set[str],
    per_part: int | None = None,
) -> list[PartTask]:
    """The parts of a run, each a group of consecutive inputs not already
    ``present``, or a range of the frames of one long recording."""
    sizes = [0] * len(inputs) if per_part else [input_bytes(item.location) for item in inputs]
    starts = part_bounds(sizes, per_part)
    tasks = []
    for start, stop in zip(starts, starts[1:] + [len(inputs)]):
        jobs = []
        for position, item in enumerate(inputs[start:stop], start):
            if item.key in present:
                continue
            readable = item.location if is_url(item.location) else os.path.abspath(item.location)
            job = Job(position, item.location, readable, item.key)
            ranges = frame_ranges(item.location, sizes[position], options)
            if ranges is None:
                jobs.append(job)
                continue
            # A long recording's ranges are parts of their own, between the
            # inputs before it and those after.
            tasks += _tasks(target, jobs, options)
            jobs = []
            for first, stop_frame in ranges:
                ranged = replace(job, frames=(first, stop_frame))
                name = target.part_name(position, [item.key], first)
                tasks.append(PartTask(target, name, (ranged,), options))
        tasks += _tasks(target, jobs, options)
    return tasks


def _tasks(target: PartTarget, jobs: list[Job], options: RunOptions) -> list[PartTask]:
    if not jobs:
        return []
    name = target.part_name(jobs[0].position, [job.key for job in jobs])
    return [PartTask(target, name, tuple(jobs), options)]
