"""Frames, pooled features, their names, the similarity measure and matching.

Expected values come from direct ``quorvel.fingerprint`` calls pooled with
NumPy in the tests, from frames cut with plain slicing, and from hand
derivations noted beside the cases.
"""

import numpy as np
import pytest

import quorvel
from quorvel import demo

LOG_FLOOR = 1e-30
SMALL_SETTINGS = ((4, 1, 1), (6, 1, 2))


def signal(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def padded_length(n):
    p = 1
    while p < n:
        p *= 2
    return p


def direct_fingerprint(x, setting):
    """The fingerprint of x computed on x zero-padded to a power of two, first N kept."""
    n = len(x)
    row = np.zeros(padded_length(n), np.float32)
    row[:n] = x
    return quorvel.fingerprint(row, quorvel.WSTConfig(*setting))[:n]


def pool_directly(values_by_part, pool, log):
    stats = {"mean": np.mean, "std": np.std, "max": np.max, "min": np.min}
    out = []
    for values in values_by_part:
        for name in pool:
            value = stats[name](np.asarray(values, np.float64))
            out.append(np.log(max(value, LOG_FLOOR)) if log else value)
    return np.array(out, np.float32)


def direct_features(signals, settings, pool, segments, log, frame=None, hop=None):
    """The documented pooling, written out with NumPy over direct fingerprint calls."""
    rows = []
    for x in signals:
        x = np.asarray(x, np.float32)
        n = len(x)
        vector = []
        for setting in settings:
            if frame is None:
                fp = direct_fingerprint(x, setting)
                parts = [fp[k * n // segments : (k + 1) * n // segments] for k in range(segments)]
            else:
                parts = [[] for _ in range(segments)]
                start = 0
                while True:
                    piece = np.zeros(frame, np.float32)
                    piece[: max(0, min(frame, n - start))] = x[start : start + frame]
                    fp = direct_fingerprint(piece, setting)
                    for offset in range(frame):
                        if start + offset < n:
                            parts[(start + offset) * segments // n].append(fp[offset])
                    if start + frame >= n or start + hop >= n:
                        break
                    start += hop
            vector.append(pool_directly(parts, pool, log))
        rows.append(np.concatenate(vector))
    return np.array(rows)


# ---------------------------------------------------------------------- frames


@pytest.mark.parametrize(
    "n, length, hop, tail, starts",
    [
        (10, 4, 2, "pad", [0, 2, 4, 6]),  # the last frame ends exactly at 10
        (10, 4, 2, "drop", [0, 2, 4, 6]),
        (11, 4, 2, "pad", [0, 2, 4, 6, 8]),  # frame 8 holds 8, 9, 10 and one zero
        (11, 4, 2, "drop", [0, 2, 4, 6]),
        (10, 2, 5, "pad", [0, 5]),  # hop > length: 2-4 and 7-9 are skipped
        (10, 2, 5, "drop", [0, 5]),
        (11, 2, 5, "pad", [0, 5, 10]),  # sample 10 starts a padded frame
        (3, 4, 2, "pad", [0]),  # shorter than a frame: one, padded
        (3, 4, 2, "drop", []),
        (4, 4, 1, "pad", [0]),
        (8, 4, 4, "pad", [0, 4]),
        (9, 4, 4, "pad", [0, 4, 8]),
        (0, 4, 2, "pad", []),
        (1, 1, 1, "pad", [0]),
    ],
)
@pytest.mark.parametrize("batch", [None, 3])
def test_frames_start_every_hop_and_hold_the_samples_or_zeros(n, length, hop, tail, starts, batch):
    x = (
        np.arange(1, n + 1, dtype=np.float32)
        if batch is None
        else np.arange(1, batch * n + 1, dtype=np.float32).reshape(batch, n)
    )
    frames, got_starts = quorvel.frames(x, length, hop, tail=tail)
    assert got_starts.tolist() == starts
    lead = x.shape[:-1]
    assert frames.shape == lead + (len(starts), length)
    assert frames.dtype == x.dtype and not frames.flags.writeable
    for f, start in enumerate(starts):
        expected = np.zeros(lead + (length,), np.float32)
        kept = x[..., start : start + length]
        expected[..., : kept.shape[-1]] = kept
        np.testing.assert_array_equal(frames[..., f, :], expected)


@pytest.mark.parametrize(
    "n, length, hop, tail, is_view",
    [
        (10, 4, 2, "pad", True),
        (11, 4, 2, "drop", True),
        (11, 4, 2, "pad", False),  # needs a zero
    ],
)
def test_frames_are_a_view_of_the_signal_unless_padded(n, length, hop, tail, is_view):
    x = signal(n)
    frames, _ = quorvel.frames(x, length, hop, tail=tail)
    assert np.shares_memory(frames, x) == is_view


def test_frames_keep_the_default_tail_rule_pad():
    x = signal(11)
    padded, starts = quorvel.frames(x, 4, 2)
    assert starts.tolist() == [0, 2, 4, 6, 8] and padded[-1, -1] == 0


# --------------------------------------------------------------- pooled features

FEATURE_CASES = {
    "one signal": dict(signals=[signal(1000)], kwargs={}),
    "a batch": dict(signals=np.stack([signal(512, s) for s in range(3)]), kwargs={}),
    "different lengths": dict(
        signals=[signal(700, 1), signal(1500, 2), signal(700, 3), signal(5, 4)], kwargs={}
    ),
    "segments": dict(signals=[signal(1000, 5), signal(999, 6)], kwargs=dict(segments=3)),
    "min and max, no log": dict(
        signals=[signal(600, 7), signal(333, 8)], kwargs=dict(pool=("min", "max"), log=False)
    ),
    "frames with overlap": dict(
        signals=[signal(1000, 9), signal(300, 10)], kwargs=dict(frame=256, hop=128)
    ),
    "frames, hop default": dict(signals=[signal(1000, 11)], kwargs=dict(frame=200)),
    "frames and segments": dict(
        signals=[signal(1000, 12)], kwargs=dict(frame=256, hop=100, segments=2, log=False)
    ),
    "frames of odd length": dict(
        signals=[signal(777, 13)], kwargs=dict(frame=100, hop=60, pool=("std",))
    ),
}


@pytest.mark.parametrize("case", FEATURE_CASES.values(), ids=FEATURE_CASES.keys())
def test_features_equal_numpy_pooling_of_direct_fingerprints(case):
    kwargs = dict(settings=SMALL_SETTINGS, pool=("mean", "std", "max"), segments=1, log=True)
    kwargs.update(case["kwargs"])
    got = quorvel.features(case["signals"], **kwargs)
    frame = kwargs.pop("frame", None)
    hop = kwargs.pop("hop", frame)
    expected = direct_features(case["signals"], frame=frame, hop=hop, **kwargs)
    assert got.dtype == np.float32
    assert got.shape == (len(case["signals"]), len(quorvel.feature_names(**kwargs)))
    np.testing.assert_allclose(got, expected, rtol=2e-6, atol=2e-6)


def test_one_signal_gives_one_vector():
    x = signal(400)
    vector = quorvel.features(x, settings=SMALL_SETTINGS)
    assert vector.shape == (6,)
    np.testing.assert_array_equal(vector, quorvel.features([x], settings=SMALL_SETTINGS)[0])


def test_features_by_default_use_the_default_settings_and_pooling():
    x = [signal(300, 1), signal(200, 2)]
    expected = direct_features(x, quorvel.DEFAULT_SETTINGS, ("mean", "std", "max"), 1, True)
    np.testing.assert_allclose(quorvel.features(x), expected, rtol=2e-6, atol=2e-6)


@pytest.mark.parametrize(
    "fingerprints, kwargs",
    [
        (np.abs(signal(64)), {}),
        (np.abs(np.stack([signal(50, 1), signal(50, 2)])), dict(segments=2, log=False)),
        ([np.abs(signal(9, 3)), np.abs(signal(30, 4))], dict(pool=("max", "mean"), segments=3)),
    ],
)
def test_pool_fingerprints_equals_numpy_pooling(fingerprints, kwargs):
    pool = kwargs.get("pool", ("mean", "std", "max"))
    segments = kwargs.get("segments", 1)
    log = kwargs.get("log", True)
    single = isinstance(fingerprints, np.ndarray) and fingerprints.ndim == 1
    rows = [fingerprints] if single else list(fingerprints)
    expected = [
        pool_directly(
            [fp[k * len(fp) // segments : (k + 1) * len(fp) // segments] for k in range(segments)],
            pool,
            log,
        )
        for fp in rows
    ]
    got = quorvel.pool_fingerprints(fingerprints, **kwargs)
    if single:
        expected = expected[0]
    np.testing.assert_allclose(got, np.array(expected), rtol=2e-6, atol=2e-6)


def test_a_shift_leaves_whole_signal_features_almost_unchanged():
    """Pooled over the whole signal, a delay (here also a circular shift: each
    original ends in silence) moves the fingerprint only."""
    batch = demo.make_batch()
    count = len(batch.originals)
    shifted = [row for row, label in enumerate(batch.labels) if label.endswith(", delayed")]
    assert len(shifted) == count
    originals = quorvel.features(batch.signals[:count], log=False)
    copies = quorvel.features(batch.signals[shifted], log=False)
    np.testing.assert_allclose(copies, originals, rtol=0.1)


# ------------------------------------------------------------------------ names


@pytest.mark.parametrize(
    "kwargs, names",
    [
        (dict(settings=[(8, 1, 2)], pool=("mean",)), ["J8_Q1_depth2_part0_log_mean"]),
        (
            dict(settings=[(8, 1, 2), (2, 3, 1)], pool=("max", "std"), segments=2, log=False),
            [
                "J8_Q1_depth2_part0_max",
                "J8_Q1_depth2_part0_std",
                "J8_Q1_depth2_part1_max",
                "J8_Q1_depth2_part1_std",
                "J2_Q3_depth1_part0_max",
                "J2_Q3_depth1_part0_std",
                "J2_Q3_depth1_part1_max",
                "J2_Q3_depth1_part1_std",
            ],
        ),
    ],
)
def test_feature_names_follow_setting_part_statistic_order(kwargs, names):
    assert quorvel.feature_names(**kwargs) == names


def test_named_columns_hold_what_their_names_say():
    x = [signal(500, 1), signal(800, 2)]
    kwargs = dict(pool=("max", "mean"), segments=2, log=False)
    together = quorvel.features(x, settings=SMALL_SETTINGS, **kwargs)
    names = quorvel.feature_names(settings=SMALL_SETTINGS, **kwargs)
    for setting in SMALL_SETTINGS:
        alone = quorvel.features(x, settings=[setting], **kwargs)
        columns = [
            i
            for i, name in enumerate(names)
            if name.startswith("J{}_Q{}_depth{}_".format(*setting))
        ]
        np.testing.assert_array_equal(together[:, columns], alone)
    second_half_max = names.index("J4_Q1_depth1_part1_max")
    fp = [direct_fingerprint(row, (4, 1, 1)) for row in x]
    np.testing.assert_allclose(
        together[:, second_half_max], [f[len(f) // 2 :].max() for f in fp], rtol=1e-6
    )


def test_default_names_match_default_features():
    assert (
        len(quorvel.feature_names())
        == quorvel.features(signal(64)).shape[0]
        == 3 * len(quorvel.DEFAULT_SETTINGS)
    )


# ------------------------------------------------------------------------ errors


def bad(**kwargs):
    return lambda: quorvel.features(signal(100), **kwargs)


@pytest.mark.parametrize(
    "call, argument",
    [
        (bad(settings=[(0, 1, 2)]), "settings"),  # J*Q = 0, which the engine refuses
        (bad(settings=[(8, 0, 1)]), "settings"),
        (bad(settings=[(-1, -1, 2)]), "settings"),  # J*Q > 0, but negative
        (bad(settings=[(8, 1, -1)]), "settings"),
        (bad(settings=[(8, 1)]), "settings"),
        (bad(settings=[(8.0, 1, 2)]), "settings"),
        (bad(settings=[]), "settings"),
        (bad(settings=[(2**31, 1, 1)]), "settings"),
        (bad(settings=[(20000, 20000, 1)]), "settings"),  # more responses than the engine holds
        (bad(pool=("median",)), "pool"),
        (bad(pool="mean"), "pool"),
        (bad(pool=()), "pool"),
        (bad(segments=0), "segments"),
        (bad(segments=-2), "segments"),
        (bad(segments=101), "segments"),  # more parts than samples
        (bad(frame=0), "frame"),
        (bad(frame=-256), "frame"),
        (bad(frame=64, hop=0), "hop"),
        (bad(frame=64, hop=-1), "hop"),
        (bad(hop=32), "hop"),  # a hop without a frame
        (bad(frame=10, hop=40, segments=4), "hop"),  # a part between two frames
        (bad(log="yes"), "log"),
        (lambda: quorvel.features([signal(10), []]), "x"),
        (lambda: quorvel.features(np.zeros((2, 2, 2))), "x"),
        (lambda: quorvel.features(["a", "b"]), "x"),
        (lambda: quorvel.features(np.array([1e300])), "x"),
        (lambda: quorvel.frames(signal(10), 0, 1), "length"),
        (lambda: quorvel.frames(signal(10), -4, 1), "length"),
        (lambda: quorvel.frames(signal(10), 4, 0), "hop"),
        (lambda: quorvel.frames(signal(10), 4, -2), "hop"),
        (lambda: quorvel.frames(signal(10), 4, 2, tail="keep"), "tail"),
        (lambda: quorvel.frames(np.zeros((2, 2, 2)), 1, 1), "x"),
        (lambda: quorvel.feature_names(segments=0), "segments"),
        (lambda: quorvel.pool_fingerprints(signal(4), pool=("mode",)), "pool"),
        (lambda: quorvel.match(np.ones((1, 3)), np.ones((4, 3)), top=0), "top"),
        (lambda: quorvel.match(np.ones((1, 2)), np.ones((4, 3))), "queries"),
        (lambda: quorvel.match(np.ones((1, 3)), np.ones((0, 3))), "stored"),
    ],
)
def test_bad_arguments_are_value_errors_naming_the_argument(call, argument):
    with pytest.raises(ValueError, match=rf"^{argument}: "):
        call()


@pytest.mark.parametrize("setting", [(8, 1, 0), (0, 0, 0)])
def test_depth_zero_pools_the_signal_itself(setting):
    """The engine's rule for depth 0 holds here too: no filter bank is needed
    and the signal comes back unchanged, so its features are the statistics
    of the signal, taken in float64."""
    x = signal(100, seed=5)
    values = x.astype(np.float64)
    expected = np.array([values.mean(), values.std(), values.max()])
    result = quorvel.features(x, settings=[setting], log=False)
    assert result.dtype == np.float32
    np.testing.assert_allclose(result, expected, rtol=1e-6)


def test_the_engine_itself_refuses_the_empty_filter_bank():
    """The settings check mirrors a real refusal, not an invented one."""
    with pytest.raises(ValueError, match="J\\*Q = 0"):
        quorvel.fingerprint(signal(8), quorvel.WSTConfig(0, 1, 2))


# -------------------------------------------------------------------- similarity


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([3.0, 0.0, 4.0], [4.0, 3.0, 0.0], [[1.0]]),  # same values, another order
        ([[1.0, 0.0], [2.0, 0.0]], [[1.0, 0.0]], [[1.0], [1 - 1 / 3]]),
        ([0.0, 2.0], [2.0, 1.0, 0.0], [[1.0]]),
        # [0, 2] read at quantiles 1/6, 1/2, 5/6 of knots 1/4, 3/4 is [0, 1, 2].
        # [0, 4] -> [0, 2, 4], of norm 2 sqrt 5; [0, 1, 2] and the difference have
        # norm sqrt 5: 1 - sqrt 5 / (3 sqrt 5).
        ([0.0, 4.0], [0.0, 1.0, 2.0], [[2 / 3]]),
        ([1.0, 0.0], [0.0, 0.0], [[0.0]]),  # |x - y| = |x| + |y|
        ([0.0, 0.0], [0.0, 0.0], [[1.0]]),  # both empty of energy
    ],
)
def test_similarity_compares_sorted_values(a, b, expected):
    np.testing.assert_allclose(quorvel.similarity(a, b), expected, rtol=1e-12)


def test_demo_uses_the_public_similarity():
    assert demo.similarity is quorvel.similarity


# ------------------------------------------------------------------------ match


def brute_force(queries, stored, top):
    """Cosine similarity of standardised rows, sorted by (-similarity, row), in float64."""
    mean = stored.mean(axis=0)
    std = stored.std(axis=0)
    std[std == 0] = 1

    def unit(rows):
        z = (rows - mean) / std
        norm = np.linalg.norm(z, axis=1, keepdims=True)
        norm[norm == 0] = 1
        return z / norm

    scores = unit(queries) @ unit(stored).T
    rows = np.array(
        [sorted(range(len(stored)), key=lambda r: (-round(s[r], 12), r))[:top] for s in scores]
    )
    return rows, np.take_along_axis(scores, rows, axis=1)


STORED = np.array(
    [
        [1.0, 0.0, 5.0],
        [0.0, 1.0, 5.0],
        [1.0, 1.0, 5.0],
        [1.0, 0.0, 5.0],  # the same as row 0: ties go to row 0
        [-1.0, -1.0, 5.0],
    ]
)  # column 2 does not vary


@pytest.mark.parametrize("block_rows", [1, 2, 5, 1000])
@pytest.mark.parametrize("top", [1, 3, 10])
def test_match_finds_the_most_similar_rows_best_first(block_rows, top):
    queries = np.array([[1.0, 0.0, 9.0], [0.2, 0.9, 5.0], [0.6, 0.6, 5.0]])
    found = quorvel.match(queries, STORED, top=top, block_rows=block_rows)
    rows, scores = brute_force(queries, STORED, min(top, 5))
    np.testing.assert_array_equal(found.rows, rows)
    np.testing.assert_allclose(found.similarity, scores, rtol=1e-6, atol=1e-7)
    # Row 0 and its twin, row 3: by hand, query 0 standardises to row 0's direction.
    assert found.rows[0, : min(top, 2)].tolist() == [0, 3][:top]


def test_match_takes_a_single_query_as_one_row():
    found = quorvel.match(STORED[1], STORED, top=1)
    assert found.rows.tolist() == [[1]] and found.similarity[0, 0] == pytest.approx(1.0)


def test_demo_copies_match_their_own_original_first():
    """The demo's fingerprints as a dataset stores them: one setting, pooled without log."""
    batch = demo.make_batch()
    count = len(batch.originals)
    stored = quorvel.fingerprint(batch.signals, quorvel.WSTConfig(*demo.CONFIG))
    vectors = quorvel.pool_fingerprints(stored, log=False)
    found = quorvel.match(vectors[count:], vectors[:count], top=3)
    assert found.rows[:, 0].tolist() == batch.source[count:]


# ------------------------------------------------- the chosen representation

from quorvel.analysis.representation import (  # noqa: E402
    LOG_OFFSET,
    choose_representation,
    representation_features,
)


def band_fingerprint(x, t):
    """One layer of the bank's response centred on pi * 2**-t (one layer uses
    response floor(J*Q/2), centred on pi * 2**(-j/Q))."""
    setting = (1, 1, 1) if t == 0 else (round(2 * t), 2, 1)
    return quorvel.fingerprint(np.asarray(x, np.float32), quorvel.WSTConfig(*setting))


def segment(values, n, k, K):
    start, end = k * n // K, (k + 1) * n // K
    start = min(start, n - 1)
    return np.asarray(values[start : max(end, start + 1)], np.float64)


def reference_representation(x, rep):
    """The documented columns of one signal, one float64 loop at a time."""
    x = np.asarray(x, np.float32)
    n = len(x)
    p = padded_length(n)
    rms = np.sqrt(np.mean(np.square(x.astype(np.float64))))
    unit = np.zeros(p, np.float32)
    unit[:n] = x.astype(np.float64) / rms
    parts = [(k, K) for K in rep.segments for k in range(K)]
    out = [np.log(rms)] if rep.level else []
    out += [segment(unit, n, k, K).mean() for k, K in parts]
    out += [float(unit[:n].max()), float(unit[:n].min())]
    parents = {}
    for t in rep.bands:
        env = band_fingerprint(unit, t)
        means = [np.log(segment(env, n, k, K).mean() + LOG_OFFSET) for k, K in parts]
        parents[t] = means
        own = env[:n].astype(np.float64)
        out += means + [np.log(own.std() + LOG_OFFSET), np.log(own.max() + LOG_OFFSET)]
    for t1, t2 in rep.paths:
        block = 2**t1
        env = band_fingerprint(unit, t1).astype(np.float64)
        slow = np.array([env[i : i + block].mean() for i in range(0, p, block)], np.float32)
        modulated = band_fingerprint(slow, t2 - t1)
        m = -(-n // block)
        for (k, K), parent in zip(parts, parents[t1]):
            out.append(np.log(segment(modulated, m, k, K).mean() + LOG_OFFSET) - parent)
    return np.array(out)


@pytest.mark.parametrize(
    "lengths, kwargs",
    [
        ((24, 24, 24), {}),  # 6 half-octave bands, 3 paths, segments 1, 2, 4
        ((150,) * 3, dict(segments=3)),  # a pyramid 1, 2, 3
        ((100, 37, 5, 100), dict(segments=8)),  # more segments than samples in a signal
        ((1000,), dict(sample_rate=8000, depth=1, level=False)),
        ((300, 301), dict(octaves=2.5)),
        ((300, 5, 3, 40), {}),  # rows shorter than the blocks of the lower bands
    ],
)
def test_representation_equals_a_float64_loop_over_direct_fingerprints(lengths, kwargs):
    rng = np.random.default_rng(len(lengths))
    signals = [(rng.standard_normal(n) * 3 + 1).astype(np.float32) for n in lengths]
    rep = choose_representation(lengths[0], **kwargs)
    got = representation_features(signals, rep)
    assert got.dtype == np.float32 and got.shape == (len(lengths), len(rep.names()))
    expected = np.array([reference_representation(x, rep) for x in signals])
    np.testing.assert_allclose(got, expected, rtol=2e-5, atol=2e-5)


@pytest.mark.parametrize(
    "n, sample_rate, bands, paths, segments",
    [
        # log2(24 / 4) = 2.58: bands to 2.5, whole octaves 0-2, modulations to 2.
        (24, None, 6, 3, (1, 2, 4)),
        # log2(1460 / 4) = 8.5: 18 bands; t1 = 0..8 with t2 up to 8: 8+7+...+0.
        (1460, None, 18, 36, (1, 2, 4, 8)),
        # 8 kHz: log2(4000 / 20) = 7.6 for bands, log2(8000 / 4) = 10.97 for modulation.
        (8000, 8000, 16, sum(10 - t for t in range(8)), (1, 2, 4, 8)),
        (3, None, 1, 0, (1,)),
    ],
)
def test_representation_is_chosen_from_the_length_and_rate(n, sample_rate, bands, paths, segments):
    rep = choose_representation(n, sample_rate=sample_rate)
    assert (len(rep.bands), len(rep.paths), rep.segments) == (bands, paths, segments)
    assert all(t2 > t1 for t1, t2 in rep.paths)


@pytest.mark.parametrize("factor, exact", [(4.0, True), (0.25, True), (3.7, False)])
def test_representation_is_level_invariant_but_for_log_rms(factor, exact):
    x = np.stack([signal(500, seed) for seed in range(3)])
    rep = choose_representation(500)
    base = representation_features(x, rep)
    scaled = representation_features((x * np.float32(factor)).astype(np.float32), rep)
    assert rep.names()[0] == "log_rms"
    np.testing.assert_allclose(scaled[:, 0] - base[:, 0], np.log(factor), rtol=1e-5)
    if exact:  # a power of two scales every sum exactly
        np.testing.assert_array_equal(scaled[:, 1:], base[:, 1:])
    else:
        np.testing.assert_allclose(scaled[:, 1:], base[:, 1:], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("cycles", [0.25, 0.125, 0.0625])
def test_a_band_named_for_a_frequency_responds_most_to_a_tone_there(cycles):
    n = 2048
    tone = np.sin(2 * np.pi * cycles * np.arange(n)).astype(np.float32)
    rep = choose_representation(n, depth=1)
    names = rep.names()
    row = representation_features(tone[None, :], rep)[0]
    whole = {name: row[i] for i, name in enumerate(names) if name.endswith("log_mean_part0of1")}
    assert max(whole, key=whole.get) == f"band_{cycles:.4g}_log_mean_part0of1"
    rated = choose_representation(n, sample_rate=8000, depth=1).names()
    assert f"band_{cycles * 8000:.4g}Hz_log_mean_part0of1" in rated


def test_representation_of_a_timing_difference_shows_in_segments_only():
    """Noise in the first or in the second half: the same whole-signal mean
    envelope, different halves."""
    rng = np.random.default_rng(3)
    noise = rng.standard_normal(512).astype(np.float32)
    early = np.concatenate([noise[:256], np.zeros(256, np.float32)])
    late = np.concatenate([np.zeros(256, np.float32), noise[:256]])
    rep = choose_representation(512, depth=1)
    names = rep.names()
    a, b = representation_features(np.stack([early, late]), rep)
    band = names.index("band_0.25_log_mean_part0of1")
    first_half = names.index("band_0.25_log_mean_part0of2")
    assert abs(a[band] - b[band]) < 0.05
    assert a[first_half] - b[first_half] > 3


def test_averaging_matrices_are_kept_within_a_byte_budget(monkeypatch):
    """Matrices of 8 bytes per sample and segment: with a budget of 1 MiB, two of
    0.43 MiB stay, a third pushes out the least recently used, and one of
    2.8 MiB is used but never kept."""
    from quorvel.analysis import representation

    monkeypatch.setattr(representation, "WEIGHTS_CACHE_BYTES", 1 << 20)
    monkeypatch.setattr(representation, "_weights", type(representation._weights)())
    segments = (1, 2, 4)  # 7 columns
    x = np.random.default_rng(0).standard_normal((2, 12_000))
    for n in (8_000, 8_001, 8_000, 8_002):
        means = representation.segment_means(x, n, segments)
        np.testing.assert_allclose(means[:, 0], x[:, :n].mean(axis=1), rtol=1e-12)
        assert representation.cached_weights_bytes() <= 1 << 20
    assert list(representation._weights) == [(8_000, segments), (8_002, segments)]
    wide = representation.segment_means(x, 12_000, (1, 2, 4, 8, 16))
    np.testing.assert_allclose(wide[:, -1], x[:, 11_250:].mean(axis=1), rtol=1e-12)
    assert list(representation._weights) == [(8_000, segments), (8_002, segments)]
