"""What a run computes for each signal (or frame): the one hook between the
runner and the outputs it writes.

The runner reads every input, cuts it into frames when asked, checks it and
hands its rows to a ``Computation``, which turns a block of equal-length rows
into values; the store keeps the values beside the input's keys, rows and
starts. Fingerprints are the default (``FingerprintComputation``); a layer
above the runner brings its own (fixed-length feature vectors, the codes of
identification), either as a class of its own or as a ``VectorComputation``
around a function, so that every output has the same reading, parts,
workers, Dask, ``keep_going``, ``resume``, lock, manifest and checks.

A computation is sent to every process that writes parts, so it must pickle:
a frozen dataclass of plain values and module-level functions.
"""

from __future__ import annotations

import functools
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

import numpy as np
from numpy.typing import NDArray

from quorvel.errors import InputError, InputWarning, literal
from quorvel.reading.finite import watched
from quorvel.reading.framing import framing_of
from quorvel.reading.signals import Source, open_file, open_input
from quorvel.running import fingerprinting
from quorvel.running.fingerprinting import Opened, ReadOptions, engine_shape
from quorvel.settings import (
    L1_NORM_PSI,
    Settings,
    check_settings,
    limit_problem,
    padded_length,
)
from quorvel.stores.base import Columns
from quorvel.stores.records import FingerprintRecord


class Computation(Protocol):
    """Values computed from rows of samples, the same way in every process."""

    @property
    def columns(self) -> Columns | None:
        """How a dataset keeps the values: named columns, or (None) the list
        column ``fingerprint`` of fingerprint datasets."""

    @property
    def frames(self) -> tuple[int, int] | None:
        """For a computation that gives several rows of values per signal: the
        samples each describes and the hop between them (the store's
        ``start`` column); None for one row of values per signal (or frame)."""

    def identity(self) -> dict[str, Any]:
        """What, besides how inputs are read, decides the values: recorded with
        them, and compared when a run is resumed."""

    def check(self) -> None:
        """Refuses (SettingsError) what no input can be computed with, before any is read."""

    def problem(self, source: Source, shape: tuple[int, ...]) -> str | None:
        """Why rows of ``shape`` (rows, samples) from ``source`` cannot be
        computed, in the user's words (settings marked as in
        ``quorvel.errors``), or None."""

    def shape(self, length: int) -> tuple[int, ...]:
        """The shape of the values of one signal of ``length`` samples."""

    def group(self, length: int) -> int:
        """The length to which rows of ``length`` samples may be zero-padded
        to share a call with longer rows: the values of such a padded row,
        cropped to ``shape(length)``, are those of the row as it is."""

    def compute(self, path: str, rows: NDArray[Any]) -> NDArray[Any]:
        """The values of rows (B, L), each a signal of L samples (float32, or
        the type the input holds): shape (B, *shape(L)). A refusal is an
        InputError naming ``path``."""

    def norm(self) -> float | None:
        """The engine's normalisation, where the values are fingerprints."""


def crop(values: NDArray[Any], shape: tuple[int, ...]) -> NDArray[Any]:
    """Values of a padded row (or rows, on the first axis) cropped to ``shape``."""
    cropped: NDArray[Any] = values[(slice(None),) + tuple(slice(0, size) for size in shape)]
    return cropped


@dataclass(frozen=True)
class FingerprintComputation:
    """The engine's fingerprint of each row: as long as the row."""

    settings: Settings
    pad: bool = True
    columns: Columns | None = None
    frames: tuple[int, int] | None = None

    def identity(self) -> dict[str, Any]:
        return {
            "J": self.settings.J,
            "Q": self.settings.Q,
            "depth": self.settings.depth,
            "pad": self.pad,
        }

    def check(self) -> None:
        check_settings(self.settings)

    def problem(self, source: Source, shape: tuple[int, ...]) -> str | None:
        if self.pad:
            shape = shape[:-1] + (padded_length(shape[-1]),)
        return limit_problem(self.settings, shape)

    def shape(self, length: int) -> tuple[int, ...]:
        return (length,)

    def group(self, length: int) -> int:
        return padded_length(length) if self.pad else length

    def compute(self, path: str, rows: NDArray[Any]) -> NDArray[np.float32]:
        return fingerprinting.engine_call(path, rows, self.settings, self._config(), self.pad)

    def norm(self) -> float:
        return L1_NORM_PSI

    def _config(self) -> Any:
        return _config(self.settings)


@functools.lru_cache(maxsize=16)
def _config(settings: Settings) -> Any:
    return settings.config()


def _vector_limits(settings: Sequence[tuple[int, int, int]], shape: tuple[int, ...]) -> str | None:
    """The first engine limit that rows of ``shape``, padded to a power of two,
    break with any of ``settings``."""
    padded = shape[:-1] + (padded_length(shape[-1]),)
    for J, Q, depth in settings:
        found = limit_problem(Settings(J, Q, depth), padded)
        if found is not None:
            return found
    return None


@dataclass(frozen=True)
class VectorComputation:
    """One vector of named values per signal (or frame), of the same length
    whatever the signal's, made by a function a layer above the runner passes in.

    ``function`` maps rows (B, L) of float32 to values (B, len(names)); it
    must pickle (a module-level function, or a ``functools.partial`` of one).
    ``engine`` lists the ``(J, Q, depth)`` it runs the engine with on each
    row zero-padded to a power of two, whose limits are checked for each input
    before it is read; ``settings`` is what decides the values, recorded with
    them.
    """

    function: Callable[[NDArray[np.float32]], NDArray[Any]]
    names: tuple[str, ...]
    settings: dict[str, Any]
    engine: tuple[tuple[int, int, int], ...] = ()
    dtype: str = "float32"
    frames: tuple[int, int] | None = field(default=None, init=False)

    @property
    def columns(self) -> Columns:
        return Columns(self.names, self.dtype)

    def identity(self) -> dict[str, Any]:
        return dict(self.settings)

    def check(self) -> None:
        for J, Q, depth in self.engine:
            check_settings(Settings(J, Q, depth))

    def problem(self, source: Source, shape: tuple[int, ...]) -> str | None:
        if shape[-1] == 0 and (len(shape) == 1 or shape[0] > 0):
            return "its signals are empty: there is nothing to compute values of"
        return _vector_limits(self.engine, shape)

    def shape(self, length: int) -> tuple[int, ...]:
        return (len(self.names),)

    def group(self, length: int) -> int:
        return length

    def compute(self, path: str, rows: NDArray[Any]) -> NDArray[Any]:
        try:
            values = np.asarray(self.function(np.asarray(rows, dtype=np.float32)))
        except fingerprinting.ENGINE_ERRORS as err:
            raise InputError.marked(
                f"{literal(path)}: cannot compute its values on "
                f"{fingerprinting.shape_text(rows.shape)} "
                f"({type(err).__name__}: {literal(err)})"
            ) from None
        expected = (rows.shape[0], len(self.names))
        if values.shape != expected:
            raise InputError(f"{path}: the values have the shape {values.shape}, not {expected}")
        return values.astype(self.dtype, copy=False)

    def norm(self) -> None:
        return None


# --- one input through a computation ---------------------------------------------------


def checked_for(source: Source, computation: Computation, read: ReadOptions) -> Opened:
    """Cuts an open input into frames as ``read`` asks and checks it against
    what ``computation`` can take; raises InputError naming the file."""
    framing = framing_of(source, read.frame, read.hop)
    found = computation.problem(source, engine_shape(source, framing))
    if found is not None:
        raise InputError.marked(f"{literal(source.path)}: {found}")
    watched_source, nonfinite = watched(source)
    return Opened(watched_source, framing, read.pad, nonfinite)


def open_for(path: str, computation: Computation, read: ReadOptions) -> Opened:
    """Opens the input at ``path`` as ``read`` says and checks it (see ``checked_for``)."""
    source = open_input(path, sample_rate=read.sample_rate, mono=read.mono, csv=read.csv)
    return checked_for(source, computation, read)


def values_shape(opened: Opened, computation: Computation) -> tuple[int, ...]:
    """The shape of an opened input's values: its signals (and frames) axes,
    then the values of one signal (or frame)."""
    engine_length = opened.frame_length or opened.source.row_length
    return opened.shape[:-1] + computation.shape(engine_length)


def compute_opened(
    opened: Opened,
    computation: Computation,
    write: Callable[[NDArray[Any]], None],
    *,
    rows: int | None = None,
    progress: Callable[[int], object] | None = None,
    frames: tuple[int, int] | None = None,
) -> None:
    """The values of every signal, or every frame, of an opened input in the
    order of its shape, a bounded block at a time, handed to ``write``;
    ``frames`` limits a framed input to that range of its frames."""
    path = opened.source.path

    def call(block: NDArray[Any]) -> NDArray[Any]:
        return computation.compute(path, block)

    if opened.framing is None:
        fingerprinting.compute_source(
            opened.source, call, write, rows=rows, progress=progress, pad=opened.pad
        )
    else:
        fingerprinting.compute_frames(
            opened.source,
            opened.framing,
            call,
            write,
            progress=progress,
            pad=opened.pad,
            frames=frames,
        )


# --- one file, in this process --------------------------------------------------------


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
    computation = FingerprintComputation(settings, pad=read.pad)
    opened = checked_for(source, computation, read)
    values = np.empty(values_shape(opened, computation), np.float32)
    flat = values.reshape(-1)
    done = 0

    def write(block: NDArray[np.float32]) -> None:
        nonlocal done
        flat[done : done + block.size] = block.reshape(-1)
        done += block.size

    compute_opened(opened, computation, write)
    # What reading the samples found, after the file's own warnings.
    for message in opened.warnings()[len(source.warnings) :]:
        warnings.warn(message, InputWarning, stacklevel=2)
    return FingerprintRecord(
        values,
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
