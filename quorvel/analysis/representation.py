"""A scattering representation of whole signals, chosen from their length and rate.

``features`` in ``quorvel.analysis.features`` pools the fingerprints of settings that
the caller names. This module chooses the settings itself and pools their
outputs into a fixed-length vector per signal:

- order 0: the signal itself, averaged over segments (its coarse shape);
- order 1: the envelope of each band of a half-octave bank covering the
  spectrum from the Nyquist frequency down to the lowest frequency the signal
  holds a few cycles of (or, given a sample rate, 20 Hz if that is higher),
  averaged over segments, as logarithms;
- order 2: the envelope of each whole-octave band seen through a lower
  modulation band an octave or more below it: how its envelope fluctuates
  at that rate, as the logarithm of its ratio to the band's own envelope.

Each engine call computes one band for a whole batch of rows; the second
layer runs on the band's envelope averaged over blocks of ``2**t`` samples,
which keeps everything the modulation bands below it can see, so a band's
modulation costs a ``2**t``-th of its first layer.

Every average is taken over a pyramid of segments: the whole signal, its two
halves, its quarters and so on up to the finest count. The whole-signal
column is nearly unchanged by a shift in time; the finer ones keep coarse
timing, which classification of short events needs.

Before anything else each signal is divided by its root mean square, so
every column but ``log_rms`` (the logarithm of that root mean square, kept
so that a model can still use the level) is unchanged when the signal is
scaled by a positive factor, up to float32 rounding.
"""

from __future__ import annotations

import collections
import math
import threading
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from _quorvel_core import WSTConfig, fingerprint
from quorvel.analysis.features import positive_int
from quorvel.settings import padded_length

LOWEST_CYCLES = 2.0
"""The lowest first-layer band holds at least this many cycles over the signal."""

LOWEST_BAND_HZ = 20.0
"""With a sample rate, no first-layer band is centred below this frequency."""

LOWEST_MODULATION_HZ = 0.5
"""With a sample rate, no modulation band is centred below this frequency."""

LOG_OFFSET = 1e-4
"""Added to every average of a unit-RMS signal's envelope before its logarithm.

A band the signal leaves empty gives log(1e-4) rather than a large negative
number set by rounding noise, so that faint noise cannot swamp the scale."""

MAX_SEGMENTS = 8
"""The finest segment count chosen for long signals."""

SAMPLES_PER_SEGMENT = 6
"""Short signals get at most one segment per this many samples."""

# Rows are fingerprinted in blocks of at most this many (padded) samples, so
# that memory stays small whatever the batch.
_BLOCK_SAMPLES = 1 << 19


@dataclass(frozen=True)
class Representation:
    """Which bands, modulation paths and segments ``representation_features`` pools.

    A band is named by its octave position t: its response is centred on
    pi * 2**-t radians per sample (0.5 * 2**-t cycles per sample).
    """

    bands: tuple[float, ...]
    """The first-layer bands' octave positions, in steps of one half."""
    paths: tuple[tuple[int, int], ...]
    """Second-layer paths ``(t1, t2)``: band t1's envelope through band t2 > t1."""
    segments: tuple[int, ...]
    """The segment counts of the pyramid, coarsest first."""
    sample_rate: float | None = None
    """Samples per second, used only to name the columns in hertz."""
    level: bool = True
    """Whether the first column is ``log_rms``, the signals' level."""

    @property
    def width(self) -> int:
        """The number of columns."""
        parts = sum(self.segments)
        return int(self.level) + (parts + 2) * (1 + len(self.bands)) + parts * len(self.paths)

    def names(self) -> list[str]:
        """The columns' names, in order."""
        parts = [f"part{k}of{K}" for K in self.segments for k in range(K)]
        names = ["log_rms"] if self.level else []
        names += [f"signal_mean_{part}" for part in parts] + ["signal_max", "signal_min"]
        for t in self.bands:
            band = f"band_{self._frequency(t)}"
            names += [f"{band}_log_mean_{part}" for part in parts]
            names += [f"{band}_log_std", f"{band}_log_max"]
        for t1, t2 in self.paths:
            band, modulation = self._frequency(t1), self._frequency(t2)
            names += [f"band_{band}_mod_{modulation}_log_ratio_{part}" for part in parts]
        return names

    def _frequency(self, t: float) -> str:
        cycles = 0.5 * 2.0**-t
        if self.sample_rate is None:
            return f"{cycles:.4g}"
        return f"{cycles * self.sample_rate:.4g}Hz"


def choose_representation(
    n: int,
    *,
    sample_rate: float | None = None,
    octaves: float | None = None,
    segments: int | None = None,
    depth: int = 2,
    level: bool = True,
) -> Representation:
    """The representation for signals of about ``n`` samples.

    First-layer bands every half octave from t = 0 (the Nyquist frequency)
    down to ``octaves`` (default: the lowest band with ``LOWEST_CYCLES``
    cycles over n samples, t = log2(n / (2 * LOWEST_CYCLES)), and with a
    sample rate no lower than ``LOWEST_BAND_HZ``). With ``depth=2`` (the
    default) each whole-octave band t1 also gets modulation bands t2 = t1+1,
    t1+2, ... down to the same length limit (with a sample rate, no lower
    than ``LOWEST_MODULATION_HZ``); ``depth=1`` keeps the first layer only.
    Segments: the pyramid 1, 2, 4, ... up to ``segments`` (default: the
    largest power of two up to ``MAX_SEGMENTS`` that leaves at least
    ``SAMPLES_PER_SEGMENT`` samples a segment).
    """
    n = positive_int("n", n)
    if sample_rate is not None and not (
        isinstance(sample_rate, (int, float, np.integer, np.floating))
        and not isinstance(sample_rate, bool)
        and math.isfinite(sample_rate)
        and sample_rate > 0
    ):
        raise ValueError(f"sample_rate: must be a positive number of Hz, not {sample_rate!r}")
    if depth not in (1, 2) or isinstance(depth, bool):
        raise ValueError(f"depth: must be 1 or 2, not {depth!r}")
    length_limit = max(math.log2(n / (2 * LOWEST_CYCLES)), 0.0)
    if octaves is None:
        top = length_limit
        if sample_rate is not None:
            top = min(top, math.log2(sample_rate / 2 / LOWEST_BAND_HZ))
    else:
        if isinstance(octaves, bool) or not isinstance(octaves, (int, float, np.number)):
            raise ValueError(f"octaves: must be a number from 0 up, not {octaves!r}")
        if not 0 <= octaves <= 30:
            raise ValueError(f"octaves: must lie between 0 and 30, not {octaves!r}")
        top = float(octaves)
    top = max(top, 0.0)
    bands = tuple(k / 2 for k in range(int(math.floor(top * 2 + 1e-9)) + 1))

    modulation_top = length_limit
    if sample_rate is not None:
        modulation_top = min(modulation_top, math.log2(sample_rate / 2 / LOWEST_MODULATION_HZ))
    paths: tuple[tuple[int, int], ...] = ()
    if depth == 2:
        paths = tuple(
            (t1, t2)
            for t1 in range(int(math.floor(top + 1e-9)) + 1)
            for t2 in range(t1 + 1, int(math.floor(modulation_top + 1e-9)) + 1)
        )

    if segments is None:
        finest = 1
        while finest * 2 <= MAX_SEGMENTS and n // (finest * 2) >= SAMPLES_PER_SEGMENT:
            finest *= 2
    else:
        finest = positive_int("segments", segments)
    counts = []
    count = 1
    while count < finest:
        counts.append(count)
        count *= 2
    counts.append(finest)
    return Representation(
        bands=bands,
        paths=paths,
        segments=tuple(counts),
        sample_rate=None if sample_rate is None else float(sample_rate),
        level=bool(level),
    )


def representation_features(
    rows: Sequence[NDArray[np.float32]] | NDArray[np.float32], representation: Representation
) -> NDArray[np.float32]:
    """The columns of ``representation.names()`` for every row, float32.

    ``rows`` is a 2-D float32 array or a list of 1-D float32 arrays (of any
    lengths, each at least one sample). Rows of one length are computed
    together, in blocks.
    """
    result = np.empty((len(rows), representation.width), np.float32)
    if isinstance(rows, np.ndarray) and rows.ndim == 2:
        groups = {rows.shape[1]: np.arange(len(rows))}
    else:
        by_length: dict[int, list[int]] = {}
        for index, row in enumerate(rows):
            by_length.setdefault(len(row), []).append(index)
        groups = {n: np.asarray(indices) for n, indices in by_length.items()}
    for n, indices in groups.items():
        per_block = max(1, _BLOCK_SAMPLES // padded_length(n))
        for first in range(0, len(indices), per_block):
            chosen = indices[first : first + per_block]
            if isinstance(rows, np.ndarray) and rows.ndim == 2:
                block = rows[chosen[0] : chosen[-1] + 1]
            else:
                block = np.stack([rows[int(i)] for i in chosen])
            result[chosen] = _block_features(block, representation)
    return result


def _block_features(x: NDArray[np.float32], rep: Representation) -> NDArray[np.float32]:
    """The features of a block of rows of one length n.

    The outputs of all bands (and of all modulation bands of one band) are
    pooled together, as one array, so that a block of many short rows costs
    a few NumPy operations per layer rather than per band.
    """
    rows, n = x.shape
    padded = padded_length(n)
    wide = x.astype(np.float64)
    rms = np.sqrt(np.einsum("ij,ij->i", wide, wide) / n)
    scale = np.where(rms > 0, rms, 1.0)
    signal = np.zeros((rows, padded), np.float32)
    signal[:, :n] = wide / scale[:, None]

    pieces: list[NDArray[np.floating]] = []
    if rep.level:
        pieces.append(np.log(rms + np.finfo(np.float32).tiny)[:, None])
    own = signal[:, :n]
    pieces += [segment_means(signal, n, rep.segments), own.max(axis=1)[:, None]]
    pieces.append(own.min(axis=1)[:, None])

    # (bands, rows, padded length)
    envelopes = np.stack([fingerprint(signal, _band_setting(t)) for t in rep.bands])
    pooled, deviation = _pool(envelopes, n, rep.segments, spread=True)
    means = np.log(pooled + LOG_OFFSET)
    spread = np.log(deviation + LOG_OFFSET)
    peak = np.log(envelopes[..., :n].max(axis=-1) + LOG_OFFSET)
    first = np.concatenate([means, spread[..., None], peak[..., None]], axis=-1)
    pieces.append(first.transpose(1, 0, 2).reshape(rows, -1))

    by_band: dict[int, list[int]] = {}
    for t1, t2 in rep.paths:
        by_band.setdefault(t1, []).append(t2)
    for t1, lower in by_band.items():
        block = 1 << t1
        parent = means[rep.bands.index(t1)]
        slow = envelopes[rep.bands.index(t1)]
        # A row shorter than one block (in a list of series whose median
        # chose the representation) is averaged whole: one slow sample.
        width = min(block, padded)
        if width > 1:
            slow = np.add.reduce(slow.reshape(rows, -1, width), axis=2) * np.float32(1 / width)
        modulations = np.stack([fingerprint(slow, _band_setting(t2 - t1)) for t2 in lower])
        logs = np.log(segment_means(modulations, -(-n // block), rep.segments) + LOG_OFFSET)
        pieces.append((logs - parent).transpose(1, 0, 2).reshape(rows, -1))
    result: NDArray[np.float32] = np.concatenate(pieces, axis=1, dtype=np.float32)
    return result


def segment_means(
    values: NDArray[np.floating], n: int, segments: Sequence[int]
) -> NDArray[np.float64]:
    """Means of the first n samples along the last axis over every segment of the pyramid.

    Segment k of K covers samples ``k*n // K`` to ``(k+1)*n // K - 1``; one
    that would be empty (K > n) holds the single sample ``k*n // K``. The
    columns run over the counts of ``segments`` in turn, within each from the
    first segment to the last. Computed in float64, as one matrix product
    with the segments' averaging weights.
    """
    return _pool(values, n, segments)[0]


def _pool(
    values: NDArray[np.floating], n: int, segments: Sequence[int], spread: bool = False
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Segment means and, with ``spread``, each row's standard deviation (ddof 0).

    The deviation comes from the mean square less the squared mean in
    float64, which loses nothing that matters for float32 samples unless the
    deviation is below about 1e-7 of the mean; it is clipped at zero.
    """
    wide = values[..., :n].astype(np.float64)
    means: NDArray[np.float64] = wide @ _segment_weights(n, tuple(segments))
    if not spread:
        return means, means[..., :0]
    square = np.einsum("...i,...i->...", wide, wide) / n
    average = means[..., 0]  # the pyramid starts with the whole signal
    return means, np.sqrt(np.maximum(square - average * average, 0.0))


WEIGHTS_CACHE_BYTES = 64 << 20
"""The averaging matrices kept for reuse take at most this many bytes together.

One matrix holds 8 bytes per sample and segment: 114 MiB for a length of
10**6 with the pyramid 1, 2, 4, 8. A matrix larger than this budget is made
for its call alone; the least recently used ones make room for new ones."""

_weights: collections.OrderedDict[tuple[int, tuple[int, ...]], NDArray[np.float64]] = (
    collections.OrderedDict()
)
_weights_lock = threading.Lock()


def _segment_weights(n: int, segments: tuple[int, ...]) -> NDArray[np.float64]:
    """The (n, parts) matrix whose column averages one segment (read-only; kept
    for reuse within ``WEIGHTS_CACHE_BYTES``)."""
    key = (n, segments)
    with _weights_lock:
        kept = _weights.get(key)
        if kept is not None:
            _weights.move_to_end(key)
            return kept
    weights = _averaging_weights(n, segments)
    if weights.nbytes <= WEIGHTS_CACHE_BYTES:
        with _weights_lock:
            _weights[key] = weights
            while sum(kept.nbytes for kept in _weights.values()) > WEIGHTS_CACHE_BYTES:
                _weights.popitem(last=False)
    return weights


def cached_weights_bytes() -> int:
    """The bytes the kept averaging matrices take together."""
    with _weights_lock:
        return sum(kept.nbytes for kept in _weights.values())


def _averaging_weights(n: int, segments: tuple[int, ...]) -> NDArray[np.float64]:
    starts = np.concatenate([np.arange(K) * n // K for K in segments])
    ends = np.concatenate([np.arange(1, K + 1) * n // K for K in segments])
    starts = np.minimum(starts, n - 1)
    ends = np.maximum(ends, starts + 1)
    position = np.arange(n)[:, None]
    inside = (position >= starts) & (position < ends)
    weights: NDArray[np.float64] = inside / (ends - starts)
    weights.flags.writeable = False
    return weights


def _band_setting(t: float) -> WSTConfig:
    """The one-layer setting whose response is centred on pi * 2**-t (t a multiple of 1/2).

    One layer uses response floor(J*Q/2) of the bank, centred on
    pi * 2**(-j/Q): with Q = 2 that is response J, at t = J/2.
    """
    half_octaves = round(t * 2)
    if half_octaves == 0:
        return WSTConfig(1, 1, 1)
    return WSTConfig(half_octaves, 2, 1)
