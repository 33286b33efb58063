"""What the stores hold and what a run hands them, independent of any store's format."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray


@dataclass(frozen=True)
class FingerprintRecord:
    """The fingerprints of one input and what is known about them.

    ``fingerprint`` has the input's shape: (N,) for one signal, (B, N) for B
    signals (audio channels, table rows or columns). ``sample_rate`` is None
    and ``channels`` None for inputs that are not audio. Signals cut into
    frames of ``frame_length`` samples every ``frame_hop`` have one more
    axis: (F, frame_length) or (B, F, frame_length), frame f starting at
    sample f * frame_hop (``frame_starts``, ``start_times``). ``labels``
    names each signal where the input did (a table's column names, or the
    first field of each of its lines); None otherwise.

    Attributes
    ----------
    fingerprint : numpy.ndarray
        The float32 fingerprints, of the input's shape (with frames, one
        more axis).
    source_format : str
        ``"npy"``, ``"csv"``, or the audio format (``"WAV FLOAT"``,
        ``"FLAC PCM_16"``, ...).
    sample_rate : float or None
        The rate in Hz as fingerprinted (after any resampling); None for
        arrays and tables.
    channels : int or None
        The channels in the audio file; None for arrays and tables.
    J, Q, depth : int
        The settings the input was fingerprinted with.
    frame_length, frame_hop : int or None
        The frame length and hop in samples; None for whole signals.
    labels : tuple of str or None
        The name of each signal, where the input gave one.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> np.save("rows.npy", np.ones((2, 100), np.float32))
    >>> record = quorvel.fingerprint_file("rows.npy", J=4, depth=1, frame=40, hop=20)
    >>> record.fingerprint.shape  # 2 signals x 4 frames of 40 samples: the last ends at 100
    (2, 4, 40)
    >>> record.source_format, record.sample_rate, record.J, record.frame_hop
    ('npy', None, 4, 20)
    >>> record.frame_starts
    array([ 0, 20, 40, 60])
    """

    fingerprint: NDArray[np.float32]
    source_format: str
    sample_rate: float | None
    channels: int | None
    J: int
    Q: int
    depth: int
    frame_length: int | None = None
    frame_hop: int | None = None
    labels: tuple[str, ...] | None = None

    @property
    def frame_starts(self) -> NDArray[np.int64] | None:
        """Where each frame starts, in samples of the rows as fingerprinted;
        None when the signals were fingerprinted whole."""
        if self.frame_hop is None:
            return None
        return np.arange(self.fingerprint.shape[-2], dtype=np.int64) * self.frame_hop

    @property
    def start_times(self) -> NDArray[np.float64] | None:
        """Where each frame starts, in seconds; None without frames or a sample rate."""
        starts = self.frame_starts
        if starts is None or self.sample_rate is None:
            return None
        return starts / self.sample_rate


@dataclass(frozen=True)
class InputInfo:
    """One input as a store records it beside its fingerprints.

    ``position`` is the input's place in the run's list of inputs, ``shape``
    the shape of its fingerprints (with the frame axis when it was cut into
    frames). ``location`` is where it was read: its absolute path or its URL,
    which does not depend on the working directory, so a resumed run finds
    the inputs already done however it names them. ``labels`` names each
    signal where the input did. ``frames``, when not None, says that this
    entry holds only frames ``first`` to ``stop - 1`` of the input, counted
    over its signals in order (a long recording cut into frames is written
    by several parts, each holding a range). ``samples``, for values that
    are not fingerprints (which are as long as their signals), is the length
    of each signal, or frame, they were computed from. ``signal_shape``,
    ``seconds`` and ``warnings`` describe the run and are not stored.
    """

    key: str
    position: int
    shape: tuple[int, ...]
    source_format: str
    sample_rate: float | None
    channels: int | None
    frame_length: int | None = None
    frame_hop: int | None = None
    location: str | None = None
    labels: tuple[str, ...] | None = None
    frames: tuple[int, int] | None = None
    samples: int | None = None
    signal_shape: tuple[int, ...] = field(default=(), compare=False)
    seconds: float = field(default=0.0, compare=False)
    warnings: tuple[str, ...] = field(default=(), compare=False)

    @property
    def signals(self) -> int:
        """The input's signals; counted by the entry of its first frames alone
        when the input is written in ranges."""
        if not self.first:
            return 0
        axes = len(self.shape) - (self.frame_length is not None)
        return self.shape[0] if axes == 2 else 1

    @property
    def first(self) -> bool:
        """Whether this entry holds the input's start (the whole input, or its first range)."""
        return self.frames is None or self.frames[0] == 0

    @property
    def rows(self) -> int:
        """The fingerprints this entry holds: its frames, or every signal (or frame)."""
        if self.frames is not None:
            return self.frames[1] - self.frames[0]
        return math.prod(self.shape[:-1])

    def stored(self) -> dict[str, Any]:
        """What a store keeps of it, as JSON-ready values."""
        stored: dict[str, Any] = {
            "key": self.key,
            "position": self.position,
            "shape": list(self.shape),
            "source_format": self.source_format,
            "sample_rate": self.sample_rate,
            "channels": self.channels,
            "frame_length": self.frame_length,
            "frame_hop": self.frame_hop,
            "location": self.location,
        }
        if self.labels is not None:
            stored["labels"] = list(self.labels)
        if self.frames is not None:
            stored["frames"] = list(self.frames)
        if self.samples is not None:
            stored["samples"] = self.samples
        return stored

    @classmethod
    def from_stored(cls, item: dict[str, Any]) -> InputInfo:
        return cls(
            item["key"],
            item["position"],
            tuple(item["shape"]),
            item["source_format"],
            item["sample_rate"],
            item["channels"],
            item.get("frame_length"),
            item.get("frame_hop"),
            item.get("location"),
            None if item.get("labels") is None else tuple(item["labels"]),
            None if item.get("frames") is None else (item["frames"][0], item["frames"][1]),
            item.get("samples"),
        )


@dataclass(frozen=True)
class Failure:
    """An input that could not be fingerprinted, and why."""

    key: str
    location: str
    reason: str


@dataclass(frozen=True)
class PartFile:
    """What a published part file is: its rows, its size in bytes and its SHA-256."""

    rows: int
    size: int
    sha256: str


@dataclass(frozen=True)
class PartResult:
    """What writing one part did: the inputs it holds, those that failed, and its cost."""

    name: str
    done: tuple[InputInfo, ...]
    failures: tuple[Failure, ...]
    l1_norm_psi: float | None
    seconds: float = 0.0
    cpu_seconds: float = 0.0
    file: PartFile | None = None
    process: int = 0  # the id of the process that wrote it (0 when unknown)

    @property
    def signals(self) -> int:
        return sum(info.signals for info in self.done)
