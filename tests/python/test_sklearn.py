"""``quorvel.sklearn.FingerprintFeatures``: scikit-learn's conventions and the
features it returns."""

import pickle
import subprocess
import sys

import numpy as np
import pytest
import sklearn  # noqa: F401
from sklearn.base import clone  # noqa: E402
from sklearn.linear_model import RidgeClassifierCV  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import quorvel  # noqa: E402
from conftest import band_outputs_float64  # noqa: E402
from quorvel.analysis.representation import (  # noqa: E402
    choose_representation,
    representation_features,
)
from quorvel.sklearn import FingerprintClassifier, FingerprintFeatures, WaveletFeatures  # noqa: E402

SMALL = dict(settings=((4, 1, 1), (6, 1, 2)), pool=("mean", "max"))


def batch(rows=6, n=300, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, n)).astype(np.float32)


def ragged(seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(n).astype(np.float32) for n in (200, 513, 64, 200, 1000)]


@parametrize_with_checks([FingerprintFeatures(), FingerprintClassifier(cv=2), WaveletFeatures()])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize("params", [SMALL, dict(SMALL, segments=2, frame=128, hop=64, log=False)])
@pytest.mark.parametrize("X", [batch(), ragged()], ids=["2-D", "list"])
def test_transform_returns_quorvel_features(params, X):
    transformer = FingerprintFeatures(**params)
    got = transformer.fit(X).transform(X)
    np.testing.assert_array_equal(got, quorvel.features(X, **params))
    assert list(transformer.get_feature_names_out()) == quorvel.feature_names(
        **{k: v for k, v in params.items() if k in ("settings", "pool", "segments", "log")}
    )


@pytest.mark.parametrize("X", [batch(), ragged()], ids=["2-D", "list"])
def test_default_transform_is_the_representation_of_the_median_length(X):
    transformer = FingerprintFeatures(sample_rate=8000).fit(X)
    median = int(np.median([len(row) for row in X]))
    chosen = choose_representation(median, sample_rate=8000)
    assert transformer.representation_ == chosen
    rows = [np.asarray(row, np.float32) for row in X]
    np.testing.assert_array_equal(transformer.transform(X), representation_features(rows, chosen))
    assert list(transformer.get_feature_names_out()) == chosen.names()


def test_n_jobs_two_equals_one():
    X = ragged() * 3
    one = FingerprintFeatures(**SMALL).fit_transform(X)
    two = FingerprintFeatures(**SMALL, n_jobs=2).fit_transform(X)
    np.testing.assert_array_equal(two, one)


def test_pickles_and_clones_with_parameters_unchanged():
    transformer = FingerprintFeatures(**SMALL, segments=2, n_jobs=1)
    X = batch()
    expected = transformer.fit_transform(X)
    restored = pickle.loads(pickle.dumps(transformer))
    np.testing.assert_array_equal(restored.transform(X), expected)
    copy = clone(transformer)
    assert copy.get_params() == transformer.get_params()


def test_pandas_output_has_the_feature_names_as_columns():
    import pandas

    X = batch()
    frame = FingerprintFeatures(**SMALL).set_output(transform="pandas").fit_transform(X)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == quorvel.feature_names(**SMALL)
    np.testing.assert_array_equal(frame.to_numpy(), quorvel.features(X, **SMALL))


def test_pipeline_classifies_signals_of_different_lengths():
    """Tones against clicks, at random lengths and levels: an easy task to get right."""
    rng = np.random.default_rng(1)
    signals, labels = [], []
    for index in range(40):
        n = int(rng.integers(300, 900))
        if index % 2:
            x = np.sin(0.3 * np.arange(n))
        else:
            x = np.zeros(n)
            x[rng.integers(0, 20) :: 37] = 1.0
        signals.append(
            (x * 10 ** rng.uniform(-1, 1) + 0.01 * rng.standard_normal(n)).astype(np.float32)
        )
        labels.append(index % 2)
    model = make_pipeline(FingerprintFeatures(), StandardScaler(), RidgeClassifierCV())
    model.fit(signals[:30], labels[:30])
    assert model.score(signals[30:], labels[30:]) == 1.0


@pytest.mark.parametrize(
    "params, argument",
    [
        (dict(settings=[(0, 1, 1)]), "settings"),
        (dict(pool=("median",)), "pool"),
        (dict(segments=0), "segments"),
        (dict(frame=-1), "frame"),
        (dict(hop=4), "hop"),
        (dict(frame=8, hop=0), "hop"),
        (dict(n_jobs=0), "n_jobs"),
        (dict(log=None), "log"),
        (dict(log=False), "log"),
        (dict(frame=64), "frame"),
        (dict(sample_rate=-8000), "sample_rate"),
        (dict(depth=3), "depth"),
        (dict(octaves=-1), "octaves"),
        (dict(level="yes"), "level"),
    ],
)
def test_fit_refuses_bad_parameters_naming_them(params, argument):
    with pytest.raises(ValueError, match=rf"^{argument}: "):
        FingerprintFeatures(**params).fit(batch())


@pytest.mark.parametrize(
    "X, message",
    [
        ([np.ones(4), np.array([1.0, np.nan])], "NaN"),
        ([np.ones(4), np.ones(0)], "empty"),
    ],
)
def test_transform_refuses_unusable_signals_in_a_list(X, message):
    with pytest.raises(ValueError, match=message):
        FingerprintFeatures(**SMALL).fit_transform(X)


def test_without_scikit_learn_the_import_names_the_extra():
    code = (
        "import sys; sys.modules['sklearn'] = None\n"
        "try:\n    import quorvel.sklearn\n"
        "except ImportError as error:\n    print(error)"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "pip install 'quorvel[learn]'" in run.stdout


class SpySplitter:
    """Stratified 3-fold splits that record every set of rows they are asked to split."""

    def __init__(self):
        self.seen = []

    def split(self, X, y, groups=None):
        from sklearn.model_selection import StratifiedKFold

        self.seen.append((np.array(X), np.array(y)))
        return StratifiedKFold(3).split(X, y)

    def get_n_splits(self, X=None, y=None, groups=None):
        return 3


def labelled(count=60, n=256, seed=1):
    """Tones (label 0) and noise pulsing in its second half (label 1), at random levels."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    signals, labels = [], []
    for i in range(count):
        if i % 2 == 0:
            x = np.sin(rng.uniform(0.3, 1.2) * t + rng.uniform(0, 6))
        else:
            x = rng.standard_normal(n) * (t >= n // 2)
        signals.append((x + 0.1 * rng.standard_normal(n)) * rng.uniform(0.1, 10))
        labels.append(i % 2)
    return np.array(signals, np.float32), np.array(labels)


def test_the_choice_of_settings_sees_only_the_training_rows():
    X, y = labelled()
    train, test = np.arange(0, 40), np.arange(40, 60)
    spy = SpySplitter()
    model = FingerprintClassifier(cv=spy).fit(X[train], y[train])
    # Every candidate was scored on features of the 40 training rows, and on
    # no row computed from the held-out ones.
    assert len(spy.seen) == len(model.cv_scores_) == 4
    train_rows = FingerprintFeatures().fit(X[train]).transform(X[train])
    test_rows = FingerprintFeatures().fit(X[train]).transform(X[test])
    for features_seen, labels_seen in spy.seen:
        assert len(features_seen) == len(train)
        np.testing.assert_array_equal(labels_seen, y[train])
        columns = features_seen.shape[1]
        names = list(FingerprintFeatures().fit(X[train]).get_feature_names_out())
        assert columns <= len(names)
        for row in features_seen:
            assert not any(_contains(test_row, row) for test_row in test_rows)
        assert all(
            any(_contains(train_row, row) for train_row in train_rows) for row in features_seen
        )
    assert model.score(X[test], y[test]) == 1.0


def _contains(full_row, sub_row):
    """Whether every value of sub_row appears in full_row (a row of fewer columns)."""
    return bool(np.isin(sub_row, full_row).all())


def test_the_chosen_setting_has_the_best_cross_validated_score():
    X, y = labelled()
    model = FingerprintClassifier(cv=3).fit(X, y)
    best = int(np.argmax(model.cv_scores_))
    assert model.best_params_ == [dict(e) for e in quorvel.sklearn.SELECTION_GRID][best]
    expected = FingerprintFeatures(**model.best_params_).fit(X)
    np.testing.assert_array_equal(model.features_.transform(X), expected.transform(X))


def test_a_list_with_series_shorter_than_a_second_layer_block_is_transformed():
    """Series of 5 and 3 samples among ones of hundreds: the representation
    chosen from the median length has modulation blocks of up to 64 samples."""
    rng = np.random.default_rng(3)
    X = [rng.standard_normal(n).astype(np.float32) for n in (300, 200, 5, 3, 250)]
    features = FingerprintFeatures().fit(X)
    rows = features.transform(X)
    assert rows.shape == (5, len(features.get_feature_names_out()))
    assert np.isfinite(rows).all()
    # Each row is its own signal's, whatever else is in the list.
    np.testing.assert_array_equal(rows[2:4], features.transform(X[2:4]))
    np.testing.assert_array_equal(rows[[0, 1, 4]], features.transform([X[0], X[1], X[4]]))


@pytest.mark.parametrize("counts", [(9, 3), (6, 2, 4), (10, 1)], ids=["3", "2", "1"])
def test_classes_with_fewer_training_signals_than_folds_are_classified(counts):
    """cv=5 asks for five folds; a smallest class of k >= 2 signals gives k
    stratified folds, and a class of one signal leaves the first setting."""
    X, _ = labelled(count=sum(counts), n=128)
    y = np.repeat(np.arange(len(counts)), counts)
    model = FingerprintClassifier().fit(X, y)  # warnings are errors here
    folds = model._folds(y)
    smallest = min(counts)
    if smallest >= 2:
        assert folds.get_n_splits() == smallest
        assert all(0 <= score <= 1 for score in model.cv_scores_)
    else:
        assert folds is None and all(np.isnan(model.cv_scores_))
        assert model.best_params_ == dict(quorvel.sklearn.SELECTION_GRID[0])
    assert set(model.predict(X)) <= set(y)


def signed_reference(x, bands, quantiles, biases=None):
    """The signed statistics of rows of one length in float64: the band outputs
    of the unit-RMS rows and of their first differences (half-octave bands),
    their biases as the training quantiles, and per bias the proportion above
    and the mean positive part."""
    x = x.astype(np.float64)
    unit = x / np.sqrt((x**2).mean(axis=1, keepdims=True))
    channels = []
    for series in (unit, np.diff(unit, axis=1)):
        z = band_outputs_float64(series, -(-bands // 2), 2)[:, :bands]
        channels += [z.real, z.imag]
    if biases is None:
        biases = np.stack(
            [
                np.quantile(v.transpose(1, 0, 2).reshape(bands, -1), quantiles, axis=1).T
                for v in channels
            ]
        )
    columns = []
    for values, bias in zip(channels, biases):
        above = values[:, :, None, :] - bias[None, :, :, None]
        columns.append(
            np.stack([(above > 0).mean(-1), np.maximum(above, 0).mean(-1)], -1).reshape(len(x), -1)
        )
    return np.concatenate(columns, axis=1), biases


def test_signed_statistics_equal_a_float64_computation_of_the_band_outputs():
    rng = np.random.default_rng(5)
    train = (rng.standard_normal((12, 200)) * rng.uniform(0.1, 10, (12, 1))).astype(np.float32)
    test = rng.standard_normal((5, 200)).astype(np.float32)
    features = WaveletFeatures(quantiles=(0.2, 0.5, 0.8), envelopes=False).fit(train)
    assert features.bands_ == 12  # log2(200 / 4) = 5.6 octaves: 0 to 5.5 by halves
    expected, biases = signed_reference(train, 12, (0.2, 0.5, 0.8))
    scale = np.abs(biases).max()
    np.testing.assert_allclose(features.biases_, biases, rtol=0, atol=1e-4 * scale)
    got = features.transform(test)
    wanted, _ = signed_reference(test, 12, (0.2, 0.5, 0.8), features.biases_)
    # A proportion may differ by a value lying within rounding of a bias.
    np.testing.assert_allclose(got[:, 0::2], wanted[:, 0::2], rtol=0, atol=1.5 / 200)
    np.testing.assert_allclose(got[:, 1::2], wanted[:, 1::2], rtol=0, atol=1e-4 * scale)
    assert len(features.get_feature_names_out()) == got.shape[1] == 4 * 12 * 3 * 2


def test_wavelet_features_of_a_list_are_each_signals_own():
    rng = np.random.default_rng(6)
    X = [rng.standard_normal(n).astype(np.float32) for n in (120, 300, 1, 120, 7)]
    features = WaveletFeatures().fit(X)
    rows = features.transform(X)
    assert rows.shape == (5, len(features.get_feature_names_out())) and np.isfinite(rows).all()
    np.testing.assert_array_equal(rows[[0, 3]], features.transform([X[0], X[3]]))
    np.testing.assert_array_equal(rows[2:3], features.transform(X[2:3]))


@pytest.mark.parametrize(
    "params, message",
    [
        (dict(quantiles=()), "quantiles: must be a non-empty sequence"),
        (dict(quantiles=(0.0, 0.5)), "strictly between 0 and 1"),
        (dict(quantiles=(0.5, 1.5)), "not \\(0.5, 1.5\\)"),
        (dict(quantiles="0.5"), "quantiles"),
        (dict(quantiles=(True,)), "quantiles"),
        (dict(envelopes="yes"), "envelopes: must be True or False"),
    ],
)
def test_wavelet_features_refuse_bad_parameters_naming_them(params, message):
    with pytest.raises(ValueError, match=message):
        WaveletFeatures(**params).fit(batch())
