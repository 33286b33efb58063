"""When a match is reported: the chance that a passage from outside the
library agrees with it this well, measured against the library itself.

A query is compared with a recording frame by frame at an offset; its
agreement there is ``(1 - 2 * BER) * sqrt(B * F)``, BER being the share of
the B compared bits of each frame's code that differ over the F frames
compared (for independent fair bits, a standard normal draw). How far it
goes by chance depends on the material: codes of neighbouring frames
overlap, and recordings of one instrument, or at one tempo, agree with each
other more than unrelated noise would, most where their beats fall
together. So chance is measured for each query against its own library when
it is matched: the query is compared at ``PLACEMENTS`` places of the
library drawn at random (seeded, so the answer is repeatable), at every
shift within ``REACH`` frames of each (so that places where beats fall
together are among them). Chance agreement is then taken as a normal law
whose centre is the median of those agreements and whose spread is the
larger of their standard deviation and what their upper tail shows (the
distance from the median to the 99.5th percentile, over 2.576): material
that agrees now and then far more than usual widens the law, and so raises
its own bar.

A match's agreement is judged against the best of every comparison a search
could make (every frame of the library, at every playback rate and phase),
taken as independent draws of that law: a union bound, which overstates
chance where neighbouring comparisons are alike. The score a match carries
is ``-log10(p)``, where ``p`` is that chance: the probability that a passage
unrelated to the library finds, somewhere in it, a place that agrees at
least as well. A score of 2 means one passage in 100 from outside would do
as well by chance, 3 one in 1,000. The threshold is in the same units.
"""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import NDArray

PLACEMENTS = 256
"""Random places of the library at which a query's chance agreement is measured."""

REACH = 16
"""Shifts, in frames, on either side of each random place (0.5 s)."""

# A long query is compared at fewer random places, to bound the work; never
# fewer than this many.
_FEWEST_PLACEMENTS = 32
_PLACEMENT_WORK = 3_000_000

# The upper quantile whose distance from the median sets the spread, and
# that distance in standard deviations of a normal law.
TAIL_QUANTILE = 99.5
_TAIL_Z = 2.5758293035489004

# Agreements beyond this many robust spreads above the median are left out:
# they are where the query truly is (or a repetition of it), not chance.
_OUTLIER = 8.0

_LOG10_E = math.log10(math.e)


def placements(frames: int) -> int:
    """How many random places a query of ``frames`` frames is compared at.

    Examples
    --------
    >>> from quorvel.identify.decision import placements
    >>> placements(312), placements(100_000)  # a 10-s query, a long one
    (256, 32)
    """
    work = max(1, frames) * (2 * REACH + 1)
    return int(min(PLACEMENTS, max(_FEWEST_PLACEMENTS, _PLACEMENT_WORK // work)))


def spread(agreements: NDArray[np.float64]) -> tuple[float, float]:
    """The centre and spread of chance agreement, from agreements at random
    places (see the module): the median, and the larger of the standard
    deviation and the upper tail's width, leaving out values far above the
    rest; never below 1, the spread of independent fair bits.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel.identify.decision import spread
    >>> values = np.random.default_rng(0).normal(2.0, 3.0, 20000)
    >>> centre, width = spread(np.append(values, [90.0, 95.0]))
    >>> round(centre, 1), round(width, 1)
    (2.0, 3.0)
    """
    values = np.asarray(agreements, np.float64)
    values = values[np.isfinite(values)]
    if values.size < 8:
        return 0.0, 1.0
    median = float(np.median(values))
    q1, q3 = np.percentile(values, [25, 75])
    robust = max(float(q3 - q1) / 1.349, 1e-6)
    kept = values[values <= median + _OUTLIER * robust]
    tail = (float(np.percentile(kept, TAIL_QUANTILE)) - median) / _TAIL_Z
    return median, max(float(kept.std()), tail, 1.0)


def _log10_tail(z: float) -> float:
    """log10 of the upper tail of the standard normal beyond ``z``."""
    if z < 30:
        return math.log10(max(0.5 * math.erfc(z / math.sqrt(2)), 1e-300))
    # Mills' ratio: the tail is exp(-z^2/2) / (z sqrt(2 pi)) (1 - 1/z^2 + ...).
    return (-0.5 * z * z - math.log(z * math.sqrt(2 * math.pi)) + math.log1p(-1 / z**2)) * _LOG10_E


def score(z: float, comparisons: float) -> float:
    """``-log10`` of the chance that the best of ``comparisons`` independent
    standard normal draws reaches ``z``.

    Examples
    --------
    >>> from quorvel.identify.decision import score
    >>> round(score(3.0, 1), 3)  # one comparison: the normal tail, 0.00135
    2.87
    >>> round(score(6.0, 1e6), 2)  # a million of them: 1e6 * 9.87e-10
    3.01
    """
    if not math.isfinite(z):
        return math.inf if z > 0 else 0.0
    log_tail = _log10_tail(z)
    expected = math.log10(max(comparisons, 1.0)) + log_tail  # log10 of M * tail
    if expected < -6:
        return -expected
    chance = -math.expm1(max(comparisons, 1.0) * math.log1p(-(10.0**log_tail)))
    return max(0.0, -math.log10(chance)) if chance > 0 else -expected


def needed(threshold: float, comparisons: float) -> float:
    """The ``z`` at which ``score(z, comparisons)`` reaches ``threshold``.

    Examples
    --------
    >>> from quorvel.identify.decision import needed, score
    >>> round(score(needed(3.0, 1e6), 1e6), 6)
    3.0
    """
    if math.isinf(threshold):
        return -math.inf if threshold < 0 else math.inf
    if threshold <= 0:
        return -math.inf
    low, high = -10.0, 100.0
    for _ in range(80):
        middle = 0.5 * (low + high)
        if score(middle, comparisons) >= threshold:
            high = middle
        else:
            low = middle
    return high
