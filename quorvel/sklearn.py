"""Fingerprint features as a scikit-learn transformer, and a classifier that picks its own.

Needs scikit-learn, which comes with the optional extra ``quorvel[learn]``::

    from sklearn.linear_model import RidgeClassifierCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from quorvel.sklearn import FingerprintClassifier, FingerprintFeatures, WaveletFeatures

    model = make_pipeline(FingerprintFeatures(), StandardScaler(), RidgeClassifierCV())
    # or, choosing among a few settings by cross-validation on the training data:
    model = FingerprintClassifier()
    # envelopes and signed band outputs of the series and of its difference:
    model = make_pipeline(WaveletFeatures(), StandardScaler(), RidgeClassifierCV())
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quorvel.extras import MissingExtraError

try:
    from joblib import Parallel, delayed, effective_n_jobs  # type: ignore[import-untyped]
    from sklearn.base import (  # type: ignore[import-untyped]
        BaseEstimator,
        ClassifierMixin,
        TransformerMixin,
    )
    from sklearn.linear_model import RidgeClassifierCV  # type: ignore[import-untyped]
    from sklearn.model_selection import (  # type: ignore[import-untyped]
        StratifiedKFold,
        cross_val_score,
    )
    from sklearn.pipeline import Pipeline, make_pipeline  # type: ignore[import-untyped]
    from sklearn.preprocessing import StandardScaler  # type: ignore[import-untyped]
    from sklearn.utils.multiclass import (  # type: ignore[import-untyped]
        check_classification_targets,
    )
    from sklearn.utils.validation import (  # type: ignore[import-untyped]
        check_is_fitted,
        validate_data,
    )
except ImportError as error:  # pragma: no cover - exercised in a subprocess
    raise MissingExtraError("quorvel.sklearn", "learn", "sklearn") from error

from quorvel.analysis.features import (
    DEFAULT_POOL,
    Setting,
    _check_log,
    _check_pool,
    _check_settings,
    feature_names,
    features,
    positive_int,
)
from quorvel.analysis.representation import (
    Representation,
    choose_representation,
    representation_features,
)
from quorvel.analysis.wavelets import (
    BIAS_QUANTILES,
    signed_band_count,
    signed_biases,
    signed_names,
    signed_statistics,
)

__all__ = ["SELECTION_GRID", "FingerprintClassifier", "FingerprintFeatures", "WaveletFeatures"]

SELECTION_GRID: tuple[dict[str, Any], ...] = (
    {"depth": 2, "segments": None},
    {"depth": 2, "segments": 1},
    {"depth": 1, "segments": None},
    {"depth": 1, "segments": 1},
)
"""The settings ``FingerprintClassifier`` chooses among by default, in order of preference.

The chosen representation with and without its second layer, and with its
segment pyramid or with whole-signal pooling only (which ignores timing).
The same dictionaries, as lists, are a parameter grid for ``GridSearchCV``
over ``FingerprintFeatures`` in a pipeline."""


class FingerprintFeatures(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """One row of fingerprint features per signal.

    By default (``settings=None``) the representation is chosen from the
    signals: ``fit`` picks it from their length (the median length of a
    list of signals) and ``sample_rate``, as
    ``quorvel.analysis.representation.choose_representation`` describes, and
    ``transform`` computes it for any signals:

    - ``log_rms``: the logarithm of the signal's root mean square;
    - the signal divided by that root mean square, averaged over a pyramid
      of segments (whole, halves, quarters, ... up to ``segments``), and its
      maximum and minimum;
    - for every band of a half-octave bank from the Nyquist frequency down
      to the lowest frequency that fits a few cycles in the signal (with a
      sample rate, no lower than 20 Hz): the logarithm of its envelope's
      average over every segment of the pyramid, and of its envelope's
      standard deviation and maximum over the whole signal;
    - with ``depth=2``, for every whole-octave band and every octave below
      it down to the same limit: how strongly the band's envelope is
      modulated at that rate, as the logarithm of its ratio to the band's
      average, over every segment.

    Every column but ``log_rms`` is unchanged when a signal is multiplied by
    a positive factor (up to float32 rounding); the whole-signal columns
    (``part0of1``, std, max, min) are nearly unchanged by a shift in time,
    the finer segments keep coarse timing. ``get_feature_names_out()``
    names the columns: ``band_0.125_log_mean_part1of2`` is the second half
    of the band centred on 0.125 cycles per sample (``band_1000Hz_...`` with
    a sample rate), ``band_0.25_mod_0.0625_log_ratio_part0of1`` its
    modulation at 0.0625 cycles per sample.

    With explicit ``settings`` (a sequence of ``(J, Q, depth)``), the
    columns are ``quorvel.features(X, settings=..., pool=..., segments=...,
    frame=..., hop=..., log=...)`` instead, as before; ``pool``, ``log``,
    ``frame`` and ``hop`` apply to that form only.

    ``X`` is a 2-D array, one signal per row, or a list of 1-D signals of
    different lengths (each pooled over its own length, which beats
    zero-padding them to one length: padding adds silence to the statistics).

    Parameters
    ----------
    settings : sequence of (J, Q, depth) or None, default None
        None: the representation chosen from the signals.
    pool : sequence of str, default ("mean", "std", "max")
        Statistics among "mean", "std", "max", "min" (explicit settings).
    segments : int or None, default None
        The finest segment count (the pyramid's, or the equal parts of
        explicit settings); None: chosen from the length (up to 8, at least
        6 samples a segment) or, with explicit settings, 1.
    frame, hop : int or None, default None
        Fingerprint frames of ``frame`` samples every ``hop`` samples
        (``hop`` defaults to ``frame``) rather than whole signals.
    n_jobs : int or None, default None
        Processes the rows are spread over with joblib (None: one; -1: all
        cores). The result is the same whatever the number.
    log : bool, default True
        Natural logarithm of each statistic (explicit settings; see
        ``quorvel.pool_fingerprints``).
    sample_rate : float or None, default None
        Samples per second: bands and modulations below 20 Hz and 0.5 Hz are
        left out, and columns are named in hertz.
    depth : 1 or 2, default 2
        Whether the chosen representation has its second layer.
    octaves : float or None, default None
        How many octaves below the Nyquist frequency the first layer reaches
        (None: chosen from the length and the sample rate).
    level : bool, default True
        Whether to keep the ``log_rms`` column.

    Attributes
    ----------
    representation_ : Representation or None
        What ``fit`` chose (None with explicit settings).

    Raises
    ------
    ValueError
        From ``fit`` and ``transform``, for parameters out of range (the
        message names the parameter) or signals that cannot be pooled.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel.sklearn import FingerprintFeatures
    >>> X = np.random.default_rng(0).standard_normal((10, 24))
    >>> features = FingerprintFeatures().fit(X)
    >>> features.transform(X).shape  # 6 bands, 3 modulations, segments 1, 2 and 4
    (10, 85)
    >>> str(features.get_feature_names_out()[0])
    'log_rms'
    >>> explicit = FingerprintFeatures(settings=[(8, 1, 2)], pool=["mean", "max"])
    >>> explicit.fit_transform([np.ones(100), np.ones(300)]).shape  # signals of two lengths
    (2, 2)
    """

    def __init__(
        self,
        settings: Sequence[Setting] | None = None,
        pool: Sequence[str] = DEFAULT_POOL,
        segments: int | None = None,
        frame: int | None = None,
        hop: int | None = None,
        n_jobs: int | None = None,
        log: bool = True,
        sample_rate: float | None = None,
        depth: int = 2,
        octaves: float | None = None,
        level: bool = True,
    ) -> None:
        self.settings = settings
        self.pool = pool
        self.segments = segments
        self.frame = frame
        self.hop = hop
        self.n_jobs = n_jobs
        self.log = log
        self.sample_rate = sample_rate
        self.depth = depth
        self.octaves = octaves
        self.level = level

    def fit(self, X: Any, y: Any = None) -> FingerprintFeatures:
        """Check the parameters and ``X``, choose the representation; returns self.

        Parameters
        ----------
        X : array_like or sequence of array_like
            Signals, one per row, or a list of 1-D signals of different lengths.
        y : ignored
            Accepted for pipelines.

        Returns
        -------
        FingerprintFeatures
            This transformer, fitted.

        Raises
        ------
        ValueError
            For parameters out of range or ``X`` that is not signals.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import FingerprintFeatures
        >>> fitted = FingerprintFeatures(sample_rate=8000).fit(np.zeros((2, 8000)))
        >>> fitted.representation_ is not None
        True
        """
        self._check_parameters()
        if _is_ragged(X):
            lengths = [len(row) for row in _ragged_rows(X)]
            if hasattr(self, "n_features_in_"):
                del self.n_features_in_
        else:
            rows = validate_data(self, X, dtype=(np.float64, np.float32), reset=True)
            lengths = [rows.shape[1]]
        self.representation_: Representation | None = None
        if self.settings is None:
            self.representation_ = choose_representation(
                int(np.median(lengths)),
                sample_rate=self.sample_rate,
                octaves=self.octaves,
                segments=self.segments,
                depth=self.depth,
                level=self.level,
            )
        return self

    def transform(self, X: Any) -> NDArray[np.float32]:
        """The features of every signal of ``X``, one float32 row each.

        Parameters
        ----------
        X : array_like or sequence of array_like
            Signals, one per row, or a list of 1-D signals of different lengths.

        Returns
        -------
        numpy.ndarray
            float32, one row per signal, named by ``get_feature_names_out()``.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        ValueError
            For ``X`` that is not signals, or rows of another length than
            the ones fitted (for a 2-D ``X``).

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import FingerprintFeatures
        >>> t = np.arange(1000)
        >>> quiet, loud = np.sin(t / 5), 100 * np.sin(t / 5)
        >>> rows = FingerprintFeatures().fit([quiet]).transform([quiet, loud])
        >>> print(f"{rows[1, 0] - rows[0, 0]:.3f}")  # log_rms moves by log(100) ...
        4.605
        >>> bool(np.allclose(rows[0, 1:], rows[1, 1:], atol=1e-4))  # ... and nothing else
        True
        """
        check_is_fitted(self, "representation_")
        self._check_parameters()
        if _is_ragged(X):
            rows: Any = _ragged_rows(X)
        else:
            # features() casts to float32 and refuses values beyond its range.
            rows = validate_data(self, X, dtype=(np.float64, np.float32), reset=False)
            if self.representation_ is not None:
                rows = _float32_rows(rows)
        params: dict[str, Any]
        if self.representation_ is not None:
            params = dict(representation=self.representation_)
        else:
            params = dict(
                settings=self.settings,
                pool=self.pool,
                segments=1 if self.segments is None else self.segments,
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
        """The output columns' names, as ``quorvel.feature_names`` gives them.

        Parameters
        ----------
        input_features : array_like, optional
            Accepted for pipelines; if given, as many names as ``X`` had
            samples per signal.

        Returns
        -------
        numpy.ndarray
            The names, of dtype object.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        ValueError
            For ``input_features`` of another length.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import FingerprintFeatures
        >>> features = FingerprintFeatures(settings=[(8, 1, 2)]).fit(np.zeros((1, 64)))
        >>> features.get_feature_names_out().tolist()
        ['J8_Q1_depth2_part0_log_mean', 'J8_Q1_depth2_part0_log_std', 'J8_Q1_depth2_part0_log_max']
        """
        if input_features is not None and hasattr(self, "n_features_in_"):
            if len(np.asarray(input_features)) != self.n_features_in_:
                raise ValueError(
                    f"input_features: {len(np.asarray(input_features))} names, "
                    f"but X had {self.n_features_in_} samples per signal"
                )
        check_is_fitted(self, "representation_")
        if self.representation_ is not None:
            return np.asarray(self.representation_.names(), dtype=object)
        assert self.settings is not None
        names = feature_names(
            settings=self.settings,
            pool=self.pool,
            segments=1 if self.segments is None else self.segments,
            log=self.log,
        )
        return np.asarray(names, dtype=object)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # Features are float32 whatever the input's precision.
        tags.transformer_tags.preserves_dtype = ["float32"]
        return tags

    def _check_parameters(self) -> None:
        if self.settings is not None:
            _check_settings(self.settings)
        _check_pool(self.pool)
        if self.segments is not None:
            positive_int("segments", self.segments)
        _check_log(self.log)
        if self.frame is not None:
            positive_int("frame", self.frame)
        if self.hop is not None:
            if self.frame is None:
                raise ValueError("hop: a hop needs a frame length (frame=...)")
            positive_int("hop", self.hop)
        if self.n_jobs is not None and (
            isinstance(self.n_jobs, bool) or not isinstance(self.n_jobs, int) or self.n_jobs == 0
        ):
            raise ValueError(
                f"n_jobs: must be None, a positive number of processes or "
                f"-1 for all cores, not {self.n_jobs!r}"
            )
        if self.settings is None:
            self._check_representation_parameters()

    def _check_representation_parameters(self) -> None:
        """The chosen representation's parameters, and none that apply to explicit settings."""
        if self.frame is not None:
            raise ValueError(
                "frame: frames apply to explicit settings; the chosen representation "
                "pools whole signals"
            )
        if list(self.pool) != list(DEFAULT_POOL):
            raise ValueError(
                "pool: applies to explicit settings; the chosen representation has its own pooling"
            )
        if not self.log:
            raise ValueError(
                "log: applies to explicit settings; the chosen representation has its own pooling"
            )
        # Checks sample_rate, octaves, segments and depth.
        choose_representation(
            64,
            sample_rate=self.sample_rate,
            octaves=self.octaves,
            segments=self.segments,
            depth=self.depth,
        )
        if not isinstance(self.level, (bool, np.bool_)):
            raise ValueError(f"level: must be True or False, not {self.level!r}")


def _features_of(rows: Any, params: dict[str, Any]) -> NDArray[np.float32]:
    if "representation" in params:
        return representation_features(rows, params["representation"])
    return features(rows, **params).reshape(len(rows), -1)


def _float32_rows(rows: NDArray[np.floating]) -> NDArray[np.float32]:
    if rows.dtype != np.float32:
        finite = np.abs(rows) <= np.finfo(np.float32).max
        if not np.all(finite):
            raise ValueError("X: a value lies beyond the float32 range")
    return np.ascontiguousarray(rows, dtype=np.float32)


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


class WaveletFeatures(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """Envelopes and signed band outputs of the series and of its first difference.

    The columns, for every signal:

    - ``FingerprintFeatures()`` of the signal, then of its first difference
      (names prefixed ``signal_`` and ``diff_``), with ``envelopes=True``;
    - the signed statistics of the continuous wavelet transform
      (``quorvel.cwt``, half-octave bands from the Nyquist frequency down to
      two cycles over the median training length) of the signal divided by
      its root mean square and of that signal's first difference: for the
      real and the imaginary part of every band and for every bias b, the
      proportion of values above b and the mean of the positive part of
      (value - b), as MiniRocket pools its convolution outputs. The biases
      are the ``quantiles`` of each band's part over the training signals,
      learnt in ``fit``.

    Every column but the envelopes' ``log_rms`` is unchanged when a signal is
    multiplied by a positive factor (up to float32 rounding). ``X`` is a 2-D
    array, one signal per row, or a list of 1-D signals of different lengths.

    Parameters
    ----------
    quantiles : sequence of float, default (0.1, 0.25, 0.5, 0.75, 0.9)
        Training quantiles used as biases, each strictly between 0 and 1.
    envelopes : bool, default True
        Whether the ``FingerprintFeatures`` columns come first.

    Attributes
    ----------
    bands_ : int
        The number of half-octave bands.
    biases_ : numpy.ndarray
        Shape ``(4, bands_, len(quantiles))``: the biases of the signal's real and
        imaginary parts, then of its difference's.

    Raises
    ------
    ValueError
        From ``fit``, for ``quantiles`` or ``envelopes`` out of range (the
        message names the parameter) or signals that cannot be used.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel.sklearn import WaveletFeatures
    >>> X = np.random.default_rng(0).standard_normal((10, 64)).astype(np.float32)
    >>> features = WaveletFeatures(envelopes=False).fit(X)
    >>> features.bands_, features.transform(X).shape  # 4 parts, 9 bands, 5 biases, 2 statistics
    (9, (10, 360))
    >>> str(features.get_feature_names_out()[0])
    'signal_real_band_0.5_q0.1_ppv'
    """

    def __init__(self, quantiles: Sequence[float] = BIAS_QUANTILES, envelopes: bool = True) -> None:
        self.quantiles = quantiles
        self.envelopes = envelopes

    def fit(self, X: Any, y: Any = None) -> WaveletFeatures:
        """Choose the bands from the signals' length and learn the biases; returns self.

        Parameters
        ----------
        X : array_like or sequence of array_like
            Training signals, one per row, or a list of 1-D signals.
        y : ignored
            Accepted for pipelines.

        Returns
        -------
        WaveletFeatures
            This transformer, fitted.

        Raises
        ------
        ValueError
            For parameters out of range or ``X`` that is not signals.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import WaveletFeatures
        >>> fitted = WaveletFeatures().fit(np.random.default_rng(1).standard_normal((4, 256)))
        >>> fitted.biases_.shape
        (4, 13, 5)
        """
        quantiles = self._checked_quantiles()
        signals, groups = self._groups(X, reset=True)
        lengths = [len(row) for row in signals] if isinstance(signals, list) else [signals.shape[1]]
        self.bands_ = signed_band_count(int(np.median(lengths)))
        self.biases_ = signed_biases([rows for _, rows in groups], self.bands_, quantiles)
        if self.envelopes:
            self.signal_envelopes_ = FingerprintFeatures().fit(signals)
            self.diff_envelopes_ = FingerprintFeatures().fit(_differences(signals))
        return self

    def transform(self, X: Any) -> NDArray[np.float32]:
        """The features of every signal of ``X``, one float32 row each.

        Parameters
        ----------
        X : array_like or sequence of array_like
            Signals, one per row, or a list of 1-D signals of different lengths.

        Returns
        -------
        numpy.ndarray
            float32, one row per signal, named by ``get_feature_names_out()``.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        ValueError
            For ``X`` that is not signals, or rows of another length than the
            ones fitted (for a 2-D ``X``).

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import WaveletFeatures
        >>> X = np.random.default_rng(2).standard_normal((6, 128)).astype(np.float32)
        >>> features = WaveletFeatures(envelopes=False).fit(X)
        >>> bool(np.allclose(features.transform(X), features.transform(3 * X), atol=1e-3))
        True
        """
        check_is_fitted(self, "biases_")
        signals, groups = self._groups(X, reset=False)
        signed = np.empty((len(signals), self.biases_.size * 2), np.float32)
        for indices, rows in groups:
            signed[indices] = signed_statistics(rows, self.biases_)
        if not self.envelopes:
            return signed
        return np.concatenate(
            [
                self.signal_envelopes_.transform(signals),
                self.diff_envelopes_.transform(_differences(signals)),
                signed,
            ],
            axis=1,
        )

    def get_feature_names_out(self, input_features: ArrayLike | None = None) -> NDArray[np.object_]:
        """The output columns' names.

        Parameters
        ----------
        input_features : array_like, optional
            Accepted for pipelines.

        Returns
        -------
        numpy.ndarray
            The names, of dtype object.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import WaveletFeatures
        >>> features = WaveletFeatures().fit(np.random.default_rng(3).standard_normal((4, 64)))
        >>> [str(name) for name in features.get_feature_names_out()[[0, -1]]]
        ['signal_log_rms', 'diff_imag_band_0.03125_q0.9_mpv']
        """
        check_is_fitted(self, "biases_")
        names = signed_names(self.bands_, tuple(float(q) for q in self.quantiles))
        if self.envelopes:
            names = (
                [f"signal_{name}" for name in self.signal_envelopes_.get_feature_names_out()]
                + [f"diff_{name}" for name in self.diff_envelopes_.get_feature_names_out()]
                + names
            )
        return np.asarray(names, dtype=object)

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.transformer_tags.preserves_dtype = ["float32"]
        return tags

    def _checked_quantiles(self) -> tuple[float, ...]:
        try:
            values = tuple(self.quantiles)
        except TypeError:
            values = ()
        if (
            not values
            or any(
                isinstance(q, bool) or not isinstance(q, (int, float, np.number)) for q in values
            )
            or not all(0 < q < 1 for q in values)
        ):
            raise ValueError(
                "quantiles: must be a non-empty sequence of numbers strictly between 0 and 1, "
                f"not {self.quantiles!r}"
            )
        if not isinstance(self.envelopes, (bool, np.bool_)):
            raise ValueError(f"envelopes: must be True or False, not {self.envelopes!r}")
        return tuple(float(q) for q in values)

    def _signals(self, X: Any, reset: bool) -> Any:
        if _is_ragged(X):
            return _ragged_rows(X)
        rows = validate_data(self, X, dtype=(np.float64, np.float32), reset=reset)
        return _float32_rows(rows)

    def _groups(self, X: Any, reset: bool) -> tuple[Any, list[tuple[NDArray[np.intp], Any]]]:
        """The signals, and their indices and rows grouped by length (2-D arrays)."""
        signals = self._signals(X, reset=reset)
        if isinstance(signals, np.ndarray):
            return signals, [(np.arange(len(signals)), signals)]
        if reset and hasattr(self, "n_features_in_"):
            del self.n_features_in_
        by_length: dict[int, list[int]] = {}
        for index, row in enumerate(signals):
            by_length.setdefault(len(row), []).append(index)
        groups = [
            (np.asarray(indices), np.stack([signals[i] for i in indices]))
            for indices in by_length.values()
        ]
        return signals, groups


def _differences(signals: Any) -> Any:
    """The first difference of each signal; a signal of one sample gives [0]."""
    if isinstance(signals, np.ndarray):
        if signals.shape[1] < 2:
            return np.zeros_like(signals)
        return np.diff(signals, axis=1)
    return [np.diff(row) if len(row) > 1 else np.zeros(1, np.float32) for row in signals]


class FingerprintClassifier(ClassifierMixin, BaseEstimator):  # type: ignore[misc]
    """Fingerprint features, standardised, into a ridge classifier, with settings chosen in ``fit``.

    ``fit(X, y)`` computes ``FingerprintFeatures`` with the richest settings
    of ``grid`` on the training signals only, scores each setting of
    ``grid`` by cross-validation over those signals (``cv`` folds; in each,
    ``StandardScaler`` and ``RidgeClassifierCV(alphas)`` are fitted on the
    folds' training part and scored on the rest), keeps the best (the
    earliest on a tie), and fits the final model on all of ``X``. Every
    feature depends on its own signal only, so computing them once for the
    whole training set and then splitting gives what splitting first would.
    Nothing of the data given to ``predict`` or ``score`` is seen by the
    choice.

    Parameters
    ----------
    grid : sequence of dict or None, default None
        Parameter settings of ``FingerprintFeatures`` to choose among
        (None: ``SELECTION_GRID``). Each is applied on top of the
        transformer's other parameters given here.
    cv : int or cross-validation splitter, default 5
        As for scikit-learn's ``cross_val_score``. An int asks for that many
        stratified folds, fewer where the smallest class has fewer training
        signals (one fold per signal of that class); when a class has a
        single training signal no stratified split exists, and the first
        setting of ``grid`` is kept (its ``cv_scores_`` are NaN).
    alphas : array-like, default ``numpy.logspace(-3, 3, 13)``
        Ridge penalties ``RidgeClassifierCV`` chooses among by its
        leave-one-out error.
    sample_rate, octaves, level, n_jobs :
        As for ``FingerprintFeatures``.

    Attributes
    ----------
    best_params_ : dict
        The chosen setting of ``grid``.
    cv_scores_ : list of float
        Mean cross-validated accuracy of each setting of ``grid``, in order.
    features_ : FingerprintFeatures
        The fitted transformer with the chosen setting.
    model_ : Pipeline
        The fitted ``StandardScaler`` and ``RidgeClassifierCV``.
    classes_ : ndarray
        The class labels.

    Raises
    ------
    ValueError
        From ``fit``, for an empty ``grid`` or as many labels as signals not
        given.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel.sklearn import SELECTION_GRID, FingerprintClassifier
    >>> rng = np.random.default_rng(0)
    >>> t = np.arange(512)
    >>> tones = [np.sin(rng.uniform(0.3, 1.0) * t) for _ in range(12)]
    >>> noises = [rng.standard_normal(512) for _ in range(12)]
    >>> model = FingerprintClassifier(cv=3).fit(tones + noises, [0] * 12 + [1] * 12)
    >>> model.best_params_ in SELECTION_GRID
    True
    >>> model.predict([np.sin(0.5 * t), rng.standard_normal(512)]).tolist()
    [0, 1]
    """

    def __init__(
        self,
        grid: Sequence[dict[str, Any]] | None = None,
        cv: Any = 5,
        alphas: ArrayLike | None = None,
        sample_rate: float | None = None,
        octaves: float | None = None,
        level: bool = True,
        n_jobs: int | None = None,
    ) -> None:
        self.grid = grid
        self.cv = cv
        self.alphas = alphas
        self.sample_rate = sample_rate
        self.octaves = octaves
        self.level = level
        self.n_jobs = n_jobs

    def fit(self, X: Any, y: ArrayLike) -> FingerprintClassifier:
        """Choose the setting by cross-validation on ``(X, y)`` and fit with it.

        Parameters
        ----------
        X : array_like or sequence of array_like
            Training signals, one per row, or a list of 1-D signals.
        y : array_like
            One label per signal.

        Returns
        -------
        FingerprintClassifier
            This classifier, fitted.

        Raises
        ------
        ValueError
            For an empty ``grid``, or as many labels as signals not given.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import FingerprintClassifier
        >>> X = np.random.default_rng(1).standard_normal((20, 64))
        >>> X[10:] *= np.hanning(64)  # the second class fades in and out
        >>> model = FingerprintClassifier(cv=2).fit(X, [0] * 10 + [1] * 10)
        >>> len(model.cv_scores_), model.classes_.tolist()
        (4, [0, 1])
        """
        grid = [dict(entry) for entry in (SELECTION_GRID if self.grid is None else self.grid)]
        if not grid:
            raise ValueError("grid: at least one setting is needed")
        base = dict(
            sample_rate=self.sample_rate, octaves=self.octaves, level=self.level, n_jobs=self.n_jobs
        )
        X, labels = self._signals_and_labels(X, y)
        candidates = [FingerprintFeatures(**{**base, **entry}).fit(X) for entry in grid]
        self.classes_ = np.unique(labels)

        # Candidates whose columns are all among a richer one's share its features.
        richest = max(candidates, key=lambda c: len(c.get_feature_names_out()))
        computed = richest.transform(X)
        position = {name: i for i, name in enumerate(richest.get_feature_names_out())}
        self.cv_scores_: list[float] = []
        folds = self._folds(labels)
        for candidate in candidates:
            if folds is None:
                self.cv_scores_.append(math.nan)
                continue
            names = candidate.get_feature_names_out()
            if all(name in position for name in names):
                columns = computed[:, [position[name] for name in names]]
            else:
                columns = candidate.transform(X)
            scores = cross_val_score(self._model(), columns, labels, cv=folds)
            self.cv_scores_.append(float(np.mean(scores)))
        best = 0 if folds is None else int(np.argmax(self.cv_scores_))
        self.best_params_ = grid[best]
        self.features_ = candidates[best]
        self.model_: Pipeline = self._model().fit(self.features_.transform(X), labels)
        return self

    def predict(self, X: Any) -> NDArray[Any]:
        """The class of every signal of ``X``.

        Parameters
        ----------
        X : array_like or sequence of array_like
            Signals, as for ``fit``.

        Returns
        -------
        numpy.ndarray
            One label per signal.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import FingerprintClassifier
        >>> t = np.arange(256)
        >>> sines = [np.sin(0.2 * t), np.sin(0.25 * t)]
        >>> X = sines + [np.sign(sine) for sine in sines]
        >>> model = FingerprintClassifier(cv=2).fit(X * 3, ["sine", "sine", "square", "square"] * 3)
        >>> model.predict([np.sign(np.sin(0.22 * t))]).tolist()
        ['square']
        """
        check_is_fitted(self, "model_")
        result: NDArray[Any] = self.model_.predict(self.features_.transform(self._signals(X)))
        return result

    def decision_function(self, X: Any) -> NDArray[np.float64]:
        """The ridge classifier's scores for every signal of ``X``.

        Parameters
        ----------
        X : array_like or sequence of array_like
            Signals, as for ``fit``.

        Returns
        -------
        numpy.ndarray
            One score per signal for two classes (positive for the second),
            else one column per class.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.

        Examples
        --------
        >>> import numpy as np
        >>> from quorvel.sklearn import FingerprintClassifier
        >>> t = np.arange(256)
        >>> sines = [np.sin(0.2 * t), np.sin(0.25 * t)]
        >>> X = sines + [np.sign(sine) for sine in sines]
        >>> model = FingerprintClassifier(cv=2).fit(X * 3, [0, 0, 1, 1] * 3)
        >>> model.decision_function(X[:1] + X[2:3]).shape
        (2,)
        """
        check_is_fitted(self, "model_")
        result: NDArray[np.float64] = self.model_.decision_function(
            self.features_.transform(self._signals(X))
        )
        return result

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # The estimator checks' toy data (points of two to four coordinates)
        # are no signals: their features are not expected to separate classes.
        tags.classifier_tags.poor_score = True
        return tags

    def _signals_and_labels(self, X: Any, y: Any) -> tuple[Any, NDArray[Any]]:
        """``X`` checked as in ``FingerprintFeatures.fit`` (remembering the
        signals' length when they share one) and the class label of each."""
        if y is None:
            raise ValueError(
                f"{type(self).__name__} requires y to be passed, but the target y is None."
            )
        if _is_ragged(X):
            if hasattr(self, "n_features_in_"):
                del self.n_features_in_
            labels = np.asarray(y)
            if labels.ndim != 1 or len(labels) != len(X):
                raise ValueError(f"y: {labels.size} labels for {len(X)} signals")
        else:
            X, labels = validate_data(self, X, y, dtype=(np.float64, np.float32), reset=True)
        check_classification_targets(labels)
        return X, labels

    def _signals(self, X: Any) -> Any:
        """``X`` to be classified: signals of the length seen in ``fit``, when it had one."""
        if _is_ragged(X):
            return X
        return validate_data(self, X, dtype=(np.float64, np.float32), reset=False)

    def _folds(self, labels: NDArray[Any]) -> Any:
        """The cross-validation of ``cv``: an int becomes stratified folds, at
        most as many as the smallest class has signals, and None when a class
        has a single one (no stratified split exists); a splitter is kept."""
        if isinstance(self.cv, bool) or not isinstance(self.cv, (int, np.integer)):
            return self.cv
        smallest = int(np.unique(labels, return_counts=True)[1].min())
        if smallest < 2 <= self.cv:
            return None
        return StratifiedKFold(n_splits=min(int(self.cv), max(smallest, 2)))

    def _model(self) -> Pipeline:
        alphas = np.logspace(-3, 3, 13) if self.alphas is None else np.asarray(self.alphas)
        return make_pipeline(StandardScaler(), RidgeClassifierCV(alphas=alphas))
