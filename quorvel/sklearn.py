"""Pooled fingerprint features as a scikit-learn transformer.

Needs scikit-learn, which comes with the optional extra ``quorvel[learn]``::

    from sklearn.linear_model import RidgeClassifierCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from quorvel.sklearn import FingerprintFeatures

    model = make_pipeline(FingerprintFeatures(), StandardScaler(), RidgeClassifierCV())
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:
    from joblib import Parallel, delayed, effective_n_jobs  # type: ignore[import-untyped]
    from sklearn.base import BaseEstimator, TransformerMixin  # type: ignore[import-untyped]
    from sklearn.utils.validation import validate_data  # type: ignore[import-untyped]
except ImportError as error:  # pragma: no cover - exercised in a subprocess
    raise ImportError(
        "quorvel.sklearn needs scikit-learn, which comes with the optional "
        "extra: pip install 'quorvel[learn]'"
    ) from error

from quorvel.analysis.features import (
    DEFAULT_POOL,
    DEFAULT_SETTINGS,
    Setting,
    _check_log,
    _check_pool,
    _check_settings,
    _positive_int,
    feature_names,
    features,
)

__all__ = ["FingerprintFeatures"]


class FingerprintFeatures(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """One row of pooled fingerprint features per signal (``quorvel.features``).

    Stateless: ``fit`` only checks the parameters (and notes the number of
    samples per signal of a 2-D ``X``); ``transform`` computes
    ``quorvel.features(X, settings=..., pool=..., segments=..., frame=...,
    hop=..., log=...)``, float32, one row per signal and one column per name of
    ``get_feature_names_out()``.

    ``X`` is a 2-D array, one signal per row, or a list of 1-D signals of
    different lengths (each pooled over its own length, which beats
    zero-padding them to one length: padding adds silence to the statistics).

    Parameters
    ----------
    settings : sequence of (J, Q, depth), default ``quorvel.DEFAULT_SETTINGS``
    pool : sequence of str, default ("mean", "std", "max")
        Statistics among "mean", "std", "max", "min".
    segments : int, default 1
        Equal parts of each signal pooled separately (1 ignores timing).
    frame, hop : int or None, default None
        Fingerprint frames of ``frame`` samples every ``hop`` samples
        (``hop`` defaults to ``frame``) rather than whole signals.
    n_jobs : int or None, default None
        Processes the rows are spread over with joblib (None: one; -1: all
        cores). The result is the same whatever the number.
    log : bool, default True
        Natural logarithm of each statistic (see ``quorvel.pool_fingerprints``).
    """

    def __init__(
        self,
        settings: Sequence[Setting] = DEFAULT_SETTINGS,
        pool: Sequence[str] = DEFAULT_POOL,
        segments: int = 1,
        frame: int | None = None,
        hop: int | None = None,
        n_jobs: int | None = None,
        log: bool = True,
    ) -> None:
        self.settings = settings
        self.pool = pool
        self.segments = segments
        self.frame = frame
        self.hop = hop
        self.n_jobs = n_jobs
        self.log = log

    def fit(self, X: Any, y: Any = None) -> FingerprintFeatures:
        """Check the parameters and ``X``; returns self."""
        self._check_parameters()
        if _is_ragged(X):
            _ragged_rows(X)
            if hasattr(self, "n_features_in_"):
                del self.n_features_in_
        else:
            validate_data(self, X, dtype=(np.float64, np.float32), reset=True)
        return self

    def transform(self, X: Any) -> NDArray[np.float32]:
        """The features of every signal of ``X``, one float32 row each."""
        self._check_parameters()
        if _is_ragged(X):
            rows: Any = _ragged_rows(X)
        else:
            # features() casts to float32 and refuses values beyond its range.
            rows = validate_data(self, X, dtype=(np.float64, np.float32), reset=False)
        params = dict(
            settings=self.settings,
            pool=self.pool,
            segments=self.segments,
            frame=self.frame,
            hop=self.hop,
            log=self.log,
        )
        jobs = 1 if self.n_jobs is None else self.n_jobs
        if jobs == 1 or len(rows) < 2:
            return _features_of(rows, params)
        # A few parts per process, so that a slow part does not leave the others idle.
        parts = np.array_split(np.arange(len(rows)), min(len(rows), 4 * effective_n_jobs(jobs)))
        results = Parallel(n_jobs=jobs)(
            delayed(_features_of)([rows[i] for i in part], params) for part in parts
        )
        return np.concatenate(results)

    def get_feature_names_out(self, input_features: ArrayLike | None = None) -> NDArray[np.object_]:
        """The output columns' names, as ``quorvel.feature_names`` gives them."""
        if input_features is not None and hasattr(self, "n_features_in_"):
            if len(np.asarray(input_features)) != self.n_features_in_:
                raise ValueError(
                    f"input_features: {len(np.asarray(input_features))} names, "
                    f"but X had {self.n_features_in_} samples per signal"
                )
        names = feature_names(
            settings=self.settings, pool=self.pool, segments=self.segments, log=self.log
        )
        return np.asarray(names, dtype=object)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.requires_fit = False
        # Features are float32 whatever the input's precision.
        tags.transformer_tags.preserves_dtype = ["float32"]
        return tags

    def _check_parameters(self) -> None:
        _check_settings(self.settings)
        _check_pool(self.pool)
        _positive_int("segments", self.segments)
        _check_log(self.log)
        if self.frame is not None:
            _positive_int("frame", self.frame)
        if self.hop is not None:
            if self.frame is None:
                raise ValueError("hop: a hop needs a frame length (frame=...)")
            _positive_int("hop", self.hop)
        if self.n_jobs is not None and (
            isinstance(self.n_jobs, bool) or not isinstance(self.n_jobs, int) or self.n_jobs == 0
        ):
            raise ValueError(
                f"n_jobs: must be None, a positive number of processes or "
                f"-1 for all cores, not {self.n_jobs!r}"
            )


def _features_of(rows: Any, params: dict[str, Any]) -> NDArray[np.float32]:
    return features(rows, **params).reshape(len(rows), -1)


def _is_ragged(X: Any) -> bool:
    """True for a list (or 1-D object array) of 1-D signals not all of one length."""
    if isinstance(X, np.ndarray):
        return X.dtype == object and X.ndim == 1
    if not isinstance(X, (list, tuple)) or not X:
        return False
    lengths = {np.shape(row) for row in X}
    return len(lengths) > 1 and all(len(shape) == 1 for shape in lengths)


def _ragged_rows(X: Any) -> list[NDArray[np.float32]]:
    rows = []
    for index, row in enumerate(X):
        values = np.asarray(row)
        if values.ndim != 1 or values.dtype.kind not in "biuf":
            raise ValueError(f"X: signal {index} must be a 1-D array of real numbers")
        if not np.all(np.isfinite(values)):
            raise ValueError(f"X: signal {index} contains NaN or infinity")
        if values.size == 0:
            raise ValueError(f"X: signal {index} is empty")
        rows.append(values.astype(np.float32))
    return rows
