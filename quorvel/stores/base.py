"""What every store offers a run: the small interface the runner writes through.

A run hands a store its inputs in groups, called parts. The main process
holds the ``RunStore``: it checks the output and the inputs before any work
(``check_inputs``, ``begin``), receives each finished part (``accept``),
completes the output (``finish``) and always removes what the run left
behind (``close``). The parts themselves are written wherever they run (in
this process, a worker process or a Dask worker) through the ``PartTarget``
the store hands out, which is small and picklable: ``open_part`` gives a
``PartWriter`` that takes one input after another, block by block, and
publishes the part atomically, so that a part is either whole or absent and
writing it again gives the same part.
"""

from __future__ import annotations

import hashlib
import math
from collections.abc import Iterable, Sequence
from typing import Any, Protocol

import numpy as np
from numpy.typing import NDArray

from quorvel.reading.collect import InputFile
from quorvel.settings import Settings
from quorvel.stores.records import Failure, InputInfo, PartResult

PART_PREFIX = "part-"


class PartWriter(Protocol):
    """Writes one part: inputs one after another, then publishes it, or discards it."""

    def begin(self, info: InputInfo) -> None:
        """Starts an input whose fingerprints have ``info.shape``."""

    def write(self, block: NDArray[np.float32]) -> None:
        """The next fingerprints of the current input, in C order."""

    def end(self) -> None:
        """Ends the current input, all of whose fingerprints were written."""

    def publish(
        self, done: Sequence[InputInfo], failures: Sequence[Failure], l1_norm_psi: float | None
    ) -> None:
        """Completes the part and puts it in place under its name."""

    def discard(self) -> None:
        """Removes what was written of the part; nothing of it stays."""


class PartTarget(Protocol):
    """Where the parts of one run go; sent to the processes that write them."""

    def part_name(self, first: int, keys: Sequence[str], frames: int | None = None) -> str:
        """The name of the part holding ``keys``, the first of which is input
        ``first``; ``frames``, for a part holding frames of one input from
        that frame on."""

    def open_part(self, name: str) -> PartWriter:
        """A writer of the part ``name``."""

    def published(self, name: str) -> PartResult | None:
        """The result of the part ``name`` when it is in place (written by a
        process that ended before reporting it), else None."""


class RunStore(Protocol):
    """The output of one run, as the main process sees it."""

    shown: str
    """The output as the user named it."""

    resumable: bool
    """Whether a run interrupted can be completed by another (``resume``)."""

    def check_inputs(self, inputs: Sequence[InputFile]) -> None:
        """Refuses inputs that this output cannot hold (InputError, OutputError)."""

    def begin(self, settings: Settings, identity: dict[str, Any], resume: bool) -> set[str]:
        """Checks the output and readies it; returns the keys it already holds."""

    def target(self) -> PartTarget:
        """Where this run's parts are written."""

    def accept(self, result: PartResult) -> None:
        """Takes note of a part that was written."""

    def finish(self, failures: Sequence[Failure], l1_norm_psi: float | None) -> None:
        """Completes the output once every part is written."""

    def close(self) -> None:
        """Removes what the run left that is not part of the output; called however it ends."""


def part_name(first: int, keys: Sequence[str], suffix: str, frames: int | None = None) -> str:
    """A part's name from what it holds alone: the position of its first input
    and a digest of its keys, so that a part written twice has one name. A
    part holding a range of one input's frames adds where the range starts,
    so that the parts of one input sort in the order of their frames."""
    held = "\n".join(keys) if frames is None else f"{keys[0]}\nframes from {frames}"
    digest = hashlib.sha256(held.encode()).hexdigest()
    start = "" if frames is None else f".{frames:012d}"
    return f"{PART_PREFIX}{first:09d}{start}-{digest[:12]}{suffix}"


def present_keys(items: Iterable[dict[str, Any]], into: set[str]) -> None:
    """Adds to ``into`` the keys of stored inputs (``InputInfo.stored``) held
    whole: an input written in ranges of frames counts once every frame is there."""
    ranges: dict[str, list[tuple[int, int, int]]] = {}
    for item in items:
        if item.get("frames") is None:
            into.add(item["key"])
        else:
            total = math.prod(item["shape"][:-1])
            ranges.setdefault(item["key"], []).append((*item["frames"], total))
    for key, held in ranges.items():
        reached = 0
        for first, stop, _ in sorted(held):
            if first > reached:
                break
            reached = max(reached, stop)
        if reached >= held[0][2]:
            into.add(key)


def part_metadata(
    identity: dict[str, Any],
    version: str,
    l1_norm_psi: float | None,
    done: Sequence[InputInfo],
    failures: Sequence[Failure],
) -> dict[str, Any]:
    """What a part says of itself: the run's settings, its inputs and its failures."""
    return {
        "settings": identity,
        "version": version,
        "l1_norm_psi": l1_norm_psi,
        "inputs": [info.stored() for info in done],
        "failed": [
            {"key": failure.key, "location": failure.location, "reason": failure.reason}
            for failure in failures
        ],
    }


def result_of(name: str, meta: dict[str, Any]) -> PartResult:
    """The result of a part, from what it says of itself."""
    return PartResult(
        name,
        tuple(InputInfo.from_stored(item) for item in meta["inputs"]),
        tuple(Failure(**item) for item in meta["failed"]),
        meta["l1_norm_psi"],
    )
