"""Classification on real data: our features against MiniRocket and 1-NN on raw series.

Datasets: every univariate classification dataset that aeon ships in its
package (found in ``aeon/datasets/data``, loaded from its train and test
files, offline), and a spoken-word task built here with ``espeak-ng`` and
``sox``: ten words, each spoken in several voices, speeds and pitches,
resampled to 8 kHz, placed at a random onset in one second, at a random level
and with white noise at 0 to 20 dB SNR.

Each dataset is split as it ships (the spoken words: half of each word for
training). In one run, on the same splits:

- ``ours``: ``FingerprintFeatures()`` (the representation chosen from the
  length; with the sample rate for the spoken words) + ``StandardScaler`` +
  ``RidgeClassifierCV(alphas=numpy.logspace(-3, 3, 13))``;
- ``ours (CV)``: ``FingerprintClassifier()``, which chooses among
  ``SELECTION_GRID`` by 5-fold cross-validation on the training split;
- ``MiniRocket``: aeon's transform with the same scaler and classifier;
- ``1-NN raw``: Euclidean nearest neighbour on the raw series.

Series of different lengths (PickupGestureWiimoteZ) are zero-padded to the
longest for MiniRocket and 1-NN; ours takes them at their own lengths.
Printed: accuracy and fit+predict seconds of each, the ratios to
MiniRocket, and the means over the datasets that were not used to develop the
features (ACSF1, GunPoint and OSULeaf were; they are marked).

``--short`` instead times ``FingerprintFeatures().fit_transform`` on 1,096
series of 24 samples against the time of the engine calls it makes.

``--speed N`` instead times ``FingerprintFeatures(sample_rate=8000).fit_transform``
against MiniRocket's ``fit_transform`` on N recordings of one second at 8 kHz
(noise bursts and tones).

Run: .venv/bin/python bench/bench_classification.py [--datasets A,B] [--speed 10000]
Needs the extras ``learn`` and ``bench`` (aeon): pip install '.[learn,bench]', in
an environment of its own (aeon's numba holds NumPy below 2.4);
the spoken words need espeak-ng and sox (apt-get install espeak-ng sox).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import soundfile as sf
from sklearn.linear_model import RidgeClassifierCV
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel.sklearn import FingerprintClassifier, FingerprintFeatures

try:
    import aeon
    from aeon.datasets import load_from_ts_file
    from aeon.transformations.collection.convolution_based import MiniRocket
except ImportError:
    sys.exit("bench_classification needs aeon, from the extra: pip install '.[bench]'")

ALPHAS = np.logspace(-3, 3, 13)
DEVELOPMENT = {"ACSF1", "GunPoint", "OSULeaf"}
RATE = 8000
WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
VOICES = ["en", "en-us", "en+m3", "en+f2", "en-gb-x-rp", "en+f4"]


def aeon_datasets() -> list[str]:
    folder = Path(aeon.__file__).parent / "datasets" / "data"
    names = []
    for entry in sorted(folder.iterdir()):
        train = entry / f"{entry.name}_TRAIN.ts"
        test = entry / f"{entry.name}_TEST.ts"
        if not (train.exists() and test.exists()):
            continue
        with open(train, encoding="utf-8", errors="replace") as header:
            lines = [line.lower() for line in header.read(4096).splitlines()]
        if not any(line.startswith("@classlabel true") for line in lines):
            continue  # a regression or forecasting set
        X, y = load_from_ts_file(str(train))
        channels = X.shape[1] if isinstance(X, np.ndarray) else X[0].shape[0]
        if channels == 1 and y is not None and len(set(y)) > 1:
            names.append(entry.name)
    return names


def load_aeon(name: str) -> tuple[list[np.ndarray], np.ndarray, list[np.ndarray], np.ndarray]:
    folder = Path(aeon.__file__).parent / "datasets" / "data" / name
    out: list[Any] = []
    for split in ("TRAIN", "TEST"):
        X, y = load_from_ts_file(str(folder / f"{name}_{split}.ts"))
        rows = [np.asarray(row[0], np.float32) for row in X]
        out += [rows, np.asarray(y)]
    return out[0], out[1], out[2], out[3]


def spoken_words(per_word: int = 40, seed: int = 0) -> tuple[list, np.ndarray, list, np.ndarray]:
    if not (shutil.which("espeak-ng") and shutil.which("sox")):
        raise RuntimeError("the spoken words need espeak-ng and sox: apt-get install espeak-ng sox")
    rng = np.random.default_rng(seed)
    signals, labels = [], []
    with tempfile.TemporaryDirectory() as tmp:
        raw, resampled = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "out.wav")
        for label, word in enumerate(WORDS):
            for _ in range(per_word):
                voice = VOICES[rng.integers(len(VOICES))]
                speed, pitch = int(rng.integers(110, 220)), int(rng.integers(20, 80))
                subprocess.run(
                    ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", raw, word],
                    check=True,
                    capture_output=True,
                )
                subprocess.run(["sox", raw, "-r", str(RATE), resampled], check=True)
                speech, _ = sf.read(resampled, dtype="float32")
                speech = speech[: RATE - 1]
                x = np.zeros(RATE, np.float32)
                onset = int(rng.integers(0, RATE - len(speech)))
                x[onset : onset + len(speech)] = speech / (np.sqrt(np.mean(speech**2)) + 1e-9)
                power = np.mean(x**2)
                snr = 10 ** (rng.uniform(0, 20) / 10)
                x += rng.standard_normal(RATE).astype(np.float32) * np.sqrt(power / snr)
                signals.append((x * rng.uniform(0.1, 10)).astype(np.float32))
                labels.append(label)
    y = np.asarray(labels)
    order = rng.permutation(len(y))
    train = np.sort(np.concatenate([order[y[order] == c][: per_word // 2] for c in range(10)]))
    test = np.setdiff1d(np.arange(len(y)), train)
    return [signals[i] for i in train], y[train], [signals[i] for i in test], y[test]


def padded(rows: list[np.ndarray], length: int) -> np.ndarray:
    out = np.zeros((len(rows), length), np.float32)
    for i, row in enumerate(rows):
        out[i, : min(len(row), length)] = row[:length]
    return out


def timed(run: Callable[[], float]) -> tuple[float, float]:
    start = time.perf_counter()
    accuracy = run()
    return accuracy, time.perf_counter() - start


def evaluate(train: list, y_train: np.ndarray, test: list, y_test: np.ndarray, rate: float | None):
    equal = len({len(row) for row in train + test}) == 1
    X_train: Any = np.stack(train) if equal else train
    X_test: Any = np.stack(test) if equal else test
    longest = max(len(row) for row in train + test)
    P_train, P_test = padded(train, longest), padded(test, longest)
    results = {}

    def ours() -> float:
        model = make_pipeline(
            FingerprintFeatures(sample_rate=rate), StandardScaler(), RidgeClassifierCV(ALPHAS)
        )
        return float(model.fit(X_train, y_train).score(X_test, y_test))

    def ours_cv() -> float:
        model = FingerprintClassifier(sample_rate=rate)
        accuracy = float(model.fit(X_train, y_train).score(X_test, y_test))
        results["chosen"] = model.best_params_
        return accuracy

    def minirocket() -> float:
        transform = MiniRocket(random_state=0)
        model = make_pipeline(StandardScaler(), RidgeClassifierCV(ALPHAS))
        model.fit(transform.fit_transform(P_train[:, None, :].astype(np.float64)), y_train)
        features = transform.transform(P_test[:, None, :].astype(np.float64))
        return float(model.score(features, y_test))

    def nearest() -> float:
        return float(KNeighborsClassifier(1).fit(P_train, y_train).score(P_test, y_test))

    for label, run in [
        ("ours", ours),
        ("ours (CV)", ours_cv),
        ("MiniRocket", minirocket),
        ("1-NN raw", nearest),
    ]:
        results[label] = timed(run)
    return results


def classification(names: list[str], spoken: bool) -> None:
    import numpy

    print(f"numpy {numpy.__version__}; aeon {aeon.__version__}; alphas logspace(-3, 3, 13)")
    # Compile MiniRocket's numba code before anything is timed.
    MiniRocket().fit_transform(np.random.default_rng(0).standard_normal((4, 1, 64)))
    methods = ["ours", "ours (CV)", "MiniRocket", "1-NN raw"]
    header = f"{'dataset':<24}{'train x test x length':>24}"
    header += "".join(f"{m:>22}" for m in methods) + "   ours/MR   CV/MR  time ours/MR  CV chose"
    print(header)
    held_out: dict[str, list[float]] = {m: [] for m in methods}
    held_out_time: dict[str, list[float]] = {m: [] for m in methods}
    tasks = [(name, None) for name in names] + ([("spoken words (8 kHz)", RATE)] if spoken else [])
    for name, rate in tasks:
        if rate is None:
            data = load_aeon(name)
        else:
            data = spoken_words()
        train, y_train, test, y_test = data
        lengths = sorted({len(row) for row in train + test})
        size = f"{len(train)} x {len(test)} x " + (
            str(lengths[0]) if len(lengths) == 1 else f"{lengths[0]}-{lengths[-1]}"
        )
        results = evaluate(train, y_train, test, y_test, rate)
        line = f"{name + (' (dev)' if name in DEVELOPMENT else ''):<24}{size:>24}"
        for m in methods:
            accuracy, seconds = results[m]
            line += f"{accuracy:>12.3f} {seconds:>8.2f}s"
            if name not in DEVELOPMENT:
                held_out[m].append(accuracy)
                held_out_time[m].append(seconds)
        ratio = results["ours"][0] / results["MiniRocket"][0]
        ratio_cv = results["ours (CV)"][0] / results["MiniRocket"][0]
        speed = results["MiniRocket"][1] / results["ours"][1]
        line += f"   x{ratio:.3f}  x{ratio_cv:.3f}    {speed:>6.1f}x faster  {results['chosen']}"
        print(line, flush=True)
    if held_out["ours"]:
        line = f"{'mean, held-out sets':<24}{len(held_out['ours']):>24}"
        for m in methods:
            line += f"{np.mean(held_out[m]):>12.3f} {np.sum(held_out_time[m]):>8.2f}s"
        print(line)
        for m in ("ours", "ours (CV)"):
            beats = sum(a >= b for a, b in zip(held_out[m], held_out["1-NN raw"]))
            print(f"{m}: at least 1-NN raw on {beats} of {len(held_out[m])} held-out sets")


def speed(rows: int) -> None:
    rng = np.random.default_rng(0)
    t = np.arange(RATE) / RATE
    X = rng.standard_normal((rows, RATE)).astype(np.float32)
    X[::2] = np.sin(2 * np.pi * rng.uniform(100, 3000, (rows // 2 + rows % 2, 1)) * t)
    MiniRocket().fit_transform(rng.standard_normal((4, 1, 64)))
    start = time.perf_counter()
    ours = FingerprintFeatures(sample_rate=RATE).fit_transform(X)
    ours_seconds = time.perf_counter() - start
    start = time.perf_counter()
    theirs = MiniRocket(random_state=0).fit_transform(X[:, None, :].astype(np.float64))
    theirs_seconds = time.perf_counter() - start
    print(f"{rows} recordings of 1 s at {RATE} Hz")
    print(f"ours       {ours.shape[1]:>6} features  {ours_seconds:8.1f} s")
    print(f"MiniRocket {theirs.shape[1]:>6} features  {theirs_seconds:8.1f} s")
    print(f"ours {theirs_seconds / ours_seconds:.2f}x faster")


def short() -> None:
    import quorvel.analysis.representation as representation

    X = np.random.default_rng(0).standard_normal((1096, 24)).astype(np.float32)
    engine = representation.fingerprint
    spent = [0.0]

    def counted(*args: Any) -> Any:
        start = time.perf_counter()
        result = engine(*args)
        spent[0] += time.perf_counter() - start
        return result

    FingerprintFeatures().fit_transform(X)
    totals, calls = [], []
    representation.fingerprint = counted  # type: ignore[assignment]
    try:
        for _ in range(50):
            spent[0] = 0.0
            start = time.perf_counter()
            FingerprintFeatures().fit_transform(X)
            totals.append(time.perf_counter() - start)
            calls.append(spent[0])
    finally:
        representation.fingerprint = engine  # type: ignore[assignment]
    total, inside = float(np.median(totals)), float(np.median(calls))
    print(f"1096 x 24: fit_transform {total * 1e3:.2f} ms, engine calls {inside * 1e3:.2f} ms")
    print(f"fit_transform / engine time: {total / inside:.2f}x (median of 50)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--datasets", help="comma-separated aeon datasets (default: all)")
    parser.add_argument("--no-spoken", action="store_true", help="leave out the spoken words")
    parser.add_argument("--speed", type=int, metavar="N", help="time N recordings instead")
    parser.add_argument("--short", action="store_true", help="time 1,096 x 24 instead")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    if args.short:
        short()
        return
    if args.speed:
        speed(args.speed)
        return
    names = aeon_datasets() if args.datasets is None else args.datasets.split(",")
    print("univariate classification datasets aeon ships:", ", ".join(aeon_datasets()))
    classification(names, spoken=not args.no_spoken)


if __name__ == "__main__":
    main()
