"""Pooled fingerprint features on a synthetic classification task, against two peers.

The task: six classes of signals at 8 kHz -- pure tones, linear chirps (up or
down), click trains, amplitude-modulated noise, harmonic complexes and plain
coloured noise -- each drawn with a random duration (0.25 to 1 s), a random
onset (silence before the sound), a random level (x0.1 to x10), mild
time-stretch (every rate and frequency x0.9 to x1.1) and white noise at a
random SNR (0 to 20 dB). Raw samples alone say little about the class: the
same class never lines up in time, level or length.

Compared in one run, on the same train/test split:

- ours: ``FingerprintFeatures`` (the default settings and pooling) on the
  signals at their own lengths, then ``StandardScaler`` and
  ``RidgeClassifierCV``;
- 1-NN on the raw signals, zero-padded to the longest length (Euclidean);
- aeon's MiniRocket on the same zero-padded signals, then the same scaler and
  classifier. Its numba kernels are compiled on a tiny set first, so that the
  time measured is the transform's, not the compiler's.

Printed: accuracy and fit+transform time of each (mean and spread over the
seeds), and the ratios. ``--match 100000`` instead times ``quorvel.match``
over that many stored vectors against scikit-learn's brute-force cosine
neighbours. ``--candidates`` instead compares a few choices of
settings, pooling and segments for our features on the same task (how the
defaults were chosen).

Run: .venv/bin/python bench/bench_features.py [--seeds 3] [--per-class 300]
aeon is needed for the MiniRocket column (pip install aeon); without it that
column is skipped.
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np
from scipy.signal import lfilter
from sklearn.linear_model import RidgeClassifierCV
from sklearn.model_selection import train_test_split
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import quorvel
from quorvel.sklearn import FingerprintFeatures

RATE = 8000
CLASSES = ["tone", "chirp", "clicks", "AM noise", "harmonic", "noise"]
ALPHAS = np.logspace(-3, 3, 10)


def make_signal(kind: str, rng: np.random.Generator) -> np.ndarray:
    n = int(rng.uniform(0.25, 1.0) * RATE)
    stretch = rng.uniform(0.9, 1.1)
    onset = int(rng.uniform(0.0, 0.3) * n)
    m = n - onset
    t = np.arange(m) / RATE
    if kind == "tone":
        sound = np.sin(2 * np.pi * rng.uniform(300, 2500) * stretch * t + rng.uniform(0, 7))
    elif kind == "chirp":
        low, high = rng.uniform(200, 600), rng.uniform(1500, 3000)
        start, end = (low, high) if rng.random() < 0.5 else (high, low)
        sweep = (end - start) * stretch / (m / RATE)
        sound = np.sin(2 * np.pi * (start * stretch * t + sweep * t * t / 2))
    elif kind == "clicks":
        sound = np.zeros(m)
        period = RATE / (rng.uniform(15, 60) * stretch)
        sound[np.arange(rng.uniform(0, period), m, period).astype(int)] = 1.0
    elif kind == "AM noise":
        rate = rng.uniform(4, 20) * stretch
        envelope = 1 + 0.9 * np.sin(2 * np.pi * rate * t + rng.uniform(0, 7))
        sound = envelope * rng.standard_normal(m)
    elif kind == "harmonic":
        f0 = rng.uniform(100, 300) * stretch
        sound = sum(np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 7)) / k for k in range(1, 7))
    else:  # coloured noise: white noise through a random one-pole low-pass
        sound = lfilter([1.0], [1.0, -rng.uniform(0.0, 0.95)], rng.standard_normal(m))
    x = np.zeros(n)
    x[onset:] = sound
    power = np.mean(x * x)
    snr_db = rng.uniform(0, 20)
    x += np.sqrt(power * 10 ** (-snr_db / 10)) * rng.standard_normal(n)
    return (x * 10 ** rng.uniform(-1, 1)).astype(np.float32)


def make_task(seed: int, per_class: int):
    rng = np.random.default_rng(seed)
    signals, labels = [], []
    for label, kind in enumerate(CLASSES):
        for _ in range(per_class):
            signals.append(make_signal(kind, rng))
            labels.append(label)
    order = rng.permutation(len(signals))
    signals = [signals[i] for i in order]
    labels = np.array(labels)[order]
    index = np.arange(len(signals))
    train, test = train_test_split(index, test_size=0.5, random_state=seed, stratify=labels)
    return signals, labels, train, test


def padded(signals: list[np.ndarray]) -> np.ndarray:
    out = np.zeros((len(signals), max(len(s) for s in signals)), np.float32)
    for row, s in enumerate(signals):
        out[row, : len(s)] = s
    return out


def run_ours(signals, labels, train, test, **params):
    """Accuracy and seconds spent in fit+transform of the features."""
    transformer = FingerprintFeatures(**params)
    start = time.perf_counter()
    train_features = transformer.fit_transform([signals[i] for i in train])
    test_features = transformer.transform([signals[i] for i in test])
    seconds = time.perf_counter() - start
    model = make_pipeline(StandardScaler(), RidgeClassifierCV(alphas=ALPHAS))
    model.fit(train_features, labels[train])
    return model.score(test_features, labels[test]), seconds


def run_nearest(signals, labels, train, test):
    rows = padded(signals)
    start = time.perf_counter()
    model = KNeighborsClassifier(n_neighbors=1).fit(rows[train], labels[train])
    accuracy = model.score(rows[test], labels[test])
    return accuracy, time.perf_counter() - start


def run_minirocket(signals, labels, train, test):
    from aeon.transformations.collection.convolution_based import MiniRocket

    rows = padded(signals)[:, None, :]  # aeon wants (cases, channels, time)
    MiniRocket(random_state=0).fit_transform(rows[:8, :, :512])  # compile numba first
    transformer = MiniRocket(random_state=0)
    start = time.perf_counter()
    train_features = transformer.fit_transform(rows[train])
    test_features = transformer.transform(rows[test])
    seconds = time.perf_counter() - start
    model = make_pipeline(StandardScaler(), RidgeClassifierCV(alphas=ALPHAS))
    model.fit(train_features, labels[train])
    return model.score(test_features, labels[test]), seconds


def spread(values: list[float]) -> str:
    deviation = statistics.stdev(values) if len(values) > 1 else 0.0
    return f"{statistics.mean(values):.3f} +- {deviation:.3f}"


def compare_peers(seeds: int, per_class: int) -> None:
    try:
        import aeon

        peers = {"1-NN raw": run_nearest, "MiniRocket": run_minirocket}
        aeon_version = f"aeon {aeon.__version__}"
    except ImportError:
        peers = {"1-NN raw": run_nearest}
        aeon_version = "aeon not installed: no MiniRocket column"
    results: dict[str, list[tuple[float, float]]] = {"quorvel": []}
    results.update({name: [] for name in peers})
    for seed in range(seeds):
        signals, labels, train, test = make_task(seed, per_class)
        results["quorvel"].append(run_ours(signals, labels, train, test))
        for name, run in peers.items():
            results[name].append(run(signals, labels, train, test))
        print(
            f"seed {seed}: "
            + "  ".join(
                f"{name} {acc:.3f} in {sec:.2f} s"
                for name, runs in results.items()
                for acc, sec in runs[-1:]
            )
        )
    print()
    print(
        f"{len(CLASSES)} classes x {per_class} signals, half for training; {seeds} seeds; "
        f"numpy {np.__version__}; {aeon_version}"
    )
    print(
        f"quorvel features: {len(quorvel.feature_names())} per signal "
        f"({len(quorvel.DEFAULT_SETTINGS)} settings x log of mean, std, max)"
    )
    print(
        f"{'method':<12} {'accuracy':>16} {'fit+transform s':>18} {'accuracy ratio':>16} "
        f"{'time ratio':>12}"
    )
    ours_acc = statistics.mean(acc for acc, _ in results["quorvel"])
    ours_sec = statistics.mean(sec for _, sec in results["quorvel"])
    for name, runs in results.items():
        accuracy = [acc for acc, _ in runs]
        seconds = [sec for _, sec in runs]
        ratio = ours_acc / statistics.mean(accuracy)
        speed = statistics.mean(seconds) / ours_sec
        print(
            f"{name:<12} {spread(accuracy):>16} {spread(seconds):>18} "
            f"{'ours x' + format(ratio, '.2f'):>16} {'ours ' + format(speed, '.1f') + 'x':>12}"
        )
    print(
        "accuracy ratio: our accuracy / this method's; "
        "time ratio: this method's time / ours (above 1: ours is faster)"
    )


OCTAVES = [(1, 1, 1)] + [(2 * j, 1, 1) for j in range(1, 8)]  # bands pi/2**j, j = 0..7
MODULATION = [(3 * j, 1, 2) for j in range(1, 6)]  # envelope of octave j seen at octave 2j
CANDIDATES = {
    "octaves 0-7 + modulation 1-5 (default)": {},
    "  the same, log=False": dict(log=False),
    "  the same, 2 segments": dict(segments=2),
    "  the same, mean+std": dict(pool=("mean", "std")),
    "  the same, +min": dict(pool=("mean", "std", "max", "min")),
    "  the same, frames 1024 hop 512": dict(frame=1024, hop=512),
    "octaves 0-7": dict(settings=OCTAVES),
    "half octaves (Q=2) 0-7": dict(settings=[(J, 2, 1) for J in range(1, 16)]),
    "octaves 1-5 + modulation 2-4": dict(
        settings=[(2 * j, 1, 1) for j in range(1, 6)] + MODULATION[1:4]
    ),
    "the demo's (8, 1, 2) only": dict(settings=[(8, 1, 2)]),
}


def compare_candidates(seeds: int, per_class: int) -> None:
    tasks = [make_task(seed, per_class) for seed in range(seeds)]
    print(f"{'candidate':<40} {'features':>8} {'accuracy':>16} {'seconds':>8}")
    for name, params in CANDIDATES.items():
        runs = [run_ours(*task, **params) for task in tasks]
        count = len(
            quorvel.feature_names(
                **{k: v for k, v in params.items() if k in ("settings", "pool", "segments", "log")}
            )
        )
        print(
            f"{name:<40} {count:>8} {spread([a for a, _ in runs]):>16} "
            f"{statistics.mean(s for _, s in runs):>8.2f}"
        )


def compare_match(stored_rows: int, repeats: int) -> None:
    """Query time of quorvel.match against scikit-learn's brute-force cosine neighbours.

    Both standardise the stored vectors on every call (match keeps no index),
    then rank all of them by cosine similarity.
    """
    from sklearn.neighbors import NearestNeighbors

    rng = np.random.default_rng(0)
    width = len(quorvel.feature_names())
    # Feature-like columns: each with its own offset and scale, correlated a little.
    mixing = np.eye(width) + 0.2 * rng.standard_normal((width, width))
    stored = (
        rng.standard_normal((stored_rows, width)) @ mixing * rng.uniform(0.5, 3, width)
        + rng.uniform(-10, 0, width)
    ).astype(np.float32)
    print(f"{stored_rows} stored vectors of {width} features; top 10; median of {repeats}")
    print(
        f"{'queries':>8} {'quorvel.match ms':>17} {'sklearn brute ms':>17} {'ratio':>7} "
        f"{'same best':>10}"
    )
    for count in (1, 100, 1000):
        queries = stored[rng.integers(0, stored_rows, count)] + 0.01

        def ours():
            return quorvel.match(queries, stored, top=10).rows

        def peer():
            scaler = StandardScaler().fit(stored)
            index = NearestNeighbors(n_neighbors=10, metric="cosine", algorithm="brute")
            index.fit(scaler.transform(stored))
            return index.kneighbors(scaler.transform(queries), return_distance=False)

        timings = {}
        for name, call in (("ours", ours), ("peer", peer)):
            seconds = []
            for _ in range(repeats):
                start = time.perf_counter()
                rows = call()
                seconds.append(time.perf_counter() - start)
            timings[name] = (statistics.median(seconds), rows)
        same = np.mean(timings["ours"][1][:, 0] == timings["peer"][1][:, 0])
        print(
            f"{count:>8} {1000 * timings['ours'][0]:>17.1f} {1000 * timings['peer'][0]:>17.1f} "
            f"{timings['peer'][0] / timings['ours'][0]:>6.2f}x {same:>10.0%}"
        )
    print("ratio: scikit-learn's time / ours; same best: queries whose best row agrees")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--per-class", type=int, default=300)
    parser.add_argument(
        "--candidates",
        action="store_true",
        help="compare choices of settings and pooling instead of the peers",
    )
    parser.add_argument(
        "--match",
        type=int,
        metavar="ROWS",
        default=0,
        help="time quorvel.match over ROWS stored vectors instead",
    )
    args = parser.parse_args()
    if args.match:
        compare_match(args.match, args.seeds)
    elif args.candidates:
        compare_candidates(args.seeds, args.per_class)
    else:
        compare_peers(args.seeds, args.per_class)


if __name__ == "__main__":
    main()
