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
from collections.abc import Sequence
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

    def part_name(self, first: int, keys: Sequence[str]) -> str:
        """The name of the part holding ``keys``, the first of which is input ``first``."""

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


def part_name(first: int, keys: Sequence[str], suffix: str) -> str:
    """A part's name from what it holds alone: the position of its first input
    and a digest of its keys, so that a part written twice has one name."""
    digest = hashlib.sha256("\n".join(keys).encode()).hexdigest()
    return f"{PART_PREFIX}{first:09d}-{digest[:12]}{suffix}"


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
