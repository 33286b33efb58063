"""From fingerprints to fixed-length features and matches.

A fingerprint is as long as its signal. The functions here cut signals into
frames, pool fingerprints over time into one vector per signal, compare
fingerprints directly, and find the most similar stored vectors for a query.

Everything here is plain NumPy around ``quorvel.fingerprint``; NumPy is
imported when this module is, which ``import quorvel`` defers until one of
these names is first used.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from typing import Any, Literal, NamedTuple, cast

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _quorvel_core import WSTConfig, fingerprint
from quorvel.errors import SettingsError
from quorvel.settings import Settings, check_settings, padded_length

Setting = tuple[int, int, int]
"""One fingerprint configuration as ``(J, Q, depth)``."""

DEFAULT_SETTINGS: tuple[Setting, ...] = (
    (1, 1, 1),
    (2, 1, 1),
    (4, 1, 1),
    (6, 1, 1),
    (8, 1, 1),
    (10, 1, 1),
    (12, 1, 1),
    (14, 1, 1),
    (3, 1, 2),
    (6, 1, 2),
    (9, 1, 2),
    (12, 1, 2),
    (15, 1, 2),
)
"""The configurations ``features`` uses by default.

Eight one-layer settings whose single response lies an octave apart, centred
on pi / 2**j radians per sample for j = 0 to 7: the envelope of each band
(with ``(2j, 1, 1)`` the one layer uses response j). Then five two-layer
settings ``(3j, 1, 2)`` for j = 1 to 5: the envelope of octave j seen through
octave 2j, that is its slow modulation. Chosen on the synthetic
classification task of ``bench/bench_features.py --candidates``, where they
beat one-layer octaves alone, half-octave steps and a smaller set.
"""

DEFAULT_POOL: tuple[str, ...] = ("mean", "std", "max")
"""The statistics ``features`` pools each fingerprint with by default."""

POOL_STATISTICS: tuple[str, ...] = ("mean", "std", "max", "min")
"""Every statistic ``pool`` may name: population standard deviation (ddof 0)."""

LOG_FLOOR = 1e-30
"""With ``log=True`` a statistic below this is taken as this before its logarithm."""

# Frames are fingerprinted in batches of at most this many samples, so that a
# long recording in short frames needs memory for a few frames only.
_FRAME_BATCH_SAMPLES = 1 << 20

# Stored rows compared with the queries at once by ``match``.
_MATCH_BLOCK_ROWS = 16384


# --------------------------------------------------------------------- frames


def frames(
    x: ArrayLike, length: int, hop: int, *, tail: Literal["pad", "drop"] = "pad"
) -> tuple[NDArray[np.generic], NDArray[np.intp]]:
    """Cut a signal (1-D) or each row of a batch (2-D) into frames.

    Frame ``f`` holds samples ``starts[f]`` to ``starts[f] + length - 1`` of
    the last axis, with ``starts[f] = f * hop``. Returns ``(frames, starts)``:

    - 1-D ``x`` of N samples: frames of shape ``(F, length)``;
    - 2-D ``x`` of shape ``(B, N)``: frames of shape ``(B, F, length)``, the
      same F frames of every row;
    - ``starts``: the F start positions, an integer array of shape ``(F,)``.

    ``tail="pad"`` (the default) keeps every sample: frames follow one another
    until one reaches the end of the signal, and the samples of the last frame
    beyond the end are zeros. Then F = 0 for N = 0, otherwise
    ``min(ceil(N / hop), 1 + ceil(max(N - length, 0) / hop))``; a signal
    shorter than one frame gives one zero-padded frame, and with ``hop``
    larger than ``length`` the samples between frames are skipped but no frame
    starts past the end. ``tail="drop"`` keeps only whole frames: F = 0 when
    N < length, otherwise ``1 + (N - length) // hop``.

    The frames are a read-only view of ``x`` (NumPy's ``sliding_window_view``)
    when no padding is needed, and a read-only view of a zero-padded copy
    otherwise. Their dtype is ``x``'s.

    Parameters
    ----------
    x : array_like
        One signal (1-D) or a batch of signals of one length (2-D, one per row).
    length : int
        Samples per frame, at least 1.
    hop : int
        Samples from the start of one frame to the start of the next, at least 1.
    tail : {"pad", "drop"}, default "pad"
        Keep every sample, padding the last frame with zeros, or keep whole
        frames only.

    Returns
    -------
    frames : numpy.ndarray
        ``(F, length)`` for 1-D ``x``, ``(B, F, length)`` for 2-D, read-only,
        of ``x``'s dtype.
    starts : numpy.ndarray
        The first sample of each frame, shape ``(F,)``.

    Raises
    ------
    ValueError
        For ``x`` of another rank, a ``length`` or ``hop`` below 1, or another
        ``tail``; the message names the argument.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> frames, starts = quorvel.frames(np.arange(11), 4, 3)
    >>> frames
    array([[ 0,  1,  2,  3],
           [ 3,  4,  5,  6],
           [ 6,  7,  8,  9],
           [ 9, 10,  0,  0]])
    >>> starts
    array([0, 3, 6, 9])
    >>> quorvel.frames(np.arange(11), 4, 3, tail="drop")[1]
    array([0, 3, 6])
    """
    array = np.asarray(x)
    if array.ndim not in (1, 2):
        raise ValueError(f"x: frames needs a 1-D or 2-D array, not {array.ndim}-D")
    length = positive_int("length", length)
    hop = positive_int("hop", hop)
    if tail not in ("pad", "drop"):
        raise ValueError(f"tail: must be 'pad' or 'drop', not {tail!r}")

    n = array.shape[-1]
    count = _frame_count(n, length, hop, tail)
    starts = np.arange(count, dtype=np.intp) * hop
    if count == 0:
        empty = np.empty(array.shape[:-1] + (0, length), array.dtype)
        empty.flags.writeable = False
        return empty, starts
    needed = int(starts[-1]) + length
    if needed > n:
        padding = [(0, 0)] * (array.ndim - 1) + [(0, needed - n)]
        array = np.pad(array, padding)
    windows = np.lib.stride_tricks.sliding_window_view(array, length, axis=-1)
    view = windows[..., : (count - 1) * hop + 1 : hop, :]
    view.flags.writeable = False
    return view, starts


def _frame_count(n: int, length: int, hop: int, tail: str) -> int:
    if tail == "drop":
        return 0 if n < length else 1 + (n - length) // hop
    if n == 0:
        return 0
    return min(-(-n // hop), 1 + -(-max(n - length, 0) // hop))


# -------------------------------------------------------------------- pooling


def feature_names(
    *,
    settings: Sequence[Setting] = DEFAULT_SETTINGS,
    pool: Sequence[str] = DEFAULT_POOL,
    segments: int = 1,
    log: bool = True,
) -> list[str]:
    """The names of the columns ``features`` returns for the same arguments, in order.

    The order is: each setting in turn, within it each segment from the start
    of the signal to its end, within that each statistic in the order given.
    A name reads ``J8_Q1_depth2_part0_log_mean`` (``..._part0_mean`` with
    ``log=False``).

    Parameters
    ----------
    settings : sequence of (int, int, int), default DEFAULT_SETTINGS
        The ``(J, Q, depth)`` configurations, as for ``features``.
    pool : sequence of str, default ("mean", "std", "max")
        The statistics, any of ``"mean"``, ``"std"``, ``"max"``, ``"min"``.
    segments : int, default 1
        Equal parts of each signal pooled separately.
    log : bool, default True
        Whether the features are logarithms (``log_`` in the names).

    Returns
    -------
    list of str
        One name per column, ``len(settings) * segments * len(pool)`` in all.

    Raises
    ------
    ValueError
        For a setting the engine refuses, an unknown statistic or a
        ``segments`` below 1; the message names the argument.

    Examples
    --------
    >>> import quorvel
    >>> quorvel.feature_names(settings=[(8, 1, 2)], pool=["mean", "max"], segments=2)
    ['J8_Q1_depth2_part0_log_mean', 'J8_Q1_depth2_part0_log_max',
     'J8_Q1_depth2_part1_log_mean', 'J8_Q1_depth2_part1_log_max']
    >>> len(quorvel.feature_names())  # 13 default settings x 3 statistics
    39
    >>> quorvel.feature_names()[:2]
    ['J1_Q1_depth1_part0_log_mean', 'J1_Q1_depth1_part0_log_std']
    """
    checked = _check_settings(settings)
    statistics = _check_pool(pool)
    segments = positive_int("segments", segments)
    prefix = "log_" if _check_log(log) else ""
    return [
        f"J{J}_Q{Q}_depth{depth}_part{part}_{prefix}{statistic}"
        for J, Q, depth in checked
        for part in range(segments)
        for statistic in statistics
    ]


def pool_fingerprints(
    fingerprints: ArrayLike | Sequence[ArrayLike],
    *,
    pool: Sequence[str] = DEFAULT_POOL,
    segments: int = 1,
    log: bool = True,
) -> NDArray[np.float32]:
    """Pool fingerprints over time into one float32 vector each.

    ``fingerprints`` is one fingerprint (1-D), a batch (2-D, one per row) or a
    list of 1-D fingerprints of different lengths, as ``quorvel.fingerprint``
    or ``quorvel fingerprint`` made them. Each is split into ``segments``
    equal parts (part k covers samples ``k*N // segments`` to
    ``(k+1)*N // segments - 1`` of its N samples) and each statistic of
    ``pool`` is taken over each part in float64; with ``log`` (the default)
    the result is its natural logarithm, ``log(max(statistic, LOG_FLOOR))``,
    and then rounded to float32. The result has ``segments * len(pool)`` columns, part by part,
    the statistics in the order given; it is 1-D for 1-D input and 2-D
    otherwise.

    ``segments=1`` pools the whole fingerprint, which does not change when the
    signal is shifted in time; more parts keep coarse timing. The logarithm
    turns a change of the signal's level into the same offset on every
    feature, which a linear model can discount; without it a louder copy of a
    sound looks like another sound.

    Parameters
    ----------
    fingerprints : array_like or sequence of array_like
        One fingerprint (1-D), a batch (2-D, one per row) or a list of 1-D
        fingerprints of different lengths.
    pool : sequence of str, default ("mean", "std", "max")
        The statistics, any of ``"mean"``, ``"std"`` (population, ddof 0),
        ``"max"``, ``"min"``.
    segments : int, default 1
        Equal parts of each fingerprint pooled separately.
    log : bool, default True
        Take the natural logarithm of each statistic (floored at
        ``LOG_FLOOR``).

    Returns
    -------
    numpy.ndarray
        float32, ``segments * len(pool)`` columns; 1-D for one fingerprint,
        else one row per fingerprint.

    Raises
    ------
    ValueError
        For an unknown statistic, a ``segments`` below 1, an input of another
        rank, or a fingerprint with fewer values than ``segments``.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> fp = np.array([1.0, 2.0, 3.0, 6.0], np.float32)
    >>> quorvel.pool_fingerprints(fp, pool=["mean", "max"], log=False)
    array([3., 6.], dtype=float32)
    >>> quorvel.pool_fingerprints(fp, pool=["min", "max"], segments=2, log=False)
    array([1., 2., 3., 6.], dtype=float32)
    >>> quorvel.pool_fingerprints([fp, fp[:2]], pool=["mean"], log=False)  # two lengths
    array([[3. ],
           [1.5]], dtype=float32)
    """
    statistics = _check_pool(pool)
    segments = positive_int("segments", segments)
    log = _check_log(log)
    rows, single = _as_rows(fingerprints, "fingerprints")
    result = np.empty((len(rows), segments * len(statistics)), np.float32)
    for index, row in enumerate(rows):
        _check_row_length(row.shape[0], segments, index)
    by_length: dict[int, list[int]] = {}
    for index, row in enumerate(rows):
        by_length.setdefault(row.shape[0], []).append(index)
    for indices in by_length.values():
        block = np.stack([rows[index] for index in indices])
        result[indices] = _pool_rows(block, statistics, segments, log)
    return result[0] if single else result


def features(
    x: ArrayLike | Sequence[ArrayLike],
    *,
    settings: Sequence[Setting] = DEFAULT_SETTINGS,
    pool: Sequence[str] = DEFAULT_POOL,
    segments: int = 1,
    frame: int | None = None,
    hop: int | None = None,
    log: bool = True,
) -> NDArray[np.float32]:
    """One float32 feature vector per signal, of the same length whatever the signal's.

    ``x`` is one signal (1-D array-like), a batch (2-D, one signal per row) or
    a list of 1-D signals of different lengths; the result is one vector
    (1-D) for one signal and one row per signal otherwise, with the columns
    named by ``feature_names(settings=..., pool=..., segments=..., log=...)``.

    For each ``(J, Q, depth)`` of ``settings`` every signal is fingerprinted
    with ``quorvel.fingerprint`` and the fingerprint pooled as
    ``pool_fingerprints`` does: each statistic of ``pool`` over each of
    ``segments`` equal parts of the signal, as its logarithm unless
    ``log=False``. Before fingerprinting, each signal
    is zero-padded to the next power of two and only the fingerprint of its
    own N samples is kept. The engine pads to that length anyway, but places
    its bands on the grid of the unpadded length; padding first puts every
    band at the same frequency whatever the signal's length (response j is
    centred on pi * 2**(-j/Q) radians per sample).

    With ``frame`` (samples), each signal is cut into frames of that length
    every ``hop`` samples (default: ``frame``), the last one zero-padded (see
    ``frames``), and each frame is fingerprinted on its own, padded to a power
    of two as above. The statistics are then taken over the fingerprint
    samples of every frame that fall within the signal, a sample at position t
    counting towards part ``t * segments // N``. Frames are fingerprinted a
    few at a time, so a long recording needs memory for a few frames only.

    A setting with depth 0 pools the signal itself (the engine returns it
    unchanged).

    Parameters
    ----------
    x : array_like or sequence of array_like
        One signal (1-D), a batch (2-D, one signal per row) or a list of 1-D
        signals of different lengths.
    settings : sequence of (int, int, int), default DEFAULT_SETTINGS
        The ``(J, Q, depth)`` configurations to fingerprint with.
    pool : sequence of str, default ("mean", "std", "max")
        The statistics taken over time, as for ``pool_fingerprints``.
    segments : int, default 1
        Equal parts of each signal pooled separately.
    frame : int, optional
        Fingerprint each signal in frames of this many samples.
    hop : int, optional
        Samples between frame starts (default: ``frame``); needs ``frame``.
    log : bool, default True
        Take the natural logarithm of each statistic.

    Returns
    -------
    numpy.ndarray
        float32 of ``len(settings) * segments * len(pool)`` columns, named by
        ``feature_names``; 1-D for one signal, else one row per signal.

    Raises
    ------
    ValueError
        Naming the argument: a setting the engine refuses (a negative value,
        ``J*Q = 0`` with depth 1 or more, more responses than its filter bank
        holds), an unknown statistic, a non-positive ``segments``, ``frame``
        or ``hop``, ``hop`` without ``frame``, an empty signal, or a signal
        with fewer samples than ``segments``.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> rng = np.random.default_rng(0)
    >>> signals = [rng.standard_normal(n).astype(np.float32) for n in (1000, 3000)]
    >>> quorvel.features(signals).shape  # 13 settings x 3 statistics, any lengths
    (2, 39)
    >>> quorvel.features(signals[0], settings=[(8, 1, 2)], segments=2).shape
    (6,)
    >>> quiet = quorvel.features(signals[0] / 10, settings=[(4, 1, 1)], pool=["mean"])
    >>> loud = quorvel.features(signals[0], settings=[(4, 1, 1)], pool=["mean"])
    >>> print(f"{float(loud[0] - quiet[0]):.4f}")  # log(10): a level is an offset
    2.3026
    """
    checked = _check_settings(settings)
    statistics = _check_pool(pool)
    segments = positive_int("segments", segments)
    log = _check_log(log)
    if frame is not None:
        frame = positive_int("frame", frame)
        hop = frame if hop is None else positive_int("hop", hop)
    elif hop is not None:
        raise ValueError("hop: a hop needs a frame length (frame=...)")

    rows, single = _as_rows(x, "x")
    width = segments * len(statistics)
    result = np.empty((len(rows), len(checked) * width), np.float32)
    for index, row in enumerate(rows):
        _check_row_length(row.shape[0], segments, index)
    for position, setting in enumerate(checked):
        columns = slice(position * width, (position + 1) * width)
        if frame is None:
            for indices, fingerprints in _whole_fingerprints(rows, setting):
                result[indices, columns] = _pool_rows(fingerprints, statistics, segments, log)
        else:
            assert hop is not None
            for index, row in enumerate(rows):
                result[index, columns] = _pool_frames(
                    row, setting, frame, hop, statistics, segments, log
                )
    return result[0] if single else result


def _whole_fingerprints(
    rows: list[NDArray[np.float32]], setting: Setting
) -> Iterator[tuple[list[int], NDArray[np.float32]]]:
    """Fingerprints of whole signals, one engine call per group of equal lengths."""
    by_length: dict[int, list[int]] = {}
    for index, row in enumerate(rows):
        by_length.setdefault(row.shape[0], []).append(index)
    for n, indices in by_length.items():
        padded = np.zeros((len(indices), padded_length(n)), np.float32)
        for slot, index in enumerate(indices):
            padded[slot, :n] = rows[index]
        yield indices, fingerprint(padded, WSTConfig(*setting))[:, :n]


def _pool_frames(
    row: NDArray[np.float32],
    setting: Setting,
    frame: int,
    hop: int,
    statistics: Sequence[str],
    segments: int,
    log: bool,
) -> NDArray[np.float32]:
    n = row.shape[0]
    windows, starts = frames(row, frame, hop)
    cfg = WSTConfig(*setting)
    padded = padded_length(frame)
    per_batch = max(1, _FRAME_BATCH_SAMPLES // padded)
    parts = [_Moments() for _ in range(segments)]
    offsets = np.arange(frame)
    for first in range(0, len(starts), per_batch):
        batch = np.zeros((min(per_batch, len(starts) - first), padded), np.float32)
        batch[:, :frame] = windows[first : first + len(batch)]
        fp = fingerprint(batch, cfg)[:, :frame]
        positions = starts[first : first + len(batch), None] + offsets
        inside = positions < n
        part_of = positions * segments // n
        for part, moments in enumerate(parts):
            moments.add(fp[inside & (part_of == part)])
    if any(moments.count == 0 for moments in parts):
        raise ValueError(
            f"hop: frames of {frame} samples every {hop} leave a part of a "
            f"signal of {n} samples without any frame; use a smaller hop or "
            f"fewer segments"
        )
    values = np.array([moments.statistic(name) for moments in parts for name in statistics])
    return _finish(values, log)


class _Moments:
    """Count, mean, sum of squared deviations, max and min, merged batch by batch.

    Batches are merged with Chan et al.'s pairwise update, which keeps the
    variance accurate where a running sum of squares would cancel.
    """

    def __init__(self) -> None:
        self.count = 0
        self.mean = 0.0
        self.m2 = 0.0
        self.max = -np.inf
        self.min = np.inf

    def add(self, values: NDArray[np.float32]) -> None:
        if values.size == 0:
            return
        wide = values.astype(np.float64)
        count = wide.size
        mean = float(wide.mean())
        m2 = float(np.square(wide - mean).sum())
        total = self.count + count
        delta = mean - self.mean
        self.m2 += m2 + delta * delta * self.count * count / total
        self.mean += delta * count / total
        self.count = total
        self.max = max(self.max, float(wide.max()))
        self.min = min(self.min, float(wide.min()))

    def statistic(self, name: str) -> float:
        if name == "mean":
            return self.mean
        if name == "std":
            return float(np.sqrt(self.m2 / self.count))
        return self.max if name == "max" else self.min


def _pool_rows(
    fps: NDArray[np.float32], statistics: Sequence[str], segments: int, log: bool
) -> NDArray[np.float32]:
    """``_pool_row`` of every row of a 2-D block of fingerprints of one length, at once."""
    rows, n = fps.shape
    starts = np.arange(segments) * n // segments
    counts = np.diff(np.append(starts, n))
    wide = fps.astype(np.float64)
    mean = np.add.reduceat(wide, starts, axis=1) / counts
    pooled = {"mean": mean}
    if "std" in statistics:
        deviations = wide - np.repeat(mean, counts, axis=1)
        pooled["std"] = np.sqrt(np.add.reduceat(deviations * deviations, starts, axis=1) / counts)
    if "max" in statistics:
        pooled["max"] = np.maximum.reduceat(wide, starts, axis=1)
    if "min" in statistics:
        pooled["min"] = np.minimum.reduceat(wide, starts, axis=1)
    values = np.stack([pooled[name] for name in statistics], axis=2).reshape(rows, -1)
    return _finish(values, log)


def _finish(values: NDArray[np.float64], log: bool) -> NDArray[np.float32]:
    """Pooled statistics as features: their logarithm, if asked, in float32."""
    if log:
        values = np.log(np.maximum(values, LOG_FLOOR))
    return values.astype(np.float32)


_STATISTICS: dict[str, Callable[[NDArray[np.float64]], float]] = {
    "mean": lambda values: float(np.mean(values)),
    "std": lambda values: float(np.std(values)),
    "max": lambda values: float(np.max(values)),
    "min": lambda values: float(np.min(values)),
}


# ------------------------------------------------------------------ matching


def similarity(a: ArrayLike, b: ArrayLike) -> NDArray[np.float64]:
    """How alike two sets of fingerprints are, whatever their timing: 0 to 1 (equal).

    For fingerprints x (a row of ``a``) and y (a row of ``b``), both sorted by
    value, the similarity is ``1 - |x - y| / (|x| + |y|)`` with ``|.|`` the
    Euclidean norm: 1 when they hold the same values in any order, 0 when
    x = -y, and 1 when both are all zeros. A shift in time moves a
    fingerprint without changing its values, so it does not count. This is
    the measure ``quorvel demo`` prints.

    ``a`` and ``b`` are each one fingerprint (1-D) or several of one length
    (2-D, one per row); the result has one row per fingerprint of ``a`` and
    one column per fingerprint of ``b``. When the two lengths differ, the
    sorted values of both are first read at the same quantiles, by linear
    interpolation onto the longer length's grid of ``(i + 0.5) / length``.

    Parameters
    ----------
    a, b : array_like
        One fingerprint (1-D) or several of one length (2-D, one per row).

    Returns
    -------
    numpy.ndarray
        float64 of shape ``(rows of a, rows of b)``, from 0 to 1.

    Raises
    ------
    ValueError
        For an input of another rank, or fingerprints without values.

    Examples
    --------
    >>> import quorvel
    >>> quorvel.similarity([1, 2, 3, 4], [4, 3, 2, 1])  # the same values, in another order
    array([[1.]])
    >>> quorvel.similarity([3, 0], [[0, 1], [0, 3]])  # sorted: |x - y| = 2, |x| + |y| = 4
    array([[0.5, 1. ]])
    """
    x = _as_matrix(a, "a")
    y = _as_matrix(b, "b")
    if x.shape[1] == 0 or y.shape[1] == 0:
        raise ValueError("a, b: fingerprints must hold at least one value")
    x = np.sort(x, axis=1)
    y = np.sort(y, axis=1)
    if x.shape[1] != y.shape[1]:
        length = max(x.shape[1], y.shape[1])
        x = _quantiles(x, length)
        y = _quantiles(y, length)
    norms_y = np.linalg.norm(y, axis=1)
    result = np.empty((x.shape[0], y.shape[0]))
    for index, row in enumerate(x):
        norms = np.linalg.norm(row) + norms_y
        result[index] = 1.0 - np.linalg.norm(row - y, axis=1) / np.where(norms > 0, norms, 1.0)
    return result


def _as_matrix(values: ArrayLike, name: str) -> NDArray[np.float64]:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1:
        array = array[None, :]
    if array.ndim != 2:
        raise ValueError(f"{name}: must be 1-D or 2-D, not {array.ndim}-D")
    return array


def _quantiles(sorted_rows: NDArray[np.float64], length: int) -> NDArray[np.float64]:
    n = sorted_rows.shape[1]
    if n == length:
        return sorted_rows
    grid = (np.arange(length) + 0.5) / length
    knots = (np.arange(n) + 0.5) / n
    result: NDArray[np.float64] = np.stack([np.interp(grid, knots, row) for row in sorted_rows])
    return result


class Matches(NamedTuple):
    """The result of ``match``: for each query, the stored rows found, best first."""

    rows: NDArray[np.intp]
    """Row numbers in the stored features, shape ``(queries, K)``."""
    similarity: NDArray[np.float32]
    """Their cosine similarities to the query, from -1 to 1, same shape."""


def match(
    queries: ArrayLike, stored: ArrayLike, *, top: int = 5, block_rows: int = _MATCH_BLOCK_ROWS
) -> Matches:
    """The ``top`` stored feature vectors most similar to each query, best first.

    ``queries`` (Q, D) and ``stored`` (S, D) are feature vectors, for example
    from ``features`` or from ``pool_fingerprints`` of stored fingerprints; a
    1-D query is one row. Similarity is the cosine similarity of standardised
    features: every column is centred and scaled by the mean and standard
    deviation of the stored vectors (a column that does not vary is only
    centred), so that no feature counts more because of its units, and a
    vector that is zero after that has similarity 0 to everything.

    The search is brute force: the stored vectors are standardised and
    compared with all queries ``block_rows`` rows at a time (memory for one
    block of Q x ``block_rows`` similarities), keeping the best ``top`` seen
    so far. K = min(``top``, S); ties go to the lower row number. Returns
    ``Matches(rows, similarity)``, both of shape (Q, K).

    To find copies of a recording (the same sound shifted or lightly
    disturbed), pool with ``log=False``: in logarithms a faint added noise
    lifts a band the sound leaves empty by orders of magnitude. The logarithm
    suits classifying sounds whose level varies.

    Parameters
    ----------
    queries : array_like
        Feature vectors to look up, ``(Q, D)``, or one vector ``(D,)``.
    stored : array_like
        The feature vectors searched, ``(S, D)``.
    top : int, default 5
        How many stored rows to return for each query, at most S.
    block_rows : int, default 16384
        Stored rows compared with the queries at once (bounds the memory).

    Returns
    -------
    Matches
        ``rows`` (stored row numbers, best first) and ``similarity`` (their
        cosine similarities, float32), both of shape ``(Q, K)``.

    Raises
    ------
    ValueError
        For a ``top`` or ``block_rows`` below 1, inputs of another rank, no
        stored rows, or queries and stored vectors of different widths.

    Examples
    --------
    >>> import quorvel
    >>> from quorvel import demo
    >>> batch = demo.make_batch()  # 8 originals, then a shifted and a noisy copy of each
    >>> stored = quorvel.fingerprint(batch.signals, quorvel.WSTConfig(8, 1, 2))
    >>> vectors = quorvel.pool_fingerprints(stored, log=False)
    >>> found = quorvel.match(vectors[8:], vectors[:8], top=2)
    >>> found.rows.shape
    (16, 2)
    >>> bool((found.rows[:, 0] == batch.source[8:]).all())  # every copy finds its original
    True
    """
    top = positive_int("top", top)
    block_rows = positive_int("block_rows", block_rows)
    base = np.asarray(stored)
    query = np.asarray(queries)
    if query.ndim == 1:
        query = query[None, :]
    if base.ndim != 2 or query.ndim != 2:
        raise ValueError("stored, queries: must be 2-D arrays of feature vectors")
    if base.shape[1] != query.shape[1]:
        raise ValueError(
            f"queries: {query.shape[1]} features per row, but the stored "
            f"vectors have {base.shape[1]}"
        )
    if base.shape[0] == 0:
        raise ValueError("stored: no feature vectors to match against")

    mean, scale = _column_moments(base, block_rows)
    unit_queries = _unit_rows((query.astype(np.float64) - mean) / scale)
    keep = min(top, base.shape[0])
    best_index: NDArray[np.intp] = np.empty((query.shape[0], 0), np.intp)
    best_score = np.empty((query.shape[0], 0))
    for first in range(0, base.shape[0], block_rows):
        block = base[first : first + block_rows].astype(np.float64)
        scores = unit_queries @ _unit_rows((block - mean) / scale).T
        rows, scores = _best_of_block(scores, first, keep)
        best_index, best_score = _best_sorted(
            np.concatenate([best_index, rows], axis=1),
            np.concatenate([best_score, scores], axis=1),
            keep,
        )
    return Matches(best_index, best_score.astype(np.float32))


def _best_of_block(
    scores: NDArray[np.float64], first: int, keep: int
) -> tuple[NDArray[np.intp], NDArray[np.float64]]:
    """Each query's best ``keep`` rows of one block (numbered from ``first``), unsorted.

    A partial partition finds them in linear time. When a query's K-th best
    similarity is shared by more rows than fit, which of them the partition
    keeps is arbitrary; such blocks are sorted in full, so that ties always go
    to the lower row number.
    """
    rows = np.broadcast_to(np.arange(first, first + scores.shape[1]), scores.shape)
    if scores.shape[1] <= keep:
        return rows, scores
    chosen = np.argpartition(-scores, keep - 1, axis=1)[:, :keep]
    kth = np.take_along_axis(scores, chosen, axis=1).min(axis=1, keepdims=True)
    if np.any((scores >= kth).sum(axis=1) > keep):
        return _best_sorted(rows, scores, keep)
    return chosen + first, np.take_along_axis(scores, chosen, axis=1)


def _best_sorted(
    rows: NDArray[np.intp], scores: NDArray[np.float64], keep: int
) -> tuple[NDArray[np.intp], NDArray[np.float64]]:
    """The best ``keep`` of each query's candidates, by similarity and then row number."""
    order = np.lexsort((rows, -scores), axis=1)[:, :keep]
    return np.take_along_axis(rows, order, axis=1), np.take_along_axis(scores, order, axis=1)


def _column_moments(
    base: NDArray[np.generic], block_rows: int
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Column means and standard deviations (1 where a column does not vary), by blocks."""
    total = np.zeros(base.shape[1])
    for first in range(0, base.shape[0], block_rows):
        total += base[first : first + block_rows].astype(np.float64).sum(axis=0)
    mean = total / base.shape[0]
    squares = np.zeros(base.shape[1])
    for first in range(0, base.shape[0], block_rows):
        squares += np.square(base[first : first + block_rows].astype(np.float64) - mean).sum(axis=0)
    std = np.sqrt(squares / base.shape[0])
    return mean, np.where(std > 0, std, 1.0)


def _unit_rows(rows: NDArray[np.float64]) -> NDArray[np.float64]:
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    unit: NDArray[np.float64] = rows / np.where(norms > 0, norms, 1.0)
    return unit


# ----------------------------------------------------------------- arguments


def positive_int(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name}: must be a positive integer, not {value!r}")
    if value <= 0:
        raise ValueError(f"{name}: must be a positive integer, not {value}")
    return int(value)


def _check_settings(settings: Sequence[Setting]) -> list[Setting]:
    """The settings as tuples of ints, or a ValueError naming ``settings``."""
    try:
        entries = list(settings)
    except TypeError:
        raise ValueError(
            f"settings: must be a sequence of (J, Q, depth), not {settings!r}"
        ) from None
    if not entries:
        raise ValueError("settings: at least one (J, Q, depth) is needed")
    checked = []
    for entry in entries:
        values = tuple(entry) if isinstance(entry, (tuple, list)) else ()
        if len(values) != 3 or any(
            isinstance(v, bool) or not isinstance(v, (int, np.integer)) for v in values
        ):
            raise ValueError(f"settings: each entry must be (J, Q, depth) integers, not {entry!r}")
        J, Q, depth = (int(v) for v in values)
        # The engine's own rule, as for every other caller.
        try:
            check_settings(Settings(J, Q, depth))
        except SettingsError as err:
            raise SettingsError(
                "settings", entry, f"settings: {(J, Q, depth)}: {err.template}"
            ) from None
        checked.append((J, Q, depth))
    return checked


def _check_log(log: object) -> bool:
    if not isinstance(log, (bool, np.bool_)):
        raise ValueError(f"log: must be True or False, not {log!r}")
    return bool(log)


def _check_pool(pool: Sequence[str]) -> list[str]:
    if isinstance(pool, str):
        raise ValueError(
            f"pool: must be a sequence of statistics such as ('mean',), not the string {pool!r}"
        )
    names = list(pool)
    if not names:
        raise ValueError("pool: at least one statistic is needed")
    for name in names:
        if name not in _STATISTICS:
            raise ValueError(
                f"pool: unknown statistic {name!r}; choose from {', '.join(POOL_STATISTICS)}"
            )
    return names


def _check_row_length(n: int, segments: int, index: int) -> None:
    if n == 0:
        raise ValueError(f"x: signal {index} is empty")
    if n < segments:
        raise ValueError(
            f"segments: {segments} parts need at least {segments} samples, "
            f"but signal {index} has {n}"
        )


def _as_rows(
    x: ArrayLike | Sequence[ArrayLike], name: str
) -> tuple[list[NDArray[np.float32]], bool]:
    """The float32 rows of a 1-D or 2-D array-like or of a list of 1-D ones, and
    whether the input was a single 1-D signal."""
    if isinstance(x, (list, tuple)) and len(x) == 0:
        return [], False
    try:
        array = np.asarray(x)
    except ValueError:
        # Rows of different lengths: NumPy refuses to stack them, so keep each.
        rows_given = list(x)  # type: ignore[arg-type]
        array = np.empty(len(rows_given), object)
        for index, row in enumerate(rows_given):
            array[index] = np.asarray(row)
    if array.dtype == object:
        rows = []
        for index, row in enumerate(array):
            values = np.asarray(row)
            if values.ndim != 1:
                raise ValueError(f"{name}: signal {index} must be 1-D, not {values.ndim}-D")
            rows.append(_float32(values, name))
        return rows, False
    if array.ndim == 1:
        return [_float32(array, name)], True
    if array.ndim == 2:
        converted = _float32(array, name)
        return list(converted), False
    raise ValueError(
        f"{name}: must be a 1-D or 2-D array or a list of 1-D arrays, not {array.ndim}-D"
    )


def _float32(values: NDArray[np.generic], name: str) -> NDArray[np.float32]:
    if values.dtype.kind not in "biuf":
        raise ValueError(f"{name}: signals must hold real numbers, not {values.dtype}")
    if values.dtype.kind == "f" and values.dtype.itemsize > 4:
        wide = cast(NDArray[np.floating[Any]], values)
        finite = np.isfinite(wide)
        if np.any(np.abs(wide[finite]) > np.finfo(np.float32).max):
            raise ValueError(f"{name}: a value lies beyond the float32 range")
    return np.ascontiguousarray(values, dtype=np.float32)
