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
import json
import math
import os
import posixpath
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any, Protocol

from numpy.typing import NDArray

from quorvel.errors import OutputError, Speller, literal, python_spelling, word
from quorvel.reading.collect import InputFile, is_url
from quorvel.settings import Settings
from quorvel.stores.records import Failure, InputInfo, PartFile, PartResult

PART_PREFIX = "part-"


@dataclass(frozen=True)
class Columns:
    """Values a dataset keeps as named columns of one type, one row of values
    per table row, rather than as the list column ``fingerprint``."""

    names: tuple[str, ...]
    dtype: str = "float32"
    """A NumPy and Arrow type name: ``float32`` or ``uint32``."""


class PartWriter(Protocol):
    """Writes one part: inputs one after another, then publishes it, or discards it."""

    def begin(self, info: InputInfo) -> None:
        """Starts an input whose fingerprints have ``info.shape``."""

    def write(self, block: NDArray[Any]) -> None:
        """The next values (fingerprints) of the current input, in C order."""

    def end(self) -> None:
        """Ends the current input, all of whose fingerprints were written."""

    def publish(
        self, done: Sequence[InputInfo], failures: Sequence[Failure], l1_norm_psi: float | None
    ) -> PartFile | None:
        """Completes the part and puts it in place under its name; returns what
        the file is (rows, size, digest) when the store keeps parts as files."""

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

    def start(self) -> None:
        """Records in the output that a run is writing it, once the caller has
        accepted what ``begin`` found (after ``begin``, before any part)."""

    def locations(self) -> dict[str, str]:
        """Where the inputs the output already holds were read (absolute paths or
        URLs), by key, as far as it recorded them; after ``begin``."""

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
            first, last = item["frames"]
            total = math.prod(item["shape"][:-1])
            ranges.setdefault(item["key"], []).append((int(first), int(last), total))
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


SEAL = "seal"


def sealed(meta: dict[str, Any]) -> str:
    """A part's metadata as JSON, with the SHA-256 of the rest of it, so that a
    changed byte in it is found wherever the part is read (a changed setting
    would otherwise pass for a part of another run)."""
    return json.dumps({**meta, SEAL: _seal_of(meta)})


def unsealed(text: str | bytes) -> dict[str, Any] | None:
    """The metadata of ``sealed``, or None when it is not as it was sealed."""
    try:
        meta = json.loads(text)
    except (ValueError, UnicodeDecodeError):
        return None
    if not isinstance(meta, dict):
        return None
    seal = meta.pop(SEAL, None)
    return meta if seal == _seal_of(meta) else None


def _seal_of(meta: dict[str, Any]) -> str:
    canonical = json.dumps(meta, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(canonical.encode()).hexdigest()


def result_of(name: str, meta: dict[str, Any]) -> PartResult:
    """The result of a part, from what it says of itself."""
    return PartResult(
        name,
        tuple(InputInfo.from_stored(item) for item in meta["inputs"]),
        tuple(Failure(**item) for item in meta["failed"]),
        meta["l1_norm_psi"],
    )


def where_read(item: InputFile) -> str:
    """Where an input is, whatever the working directory: its absolute path or its URL."""
    return item.location if is_url(item.location) else os.path.abspath(item.location)


def match_stored(
    inputs: Sequence[InputFile], present: set[str], located: dict[str, str], shown: str
) -> list[InputFile]:
    """The inputs of a resumed run, keyed as the output already holds them.

    An input is known by its key and by where it is read: an input read from
    where an input already held was read is that input, under the key it was
    stored with, however this run names it (another working directory,
    absolute paths). An input the output does not hold yet is keyed, where
    the output tells how (every key it holds is the input's path below one
    folder), below the same folder, so that the keys of one dataset stay of
    one kind. An input whose key the output holds for another file that is
    still there is refused (OutputError), since the output cannot tell which
    of the two it holds; a file that moved, leaving its old place empty, is
    taken for the input held under its key.
    """
    by_location = {location: key for key, location in located.items()}
    roots = {_root_of(key, location) for key, location in located.items()}
    root = roots.pop() if len(roots) == 1 else None
    mine = {where_read(item) for item in inputs}
    matched: list[InputFile] = []
    owner: dict[str, str] = {}
    for item in inputs:
        where = where_read(item)
        key = by_location.get(where)
        if key is None:
            key = item.key
            held_at = located.get(key)
            if (
                key in present
                and held_at is not None
                and held_at != where
                and (held_at in mine or (not is_url(held_at) and os.path.exists(held_at)))
            ):
                # Two files, one key: which one the output holds cannot be told.
                # (A file that moved, its old place now empty, is the input held.)
                raise OutputError(
                    f"{item.location} is keyed {key}, which {shown} holds for the file "
                    f"{held_at}; resume from the folder the first run started in, naming "
                    "the inputs as it did"
                )
            if key not in present and root is not None and not is_url(where):
                below = os.path.relpath(where, root)
                if not below.startswith(".."):
                    key = below.replace(os.sep, "/")
                if key in present:
                    raise OutputError(
                        f"{item.location} would be keyed {key}, which {shown} holds for "
                        f"{located.get(key, 'another input')}; resume from the folder the "
                        "first run started in, naming the inputs as it did"
                    )
        if key in owner:
            raise OutputError(
                f"{owner[key]} and {item.location} are both the input keyed {key} in "
                f"{shown}; give each input once"
            )
        owner[key] = item.location
        matched.append(item if key == item.key else replace(item, key=key))
    return matched


def _root_of(key: str, location: str) -> str | None:
    """The folder below which ``location`` is keyed ``key``, if it is."""
    if is_url(location) or not location.endswith("/" + key):
        return None
    return posixpath.normpath(location[: -len(key) - 1] or "/")


# --- what a check of a store finds ---------------------------------------------------

# What a problem is, which decides what completing the store does about it:
# a file that lost or changed its bytes is written again from its inputs; a
# file the store did not write is refused, since its bytes may be the only
# copy of someone's work.
DAMAGED = frozenset({"missing", "truncated", "altered"})
REFUSED = frozenset({"foreign", "duplicate", "extra"})


@dataclass(frozen=True)
class Problem:
    """One thing wrong with a store: the file, what is wrong (``kind``) and what to do.

    ``kind`` is one of ``missing``, ``truncated``, ``altered`` (a part that
    lost or changed bytes; completing the store writes it again), ``foreign``
    (a part written with other settings), ``duplicate`` (a part holding
    inputs another part holds), ``extra`` (a file that is not the store's),
    ``manifest`` (the list of parts is missing or unreadable) and ``state``
    (the store's own description is unreadable or says it is unfinished).
    ``template`` is the message with the arguments it names marked (see
    ``quorvel.errors``); ``message`` is it in Python's words.
    """

    file: str
    kind: str
    template: str

    @property
    def message(self) -> str:
        return word(self.template)

    def worded(self, spell: Speller = python_spelling) -> str:
        return word(self.template, spell)


@dataclass
class VerifyReport:
    """What checking a store in place found (``quorvel.verify``).

    ``problems`` is empty for a sound store; ``parts``, ``inputs`` and
    ``rows`` count what was found sound (a dataset's part files, or 1 for an
    archive; its inputs; its rows of fingerprints).

    Attributes
    ----------
    path : str
        The store checked.
    kind : str
        ``"npz"`` or ``"parquet"``.
    problems : list of Problem
        One per file that is not as written: its name, what is wrong and
        what to do.
    parts, inputs, rows : int
        What was found sound.
    sound : bool
        True when ``problems`` is empty.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> np.save("one.npy", np.ones(64, np.float32))
    >>> summary = quorvel.fingerprint_files(["one.npy"], "checked.npz", J=4, depth=1)
    >>> report = quorvel.verify("checked.npz")
    >>> report.sound, report.kind, report.inputs, report.problems
    (True, 'npz', 1, [])
    """

    path: str
    kind: str
    problems: list[Problem] = field(default_factory=list)
    parts: int = 0
    inputs: int = 0
    rows: int = 0

    @property
    def sound(self) -> bool:
        return not self.problems


def problem(file: str, kind: str, message: str) -> Problem:
    """A problem whose message names no argument (braces kept as they are)."""
    return Problem(file, kind, literal(message))
