"""``quorvel.sklearn.FingerprintFeatures``: scikit-learn's conventions and the
features it returns."""

import pickle
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn")  # the extra quorvel[learn]; ./scripts/test installs it

from sklearn.base import clone  # noqa: E402
from sklearn.linear_model import RidgeClassifierCV  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import quorvel  # noqa: E402
from quorvel.sklearn import FingerprintFeatures  # noqa: E402

SMALL = dict(settings=((4, 1, 1), (6, 1, 2)), pool=("mean", "max"))


def batch(rows=6, n=300, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, n)).astype(np.float32)


def ragged(seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(n).astype(np.float32) for n in (200, 513, 64, 200, 1000)]


@parametrize_with_checks([FingerprintFeatures()])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.parametrize(
    "params", [{}, SMALL, dict(SMALL, segments=2, frame=128, hop=64, log=False)]
)
@pytest.mark.parametrize("X", [batch(), ragged()], ids=["2-D", "list"])
def test_transform_returns_quorvel_features(params, X):
    transformer = FingerprintFeatures(**params)
    got = transformer.fit(X).transform(X)
    np.testing.assert_array_equal(got, quorvel.features(X, **params))
    assert list(transformer.get_feature_names_out()) == quorvel.feature_names(
        **{k: v for k, v in params.items() if k in ("settings", "pool", "segments", "log")}
    )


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
    pandas = pytest.importorskip("pandas")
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
