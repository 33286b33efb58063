"""How the rows of an input reach the engine: the options that read and cut
them, a bounded block of whole rows or of frames at a time, and the engine
call with its padding and its refusals in the user's terms.

Every computation of values goes through these (see
``quorvel.running.computation``, whose ``FingerprintComputation`` is what
``fingerprint_file``, the runs of ``fingerprint_files`` and ``quorvel
match`` compute), so all read, cut and pad their inputs the same way.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from _quorvel_core import WSTConfig, fingerprint
from quorvel.errors import InputError, literal
from quorvel.reading.finite import NonFinite
from quorvel.reading.framing import Framing, Span, frame_spans
from quorvel.reading.signals import CsvOptions, Source
from quorvel.settings import (
    BATCH_SAMPLES,
    Settings,
    check_sample_rate,
    padded_length,
)

# Each chunk of rows, as read and as fingerprinted, is kept under this size.
CHUNK_BYTES = 64 << 20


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


def chunk_rows(source: Source, requested: int | None = None, *, pad: bool = True) -> int:
    """How many rows of ``source`` go to the engine at once."""
    if requested is not None:
        return requested
    # Besides the rows as read, a chunk costs a float32 copy for the engine
    # (as long as the padded row) and the float32 result.
    length = padded_length(source.row_length) if pad else source.row_length
    per_row = source.row_bytes + 8 * length
    return max(1, CHUNK_BYTES // max(1, per_row))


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
    """``call`` on every frame of every row of ``source``, in the order of
    ``framing.shape(source.shape)``, a batch of frames at a time, handing
    each result to ``write``; with ``frames``, only frames ``first`` to
    ``stop - 1`` of that order. A row is read in pieces and cut as it comes,
    so memory holds a few frames and one piece, whatever the row's length."""
    n, length, hop = source.row_length, framing.length, framing.hop
    count = framing.count(n)
    first, stop_frame = (0, count * source.rows) if frames is None else frames
    batch = max(1, BATCH_SAMPLES // (padded_length(length) if pad else length))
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


def engine_shape(source: Source, framing: Framing | None) -> tuple[int, ...]:
    """The shape of the batches the engine will see: whole rows, or frames."""
    if framing is None:
        return source.shape
    return (framing.count(source.row_length) * source.rows, framing.length)
