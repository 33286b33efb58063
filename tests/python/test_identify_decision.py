"""The chance model behind a match's score: -log10 of the chance that the
best of M independent normal comparisons reaches an agreement, checked
against the same probability computed in float64 by scipy, and the law's
centre and spread from agreements at random places."""

import math

import numpy as np
import pytest

from quorvel.identify import decision

stats = pytest.importorskip("scipy.stats")


def reference(z, comparisons):
    """-log10(1 - (1 - tail(z))^M) in float64, through log-probabilities."""
    log_tail = stats.norm.logsf(z)
    chance = -math.expm1(comparisons * np.log1p(-math.exp(log_tail)))
    if chance < 1e-12:  # 1 - (1 - tail)^M is M times the tail there
        return -(math.log10(comparisons) + log_tail / math.log(10))
    return -math.log10(chance)


@pytest.mark.parametrize(
    ("z", "comparisons"),
    [(0.5, 1), (3.0, 1), (3.0, 1e4), (6.0, 1e6), (8.0, 3e8), (25.0, 1e9), (45.0, 1e12)],
)
def test_the_score_is_minus_log10_of_the_chance_of_the_best_comparison(z, comparisons):
    assert decision.score(z, comparisons) == pytest.approx(reference(z, comparisons), rel=1e-6)


@pytest.mark.parametrize("threshold", [0.5, 2.0, 3.0, 10.0])
@pytest.mark.parametrize("comparisons", [1e3, 1e8])
def test_needed_inverts_the_score(threshold, comparisons):
    z = decision.needed(threshold, comparisons)
    assert reference(z, comparisons) == pytest.approx(threshold, rel=1e-6)


def test_the_spread_leaves_out_true_places_and_widens_for_a_heavy_tail():
    rng = np.random.default_rng(5)
    normal = rng.normal(4.0, 3.0, 8000)
    centre, width = decision.spread(np.concatenate([normal, [150.0, 160.0, 170.0]]))
    assert centre == pytest.approx(4.0, abs=0.1) and width == pytest.approx(3.0, rel=0.03)
    # One place in 50 agrees 12 higher than the rest: the 99.5th percentile
    # then lies near 4 + 12 + 3 * z(0.75) (0.5% of 2% is a quarter of them).
    heavy = normal + 12.0 * (rng.random(8000) < 0.02)
    centre, width = decision.spread(heavy)
    quantile = 4.0 + 12.0 + 3.0 * stats.norm.ppf(0.75)
    assert width == pytest.approx((quantile - 4.0) / stats.norm.ppf(0.995), rel=0.1)
