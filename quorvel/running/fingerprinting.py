"""Fingerprinting the signals stored in files.

``fingerprint_file`` reads a file with ``read_signals``' reader, checks the
settings against what the engine can do for signals of that length, and runs
the engine a bounded block of rows at a time. The command line ``quorvel
fingerprint`` is built on the same pieces, so both give the same fingerprints.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import quorvel
from quorvel.reading.signals import InputError, Source, open_file
from quorvel.stores.npz import FingerprintRecord

# Each chunk of rows, as read and as fingerprinted, is kept under this size.
CHUNK_BYTES = 64 << 20

# The engine's limits. Its containers are those of a 32-bit build on every
# platform: a bank of at most this many responses, taking at most 2 GiB with
# 12 bytes of bookkeeping per response, and rows padded to at most 2^27
# samples (its working buffer holds at most 2^28 - 1 complex samples).
MAX_FILTERS = 178_956_970
MAX_BANK_BYTES = 1 << 31
RESPONSE_OVERHEAD_BYTES = 12
MAX_ROW_SAMPLES = 1 << 27

# J, Q and depth are signed 32-bit fields of the configuration.
MAX_SETTING = 2**31 - 1


@dataclass(frozen=True)
class Settings:
    """The settings of a transform, spelt either as the command line or as Python does."""

    J: int
    Q: int
    depth: int
    flags: bool = False

    def name(self, field: str) -> str:
        value = getattr(self, field)
        return f"--{field} {value}" if self.flags else f"{field}={value}"

    def name_of(self, field: str) -> str:
        return f"--{field}" if self.flags else field

    def names(self, *fields: str) -> str:
        return (" " if self.flags else ", ").join(self.name(field) for field in fields)

    def config(self) -> quorvel.WSTConfig:
        return quorvel.WSTConfig(self.J, self.Q, self.depth)


def check_settings(settings: Settings) -> None:
    """Refuses settings that no signal can be fingerprinted with (ValueError)."""
    for field in ("J", "Q", "depth"):
        value = getattr(settings, field)
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise ValueError(f"{field} must be a whole number, not {value!r}")
        if not 0 <= value <= MAX_SETTING:
            raise ValueError(f"{field} must be from 0 to {MAX_SETTING}, not {value}")
    if settings.depth >= 1 and settings.J * settings.Q == 0:
        depth = "--depth 1" if settings.flags else "depth=1"
        raise ValueError(
            f"{settings.names('J', 'Q')} gives an empty filter bank (J*Q = 0); "
            f"with {depth} or more, J and Q must both be at least 1"
        )


def limit_problem(settings: Settings, shape: tuple[int, ...]) -> str | None:
    """What stops the engine from fingerprinting signals of ``shape``, or None.

    Mirrors the engine's own checks (the bank is built for every call, even
    one without rows or layers; the padded row only for rows that exist), in
    words a user can act on.
    """
    rows = shape[0] if len(shape) == 2 else 1
    length = shape[-1]
    if rows > 0 and length > MAX_ROW_SAMPLES:
        return (
            f"signals of {length:,} samples are longer than the engine's limit of "
            f"{MAX_ROW_SAMPLES:,} samples (2^27); cut them into shorter pieces"
        )
    filters = settings.J * settings.Q
    per_filter = 4 * length + RESPONSE_OVERHEAD_BYTES
    fit = min(MAX_FILTERS, MAX_BANK_BYTES // per_filter)
    if filters > fit:
        return (
            f"{settings.names('J', 'Q')} asks for {filters:,} filters of {length:,} "
            f"samples ({_size(filters * 4 * length)}); at most {fit:,} filters of that "
            f"length fit in the engine's 2 GiB filter bank: lower {settings.name_of('J')} "
            f"or {settings.name_of('Q')} so that J*Q <= {fit:,}"
        )
    return None


def _size(count: int) -> str:
    units = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB"]
    value = float(count)
    unit = 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    return f"{count} bytes" if unit == 0 else f"{value:.1f} {units[unit]}"


def chunk_rows(source: Source, requested: int | None = None) -> int:
    """How many rows of ``source`` go to the engine at once."""
    if requested is not None:
        return requested
    # Besides the rows as read, a chunk costs a float32 copy for the engine
    # and the float32 result.
    per_row = source.row_bytes + 8 * source.row_length
    return max(1, CHUNK_BYTES // max(1, per_row))


def fingerprint_source(
    source: Source,
    settings: Settings,
    write: Callable[[NDArray[np.float32]], None],
    *,
    rows: int | None = None,
    progress: Callable[[int], object] | None = None,
) -> float:
    """Fingerprints ``source`` a chunk at a time, handing each result to ``write``.

    Returns the normalisation the engine reported. A refusal of the engine
    that the checks above did not foresee is raised as InputError naming the
    file, the settings and the engine's own exception.
    """
    cfg = settings.config()
    for chunk in _read(source, chunk_rows(source, rows)):
        write(_engine(source, chunk, settings, cfg))
        if progress is not None:
            progress(chunk.shape[0] if chunk.ndim == 2 else 1)
    return float(cfg.l1_norm_psi)


def _engine(
    source: Source, chunk: NDArray[np.generic], settings: Settings, cfg: quorvel.WSTConfig
) -> NDArray[np.float32]:
    try:
        return quorvel.fingerprint(chunk, cfg)
    except (ValueError, RuntimeError, MemoryError) as err:
        raise InputError(
            f"{source.path}: the engine refused {settings.names('J', 'Q', 'depth')} "
            f"on {shape_text(chunk.shape)} ({type(err).__name__}: {err})"
        ) from None


def _read(source: Source, rows: int) -> Iterator[Any]:
    try:
        yield from source.chunks(rows)
    except OSError as err:
        raise InputError(f"{source.path}: cannot read: {err.strerror or err}") from None


def shape_text(shape: tuple[int, ...]) -> str:
    if len(shape) == 1:
        return f"1 signal of {shape[0]} samples"
    rows, length = shape
    return f"{rows} signal{'' if rows == 1 else 's'} of {length} samples"


# --- frames -------------------------------------------------------------------

# Frames go to the engine in batches of about this many samples, so that a
# long recording cut into frames needs memory for a few frames only.
FRAME_BATCH_SAMPLES = 1 << 18

_DURATION = re.compile(r"\s*(?P<value>\d+(\.\d*)?|\.\d+)\s*(?P<unit>s|ms)?\s*")


@dataclass(frozen=True)
class Span:
    """A frame length or hop: a count of samples, or a duration in seconds."""

    text: str
    samples: int | None = None
    seconds: float | None = None

    @classmethod
    def parse(cls, value: int | str, name: str) -> Span:
        """``4096`` (samples), ``"4096"``, ``"2s"``, ``"2.5s"`` or ``"500ms"``."""
        if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
            if value < 1:
                raise ValueError(f"{name} must be at least 1 sample, not {value}")
            return cls(str(value), samples=int(value))
        match = _DURATION.fullmatch(value) if isinstance(value, str) else None
        if match is None:
            raise ValueError(
                f"{name} must be a count of samples (4096) or a duration "
                f"(2s, 2.5s, 500ms), not {value!r}"
            )
        number, unit = match["value"], match["unit"]
        if unit is None:
            if not number.isdigit():
                raise ValueError(
                    f"{name} {value!r}: a count of samples is a whole number; "
                    "write a duration with its unit (2.5s, 500ms)"
                )
            return cls.parse(int(number), name)
        seconds = float(number) / (1000 if unit == "ms" else 1)
        if not seconds > 0:
            raise ValueError(f"{name} must be longer than 0, not {value!r}")
        return cls(str(value).strip(), seconds=seconds)

    def in_samples(self, source: Source, name: str) -> int:
        """The span in samples of ``source``'s rows, rounded to nearest, at least 1."""
        if self.samples is not None:
            return self.samples
        assert self.seconds is not None
        if source.sample_rate is None:
            raise InputError(
                f"{source.path}: {name} {self.text} is a duration, but a "
                f"{source.source_format} file has no sample rate; give it as a "
                "count of samples (for example 4096)"
            )
        return max(1, round(self.seconds * source.sample_rate))


@dataclass(frozen=True)
class Framing:
    """How the rows of one input are cut: frames of ``length`` samples every ``hop``."""

    length: int
    hop: int

    def count(self, n: int) -> int:
        """Frames of a row of ``n`` samples: every sample is in one, the last padded
        with zeros, and none starts past the end (none for an empty row)."""
        if n == 0:
            return 0
        return min(-(-n // self.hop), 1 + -(-max(n - self.length, 0) // self.hop))

    def shape(self, shape: tuple[int, ...]) -> tuple[int, ...]:
        """The shape of the framed fingerprints: (F, length) or (rows, F, length)."""
        return shape[:-1] + (self.count(shape[-1]), self.length)


def framing_of(
    source: Source, frame: Span | None, hop: Span | None, flags: bool = False
) -> Framing | None:
    if frame is None:
        return None
    names = ("--frame", "--hop") if flags else ("frame", "hop")
    length = frame.in_samples(source, names[0])
    return Framing(length, length if hop is None else hop.in_samples(source, names[1]))


def _rows_in_pieces(source: Source) -> Iterator[Iterator[NDArray[np.generic]]]:
    """Each row of ``source`` in turn, as consecutive pieces in time of shape (1, samples)."""
    if source.rows == 0:
        return
    if source.pieces is not None:
        for row in range(source.rows):
            yield source.pieces(row, row + 1)
    else:
        # Arrays and tables are read a row at a time, as whole rows.
        for chunk in _read(source, 1):
            yield iter([chunk.reshape(1, -1)])


def fingerprint_frames(
    source: Source,
    settings: Settings,
    framing: Framing,
    write: Callable[[NDArray[np.float32]], None],
    *,
    progress: Callable[[int], object] | None = None,
) -> float:
    """Fingerprints every frame of every row of ``source``, in the order of
    ``framing.shape(source.shape)``, handing blocks of frames to ``write``.

    A row is read in pieces and cut as it comes, so memory holds a few
    frames and one piece, whatever the row's length. Returns the
    normalisation the engine reported.
    """
    cfg = settings.config()
    n, length, hop = source.row_length, framing.length, framing.hop
    count = framing.count(n)
    batch = max(1, FRAME_BATCH_SAMPLES // length)
    for pieces in _rows_in_pieces(source):
        # ``held`` holds the row's samples from ``held_start`` on that later
        # frames still need; frames are gathered into ``block``.
        held = np.empty(0, np.float32)
        held_start = 0
        block = np.zeros((min(batch, count), length), np.float32)
        filled = 0
        for index in range(count):
            start = index * hop
            stop = min(start + length, n)
            while held_start + len(held) < stop:
                piece = next(pieces).reshape(-1)
                held = np.concatenate([held, piece.astype(np.float32, copy=False)])
                # Samples between frames (a hop longer than a frame) go at once.
                drop = min(max(start - held_start, 0), len(held))
                held = held[drop:]
                held_start += drop
            if start > held_start:
                held = held[start - held_start :]
                held_start = start
            block[filled, : stop - start] = held[: stop - start]
            block[filled, stop - start :] = 0
            filled += 1
            if filled == len(block) or index == count - 1:
                write(_engine(source, block[:filled], settings, cfg))
                if progress is not None:
                    progress(filled)
                filled = 0
    if count == 0 or source.rows == 0:
        # No engine call was made; the engine reports the same for every call.
        quorvel.fingerprint(np.zeros((0, length), np.float32), cfg)
    return float(cfg.l1_norm_psi)


def fingerprint_file(
    path: str,
    J: int = 8,
    Q: int = 1,
    depth: int = 2,
    *,
    frame: int | str | None = None,
    hop: int | str | None = None,
    sample_rate: float | None = None,
    mono: bool = False,
    **csv_options: Any,
) -> FingerprintRecord:
    """Fingerprints the signals stored in the file at ``path``.

    The file is read as ``read_signals`` reads it (``sample_rate``, ``mono``
    and the CSV options mean the same there) and fingerprinted with ``J``
    octaves of ``Q`` responses and ``depth`` layers, a bounded block of rows
    at a time. Returns a ``FingerprintRecord``: the float32 fingerprints, of
    the shape ``read_signals`` gives, with the input's format, sample rate and
    channel count. A recording that was cut short is read as far as it goes,
    with an InputWarning.

    With ``frame``, each signal is cut into frames of that length every
    ``hop`` (default: ``frame``, frames side by side), the last one padded
    with zeros, and each frame is fingerprinted as a signal of its own: the
    result has one more axis, (F, length) or (B, F, length). Both are counts
    of samples (``4096``, ``"4096"``) or durations of audio (``"2s"``,
    ``"2.5s"``, ``"500ms"``, rounded to whole samples at the rate
    fingerprinted). A recording is then read in pieces, so memory holds a few
    frames whatever its length.

    Raises ValueError for settings that no signal can use, and InputError (a
    ValueError naming the file) for a file that cannot be read or whose
    signals the engine cannot take with these settings.
    """
    settings = Settings(J, Q, depth)
    check_settings(settings)
    frame_span, hop_span = frame_spans(frame, hop)
    source = open_file(
        path, sample_rate=sample_rate, mono=mono, caller="fingerprint_file", **csv_options
    )
    framing = framing_of(source, frame_span, hop_span)
    problem = limit_problem(settings, engine_shape(source, framing))
    if problem is not None:
        raise InputError(f"{path}: {problem}")
    result = fingerprints_of(source, settings, framing)
    return FingerprintRecord(
        result,
        source.source_format,
        source.sample_rate,
        source.channels,
        J=int(J),
        Q=int(Q),
        depth=int(depth),
        frame_length=None if framing is None else framing.length,
        frame_hop=None if framing is None else framing.hop,
    )


def fingerprints_of(
    source: Source, settings: Settings, framing: Framing | None
) -> NDArray[np.float32]:
    """All fingerprints of ``source`` in one array, computed a bounded block at a time."""
    result = np.empty(source.shape if framing is None else framing.shape(source.shape), np.float32)
    flat = result.reshape(-1)
    done = 0

    def write(block: NDArray[np.float32]) -> None:
        nonlocal done
        flat[done : done + block.size] = block.reshape(-1)
        done += block.size

    if framing is None:
        fingerprint_source(source, settings, write)
    else:
        fingerprint_frames(source, settings, framing, write)
    return result


def frame_spans(
    frame: int | str | None, hop: int | str | None, flags: bool = False
) -> tuple[Span | None, Span | None]:
    """The frame length and hop as given, checked; ValueError for bad ones."""
    names = ("--frame", "--hop") if flags else ("frame", "hop")
    if frame is None:
        if hop is not None:
            raise ValueError(f"{names[1]} needs {names[0]}: it is the step between frames")
        return None, None
    return Span.parse(frame, names[0]), None if hop is None else Span.parse(hop, names[1])


def engine_shape(source: Source, framing: Framing | None) -> tuple[int, ...]:
    """The shape of the batches the engine will see: whole rows, or frames."""
    if framing is None:
        return source.shape
    return (framing.count(source.row_length) * source.rows, framing.length)
