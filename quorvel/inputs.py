"""Signals stored in files: .npy arrays, PCM .wav recordings and .csv tables.

``open_input`` checks a file completely enough that every problem with it is
found before any fingerprint is computed, and returns a ``Source``: the shape
of the signals it holds and a way to read them a group of rows at a time, so
that a large file never has to be in memory at once.
"""

from __future__ import annotations

import os
import wave
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import IO

import numpy as np
import numpy.lib.format as npy_format
from numpy.typing import NDArray

SUFFIXES = (".npy", ".wav", ".csv")

# Largest block of a .wav file's sample data decoded at once.
_WAV_BLOCK_BYTES = 4 << 20

# Full scale of a PCM sample of each width in bytes: dividing by it maps the
# integer range onto [-1, 1).
_PCM_FULL_SCALE = {1: 2.0**7, 2: 2.0**15, 3: 2.0**23, 4: 2.0**31}

# 32-bit samples near full scale round to 1.0 in float32; they are kept just
# below it so that every sample stays inside [-1, 1).
_BELOW_ONE = np.nextafter(np.float32(1.0), np.float32(0.0))


class InputError(ValueError):
    """A file that cannot be used as input; the message names the file and the problem."""


@dataclass(frozen=True)
class Source:
    """The signals of one input file.

    ``shape`` is (N,) for one signal or (B, N) for B signals of N samples.
    ``row_bytes`` is about what reading one row costs in memory before the
    engine sees it. ``chunks(rows)`` yields the signals ``rows`` rows at a
    time, in order, each block with the same number of dimensions as
    ``shape``; a 1-D signal comes as one block.
    """

    path: str
    shape: tuple[int, ...]
    row_bytes: int
    chunks: Callable[[int], Iterator[NDArray[np.generic]]]
    source_format: str = ""
    sample_rate: float | None = None
    channels: int | None = None
    warnings: tuple[str, ...] = ()

    @property
    def rows(self) -> int:
        return self.shape[0] if len(self.shape) == 2 else 1

    @property
    def row_length(self) -> int:
        return self.shape[-1]


@dataclass(frozen=True)
class CsvOptions:
    delimiter: str | None = None
    header: bool | None = None
    layout: str = "rows"
    skip_columns: int = 0
    allow_nonfinite: bool = False


def open_input(path: str, *, sample_rate: float | None = None, mono: bool = False,
               csv: CsvOptions | None = None) -> Source:
    """Checks the file at ``path`` and returns its signals, or raises InputError."""
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in SUFFIXES:
        shown = f"'{suffix}'" if suffix else "no extension"
        raise InputError(f"{path}: unsupported file type ({shown}); "
                         "expected .npy, .wav or .csv")
    try:
        if suffix == ".npy":
            return _open_npy(path)
        if suffix == ".wav":
            return _open_wav(path)
        return _open_csv(path)
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except OSError as err:
        raise InputError(f"{path}: cannot read: {err.strerror or err}") from None


# --- .npy -----------------------------------------------------------------

def _open_npy(path: str) -> Source:
    # The header alone says the shape and element type, so the file is checked
    # without reading its data; the chunks read their rows when they are used.
    with open(path, "rb") as f:
        try:
            major, _ = npy_format.read_magic(f)
            if major == 1:
                shape, fortran_order, dtype = npy_format.read_array_header_1_0(f)
            else:
                shape, fortran_order, dtype = npy_format.read_array_header_2_0(f)
        except (ValueError, EOFError) as err:
            raise InputError(f"{path}: not a readable .npy file ({err})") from None
        offset = f.tell()
        file_size = os.fstat(f.fileno()).st_size

    if dtype.kind not in "iuf":
        raise InputError(f"{path}: the array holds {dtype} values; "
                         "expected real numbers (integers or floats)")
    if len(shape) not in (1, 2):
        raise InputError(f"{path}: the array has {len(shape)} dimensions, shape {shape}; "
                         "expected 1 (one signal) or 2 (one signal per row)")
    size = int(np.prod(shape))
    if offset + size * dtype.itemsize > file_size:
        raise InputError(f"{path}: the file ends before the {shape} array it announces")

    def chunks(rows: int) -> Iterator[NDArray[np.generic]]:
        if size == 0 or len(shape) == 1:
            yield np.fromfile(path, dtype, count=size, offset=offset).reshape(shape)
        elif not fortran_order:
            # Rows of a C-order array are consecutive: each chunk is one read.
            length = shape[1]
            for start in range(0, shape[0], rows):
                count = min(rows, shape[0] - start)
                block = np.fromfile(path, dtype, count=count * length,
                                    offset=offset + start * length * dtype.itemsize)
                yield block.reshape(count, length)
        else:
            # A row of a Fortran-order array is spread over the whole file; the
            # file is mapped and the operating system pages in what is used.
            data = np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape,
                             order="F")
            for start in range(0, shape[0], rows):
                yield np.ascontiguousarray(data[start:start + rows])

    return Source(path, tuple(shape), shape[-1] * dtype.itemsize, chunks)


# --- .wav -----------------------------------------------------------------

def _open_wav(path: str) -> Source:
    with _read_wav(path) as w:
        channels, width, frames = w.getnchannels(), w.getsampwidth(), w.getnframes()
    if width not in _PCM_FULL_SCALE:
        raise InputError(f"{path}: {8 * width}-bit samples; "
                         "only 8, 16, 24 and 32-bit PCM can be read")

    def chunks(rows: int) -> Iterator[NDArray[np.generic]]:
        for first in range(0, channels, rows):
            yield _read_channels(path, first, min(first + rows, channels))

    # Channels are gathered into float32 rows; the decoding on the way works on
    # blocks of bounded size.
    return Source(path, (channels, frames), frames * 4, chunks)


def _read_wav(path: str) -> wave.Wave_read:
    try:
        return wave.open(path, "rb")
    except (wave.Error, EOFError) as err:
        text = str(err) or "the file ends early"
        if text.startswith(("unknown format", "unknown extended format")):
            raise InputError(f"{path}: compressed or non-PCM WAV ({text}); "
                             "only uncompressed integer PCM can be read") from None
        raise InputError(f"{path}: not a readable WAV file ({text})") from None


def _read_channels(path: str, first: int, stop: int) -> NDArray[np.float32]:
    """Channels first..stop-1 as rows of float32 samples in [-1, 1)."""
    with _read_wav(path) as w:
        channels, width, frames = w.getnchannels(), w.getsampwidth(), w.getnframes()
        out = np.empty((stop - first, frames), np.float32)
        block = max(1, _WAV_BLOCK_BYTES // (channels * width))
        done = 0
        while done < frames:
            data = w.readframes(min(block, frames - done))
            got = len(data) // (channels * width)
            if got == 0:
                raise InputError(f"{path}: the file ends after {done} of the "
                                 f"{frames} frames its header announces")
            samples = _pcm_to_int(data[:got * channels * width], width).reshape(got, channels)
            scaled = samples[:, first:stop].T / _PCM_FULL_SCALE[width]
            out[:, done:done + got] = np.minimum(scaled.astype(np.float32), _BELOW_ONE)
            done += got
    return out


def _pcm_to_int(data: bytes, width: int) -> NDArray[np.int32]:
    """Little-endian PCM samples as signed integers (8-bit PCM is unsigned, offset 128)."""
    if width == 1:
        return np.frombuffer(data, np.uint8).astype(np.int32) - 128
    if width == 2:
        return np.frombuffer(data, "<i2").astype(np.int32)
    if width == 4:
        return np.frombuffer(data, "<i4").astype(np.int32)
    # 24-bit: place the three bytes in the top of an int32 and shift back
    # arithmetically, which extends the sign.
    triples = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int32)
    packed = (triples[:, 0] << 8) | (triples[:, 1] << 16) | (triples[:, 2] << 24)
    return packed >> 8


# --- .csv -----------------------------------------------------------------

def _open_csv(path: str) -> Source:
    # The whole file is parsed once here so that a bad cell is reported before
    # any work is done; the chunks parse their lines again as they are read.
    rows = length = first_data_line = 0
    header = False
    with _open_text(path) as f:
        for index, (number, cells) in enumerate(_csv_lines(path, f)):
            values, bad = _parse_cells(cells)
            if bad is not None:
                if index == 0:
                    header = True
                    continue
                raise InputError(f"{path}, line {number}, column {bad + 1}: "
                                 f"{cells[bad].strip()!r} is not a number")
            if rows == 0:
                length, first_data_line = len(values), number
            elif len(values) != length:
                raise InputError(f"{path}, line {number}: {len(values)} values where line "
                                 f"{first_data_line} has {length}; every line must hold "
                                 "one signal of the same length")
            rows += 1
    if rows == 0:
        raise InputError(f"{path}: no line of numbers")

    def chunks(count: int) -> Iterator[NDArray[np.generic]]:
        block: list[list[float]] = []
        with _open_text(path) as f:
            lines = _csv_lines(path, f)
            if header:
                next(lines)
            for _, cells in lines:
                block.append([float(cell) for cell in cells])
                if len(block) == count:
                    yield np.array(block, dtype=np.float64)
                    block = []
        if block:
            yield np.array(block, dtype=np.float64)

    # A Python float costs a 24-byte object and an 8-byte list slot, then 8
    # bytes in the float64 block.
    return Source(path, (rows, length), length * 40, chunks)


def _open_text(path: str) -> IO[str]:
    return open(path, encoding="utf-8-sig", newline="")


def _csv_lines(path: str, f: IO[str]) -> Iterator[tuple[int, list[str]]]:
    """Yields (line number, cells) for every line that is not blank."""
    try:
        for number, line in enumerate(f, start=1):
            if line.strip():
                yield number, line.rstrip("\r\n").split(",")
    except UnicodeDecodeError:
        raise InputError(f"{path}: not a text file (it is not valid UTF-8)") from None


def _parse_cells(cells: list[str]) -> tuple[list[float], int | None]:
    """The numbers in ``cells`` and None, or the index of the first cell that is not one."""
    values = []
    for index, cell in enumerate(cells):
        try:
            values.append(float(cell))
        except ValueError:
            return values, index
    return values, None


@dataclass(frozen=True)
class Signals:
    data: NDArray[np.float32]
    source_format: str
    sample_rate: float | None
    channels: int | None


def read_signals(path: str, *, sample_rate: float | None = None, mono: bool = False,
                 **csv_options: object) -> Signals:
    source = open_input(path)
    return Signals(np.concatenate(list(source.chunks(1 << 30))).astype(np.float32), "",
                   None, None)
