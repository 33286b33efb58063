"""How the signals of an input are cut into frames.

A frame length or hop is given as a count of samples or a duration
(``Span``); once an input is open, its sample rate turns both into a
``Framing`` in samples.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from quorvel.errors import InputError, SettingsError, literal
from quorvel.reading.signals import Source
from quorvel.settings import whole_number

_DURATION = re.compile(r"\s*(?P<value>\d+(\.\d*)?|\.\d+)\s*(?P<unit>s|ms)?\s*")


@dataclass(frozen=True)
class Span:
    """A frame length or hop: a count of samples, or a duration in seconds."""

    text: str
    samples: int | None = None
    seconds: float | None = None

    @classmethod
    def parse(cls, value: int | str, name: str) -> Span:
        """``4096`` (samples), ``"4096"``, ``"2s"``, ``"2.5s"`` or ``"500ms"``.

        ``name`` is the argument's name (``frame`` or ``hop``), which a
        refusal (SettingsError) carries as its field.
        """
        if not isinstance(value, str) and whole_number(value):
            count = int(value)
            if count < 1:
                raise SettingsError(
                    name, value, f"{{{name}}} must be at least 1 sample, not {count}"
                )
            return cls(str(count), samples=count)
        match = _DURATION.fullmatch(value) if isinstance(value, str) else None
        shown = literal(repr(value))
        if match is None:
            raise SettingsError(
                name,
                value,
                f"{{{name}}} must be a count of samples (4096) or a duration "
                f"(2s, 2.5s, 500ms), not {shown}",
            )
        number, unit = match["value"], match["unit"]
        if unit is None:
            if not number.isdigit():
                raise SettingsError(
                    name,
                    value,
                    f"{{{name}}} {shown}: a count of samples is a whole number; "
                    "write a duration with its unit (2.5s, 500ms)",
                )
            return cls.parse(int(number), name)
        seconds = float(number) / (1000 if unit == "ms" else 1)
        if not seconds > 0:
            raise SettingsError(name, value, f"{{{name}}} must be longer than 0, not {shown}")
        return cls(str(value).strip(), seconds=seconds)

    def in_samples(self, source: Source, name: str) -> int:
        """The span in samples of ``source``'s rows, rounded to nearest, at least 1."""
        if self.samples is not None:
            return self.samples
        assert self.seconds is not None
        if source.sample_rate is None:
            raise InputError.marked(
                f"{literal(source.path)}: {{{name}}} {literal(self.text)} is a duration, but a "
                f"{literal(source.source_format)} file has no sample rate; give it as a "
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


def frame_spans(frame: int | str | None, hop: int | str | None) -> tuple[Span | None, Span | None]:
    """The frame length and hop as given, checked; SettingsError for bad ones."""
    if frame is None:
        if hop is not None:
            raise SettingsError("hop", hop, "{hop} needs {frame}: it is the step between frames")
        return None, None
    return Span.parse(frame, "frame"), None if hop is None else Span.parse(hop, "hop")


def framing_of(source: Source, frame: Span | None, hop: Span | None) -> Framing | None:
    """How ``source``'s rows are cut, or None for whole signals."""
    if frame is None:
        return None
    length = frame.in_samples(source, "frame")
    return Framing(length, length if hop is None else hop.in_samples(source, "hop"))
