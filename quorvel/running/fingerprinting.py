"""The one step every way of fingerprinting files takes: open, frame, check, fingerprint.

``open_checked`` opens an input, cuts it into frames as asked and checks the
result against the engine's limits, so that every problem that can be found
cheaply is found before any work; ``fingerprint_opened`` then runs the engine
over it a bounded block of rows (or frames) at a time, handing each block of
fingerprints on as it comes. ``fingerprint_file``, the runs of
``fingerprint_files`` and ``quorvel match`` all go through these two, so all
give the same fingerprints.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from _quorvel_core import WSTConfig, fingerprint
from quorvel.errors import InputError, InputWarning, literal
from quorvel.reading.finite import NonFinite, watched
from quorvel.reading.framing import Framing, Span, frame_spans, framing_of
from quorvel.reading.signals import CsvOptions, Source, open_file, open_input
from quorvel.settings import (
    Settings,
    check_sample_rate,
    check_settings,
    limit_problem,
    padded_length,
)
from quorvel.stores.records import FingerprintRecord

# Each chunk of rows, as read and as fingerprinted, is kept under this size.
CHUNK_BYTES = 64 << 20

# Frames go to the engine in batches of about this many samples, so that a
# long recording cut into frames needs memory for a few frames only.
FRAME_BATCH_SAMPLES = 1 << 18


@dataclass(frozen=True)
class ReadOptions:
    """How inputs are read and cut before the engine sees them."""

    sample_rate: float | None = None
    mono: bool = False
    csv: CsvOptions = field(default_factory=CsvOptions)
    frame: Span | None = None
    hop: Span | None = None
    pad: bool = True

    @classmethod
    def checked(
        cls,
        *,
        sample_rate: float | str | None = None,
        mono: bool = False,
        csv: CsvOptions | None = None,
        frame: int | str | None = None,
        hop: int | str | None = None,
        pad: bool = True,
    ) -> ReadOptions:
        """The options, checked before any input is read (SettingsError)."""
        frame_span, hop_span = frame_spans(frame, hop)
        return cls(
            check_sample_rate(sample_rate), mono, csv or CsvOptions(), frame_span, hop_span, pad
        )


@dataclass(frozen=True)
class Opened:
    """An input ready for the engine: its signals and how they are cut."""

    source: Source
    framing: Framing | None
    pad: bool = True
    nonfinite: NonFinite | None = None
    """What reading its signals finds of NaN and infinite samples."""

    def warnings(self) -> tuple[str, ...]:
        """The input's warnings: the file's own, then what reading its samples
        found, once they are read."""
        found = None if self.nonfinite is None else self.nonfinite.warning()
        return self.source.warnings + (() if found is None else (found,))

    @property
    def shape(self) -> tuple[int, ...]:
        """The shape of its fingerprints: the signals', with a frame axis when framed."""
        if self.framing is None:
            return self.source.shape
        return self.framing.shape(self.source.shape)

    @property
    def frame_length(self) -> int | None:
        return None if self.framing is None else self.framing.length

    @property
    def frame_hop(self) -> int | None:
        return None if self.framing is None else self.framing.hop

    @property
    def engine_shape(self) -> tuple[int, ...]:
        """The shape of the batches the engine sees: whole rows, or frames."""
        return engine_shape(self.source, self.framing)


def checked(source: Source, settings: Settings, read: ReadOptions) -> Opened:
    """Cuts an open input into frames as ``read`` asks and checks it against the
    engine's limits; raises InputError naming the file for what the engine would refuse."""
    framing = framing_of(source, read.frame, read.hop)
    shape = engine_shape(source, framing)
    if read.pad:
        shape = shape[:-1] + (padded_length(shape[-1]),)
    problem = limit_problem(settings, shape)
    if problem is not None:
        raise InputError.marked(f"{literal(source.path)}: {problem}")
    watched_source, nonfinite = watched(source)
    return Opened(watched_source, framing, read.pad, nonfinite)


def open_checked(path: str, settings: Settings, read: ReadOptions) -> Opened:
    """Opens the input at ``path`` as ``read`` says and checks it (see ``checked``)."""
    source = open_input(path, sample_rate=read.sample_rate, mono=read.mono, csv=read.csv)
    return checked(source, settings, read)


def fingerprint_opened(
    opened: Opened,
    settings: Settings,
    write: Callable[[NDArray[np.float32]], None],
    *,
    rows: int | None = None,
    progress: Callable[[int], object] | None = None,
    frames: tuple[int, int] | None = None,
) -> float:
    """Fingerprints every signal, or every frame, of an opened input in the order
    of ``opened.shape``, handing blocks to ``write``; returns the normalisation
    the engine reported. ``frames`` limits a framed input to that range of
    its frames (see ``fingerprint_frames``)."""
    pad = opened.pad
    if opened.framing is None:
        return fingerprint_source(
            opened.source, settings, write, rows=rows, progress=progress, pad=pad
        )
    return fingerprint_frames(
        opened.source, settings, opened.framing, write, progress=progress, pad=pad, frames=frames
    )


def chunk_rows(source: Source, requested: int | None = None, *, pad: bool = True) -> int:
    """How many rows of ``source`` go to the engine at once."""
    if requested is not None:
        return requested
    # Besides the rows as read, a chunk costs a float32 copy for the engine
    # (as long as the padded row) and the float32 result.
    length = padded_length(source.row_length) if pad else source.row_length
    per_row = source.row_bytes + 8 * length
    return max(1, CHUNK_BYTES // max(1, per_row))


def fingerprint_source(
    source: Source,
    settings: Settings,
    write: Callable[[NDArray[np.float32]], None],
    *,
    rows: int | None = None,
    progress: Callable[[int], object] | None = None,
    pad: bool = True,
) -> float:
    """Fingerprints ``source`` a chunk at a time, handing each result to ``write``.

    Returns the normalisation the engine reported. A refusal of the engine
    that the checks above did not foresee is raised as InputError naming the
    file, the settings and the engine's own exception.
    """
    cfg = settings.config()

    def call(chunk: NDArray[np.generic]) -> NDArray[np.float32]:
        return engine_call(source.path, chunk, settings, cfg, pad)

    compute_source(source, call, write, rows=rows, progress=progress, pad=pad)
    return float(cfg.l1_norm_psi)


Rows = Callable[[NDArray[Any]], NDArray[Any]]
"""What a run computes from a block of rows (signals or frames) of one length."""


def compute_source(
    source: Source,
    call: Rows,
    write: Callable[[NDArray[Any]], None],
    *,
    rows: int | None = None,
    progress: Callable[[int], object] | None = None,
    pad: bool = True,
) -> None:
    """``call`` on ``source`` a chunk of whole rows at a time, handing each result to ``write``."""
    for chunk in _read(source, chunk_rows(source, rows, pad=pad)):
        write(call(chunk))
        if progress is not None:
            progress(chunk.shape[0] if chunk.ndim == 2 else 1)


def engine_call(
    path: str, rows: NDArray[np.generic], settings: Settings, cfg: WSTConfig, pad: bool
) -> NDArray[np.float32]:
    """The engine's fingerprints of ``rows`` (1-D, or 2-D of equal rows), each
    row zero-padded to a power of two first and cropped back when ``pad``.

    The engine places its bands on the grid of the length it is given; a
    power of two as long as the row or longer puts them on one grid for
    every row of that length class, so that the same sound gives the same
    fingerprint in recordings of different lengths. The engine treats rows
    independently, so rows padded to one length may share a call.
    """
    n = rows.shape[-1]
    target = padded_length(n) if pad else n
    try:
        if target == n:
            return fingerprint(rows, cfg)
        padded = np.zeros(rows.shape[:-1] + (target,), np.float32)
        padded[..., :n] = rows
        return np.ascontiguousarray(fingerprint(padded, cfg)[..., :n])
    except ENGINE_ERRORS as err:
        raise engine_refusal(path, rows.shape, settings, err) from None


def engine_rows(rows: NDArray[np.generic], cfg: WSTConfig) -> NDArray[np.float32]:
    """The engine's fingerprints of ``rows`` as they are (no padding, no checks)."""
    return fingerprint(rows, cfg)


# What the engine raises when it refuses a call.
ENGINE_ERRORS = (ValueError, RuntimeError, MemoryError)


def engine_refusal(
    path: str, shape: tuple[int, ...], settings: Settings, err: Exception
) -> InputError:
    """The engine's refusal of the signals of ``shape`` from ``path``, in the user's terms."""
    return InputError.marked(
        f"{literal(path)}: the engine refused {settings.marked('J', 'Q', 'depth')} "
        f"on {shape_text(shape)} ({type(err).__name__}: {literal(err)})"
    )


def _read(source: Source, rows: int) -> Iterator[Any]:
    try:
        yield from source.chunks(rows)
    except OSError as err:
        raise InputError(f"{source.path}: cannot read: {err.strerror or err}") from None


def read_rows(source: Source) -> NDArray[np.float32]:
    """Every row of ``source`` at once, as float32 of shape (rows, samples)."""
    shape = (source.rows, source.row_length)
    chunks = list(_read(source, source.rows))
    if len(chunks) == 1:
        # Rows read into an array of their own (not a view of a mapped file)
        # are taken as they are.
        chunk = chunks[0]
        if (
            type(chunk) is np.ndarray
            and chunk.dtype == np.float32
            and chunk.flags.writeable
            and chunk.size == shape[0] * shape[1]
        ):
            return np.ascontiguousarray(chunk).reshape(shape)
    out = np.empty(shape, np.float32)
    done = 0
    for chunk in chunks:
        block = chunk.reshape(-1, source.row_length)
        out[done : done + block.shape[0]] = block
        done += block.shape[0]
    return out


def shape_text(shape: tuple[int, ...]) -> str:
    if len(shape) == 1:
        return f"1 signal of {shape[0]} samples"
    rows, length = shape
    return f"{rows} signal{'' if rows == 1 else 's'} of {length} samples"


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
    pad: bool = True,
    frames: tuple[int, int] | None = None,
) -> float:
    """Fingerprints every frame of every row of ``source``, in the order of
    ``framing.shape(source.shape)``, handing blocks of frames to ``write``;
    with ``frames``, only frames ``first`` to ``stop - 1`` of that order.

    A row is read in pieces and cut as it comes, so memory holds a few
    frames and one piece, whatever the row's length. Returns the
    normalisation the engine reported.
    """
    cfg = settings.config()

    def call(block: NDArray[np.float32]) -> NDArray[np.float32]:
        return engine_call(source.path, block, settings, cfg, pad)

    compute_frames(source, framing, call, write, progress=progress, pad=pad, frames=frames)
    if framing.count(source.row_length) == 0 or source.rows == 0:
        # No engine call was made; the engine reports the same for every call.
        fingerprint(np.zeros((0, framing.length), np.float32), cfg)
    return float(cfg.l1_norm_psi)


def compute_frames(
    source: Source,
    framing: Framing,
    call: Rows,
    write: Callable[[NDArray[Any]], None],
    *,
    progress: Callable[[int], object] | None = None,
    pad: bool = True,
    frames: tuple[int, int] | None = None,
) -> None:
    """``call`` on every frame of every row of ``source`` (see
    ``fingerprint_frames``), a batch of frames at a time, handing each result
    to ``write``."""
    n, length, hop = source.row_length, framing.length, framing.hop
    count = framing.count(n)
    first, stop_frame = (0, count * source.rows) if frames is None else frames
    batch = max(1, FRAME_BATCH_SAMPLES // (padded_length(length) if pad else length))
    for row, pieces in enumerate(_rows_in_pieces(source)):
        # This row's frames within the range.
        row_first = max(first - row * count, 0)
        row_stop = min(stop_frame - row * count, count)
        if row_first >= row_stop:
            if row * count >= stop_frame:
                break
            continue
        # ``held`` holds the row's samples from ``held_start`` on that later
        # frames still need; frames are gathered into ``block``.
        held = np.empty(0, np.float32)
        held_start = 0
        block = np.zeros((min(batch, row_stop - row_first), length), np.float32)
        filled = 0
        for index in range(row_first, row_stop):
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
            if filled == len(block) or index == row_stop - 1:
                write(call(block[:filled]))
                if progress is not None:
                    progress(filled)
                filled = 0


def fingerprints_of(opened: Opened, settings: Settings) -> NDArray[np.float32]:
    """All fingerprints of an opened input in one array, computed a bounded block at a time."""
    result = np.empty(opened.shape, np.float32)
    flat = result.reshape(-1)
    done = 0

    def write(block: NDArray[np.float32]) -> None:
        nonlocal done
        flat[done : done + block.size] = block.reshape(-1)
        done += block.size

    fingerprint_opened(opened, settings, write)
    return result


def fingerprint_record(opened: Opened, settings: Settings) -> FingerprintRecord:
    """All fingerprints of an opened input, with what is known about them."""
    source = opened.source
    return FingerprintRecord(
        fingerprints_of(opened, settings),
        source.source_format,
        source.sample_rate,
        source.channels,
        J=settings.J,
        Q=settings.Q,
        depth=settings.depth,
        frame_length=opened.frame_length,
        frame_hop=opened.frame_hop,
        labels=source.labels,
    )


def engine_shape(source: Source, framing: Framing | None) -> tuple[int, ...]:
    """The shape of the batches the engine will see: whole rows, or frames."""
    if framing is None:
        return source.shape
    return (framing.count(source.row_length) * source.rows, framing.length)


def fingerprint_file(
    path: str,
    J: int = 8,
    Q: int = 1,
    depth: int = 2,
    *,
    frame: int | str | None = None,
    hop: int | str | None = None,
    sample_rate: float | str | None = None,
    mono: bool = False,
    pad: bool = True,
    **csv_options: Any,
) -> FingerprintRecord:
    """Fingerprints the signals stored in the file at ``path``.

    The file is read as ``read_signals`` reads it (``sample_rate``, such as
    16000 or ``"16k"``, ``mono`` and the CSV options mean the same there) and
    fingerprinted with ``J``
    octaves of ``Q`` responses and ``depth`` layers, a bounded block of rows
    at a time. Returns a ``FingerprintRecord``: the float32 fingerprints, of
    the shape ``read_signals`` gives, with the input's format, sample rate and
    channel count. A recording that was cut short is read as far as it goes,
    with an InputWarning. So is a NaN or infinite sample, which makes every
    fingerprint that covers it NaN: the warning names the file, the row and
    the sample's time (its index, for an input without a rate).

    Each signal (or frame) is zero-padded to the next power of two before
    the engine and its fingerprint cropped back to its own length, so that
    the same sound gives the same fingerprint in recordings of different
    lengths; ``pad=False`` gives the engine's own result for the signal as
    it is (bands placed on the grid of its own length).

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

    Parameters
    ----------
    path : str
        A file as ``read_signals`` takes it.
    J, Q, depth : int, default 8, 1, 2
        Octaves, responses per octave and layers.
    frame : int or str, optional
        Fingerprint in frames of this length: samples (``4096``) or, for
        audio, a duration (``"2s"``, ``"500ms"``).
    hop : int or str, optional
        Between frame starts, in the same units (default: ``frame``).
    sample_rate : float or str, optional
        Resample audio to this rate first (needs ``quorvel[resample]``).
    mono : bool, default False
        Average an audio file's channels into one signal.
    pad : bool, default True
        Zero-pad each signal (or frame) to the next power of two first.
    **csv_options
        For text tables, the fields of ``CsvOptions``.

    Returns
    -------
    FingerprintRecord
        The fingerprints, of the shape ``read_signals`` gives (with frames,
        one more axis), and the input's format, rate and channels.

    Raises
    ------
    SettingsError
        For settings no signal can use (a ``ValueError`` naming the argument
        in ``field``).
    InputError
        For a file that cannot be read, or whose signals the engine cannot
        take with these settings.

    Warns
    -----
    InputWarning
        For a recording cut short, and for NaN or infinite samples.

    Examples
    --------
    >>> import numpy as np, soundfile, quorvel
    >>> t = np.arange(16000) / 16000
    >>> stereo = np.stack([np.sin(2 * np.pi * 440 * t), np.sin(2 * np.pi * 660 * t)], 1)
    >>> soundfile.write("take.wav", 0.5 * stereo, 16000, subtype="FLOAT")
    >>> record = quorvel.fingerprint_file("take.wav")
    >>> record.fingerprint.shape, record.source_format, record.sample_rate, record.channels
    ((2, 16000), 'WAV FLOAT', 16000.0, 2)
    >>> framed = quorvel.fingerprint_file("take.wav", frame="250ms", mono=True)
    >>> framed.fingerprint.shape, framed.start_times
    ((1, 4, 4000), array([0.  , 0.25, 0.5 , 0.75]))
    """
    settings = check_settings(Settings(J, Q, depth))
    read = ReadOptions.checked(
        sample_rate=sample_rate, mono=mono, frame=frame, hop=hop, pad=bool(pad)
    )
    source = open_file(
        path, sample_rate=sample_rate, mono=mono, caller="fingerprint_file", **csv_options
    )
    opened = checked(source, settings, read)
    record = fingerprint_record(opened, settings)
    for message in opened.warnings()[len(source.warnings) :]:
        warnings.warn(message, InputWarning, stacklevel=2)
    return record
