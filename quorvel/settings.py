"""The settings of a transform and the limits of the engine that computes it.

This is the one place that knows what the engine refuses. ``check_settings``
refuses settings that no signal can be fingerprinted with, and
``limit_problem`` says what stops signals of a given shape; both word their
refusals in the caller's argument names (see ``quorvel.errors``), so a front
end can say the same in its own terms.
"""

from __future__ import annotations

import decimal
import math
import numbers
import re
from dataclasses import dataclass
from typing import Any

from _quorvel_core import WSTConfig
from quorvel.errors import SettingsError, literal

# The engine's containers are those of a 32-bit build on every platform: a
# bank of at most MAX_FILTERS responses, taking at most MAX_BANK_BYTES with
# RESPONSE_OVERHEAD_BYTES of bookkeeping per response, and rows padded to at
# most MAX_ROW_SAMPLES samples (its working buffer holds at most 2^28 - 1
# complex samples).
MAX_FILTERS = 178_956_970
MAX_BANK_BYTES = 1 << 31
RESPONSE_OVERHEAD_BYTES = 12
MAX_ROW_SAMPLES = 1 << 27

# J, Q and depth are signed 32-bit fields of the configuration.
MAX_SETTING = 2**31 - 1

BATCH_SAMPLES = 1 << 18
"""At most how many samples, as the engine sees them (padded), go into one
engine call where rows are gathered into calls (the small inputs of a run,
the frames of a recording): the engine treats rows independently, so this
bounds memory only, never changes a value."""

L1_NORM_PSI = 0.9800000190734863
"""The normalisation the engine reports in ``l1_norm_psi`` for every call,
whatever the settings: its band-pass responses peak at the single-precision
0.98, read back as a Python float. Known here so that no engine call is made
only to learn it; a test checks it against the engine."""


def padded_length(n: int) -> int:
    """The power of two a row of ``n`` samples is padded to, as the engine
    pads its rows: the least not below ``n`` (1 for an empty row)."""
    return 1 << max(0, n - 1).bit_length()


@dataclass(frozen=True)
class Settings:
    """The settings of a transform: ``J`` octaves of ``Q`` responses, ``depth`` layers."""

    J: int
    Q: int
    depth: int

    def config(self) -> WSTConfig:
        return WSTConfig(self.J, self.Q, self.depth)

    def marked(self, *fields: str) -> str:
        """The named fields with their values, as marked in a message: ``{J=8}, {Q=1}``."""
        return ", ".join(f"{{{field}={getattr(self, field)}}}" for field in fields)


def whole_number(value: object) -> bool:
    """An int or a NumPy integer, but not a bool."""
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def check_settings(settings: Settings) -> Settings:
    """Refuses settings the engine refuses for every signal (SettingsError); returns them.

    The engine's rule: each field is a whole number from 0 to 2^31 - 1;
    depth 0 returns the signals unchanged and needs no filter bank, while
    depth 1 or more needs J*Q >= 1; and no bank may hold more than
    MAX_FILTERS responses, whatever the signals' length.
    """
    for field in ("J", "Q", "depth"):
        value = getattr(settings, field)
        if not whole_number(value):
            raise SettingsError(
                field, value, f"{{{field}}} must be a whole number, not {literal(repr(value))}"
            )
        if not 0 <= value <= MAX_SETTING:
            raise SettingsError(
                field, value, f"{{{field}}} must be from 0 to {MAX_SETTING}, not {value}"
            )
    settings = Settings(int(settings.J), int(settings.Q), int(settings.depth))
    filters = settings.J * settings.Q
    if settings.depth >= 1 and filters == 0:
        field = "J" if settings.J == 0 else "Q"
        raise SettingsError(
            field,
            getattr(settings, field),
            f"{settings.marked('J', 'Q')} gives an empty filter bank (J*Q = 0); "
            "with {depth=1} or more, J and Q must both be at least 1",
        )
    if filters > MAX_FILTERS:
        raise SettingsError(
            "J",
            settings.J,
            f"{settings.marked('J', 'Q')} asks for {filters:,} filters; the engine's "
            f"filter bank holds at most {MAX_FILTERS:,}: lower {{J}} or {{Q}}",
        )
    return settings


def limit_problem(settings: Settings, shape: tuple[int, ...]) -> str | None:
    """What stops the engine from fingerprinting signals of ``shape``, or None.

    Mirrors the engine's own checks (the bank is built for every call, even
    one without rows or layers; the padded row only for rows that exist), in
    words a user can act on, with the settings marked as in ``quorvel.errors``.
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
            f"{settings.marked('J', 'Q')} asks for {filters:,} filters of {length:,} "
            f"samples ({_size(filters * 4 * length)}); at most {fit:,} filters of that "
            "length fit in the engine's 2 GiB filter bank: lower {J} or {Q} so that "
            f"J*Q <= {fit:,}"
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


# A rate as a person writes it: samples per second, or thousands of them.
_RATE_TEXT = re.compile(r"(\d+(?:\.\d*)?|\.\d+)([kK]?)", re.ASCII)


def parse_rate(value: float | str) -> float:
    """A sample rate in samples per second, from a number or a text such as
    ``"16000"``, ``"16k"`` or ``"44.1k"`` (``k`` for thousands).

    The thousands are counted in decimal, so ``"44.1k"`` and ``"22.05k"`` are
    exactly 44100 and 22050. Anything that is not a positive finite rate
    (0, a negative number, nan, inf, a bool, other text) raises SettingsError.
    """
    rate: Any = value
    if isinstance(value, str):
        found = _RATE_TEXT.fullmatch(value.strip())
        if found is not None:
            rate = float(decimal.Decimal(found[1]) * (1000 if found[2] else 1))
    if (
        isinstance(rate, bool)
        or not isinstance(rate, numbers.Real)
        or not math.isfinite(rate)
        or rate <= 0
    ):
        raise SettingsError(
            "sample_rate",
            value,
            "{sample_rate} must be a positive number of samples per second "
            f"(such as 16000, '16k' or '44.1k'), not {literal(repr(value))}",
        )
    return float(rate)


def check_sample_rate(sample_rate: float | str | None) -> float | None:
    """A rate to resample audio to: None, or a positive finite rate (SettingsError)."""
    return None if sample_rate is None else parse_rate(sample_rate)


def check_count(field: str, value: int | None) -> int | None:
    """A count the caller may leave out (None) or give as a whole number of at least 1."""
    if value is None:
        return None
    if not whole_number(value) or value < 1:
        raise SettingsError(
            field,
            value,
            f"{{{field}}} must be a whole number of at least 1, not {literal(repr(value))}",
        )
    return int(value)
