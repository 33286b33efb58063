"""Fingerprinting the signals stored in files.

``fingerprint_file`` reads a file with ``read_signals``' reader, checks the
settings against what the engine can do for signals of that length, and runs
the engine a bounded block of rows at a time. The command line ``quorvel
fingerprint`` is built on the same pieces, so both give the same fingerprints.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import quorvel
from quorvel.inputs import InputError, Source, open_file
from quorvel.output import FingerprintRecord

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
        raise ValueError(f"{settings.names('J', 'Q')} gives an empty filter bank (J*Q = 0); "
                         f"with {depth} or more, J and Q must both be at least 1")


def limit_problem(settings: Settings, shape: tuple[int, ...]) -> str | None:
    """What stops the engine from fingerprinting signals of ``shape``, or None.

    Mirrors the engine's own checks (the bank is built for every call, even
    one without rows or layers; the padded row only for rows that exist), in
    words a user can act on.
    """
    rows = shape[0] if len(shape) == 2 else 1
    length = shape[-1]
    if rows > 0 and length > MAX_ROW_SAMPLES:
        return (f"signals of {length:,} samples are longer than the engine's limit of "
                f"{MAX_ROW_SAMPLES:,} samples (2^27); cut them into shorter pieces")
    filters = settings.J * settings.Q
    per_filter = 4 * length + RESPONSE_OVERHEAD_BYTES
    fit = min(MAX_FILTERS, MAX_BANK_BYTES // per_filter)
    if filters > fit:
        return (f"{settings.names('J', 'Q')} asks for {filters:,} filters of {length:,} "
                f"samples ({_size(filters * 4 * length)}); at most {fit:,} filters of that "
                f"length fit in the engine's 2 GiB filter bank: lower {settings.name_of('J')} "
                f"or {settings.name_of('Q')} so that J*Q <= {fit:,}")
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


def fingerprint_source(source: Source, settings: Settings,
                       write: Callable[[NDArray[np.float32]], None], *,
                       rows: int | None = None,
                       progress: Callable[[int], object] | None = None) -> float:
    """Fingerprints ``source`` a chunk at a time, handing each result to ``write``.

    Returns the normalisation the engine reported. A refusal of the engine
    that the checks above did not foresee is raised as InputError naming the
    file, the settings and the engine's own exception.
    """
    cfg = settings.config()
    for chunk in _read(source, chunk_rows(source, rows)):
        try:
            result = quorvel.fingerprint(chunk, cfg)
        except (ValueError, RuntimeError, MemoryError) as err:
            raise InputError(
                f"{source.path}: the engine refused {settings.names('J', 'Q', 'depth')} "
                f"on {shape_text(chunk.shape)} ({type(err).__name__}: {err})") from None
        write(result)
        if progress is not None:
            progress(chunk.shape[0] if chunk.ndim == 2 else 1)
    return float(cfg.l1_norm_psi)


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


def fingerprint_file(path: str, J: int = 8, Q: int = 1, depth: int = 2, *,
                     sample_rate: float | None = None, mono: bool = False,
                     **csv_options: Any) -> FingerprintRecord:
    """Fingerprints the signals stored in the file at ``path``.

    The file is read as ``read_signals`` reads it (``sample_rate``, ``mono``
    and the CSV options mean the same there) and fingerprinted with ``J``
    octaves of ``Q`` responses and ``depth`` layers, a bounded block of rows
    at a time. Returns a ``FingerprintRecord``: the float32 fingerprints, of
    the shape ``read_signals`` gives, with the input's format, sample rate and
    channel count. A recording that was cut short is read as far as it goes,
    with an InputWarning.

    Raises ValueError for settings that no signal can use, and InputError (a
    ValueError naming the file) for a file that cannot be read or whose
    signals the engine cannot take with these settings.
    """
    settings = Settings(J, Q, depth)
    check_settings(settings)
    source = open_file(path, sample_rate=sample_rate, mono=mono, caller="fingerprint_file",
                       **csv_options)
    problem = limit_problem(settings, source.shape)
    if problem is not None:
        raise InputError(f"{path}: {problem}")
    result = np.empty(source.shape, np.float32)
    flat = result.reshape(-1, source.row_length) if result.ndim == 2 else result[None, :]
    done = 0

    def write(block: NDArray[np.float32]) -> None:
        nonlocal done
        block = block.reshape(-1, source.row_length)
        flat[done:done + block.shape[0]] = block
        done += block.shape[0]

    fingerprint_source(source, settings, write)
    return FingerprintRecord(result, source.source_format, source.sample_rate,
                             source.channels, J=int(J), Q=int(Q), depth=int(depth))

