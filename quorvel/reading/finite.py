"""NaN and infinite samples, found as an input's signals are read.

The engine takes any float32, and a single NaN or infinite sample makes
every fingerprint that covers it NaN: nothing in the result says why. So
every block of samples is looked at as it is read, on its way to the engine
(integers cannot hold such values and are not looked at; a text table's
reader refuses them unless asked to take them), and the first
such sample in time is reported with the file, its row and its time, as a warning
of the input.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quorvel.reading.signals import Source


@dataclass
class NonFinite:
    """What was found of NaN and infinite samples in one input's signals, so far.

    ``first`` is the row, the sample in that row and the value of the
    earliest such sample in time (of the lowest row, of several at one
    time); ``count`` how many were found in all.
    """

    path: str
    sample_rate: float | None
    one_signal: bool
    first: tuple[int, int, float] | None = None
    count: int = 0

    def see(self, block: NDArray[Any], row: int, sample: int) -> None:
        """Looks at ``block`` (rows, samples), whose first value is sample
        ``sample`` of row ``row`` of the input."""
        if block.dtype.kind != "f" or block.size == 0:
            return
        finite = np.isfinite(block)
        if finite.all():
            return
        bad = ~finite
        self.count += int(np.count_nonzero(bad))
        # The earliest in time (then the lowest row), whatever order the
        # blocks come in: whole rows one after another, or pieces in time.
        at_sample = int(np.argmax(bad.any(axis=0)))
        at_row = int(np.argmax(bad[:, at_sample]))
        earliest = (sample + at_sample, row + at_row)
        if self.first is None or earliest < (self.first[1], self.first[0]):
            self.first = (earliest[1], earliest[0], float(block[at_row, at_sample]))

    def warning(self) -> str | None:
        """The input's warning, once its signals are read; None when every sample is finite."""
        if self.first is None:
            return None
        row, sample, value = self.first
        what = "NaN" if np.isnan(value) else "+inf" if value > 0 else "-inf"
        where = f"sample {sample}"
        if self.sample_rate:
            where += f" ({sample / self.sample_rate:.6g} s)"
        if not self.one_signal:
            where += f" of row {row}"
        more = (
            ""
            if self.count == 1
            else f" (and {self.count - 1} more NaN or infinite sample"
            f"{'' if self.count == 2 else 's'})"
        )
        return (
            f"{self.path}: {where} is {what}{more}; every fingerprint that covers "
            "it is NaN: replace or remove such samples first"
        )


def watched(source: Source) -> tuple[Source, NonFinite]:
    """``source`` with every block it delivers looked at for NaN and infinite
    samples, and what was found of them (see ``NonFinite``); a text table
    as it is."""
    found = NonFinite(source.path, source.sample_rate, len(source.shape) == 1)
    if source.source_format == "csv":
        # A table's reader decides itself: such values are refused, or taken
        # as the caller asked (``allow_nonfinite``).
        return source, found
    chunks, pieces = source.chunks, source.pieces

    def watched_chunks(rows: int) -> Iterator[NDArray[np.generic]]:
        row = 0
        for block in chunks(rows):
            # Counted from the shape: a row may hold no samples.
            flat = block.reshape(math.prod(block.shape[:-1]), block.shape[-1])
            found.see(flat, row, 0)
            row += flat.shape[0]
            yield block

    def watched_pieces(first: int, stop: int) -> Iterator[NDArray[np.float32]]:
        assert pieces is not None
        sample = 0
        for piece in pieces(first, stop):
            found.see(piece.reshape(math.prod(piece.shape[:-1]), piece.shape[-1]), first, sample)
            sample += piece.shape[-1]
            yield piece

    return (
        replace(
            source,
            chunks=watched_chunks,
            pieces=None if pieces is None else watched_pieces,
        ),
        found,
    )
