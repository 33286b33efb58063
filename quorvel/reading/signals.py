"""Signals stored in files: .npy arrays, audio recordings and text tables.

``open_input`` checks a file completely enough that every problem that can be
found cheaply is found before any fingerprint is computed, and returns a
``Source``: the shape of the signals the file holds, where they came from,
and a way to read them a group of rows at a time, so that a large file never
has to be in memory at once. ``read_signals`` reads all of a file's signals
into one float32 array through the same path.

A file's kind is decided by its contents: a .npy array by its magic bytes,
audio by whether libsndfile (through ``soundfile``) opens it, and only then a
text table by its extension (.csv, .tsv or .txt).
"""

from __future__ import annotations

import csv as csv_module
import math
import os
import re
import struct
import sys
import tempfile
import threading
import tokenize
import warnings
import zipfile
import zlib
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import AbstractContextManager, contextmanager, nullcontext
from dataclasses import dataclass, field, fields, replace
from typing import IO, Any, Literal

import numpy as np
import numpy.lib.format as npy_format
import soundfile  # type: ignore[import-untyped]
from numpy.typing import NDArray

from quorvel.errors import InputError, InputWarning
from quorvel.reading.files import RefusedFile, kind_of, open_binary, open_regular
from quorvel.reading.kinds import (
    NPY_MAGIC,
    TABLE_SUFFIXES,
    WAVE_IDS,
    ZIP_MAGIC,
    audio_suffixes,
    is_wave_or_aiff,
)
from quorvel.reading.mixing import mono_mix, resampled_length, resampler
from quorvel.settings import check_sample_rate

# Where a fingerprint archive keeps its metadata (see quorvel.stores.npz).
_ARCHIVE_METADATA = "__quorvel__/"

# Largest block of audio decoded at once, counted as 8 bytes per sample (the
# float64 that integer samples pass through on their way to float32).
_AUDIO_BLOCK_BYTES = 4 << 20

# The budget read_signals reads a file in, like the command line's chunks.
_READ_BYTES = 64 << 20

# 32-bit samples near full scale round to 1.0 in float32; they are kept just
# below it so that every integer sample stays inside [-1, 1).
_BELOW_ONE = np.nextafter(np.float32(1.0), np.float32(0.0))

# libsndfile hands integer samples over left-aligned in an int32 (a 16-bit
# sample s arrives as s * 2**16, an unsigned 8-bit one as (s - 128) * 2**24),
# so one power of two maps every width onto [-1, 1): the result equals
# s / 2**(bits - 1) exactly.
_INT32_SCALE = np.float32(2.0**-31)

# The smallest float64 magnitude that float32 rounding turns into infinity:
# halfway between the largest float32 (2**128 - 2**104) and 2**128, which
# round-to-nearest-even sends up. Everything below it rounds to a finite float.
_FLOAT32_OVERFLOW = 2.0**128 - 2.0**103

# Subtypes libsndfile decodes as floating point: their samples are read as
# floats, exactly as stored (float64 through NumPy's cast to float32).
_FLOAT_SUBTYPES = frozenset(
    {"FLOAT", "DOUBLE", "VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III"}
)

# Subtypes whose frame count libsndfile derives from the size of the data
# (outside the compressed containers): a file cut short is noticed by
# comparing that size with the header's. Everything else has its frames
# counted by decoding, since its header's count says nothing of what is there.
_UNCOMPRESSED_SUBTYPES = frozenset(
    {"PCM_S8", "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE", "ULAW", "ALAW"}
)
_COMPRESSED_CONTAINERS = frozenset({"FLAC", "OGG", "MP3"})

_STREAMED_SIZE = 0xFFFFFFFF  # RIFF and data sizes of a WAV written to a pipe


# What a table may hold where a value is missing: an empty field and the
# words spreadsheets and pandas write for one (nan too, unless nan is read as
# a value). Compared without case.
_MISSING_TEXT = frozenset({"", "na", "n/a", "null", "none", "<na>"})

# Fewer samples than this per line, under a header that names columns, is
# the shape of one series per column read the wrong way round.
_SHORT_ROW = 8


@dataclass(frozen=True)
class CsvOptions:
    """How a text table is read.

    ``delimiter``: None detects it from the first line among ',', ';', tab and
    whitespace; otherwise one character, ``"tab"`` or ``"whitespace"`` (runs
    of spaces and tabs). ``decimal``: the decimal mark, ``"."`` or ``","``;
    with ``","`` a number such as ``0,5`` is 0.5, a point is not part of a
    number, and a comma cannot be the delimiter. ``header``: None takes the
    first line for a header only when none of its fields is a number; True
    drops the first line whatever it holds; False keeps every line.
    ``layout``: "rows" reads one signal per line, "columns" one signal per
    column; None (the default) reads rows, but refuses a table whose header
    names columns over lines of fewer than 8 samples, which is how one series
    per column looks when read the wrong way round (give "rows" to read such a
    table as rows anyway). ``skip_columns`` leading fields of every line
    (index or time columns) are ignored. ``allow_nonfinite`` accepts nan and
    inf text as values. ``missing`` says what becomes of a missing value (an
    empty field, NA, N/A, null, None, <NA>, and nan unless ``allow_nonfinite``
    reads it as a value): "error" refuses it, naming its line and column;
    "zero" reads it as 0; "interpolate" fills it on the straight line between
    the nearest values before and after it in the same signal, and with the
    nearest value at either end; a signal without any value is refused.
    """

    delimiter: str | None = None
    header: bool | None = None
    layout: Literal["rows", "columns"] | None = None
    skip_columns: int = 0
    allow_nonfinite: bool = False
    decimal: Literal[".", ","] = "."
    missing: Literal["error", "zero", "interpolate"] = "error"

    def __post_init__(self) -> None:
        d = self.delimiter
        if (
            d is not None
            and d not in _NAMED_DELIMITERS
            and (not isinstance(d, str) or len(d) != 1 or d in '\r\n"' or d.isalnum() or d in ".+-")
        ):
            raise ValueError(
                f"delimiter must be one character that cannot be part of a "
                f"number, 'tab' or 'whitespace', not {d!r}"
            )
        if self.header not in (None, True, False):
            raise ValueError(f"header must be None, True or False, not {self.header!r}")
        if self.layout not in (None, "rows", "columns"):
            raise ValueError(f"layout must be 'rows', 'columns' or None, not {self.layout!r}")
        if (
            not isinstance(self.skip_columns, int)
            or isinstance(self.skip_columns, bool)
            or self.skip_columns < 0
        ):
            raise ValueError(
                f"skip_columns must be a whole number of at least 0, not {self.skip_columns!r}"
            )
        if self.decimal not in (".", ","):
            raise ValueError(f"decimal must be '.' or ',', not {self.decimal!r}")
        if self.decimal == "," and d == ",":
            raise ValueError(
                "with decimal ',' the delimiter cannot be ',', which is then part of "
                "numbers: use ';', 'tab' or 'whitespace'"
            )
        if self.missing not in ("error", "zero", "interpolate"):
            raise ValueError(
                f"missing must be 'error', 'zero' or 'interpolate', not {self.missing!r}"
            )


@dataclass(frozen=True)
class Source:
    """The signals of one input file.

    ``shape`` is (N,) for one signal or (B, N) for B signals of N samples.
    ``row_bytes`` is about what reading one row costs in memory before the
    engine sees it. ``chunks(rows)`` yields the signals ``rows`` rows at a
    time, in order, each block with the same number of dimensions as
    ``shape``; a 1-D signal comes as one block. It may raise InputError when
    the file turns out to be unreadable further on than could be checked.
    ``source_format`` names the file's format ("WAV PCM_16", "FLAC PCM_24",
    "npy", "csv"); ``sample_rate`` is the rate of the rows as delivered and
    ``channels`` the channel count in the file (both None for .npy and text).
    ``warnings`` are one-line messages about a file that is read anyway.
    ``pieces(first, stop)``, where the format allows it (audio), yields rows
    first..stop-1 as consecutive pieces in time, each of shape (rows,
    samples), so that a long recording can be cut into frames without being
    held whole; None where only whole rows can be read. ``labels`` names each
    row where the file does: the column names of a table read one signal per
    column under a header, or the first field of each line of a table read
    one signal per line with its leading columns skipped; None otherwise.
    """

    path: str
    shape: tuple[int, ...]
    row_bytes: int
    chunks: Callable[[int], Iterator[NDArray[np.generic]]]
    source_format: str
    sample_rate: float | None
    channels: int | None
    warnings: tuple[str, ...] = ()
    pieces: Callable[[int, int], Iterator[NDArray[np.float32]]] | None = None
    labels: tuple[str, ...] | None = None

    @property
    def rows(self) -> int:
        return self.shape[0] if len(self.shape) == 2 else 1

    @property
    def row_length(self) -> int:
        return self.shape[-1]


@dataclass(frozen=True)
class Signals:
    """The signals of a file as float32, (N,) or (B, N), where they came from,
    and the name of each row where the file gives one (see ``Source.labels``).

    What ``read_signals`` returns.

    Attributes
    ----------
    data : numpy.ndarray
        The float32 signals: (N,) for a 1-D array, else (B, N), one row per
        audio channel, array row or table signal.
    source_format : str
        ``"npy"``, ``"csv"``, or the audio format (``"WAV PCM_16"``, ...).
    sample_rate : float or None
        The rate in Hz as read (after any resampling); None for arrays and
        tables.
    channels : int or None
        The channels in the audio file; None for arrays and tables.
    labels : tuple of str or None
        The name of each row, where a table gives one.

    Examples
    --------
    >>> import quorvel
    >>> with open("table.csv", "w") as table:
    ...     _ = table.write("time,x,y\\n0,1,2\\n1,3,4\\n2,5,6\\n")
    >>> read = quorvel.read_signals("table.csv", layout="columns", skip_columns=1)
    >>> read.data
    array([[1., 3., 5.],
           [2., 4., 6.]], dtype=float32)
    >>> read.labels, read.source_format, read.sample_rate
    (('x', 'y'), 'csv', None)
    """

    data: NDArray[np.float32]
    source_format: str
    sample_rate: float | None
    channels: int | None
    labels: tuple[str, ...] | None = None


def open_input(
    path: str,
    *,
    sample_rate: float | str | None = None,
    mono: bool = False,
    csv: CsvOptions | None = None,
) -> Source:
    """Checks the file at ``path`` and returns its signals, or raises InputError.

    ``sample_rate`` resamples audio to that rate (a number, or a text such as
    ``"16k"``, see ``parse_rate``; needs ``quorvel[resample]``) and ``mono``
    averages its channels into one row; both apply to audio only, since
    arrays and tables carry no rate or channels, and are ignored for them
    (their Source says ``sample_rate=None``). ``csv`` applies to text tables
    only.

    An array inside an .npz archive is named by the archive's path, a slash
    and the array's name (``data.npz/train``); an archive named on its own is
    read when it holds one array.
    """
    rate = _rate_of(sample_rate)
    suffix = os.path.splitext(path)[1].lower()
    try:
        try:
            # Opened once, without waiting: a named pipe would wait for a
            # writer, and is told from a file by its descriptor before any read.
            fd = open_regular(path, dirs=True)
        except (FileNotFoundError, NotADirectoryError):
            inside = _archive_member(path)
            if inside is None:
                raise
            return _open_npz_member(path, *inside)
        except RefusedFile as refused:
            raise InputError(not_a_file(path, refused.mode or 0)) from None
        try:
            head = os.pread(fd, _HEAD_BYTES, 0)
            if head.startswith(NPY_MAGIC):
                return _open_npy(path)
            if head.startswith(ZIP_MAGIC):
                members = npz_members(path)
                if members is not None:
                    return _open_npz(path, members)
            audio, reason = _probe_audio(path, fd, head)
        finally:
            os.close(fd)
        if audio is not None:
            return _open_audio(path, audio, rate, mono)
        if suffix in TABLE_SUFFIXES:
            return _open_table(path, csv or CsvOptions())
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except OSError as err:
        raise InputError(f"{path}: cannot read: {err.strerror or err}") from None
    if suffix == ".npy":
        raise InputError(
            f"{path}: not a readable .npy file (it does not start with the .npy magic bytes)"
        )
    if suffix == ".npz":
        raise InputError(f"{path}: not a readable .npz file (not a zip archive of .npy arrays)")
    if suffix.lstrip(".") in audio_suffixes():
        raise InputError(f"{path}: libsndfile cannot read it: {reason}")
    shown = f"'{suffix}' is not a table extension" if suffix else "it has no table extension"
    raise InputError(
        f"{path}: unknown file type: not a .npy array, not audio that "
        f"libsndfile reads ({reason}), and {shown} "
        f"({', '.join(TABLE_SUFFIXES)})"
    )


def not_a_file(path: str, mode: int) -> str:
    """The message for an input that is a pipe, a socket or a device (of ``st_mode`` ``mode``)."""
    what = kind_of(mode)
    return f"{path}: {what}, not a file of signals; name a regular file"


def open_file(
    path: str,
    *,
    sample_rate: float | str | None = None,
    mono: bool = False,
    caller: str = "open_file",
    **csv_options: Any,
) -> Source:
    """``open_input`` for the functions that read one file with keyword options.

    Refuses options that do not apply to the file's kind with InputError and
    unknown option names with TypeError (naming ``caller``), and issues the
    file's warnings as InputWarning for the caller's caller.
    """
    known = {item.name for item in fields(CsvOptions)}
    unknown = sorted(set(csv_options) - known)
    if unknown:
        raise TypeError(
            f"{caller}() got an unexpected keyword argument {unknown[0]!r}; "
            f"the table options are {', '.join(sorted(known))}"
        )
    source = open_input(path, sample_rate=sample_rate, mono=mono, csv=CsvOptions(**csv_options))
    is_audio = source.channels is not None
    if not is_audio and (sample_rate is not None or mono):
        given = "sample_rate" if sample_rate is not None else "mono"
        raise InputError(
            f"{path}: {given} applies only to audio; a {source.source_format} "
            "file has no sample rate or channels"
        )
    if source.source_format != "csv" and csv_options:
        raise InputError(
            f"{path}: {', '.join(sorted(csv_options))} applies only to text "
            f"tables, not to a {source.source_format} file"
        )
    for message in source.warnings:
        warnings.warn(message, InputWarning, stacklevel=3)
    return source


def read_signals(
    path: str, *, sample_rate: float | str | None = None, mono: bool = False, **csv_options: Any
) -> Signals:
    """The float32 signals in a file and their metadata: the same reader the command line uses.

    Audio gives one row per channel (one row with ``mono=True``), resampled
    to ``sample_rate`` when it is given (16000, ``"16k"``, ``"44.1k"``); a
    .npy array keeps its shape, and so does an array of an .npz archive,
    named ``archive.npz/name``; a text table gives one row per signal.
    ``csv_options`` are the fields of ``CsvOptions`` (``decimal``,
    ``missing``, ``layout``, ...). Options that do not apply to the file's
    kind (``sample_rate`` or ``mono`` for an array or a table, table options
    for anything else) are refused with InputError, as is every unusable
    file. A file that was cut short is read as far as it decodes, with an
    InputWarning; so is one whose decoder complained while reading it.

    Parameters
    ----------
    path : str
        An audio file, a ``.npy`` file, an array of an archive
        (``archive.npz/name``) or a text table (``.csv``, ``.tsv``, ``.txt``).
    sample_rate : float or str, optional
        Resample audio to this rate (16000, ``"16k"``, ``"44.1k"``); needs the
        extra ``quorvel[resample]``.
    mono : bool, default False
        Average an audio file's channels into one row.
    **csv_options
        For text tables, the fields of ``CsvOptions``: ``delimiter``,
        ``header``, ``layout``, ``skip_columns``, ``allow_nonfinite``,
        ``decimal``, ``missing``.

    Returns
    -------
    Signals
        The float32 signals in ``data``, with the format, rate, channels and
        row labels.

    Raises
    ------
    InputError
        For a file that cannot be used, or options that do not apply to its
        kind; the message names the file.
    SettingsError
        For a ``sample_rate`` that is not a positive rate.

    Warns
    -----
    InputWarning
        For a file cut short, or whose decoder complained.

    Examples
    --------
    >>> import numpy as np, soundfile, quorvel
    >>> t = np.arange(8000) / 8000
    >>> soundfile.write("tone.wav", 0.5 * np.sin(2 * np.pi * 440 * t), 8000, subtype="PCM_16")
    >>> read = quorvel.read_signals("tone.wav")
    >>> read.data.shape, read.data.dtype, read.source_format, read.sample_rate, read.channels
    ((1, 8000), dtype('float32'), 'WAV PCM_16', 8000.0, 1)
    >>> quorvel.read_signals("tone.wav", sample_rate="4k").data.shape
    (1, 4000)
    >>> with open("semicolons.csv", "w") as table:
    ...     _ = table.write("0,5;1,25\\n2;3\\n")
    >>> quorvel.read_signals("semicolons.csv", decimal=",").data
    array([[0.5 , 1.25],
           [2.  , 3.  ]], dtype=float32)
    """
    source = open_file(
        path, sample_rate=sample_rate, mono=mono, caller="read_signals", **csv_options
    )
    data = np.empty(source.shape, np.float32)
    rows = max(1, _READ_BYTES // max(1, source.row_bytes))
    done = 0
    for chunk in source.chunks(rows):
        if chunk.ndim == 1:
            data[...] = chunk
        else:
            data[done : done + chunk.shape[0]] = chunk
            done += chunk.shape[0]
    return Signals(data, source.source_format, source.sample_rate, source.channels, source.labels)


def _rate_of(sample_rate: float | str | None) -> float | None:
    return check_sample_rate(sample_rate)


def mixed_rate_warning(rates: Iterable[float | None]) -> str | None:
    """The warning for a run whose inputs were read at different sample rates, or None.

    ``rates`` holds the sample rate of each input as read (None for inputs
    without one, such as arrays and tables, which are left out). Fingerprints
    of recordings at different rates describe different frequencies at the
    same position, so comparing them compares nothing alike.
    """
    found = sorted({float(rate) for rate in rates if rate is not None})
    if len(found) < 2:
        return None
    shown = [_rate_text(rate) for rate in found]
    listed = f"{', '.join(shown[:-1])} and {shown[-1]}"
    return (
        f"inputs have different sample rates ({listed} Hz): their fingerprints are "
        "not comparable; resample them to one rate (--sample-rate, sample_rate=...)"
    )


def _rate_text(rate: float) -> str:
    return str(int(rate)) if rate.is_integer() else format(rate, ".12g")


def _float32_overflow(values: NDArray[np.floating[Any]]) -> int | None:
    """The flat index of the first finite value that float32 cannot hold, or None."""
    beyond = np.abs(values) >= _FLOAT32_OVERFLOW
    beyond &= np.isfinite(values)
    if not beyond.any():
        return None
    return int(np.argmax(beyond))


# --- .npy and .npz ----------------------------------------------------------

_NpyHeader = tuple[tuple[int, ...], bool, np.dtype[Any]]  # shape, Fortran order, dtype


NPY_HEADER_ERRORS = (ValueError, EOFError, SyntaxError, tokenize.TokenError)
"""What numpy raises for a .npy header it cannot read: its header is a
Python literal, and a damaged one (a NUL byte, say) fails in the tokenizer."""


def header_problem(err: Exception) -> str:
    """Why numpy could not read a .npy header, in one line."""
    if isinstance(err, tokenize.TokenError) and err.args:
        return f"its header is not a valid literal: {err.args[0]}"
    text = str(err).strip().splitlines()
    return text[0] if text else type(err).__name__


def _npy_header(name: str, f: IO[bytes], what: str = ".npy file") -> _NpyHeader:
    try:
        major, _ = npy_format.read_magic(f)
        if major == 1:
            shape, fortran_order, dtype = npy_format.read_array_header_1_0(f)
        else:
            shape, fortran_order, dtype = npy_format.read_array_header_2_0(f)
    except NPY_HEADER_ERRORS as err:
        raise InputError(f"{name}: not a readable {what} ({header_problem(err)})") from None
    return tuple(shape), bool(fortran_order), dtype


def _open_npy(path: str) -> Source:
    # The header alone says the shape and element type, so the file is checked
    # without reading its data; the chunks read their rows when they are used.
    with open_binary(path) as f:
        header = _npy_header(path, f)
        offset = f.tell()
        file_size = os.fstat(f.fileno()).st_size
    return _npy_source(path, header, file_size - offset, _StoredArray(path, offset))


@dataclass(frozen=True)
class _StoredArray:
    """Array data lying as it is in a file from ``offset`` on: a .npy file, or
    an array stored uncompressed in an .npz archive."""

    path: str
    offset: int


@dataclass(frozen=True)
class _CompressedArray:
    """Array data deflated inside an .npz archive, read by decompressing the
    member from its start; ``skip`` bytes of .npy header come first."""

    archive: str
    member: str
    skip: int


def _npy_source(
    name: str, header: _NpyHeader, available: int, data: _StoredArray | _CompressedArray
) -> Source:
    shape, fortran_order, dtype = header
    if dtype.kind not in "iuf":
        raise InputError(
            f"{name}: the array holds {dtype} values; expected real numbers (integers or floats)"
        )
    if len(shape) not in (1, 2):
        raise InputError(
            f"{name}: the array has {len(shape)} dimensions, shape {shape}; "
            "expected 1 (one signal) or 2 (one signal per row)"
        )
    size = int(np.prod(shape))
    if size * dtype.itemsize > available:
        raise InputError(f"{name}: the file ends before the {shape} array it announces")
    # Floats wider than float32 can hold values that float32 cannot; they are
    # looked for block by block as the rows are read, since scanning a large
    # file twice would double the cost of reading it.
    wide = dtype.kind == "f" and dtype.itemsize > 4

    def checked(block: NDArray[np.generic], first_row: int) -> NDArray[np.generic]:
        if wide:
            index = _float32_overflow(block)  # type: ignore[arg-type]
            if index is not None:
                position = np.unravel_index(index, block.shape)
                where = (
                    [first_row + int(position[0]), int(position[1])]
                    if block.ndim == 2
                    else [int(position[0])]
                )
                raise InputError(
                    f"{name}: the value {float(block.flat[index])!r} at index "
                    f"{tuple(where) if len(where) > 1 else where[0]} is outside "
                    "the float32 range (magnitudes up to 3.4028235e+38)"
                )
        return block

    def stored_chunks(rows: int, path: str, offset: int) -> Iterator[NDArray[np.generic]]:
        if size == 0 or len(shape) == 1:
            yield checked(np.fromfile(path, dtype, count=size, offset=offset).reshape(shape), 0)
        elif not fortran_order:
            # Rows of a C-order array are consecutive: each chunk is one read.
            length = shape[1]
            for start in range(0, shape[0], rows):
                count = min(rows, shape[0] - start)
                block = np.fromfile(
                    path,
                    dtype,
                    count=count * length,
                    offset=offset + start * length * dtype.itemsize,
                )
                yield checked(block.reshape(count, length), start)
        else:
            # A row of a Fortran-order array is spread over the whole file; the
            # file is mapped and the operating system pages in what is used.
            mapped = np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape, order="F")
            for start in range(0, shape[0], rows):
                yield checked(np.ascontiguousarray(mapped[start : start + rows]), start)

    def compressed_chunks(rows: int, where: _CompressedArray) -> Iterator[NDArray[np.generic]]:
        with zipfile.ZipFile(where.archive) as archive, archive.open(where.member) as stream:
            _read_exactly(name, stream, where.skip)
            if size == 0 or len(shape) == 1 or fortran_order:
                # Only a C-order array can be decompressed a row block at a time.
                whole = np.frombuffer(_read_exactly(name, stream, size * dtype.itemsize), dtype)
                whole = whole.reshape(shape, order="F" if fortran_order else "C")
                if len(shape) == 1 or size == 0:
                    yield checked(whole, 0)
                    return
                for start in range(0, shape[0], rows):
                    yield checked(np.ascontiguousarray(whole[start : start + rows]), start)
                return
            length = shape[1]
            for start in range(0, shape[0], rows):
                count = min(rows, shape[0] - start)
                block = _read_exactly(name, stream, count * length * dtype.itemsize)
                yield checked(np.frombuffer(block, dtype).reshape(count, length), start)

    def chunks(rows: int) -> Iterator[NDArray[np.generic]]:
        if isinstance(data, _StoredArray):
            return stored_chunks(rows, data.path, data.offset)
        return compressed_chunks(rows, data)

    return Source(name, shape, shape[-1] * dtype.itemsize, chunks, "npy", None, None)


def _read_exactly(name: str, stream: IO[bytes], count: int) -> bytearray:
    # A bytearray, so that the arrays made on it are writable like any other.
    buffer = bytearray(count)
    view = memoryview(buffer)
    done = 0
    try:
        while done < count:
            got = stream.readinto(view[done:])  # type: ignore[attr-defined]
            if not got:
                raise InputError(f"{name}: the archive member ends before its array does")
            done += got
    except (zipfile.BadZipFile, zlib.error, EOFError) as err:
        raise InputError(f"{name}: the archive member cannot be decompressed ({err})") from None
    return buffer


def npz_members(path: str) -> list[str] | None:
    """The names of the arrays in the .npz archive at ``path``, in the order they
    are stored, or None when the file is not one (not a zip archive, or one
    holding anything but .npy members). The names are those NumPy gives them,
    without ``.npy``."""
    try:
        with open_binary(path) as f, zipfile.ZipFile(f) as archive:
            names = archive.namelist()
    except (zipfile.BadZipFile, EOFError, ValueError):
        return None
    if not names or not all(name.endswith(".npy") for name in names):
        return None
    return [name[: -len(".npy")] for name in names]


def is_fingerprint_archive(members: Iterable[str]) -> bool:
    """Whether the arrays of an .npz archive are those of a fingerprint archive
    written by quorvel, whose metadata lies under ``__quorvel__/``."""
    return any(name.startswith(_ARCHIVE_METADATA) for name in members)


def _refuse_fingerprint_archive(name: str) -> None:
    raise InputError(
        f"{name}: a fingerprint archive written by quorvel (it holds "
        f"{_ARCHIVE_METADATA}... metadata), not signals to fingerprint; load it "
        "with quorvel.load_fingerprints"
    )


def _open_npz(path: str, members: list[str]) -> Source:
    if is_fingerprint_archive(members):
        _refuse_fingerprint_archive(path)
    if len(members) != 1:
        raise InputError(
            f"{path}: an .npz archive of {len(members)} arrays ({_listed(members)}); "
            f"name the one to read as {path}/NAME"
        )
    return _open_npz_member(path, path, members[0])


def _listed(names: list[str], most: int = 5) -> str:
    shown = ", ".join(names[:most])
    return shown + (f" and {len(names) - most} more" if len(names) > most else "")


def _archive_member(path: str) -> tuple[str, str] | None:
    """The archive and member named by ``path`` when a leading part of it is an
    existing file, as in ``data.npz/train``; None when no leading part is a
    file. A file has no children, so at most one split is possible."""
    parts = path.split("/")
    for stop in range(1, len(parts)):
        leading = "/".join(parts[:stop])
        if not leading:
            continue  # the root of an absolute path
        if os.path.isfile(leading):
            member = "/".join(parts[stop:])
            return (leading, member) if member else None
        if not os.path.isdir(leading):
            return None
    return None


def _open_npz_member(name: str, archive_path: str, member: str) -> Source:
    members = npz_members(archive_path)
    if members is None:
        raise InputError(
            f"{name}: no such file ({archive_path} is a file, but not an .npz archive of arrays)"
        )
    if is_fingerprint_archive(members):
        _refuse_fingerprint_archive(name)
    wanted = member.removesuffix(".npy") if member not in members else member
    if wanted not in members:
        raise InputError(
            f"{name}: {archive_path} holds no array named {member!r} (it holds {_listed(members)})"
        )
    with open_binary(archive_path) as file, zipfile.ZipFile(file) as archive:
        info = archive.getinfo(wanted + ".npy")
        if info.flag_bits & 0x1:
            raise InputError(f"{name}: the archive member is encrypted")
        if info.compress_type == zipfile.ZIP_STORED:
            # Stored as it is: the array is read from the archive file itself,
            # like a .npy file that starts at the member's data.
            start = _member_data_offset(name, archive_path, info)
            with open_binary(archive_path) as f:
                f.seek(start)
                header = _npy_header(name, f, "array in an .npz archive")
                offset = f.tell()
            return _npy_source(
                name,
                header,
                start + info.file_size - offset,
                _StoredArray(archive_path, offset),
            )
        try:
            with archive.open(info) as stream:
                header = _npy_header(name, stream, "array in an .npz archive")
                skip = stream.tell()
        except (zipfile.BadZipFile, zlib.error, NotImplementedError) as err:
            raise InputError(f"{name}: the archive member cannot be read ({err})") from None
    return _npy_source(
        name, header, info.file_size - skip, _CompressedArray(archive_path, info.filename, skip)
    )


def _member_data_offset(name: str, archive_path: str, info: zipfile.ZipInfo) -> int:
    """Where a member's data begins: after its local header, whose name and
    extra field may differ in length from those of the central directory."""
    with open_binary(archive_path) as f:
        f.seek(info.header_offset)
        local = f.read(30)
    if len(local) < 30 or local[:4] != b"PK\x03\x04":
        raise InputError(f"{name}: the archive's entry for this member is damaged")
    name_length, extra_length = struct.unpack("<HH", local[26:30])
    return int(info.header_offset + 30 + name_length + extra_length)


# --- audio ----------------------------------------------------------------


@dataclass(frozen=True)
class _Audio:
    """What libsndfile says of a file it opens."""

    format: str
    subtype: str
    rate: int
    channels: int
    frames: int
    said: tuple[str, ...] = ()  # what its decoder printed while it was opened
    # Every frame, as read while the file was probed (a small uncompressed
    # recording), else None.
    data: NDArray[Any] | None = field(default=None, compare=False, repr=False)
    # The frames an uncompressed file's header announces, where it says.
    declared: int | None = None


# A small uncompressed recording is read whole while it is open to be probed:
# one opening of the file instead of two, which is most of what reading a
# short clip costs.
_PRELOAD_SAMPLES = 1 << 16

# The first bytes of a file read when it is opened: enough for every magic
# number, and for the header of most audio files.
_HEAD_BYTES = 4096


def _native(path: str) -> bytes:
    """The path as the file system's bytes: libsndfile is given these, so that a
    name that is not valid UTF-8 opens as any other."""
    return os.fsencode(path)


def _probe_audio(path: str, fd: int, head: bytes) -> tuple[_Audio | None, str]:
    """The file open at ``fd`` as libsndfile sees it, or None and libsndfile's
    reason for refusing it; ``head`` is the file's first bytes.

    What the decoders print while a file that is not audio is probed is
    dropped: it says only that the file is not theirs."""
    data = None
    declared = None
    # libsndfile reads WAV and AIFF itself, silently; only the decoders it
    # borrows for compressed formats write to standard error.
    capture: AbstractContextManager[list[str]] = (
        nullcontext([]) if is_wave_or_aiff(head) else _decoder_output()
    )
    try:
        with capture as said:
            with soundfile.SoundFile(fd, closefd=False) as f:
                form, subtype, frames = f.format, f.subtype, f.frames
                uncompressed = (
                    subtype in _UNCOMPRESSED_SUBTYPES and form not in _COMPRESSED_CONTAINERS
                )
                if uncompressed and 0 < frames * f.channels <= _PRELOAD_SAMPLES:
                    data = _preload(f, subtype)
                rate, channels = f.samplerate, f.channels
    except soundfile.LibsndfileError as err:
        return None, str(err.error_string).rstrip(".")
    if uncompressed:
        declared = _declared_frames(fd, head, form)
    return _Audio(form, subtype, rate, channels, frames, tuple(said), data, declared), ""


def _preload(f: Any, subtype: str) -> NDArray[Any] | None:
    try:
        return f.read(dtype=_sample_dtype(subtype), always_2d=True)  # type: ignore[no-any-return]
    except soundfile.LibsndfileError:
        return None  # read again the usual way, which says what went wrong


def _sample_dtype(subtype: str) -> str:
    # Integer samples come as int32 and are scaled here, so that their
    # float32 values do not depend on how libsndfile would scale them.
    if subtype == "DOUBLE":
        return "float64"
    return "float32" if subtype in _FLOAT_SUBTYPES else "int32"


# Native decoders (libmpg123 above all) write their complaints to file
# descriptor 2, where they would reach the user as lines of unknown origin.
# While libsndfile works, that descriptor is pointed at a scratch file whose
# contents become a warning naming the file being read. One lock keeps two
# threads from swapping the descriptor at once.
_STDERR_LOCK = threading.Lock()
_scratch: tuple[int, int] | None = None  # (process id, descriptor)
_MAX_DECODER_OUTPUT = 1 << 16


def _scratch_descriptor() -> int:
    global _scratch
    if _scratch is None or _scratch[0] != os.getpid():
        # A child process made by fork shares its parent's file offset, so each
        # process has a scratch file of its own.
        with tempfile.TemporaryFile() as f:
            _scratch = (os.getpid(), os.dup(f.fileno()))
    return _scratch[1]


@contextmanager
def _decoder_output() -> Iterator[list[str]]:
    """Collects the lines written to file descriptor 2 while the block runs.

    The list is filled when the block ends, on every path; the descriptor is
    restored before anything else happens. Python's own standard error is
    flushed first, so that nothing it held back is taken for a decoder's.
    """
    said: list[str] = []
    with _STDERR_LOCK:
        try:
            sys.stderr.flush()
        except (AttributeError, OSError, ValueError):
            pass
        try:
            saved = os.dup(2)
        except OSError:  # no standard error at all: nothing to capture
            yield said
            return
        scratch = _scratch_descriptor()
        os.ftruncate(scratch, 0)
        os.lseek(scratch, 0, os.SEEK_SET)
        os.dup2(scratch, 2)
        try:
            yield said
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            written = os.lseek(scratch, 0, os.SEEK_CUR)
            if written:
                text = os.pread(scratch, min(written, _MAX_DECODER_OUTPUT), 0)
                said.extend(
                    line.strip()
                    for line in text.decode("utf-8", "replace").splitlines()
                    if line.strip()
                )


def _decoder_warning(path: str, said: Sequence[str]) -> str | None:
    """One line naming the file for what its decoder printed, or None."""
    lines = list(dict.fromkeys(said))  # each once, in order
    if not lines:
        return None
    most = 3
    text = "; ".join(lines[:most])
    if len(lines) > most:
        text += f" (and {len(lines) - most} more)"
    return f"{path}: the decoder reported: {text}"


@dataclass(frozen=True)
class _AudioPlan:
    """How an audio file's rows are made: which frames, as what, at what rate."""

    path: str
    audio: _Audio
    frames: int  # frames read from the file (may be fewer than announced)
    mono: bool
    rate: float  # rate of the rows delivered
    length: int  # samples per row delivered

    @property
    def dtype(self) -> str:
        return _sample_dtype(self.audio.subtype)

    @property
    def block_frames(self) -> int:
        return max(1, _AUDIO_BLOCK_BYTES // (8 * self.audio.channels))

    @property
    def resampled(self) -> bool:
        return self.rate != self.audio.rate


def _open_audio(path: str, audio: _Audio, sample_rate: float | None, mono: bool) -> Source:
    problems: list[str] = []
    if audio.subtype in _UNCOMPRESSED_SUBTYPES and audio.format not in _COMPRESSED_CONTAINERS:
        frames = audio.frames
        declared = audio.declared
        if declared is not None and declared > frames:
            problems.append(_truncation(path, declared, frames))
    else:
        frames, reason, said = _count_decodable_frames(path, audio)
        if frames == 0 and reason:
            raise InputError(f"{path}: libsndfile cannot decode it: {reason}")
        if frames < audio.frames:
            problems.append(_truncation(path, audio.frames, frames, reason))
        elif audio.format == "OGG" and _ogg_cut_short(path):
            # An Ogg stream announces no length: libsndfile takes it from the
            # last page there is, so a cut stream shows only by its missing end.
            problems.append(
                f"{path}: the file is cut short: it ends without the page that "
                f"closes its stream; read the {frames} frames that decode"
            )
        elif reason:
            problems.append(
                f"{path}: libsndfile stopped decoding after {frames} frames ({reason}); read those"
            )
        audio = replace(audio, said=audio.said + tuple(said))
    chatter = _decoder_warning(path, audio.said)
    if chatter is not None:
        problems.append(chatter)

    rate = float(audio.rate) if sample_rate is None else float(sample_rate)
    length = frames
    if rate != audio.rate:
        resampler()  # refuse before any work when the resampler is missing
        length = resampled_length(frames, audio.rate, rate)
    plan = _AudioPlan(path, audio, frames, mono, rate, length)
    rows = 1 if mono else audio.channels

    def chunks(count: int) -> Iterator[NDArray[np.generic]]:
        for first in range(0, rows, count):
            yield _audio_rows(plan, first, min(first + count, rows))

    def pieces(first: int, stop: int) -> Iterator[NDArray[np.float32]]:
        return _audio_pieces(plan, first, stop)

    return Source(
        path,
        (rows, length),
        4 * length,
        chunks,
        f"{audio.format} {audio.subtype}",
        rate,
        audio.channels,
        tuple(problems),
        pieces,
    )


def _truncation(path: str, declared: int, frames: int, reason: str = "") -> str:
    why = f" (libsndfile: {reason})" if reason else ""
    return (
        f"{path}: the file is cut short: {declared - frames} of the {declared} frames "
        f"its header announces are missing; read the {frames} that are there{why}"
    )


def _audio_rows(plan: _AudioPlan, first: int, stop: int) -> NDArray[np.float32]:
    """Rows first..stop-1 (channels, or the one mixed row) as float32, at the plan's rate."""
    preloaded = plan.audio.data
    if not plan.resampled and preloaded is not None and len(preloaded) >= plan.frames:
        # A short recording read whole when it was opened: its rows at once.
        block = _to_float32(plan.path, preloaded[: plan.frames], 0)
        if plan.mono:
            return mono_mix(block, axis=1)[None, :]
        return np.ascontiguousarray(block[:, first:stop].T)
    out = np.empty((stop - first, plan.length), np.float32)
    written = 0
    for piece in _audio_pieces(plan, first, stop):
        out[:, written : written + piece.shape[1]] = piece
        written += piece.shape[1]
    return out


def _audio_pieces(plan: _AudioPlan, first: int, stop: int) -> Iterator[NDArray[np.float32]]:
    """Rows first..stop-1 as consecutive pieces in time, each of shape (rows, samples)."""
    stream = None
    if plan.resampled:
        stream = resampler().ResampleStream(
            plan.audio.rate, plan.rate, stop - first, dtype="float32"
        )
    read = written = 0
    for block in _audio_blocks(plan):
        read += len(block)
        if plan.mono:
            rows = mono_mix(block, axis=1)[:, None]
        else:
            rows = block[:, first:stop]
        if stream is not None:
            rows = stream.resample_chunk(np.ascontiguousarray(rows), last=read == plan.frames)
        if written + len(rows) > plan.length:
            written += len(rows)  # reported below as more than expected
            break
        yield np.ascontiguousarray(rows.T)
        written += len(rows)
    if written != plan.length:
        raise InputError(
            f"{plan.path}: resampling gave {written} samples per channel "
            f"where {plan.length} were expected"
        )


def _audio_blocks(plan: _AudioPlan) -> Iterator[NDArray[np.float32]]:
    """The plan's frames as float32 blocks of shape (frames, channels)."""
    path = plan.path
    done = 0
    preloaded = plan.audio.data
    if preloaded is not None and len(preloaded) >= plan.frames:
        if plan.frames:
            yield _to_float32(path, preloaded[: plan.frames], 0)
        return
    # What the decoder prints now it printed when the file was opened and
    # decoded to count its frames, where it became the file's warning.
    try:
        with _decoder_output():
            f = soundfile.SoundFile(_native(path))
        try:
            while done < plan.frames:
                # Never a frame beyond those counted: where decoding failed
                # when they were counted, it would fail again.
                with _decoder_output():
                    data = f.read(
                        min(plan.block_frames, plan.frames - done),
                        dtype=plan.dtype,
                        always_2d=True,
                    )
                if len(data) == 0:
                    raise InputError(
                        f"{path}: the file ends after {done} of the "
                        f"{plan.frames} frames found when it was opened"
                    )
                yield _to_float32(path, data, done)
                done += len(data)
        finally:
            with _decoder_output():
                f.close()
    except soundfile.LibsndfileError as err:
        raise InputError(
            f"{path}: libsndfile stopped after {done} frames: {str(err.error_string).rstrip('.')}"
        ) from None


def _to_float32(path: str, data: NDArray[Any], first_frame: int) -> NDArray[np.float32]:
    if data.dtype == np.int32:
        # Rounding to float32 commutes with scaling by a power of two, so
        # this equals dividing in float64 and rounding once.
        scaled = data.astype(np.float32)
        scaled *= _INT32_SCALE
        return np.minimum(scaled, _BELOW_ONE, out=scaled)
    if data.dtype == np.float64:
        index = _float32_overflow(data)
        if index is not None:
            frame, channel = np.unravel_index(index, data.shape)
            raise InputError(
                f"{path}: the sample {float(data.flat[index])!r} at frame "
                f"{first_frame + int(frame)}, channel {int(channel) + 1} is "
                "outside the float32 range (magnitudes up to 3.4028235e+38)"
            )
        return data.astype(np.float32)
    return data


# Read sizes tried one after the other where decoding fails: libsndfile
# returns nothing of a read that fails, so the frames before the failure are
# found by reading again from the last good frame in smaller steps.
_NARROWING_STEPS = (4096, 256, 16, 1)


def _count_decodable_frames(path: str, audio: _Audio) -> tuple[int, str, list[str]]:
    """How many frames decode, why decoding stopped early (or ""), and what the
    decoder printed meanwhile."""
    plan = _AudioPlan(path, audio, 0, False, audio.rate, 0)
    frames = 0
    reason = ""
    said: list[str] = []
    for step in (plan.block_frames, *_NARROWING_STEPS):
        try:
            with _decoder_output() as printed, soundfile.SoundFile(_native(path)) as f:
                if frames:
                    f.seek(frames)
                while True:
                    got = len(f.read(step, dtype=plan.dtype, always_2d=True))
                    if got == 0:
                        return frames, "", said + printed
                    frames += got
        except soundfile.LibsndfileError as err:
            # The first reason is the decoder's; later ones come of the retries.
            reason = reason or str(err.error_string).rstrip(".")
        said += printed
    return frames, reason, said


def _ogg_cut_short(path: str) -> bool:
    """Whether an Ogg file lacks the end of its stream: its last page is not
    whole up to the end of the file, or is not flagged as the stream's last.

    Only the tail is read: a page is at most 65,307 bytes long."""
    with open(path, "rb") as f:
        size = f.seek(0, os.SEEK_END)
        start = max(0, size - _OGG_MAX_PAGE)
        f.seek(start)
        tail = f.read()
    page = tail.rfind(b"OggS")
    if page < 0 or len(tail) < page + 27:
        return True
    header_type, segments = tail[page + 5], tail[page + 26]
    lacing = tail[page + 27 : page + 27 + segments]
    if len(lacing) < segments:
        return True
    end = page + 27 + segments + sum(lacing)
    return end != len(tail) or not header_type & _OGG_END_OF_STREAM


_OGG_MAX_PAGE = 27 + 255 + 255 * 255
_OGG_END_OF_STREAM = 0x04


def _declared_frames(fd: int, head: bytes, container: str) -> int | None:
    """The frames the header of an uncompressed WAV, RF64, W64 or AIFF file
    announces, or None when it does not say (a streamed WAV) or is not one.

    The header is read from ``head``, the file's first bytes, when it lies
    there (a short file, or a header of few chunks), else from ``fd``."""
    reader = {"WAV": _riff_frames, "WAVEX": _riff_frames, "RF64": _riff_frames}.get(container)
    if reader is None:
        reader = {"W64": _w64_frames, "AIFF": _aiff_frames}.get(container)
    if reader is None:
        return None
    try:
        return reader(_HeadReader(fd, head))
    except (struct.error, OSError):
        return None


class _HeadReader:
    """The file at ``fd`` read by position, from ``head`` (its first bytes)
    where they reach, so that a header seldom costs a system call."""

    def __init__(self, fd: int, head: bytes) -> None:
        self._fd, self._head, self._position = fd, head, 0

    def seek(self, offset: int) -> None:
        self._position = offset

    def read(self, size: int) -> bytes:
        end = self._position + size
        if end <= len(self._head) or len(self._head) < _HEAD_BYTES:
            # The head holds these bytes, or all the file has.
            data = self._head[self._position : end]
        else:
            data = os.pread(self._fd, size, self._position)
        self._position += len(data)
        return data


# A header has a few chunks before the data; a file that seems to hold many
# more is not walked further.
_MAX_HEADER_CHUNKS = 1000


def _riff_frames(f: _HeadReader) -> int | None:
    magic = f.read(12)
    if magic[:4] not in WAVE_IDS or magic[8:12] != b"WAVE":
        return None
    order = ">" if magic[:4] == b"RIFX" else "<"
    block_align = data_size64 = None
    position = 12
    for _ in range(_MAX_HEADER_CHUNKS):
        f.seek(position)
        header = f.read(8)
        if len(header) < 8:
            return None
        name, size = header[:4], int(struct.unpack(order + "I", header[4:])[0])
        if name == b"ds64":
            data_size64 = int(struct.unpack("<Q", f.read(16)[8:16])[0])
        elif name == b"fmt ":
            block_align = int(struct.unpack(order + "H", f.read(14)[12:14])[0])
        elif name == b"data":
            if size == _STREAMED_SIZE:
                # RF64 keeps the real size in its ds64 chunk; a plain RIFF
                # written to a pipe has none, and libsndfile reads to the end.
                if magic[:4] not in (b"RF64", b"BW64") or data_size64 is None:
                    return None
                size = data_size64
            return size // block_align if block_align else None
        position += 8 + size + (size & 1)
    return None


def _w64_frames(f: _HeadReader) -> int | None:
    # Sony Wave64: 16-byte GUID chunk names whose first four bytes spell the
    # RIFF name, 64-bit sizes that include the 24-byte chunk header, and
    # chunks aligned to 8 bytes.
    if f.read(40)[:4] != b"riff":
        return None
    block_align = None
    position = 40
    for _ in range(_MAX_HEADER_CHUNKS):
        f.seek(position)
        header = f.read(24)
        if len(header) < 24:
            return None
        name, (size,) = header[:4], struct.unpack("<Q", header[16:])
        if name == b"fmt ":
            block_align = struct.unpack("<H", f.read(14)[12:14])[0]
        elif name == b"data":
            return (size - 24) // block_align if block_align else None
        if size < 24:
            return None
        position += (size + 7) // 8 * 8
    return None


def _aiff_frames(f: _HeadReader) -> int | None:
    magic = f.read(12)
    if magic[:4] != b"FORM" or magic[8:12] not in (b"AIFF", b"AIFC"):
        return None
    position = 12
    for _ in range(_MAX_HEADER_CHUNKS):
        f.seek(position)
        header = f.read(8)
        if len(header) < 8:
            return None
        name, (size,) = header[:4], struct.unpack(">I", header[4:])
        if name == b"COMM":
            frames = struct.unpack(">I", f.read(6)[2:6])[0]
            return int(frames) or None
        position += 8 + size + (size & 1)
    return None


# --- text tables ----------------------------------------------------------

_NAMED_DELIMITERS: dict[str, str | None] = {"tab": "\t", "whitespace": None}
_DETECTED_DELIMITERS = (",", ";", "\t")

# Decimal numbers in ASCII as C and NumPy write them; Python's float() alone
# would also take "1_000" and digits of other scripts.
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)", re.ASCII)
_NONFINITE = re.compile(r"[+-]?(?:nan|inf|infinity)", re.IGNORECASE)
_QUOTED = re.compile(r'"[^"]*"')

_FILL_HINT = (
    "fill missing values with --missing zero or interpolate (missing='zero' or 'interpolate')"
)


def _number_text(text: str, decimal: str) -> str | None:
    """``text`` as Python's float() reads it when it is a number written with
    the decimal mark ``decimal``, else None. With a decimal comma a point is
    not part of a number: "1.000" may well mean a thousand."""
    if decimal == ",":
        if "." in text:
            return None
        text = text.replace(",", ".")
    return text if _NUMBER.fullmatch(text) else None


def _is_number_text(text: str, decimal: str = ".") -> bool:
    text = text.strip()
    return _number_text(text, decimal) is not None or bool(_NONFINITE.fullmatch(text))


def _is_missing(text: str, allow_nonfinite: bool) -> bool:
    lowered = text.lower()
    if lowered.lstrip("+-") == "nan":
        return not allow_nonfinite
    return lowered in _MISSING_TEXT


@dataclass(frozen=True)
class _Table:
    path: str
    options: CsvOptions
    delimiter: str | None  # None: runs of whitespace
    header_line: int | None  # the line dropped as a header
    fields: int  # fields on every data line, skipped ones included
    first_line: int  # the first data line, which set ``fields``
    records: int  # data lines

    def describe_delimiter(self) -> str:
        return _describe_delimiter(self.delimiter)

    def lines(self) -> Iterator[tuple[int, list[str]]]:
        """(line number, fields) of every line that is not blank, the header included."""
        path = self.path
        try:
            with open(path, encoding="utf-8-sig", newline="") as f:
                if self.delimiter is None:
                    for number, line in enumerate(f, start=1):
                        cells = line.split()
                        if cells:
                            yield number, cells
                    return
                reader = csv_module.reader(f, delimiter=self.delimiter, strict=True)
                try:
                    for cells in reader:
                        if len(cells) > 1 or (cells and cells[0].strip()):
                            yield reader.line_num, cells
                except csv_module.Error as err:
                    raise InputError(f"{path}, line {reader.line_num}: {err}") from None
        except UnicodeDecodeError:
            raise InputError(f"{path}: not a text file (it is not valid UTF-8)") from None

    def records_of(self) -> Iterator[tuple[int, list[str]]]:
        """(line number, fields) of the data lines, each checked to hold the expected count."""
        for number, cells in self.lines():
            if number == self.header_line:
                continue
            if len(cells) != self.fields:
                raise InputError(self._count_problem(number, cells))
            yield number, cells

    def value(self, number: int, column: int, text: str) -> float | None:
        """The number in field ``column`` (from 0) of line ``number``, or InputError.

        A missing value is 0.0 when missing values are read as zero, and None
        when they are interpolated (filled once the whole signal is known).
        """
        options = self.options
        stripped = text.strip()
        where = f"{self.path}, line {number}, column {column + 1}"
        found = _number_text(stripped, options.decimal)
        if found is not None:
            value = float(found)
            if abs(value) >= _FLOAT32_OVERFLOW:
                raise InputError(
                    f"{where}: {stripped!r} is outside the float32 range "
                    "(magnitudes up to 3.4028235e+38)"
                )
            return value
        if _is_missing(stripped, options.allow_nonfinite):
            if options.missing == "zero":
                return 0.0
            if options.missing == "interpolate":
                return None
        if _NONFINITE.fullmatch(stripped):
            if options.allow_nonfinite:
                return float(stripped)
            fill = f"; or {_FILL_HINT}" if _is_missing(stripped, False) else ""
            raise InputError(
                f"{where}: {stripped!r} is not a finite number; a NaN or "
                "infinity makes its row's whole fingerprint NaN (to read them "
                f"anyway: --allow-nonfinite, allow_nonfinite=True){fill}"
            )
        if not stripped:
            what = "(an empty field)"
        elif _is_missing(stripped, options.allow_nonfinite):
            what = "(a missing value)"
        else:
            what = f"(delimiter: {self.describe_delimiter()}"
            if options.decimal == ",":
                what += ", decimal mark: ','"
            what += ")"
        if options.decimal == "." and _number_text(stripped, ",") is not None:
            # A number, with another decimal mark: not a header's word.
            hint = "; if commas are decimal marks, say so (--decimal ',', decimal=',')"
        else:
            hint = self._header_hint(number)
        if _is_missing(stripped, options.allow_nonfinite):
            hint += f"; {_FILL_HINT}"
        raise InputError(f"{where}: {text!r} is not a number {what}{hint}")

    def _count_problem(self, number: int, cells: list[str]) -> str:
        if len(cells) < self.fields:
            detail = f"column {len(cells) + 1} is missing"
        else:
            detail = f"column {self.fields + 1} holds {cells[self.fields]!r}"
        return (
            f"{self.path}, line {number}: {len(cells)} fields where line "
            f"{self.first_line} has {self.fields} ({detail}; delimiter: "
            f"{self.describe_delimiter()}); every line must hold the same number of fields"
        )

    def _header_hint(self, number: int) -> str:
        if number == self.first_line and self.options.header is None and self.header_line is None:
            return f"; if line {number} is a header, say so (--header, header=True)"
        return ""


def _open_table(path: str, options: CsvOptions) -> Source:
    # The whole file is parsed once here so that a bad field is reported before
    # any work is done; the chunks parse their lines again as they are read.
    delimiter = _table_delimiter(path, options)
    probe = _Table(path, options, delimiter, None, 0, 0, 0)
    lines = probe.lines()
    first = next(lines, None)
    header_line = None
    header: list[str] | None = None
    if first is not None:
        if options.header or (
            options.header is None
            and not any(_is_number_text(cell, options.decimal) for cell in first[1])
            and any(cell.strip() for cell in first[1])
        ):
            header_line, header = first
            _refuse_unnamed_index(path, header_line, header, options)
            first = next(lines, None)
    if first is None:
        raise InputError(f"{path}: no line of numbers")
    number, cells = first
    skip = options.skip_columns
    if len(cells) <= skip:
        raise InputError(
            f"{path}, line {number}: {len(cells)} fields, and "
            f"{skip} leading ones are skipped: no numbers are "
            f"left (delimiter: {_describe_delimiter(delimiter)})"
        )
    table = replace(probe, header_line=header_line, fields=len(cells), first_line=number)
    width = table.fields - skip
    columns = options.layout == "columns"
    interpolate = options.missing == "interpolate"
    # Interpolation needs at least one value in every signal: a line, or a column.
    valued = np.zeros(width, bool)
    row_labels: list[str] = []
    records = 0
    for number, cells in table.records_of():
        line_valued = False
        for column in range(skip, len(cells)):
            if table.value(number, column, cells[column]) is not None:
                line_valued = True
                if columns and interpolate:
                    valued[column - skip] = True
        if interpolate and not columns and not line_valued:
            raise InputError(_no_value(f"{path}, line {number}", "on this line"))
        if skip and not columns:
            row_labels.append(cells[0].strip())
        records += 1
    if interpolate and columns and records and not valued.all():
        column = skip + int(np.argmin(valued)) + 1
        raise InputError(_no_value(f"{path}, column {column}", "in this column"))
    table = replace(table, records=records)
    if (
        options.layout is None
        and header is not None
        and header_line is not None
        and width < _SHORT_ROW
        and any(cell.strip() for cell in header)
    ):
        # Refused only now, so that a table that cannot be read at all says why.
        _refuse_short_rows(path, header_line, header, width)

    if not columns:
        shape = (records, width)
        labels = tuple(row_labels) if skip else None

        def chunks(count: int) -> Iterator[NDArray[np.generic]]:
            size = min(count, records)
            block, holes, where = np.empty((size, width)), np.zeros((size, width), bool), []
            filled = 0
            for number, cells in _same_records(table):
                values = [
                    table.value(number, column, cells[column])
                    for column in range(skip, table.fields)
                ]
                if interpolate:
                    holes[filled] = [value is None for value in values]
                    where.append(f"{path}, line {number}")
                block[filled] = [math.nan if value is None else value for value in values]
                filled += 1
                if filled == len(block):
                    _interpolate_holes(block, holes, where)
                    yield block
                    block, holes, where = np.empty((size, width)), np.zeros_like(holes), []
                    filled = 0
            if filled:
                _interpolate_holes(block[:filled], holes[:filled], where)
                yield block[:filled]
    else:
        shape = (width, records)
        named = header is not None and len(header) == table.fields
        labels = tuple(cell.strip() for cell in header[skip:]) if header and named else None

        def chunks(count: int) -> Iterator[NDArray[np.generic]]:
            for start in range(0, width, count):
                stop = min(start + count, width)
                block = np.empty((stop - start, records))
                holes = np.zeros(block.shape, bool)
                for index, (number, cells) in enumerate(_same_records(table)):
                    values = [
                        table.value(number, column, cells[column])
                        for column in range(skip + start, skip + stop)
                    ]
                    if interpolate:
                        holes[:, index] = [value is None for value in values]
                    block[:, index] = [math.nan if value is None else value for value in values]
                where = [f"{path}, column {skip + column + 1}" for column in range(start, stop)]
                _interpolate_holes(block, holes, where)
                yield block

    return Source(path, shape, 8 * shape[1], chunks, "csv", None, None, labels=labels)


def _no_value(where: str, place: str) -> str:
    return (
        f"{where}: the signal {place} has no value at all, so its missing values "
        "cannot be interpolated"
    )


def _interpolate_holes(
    block: NDArray[np.float64], holes: NDArray[np.bool_], where: list[str]
) -> None:
    """Fills the holes of each row on the straight line between the values
    around them, with the nearest value before the first or after the last."""
    for row in np.flatnonzero(holes.any(axis=1)):
        gaps = holes[row]
        known = np.flatnonzero(~gaps)
        if len(known) == 0:
            raise InputError(_no_value(where[row], "there"))
        block[row, gaps] = np.interp(np.flatnonzero(gaps), known, block[row, known])


def _refuse_short_rows(path: str, number: int, header: list[str], width: int) -> None:
    names = [cell.strip() for cell in header if cell.strip()]
    raise InputError(
        f"{path}, line {number}: a header names the columns ({_listed(names)}) "
        f"and each line holds only {width} sample{'' if width == 1 else 's'}: "
        "this is how one series per column looks when read one signal per "
        "line; read it with --layout columns (layout='columns'), or with "
        "--layout rows (layout='rows') if each line is a signal of its own"
    )


def _refuse_unnamed_index(path: str, number: int, header: list[str], options: CsvOptions) -> None:
    # pandas writes its index as a first column under an empty name; read as
    # data it would become the first sample of every signal (or a signal of
    # its own), so it is kept only when the header names it.
    if len(header) > 1 and not header[0].strip() and options.skip_columns == 0:
        raise InputError(
            f"{path}, line {number}: the header's first field is empty, as "
            "pandas writes it over an index column; drop that column with "
            "--skip-columns 1 (skip_columns=1), and read a table of one series "
            "per column, as pandas writes them, with --layout columns "
            "(layout='columns'); or name the column in the header to keep it as data"
        )


def _describe_delimiter(delimiter: str | None) -> str:
    return {None: "whitespace", "\t": "tab"}.get(delimiter, repr(delimiter))


def _same_records(table: _Table) -> Iterator[tuple[int, list[str]]]:
    """The table's data lines again, refusing a file that changed since it was checked."""
    seen = 0
    for record in table.records_of():
        seen += 1
        if seen > table.records:
            break
        yield record
    if seen != table.records:
        raise InputError(f"{table.path}: the file changed while it was being read")


def _table_delimiter(path: str, options: CsvOptions) -> str | None:
    """The delimiter given, or the one of comma, semicolon and tab on the first line
    that is not blank (quoted text aside); whitespace when it holds none of them.
    With a decimal comma, commas belong to numbers and are not looked for."""
    if options.delimiter is not None:
        return _NAMED_DELIMITERS.get(options.delimiter, options.delimiter)
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            for number, line in enumerate(f, start=1):  # noqa: B007 (used after the loop)
                if line.strip():
                    break
            else:
                return None
    except UnicodeDecodeError:
        raise InputError(f"{path}: not a text file (it is not valid UTF-8)") from None
    bare = _QUOTED.sub("", line)
    candidates = [d for d in _DETECTED_DELIMITERS if not (d == "," and options.decimal == ",")]
    found = [d for d in candidates if d in bare]
    if len(found) > 1:
        shown = " and ".join("tab" if d == "\t" else repr(d) for d in found)
        hint = (
            "; if commas are decimal marks, say so (--decimal ',', decimal=',')"
            if "," in found and options.decimal == "."
            else ""
        )
        raise InputError(
            f"{path}, line {number}: the delimiter is ambiguous: the line holds "
            f"{shown}; give it (--delimiter, delimiter=...){hint}"
        )
    return found[0] if found else None
