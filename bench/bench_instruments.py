"""Recognising instruments, not recordings: instrument families across programs and libraries.

Clips of two seconds (single notes and short phrases, random pitches in the
family's range, random velocities) are written as MIDI with ``mido`` and
rendered by ``fluidsynth`` at 16 kHz from two sample libraries,
``fluid-soundfont-gm`` (FluidR3_GM.sf2) and ``musescore-general-soundfont``
(MuseScore_General.sf3), with fluidsynth's default reverb and chorus. Ten
families of eight programs each; the label is the family.

Scores, each the mean accuracy over its folds:

- ``programs``: grouped by program: the eight programs of each family are
  split four and four at random; train on one half, test on the other, and
  the other way round, for two random splits (both libraries on both sides);
  no program is on both sides of a fold.
- ``libraries``: train on every program of one library, test on the other
  library, both ways round.
- ``both``: programs and libraries apart at once: train on half the programs
  from one library, test on the other programs from the other library (both
  ways round, two random splits): the closest to recordings of instruments
  and sample libraries never seen.

Methods, each with ``StandardScaler`` + ``RidgeClassifierCV(alphas=logspace(-3, 3, 13))``:
``FingerprintFeatures(sample_rate=16000)``; MFCC statistics (20 coefficients of
40 mel bands, 25 ms windows every 10 ms: mean and standard deviation of each,
and of their first difference); log-mel statistics (mean and standard
deviation of 40 log mel bands); MiniRocket (aeon) on the clips resampled to
8 kHz. The MFCCs and log-mel bands are computed here with scipy.

Run: .venv/bin/python bench/bench_instruments.py [--clips N] [--seed S]
Needs the bench extra (pip install '.[bench]') and Debian's fluidsynth,
fluid-soundfont-gm and musescore-general-soundfont. Rendered clips are kept in
``~/.cache/quorvel-bench/instruments`` between runs.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import mido
import numpy as np
import scipy.fft
import scipy.signal
import soundfile as sf
import soxr
from sklearn.linear_model import RidgeClassifierCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel.sklearn import FingerprintFeatures

try:
    from aeon.transformations.collection.convolution_based import MiniRocket
except ImportError:
    sys.exit("bench_instruments needs aeon, from the extra: pip install '.[bench]'")

RATE = 16000
CLIP = 2.0  # seconds of each clip
SPACING = 4.0  # seconds between clip starts in the rendering, so that tails do not reach the next
ALPHAS = np.logspace(-3, 3, 13)
LIBRARIES = {
    "FluidR3": "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "MuseScore": "/usr/share/sounds/sf3/MuseScore_General.sf3",
}
# family: (first General MIDI program, lowest and highest MIDI note played)
FAMILIES = {
    "piano": (0, 36, 96),
    "chromatic percussion": (8, 60, 96),
    "organ": (16, 36, 84),
    "guitar": (24, 40, 79),
    "bass": (32, 28, 55),
    "strings": (40, 43, 79),
    "brass": (56, 46, 77),
    "reed": (64, 50, 84),
    "pipe": (72, 60, 96),
    "synth lead": (80, 48, 84),
}
CACHE = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "quorvel-bench"


def score(clips: int, seed: int) -> mido.MidiFile:
    """Every program of every family in turn, ``clips`` clips each, on channel 0."""
    rng = np.random.default_rng(seed)
    midi = mido.MidiFile(ticks_per_beat=480)  # 120 beats a minute: 960 ticks a second
    track = mido.MidiTrack()
    midi.tracks.append(track)
    tick = 960
    events: list[tuple[int, mido.Message]] = []
    start = 0
    for first, low, high in FAMILIES.values():
        for program in range(first, first + 8):
            for clip in range(clips):
                events.append((start, mido.Message("program_change", program=program)))
                notes = 1 if clip % 2 == 0 else int(rng.integers(3, 7))
                at = start + int(rng.integers(0, 96))
                if notes == 1:
                    lengths = [int(rng.integers(int(0.8 * tick), int(1.7 * tick)))]
                    pitches = [int(rng.integers(low, high + 1))]
                else:
                    lengths = [int(rng.integers(tick // 6, tick // 2)) for _ in range(notes)]
                    centre = int(rng.integers(low, high + 1))
                    pitches = [
                        int(np.clip(centre + rng.integers(-7, 8), low, high)) for _ in range(notes)
                    ]
                for pitch, length in zip(pitches, lengths):
                    velocity = int(rng.integers(60, 121))
                    events.append((at, mido.Message("note_on", note=pitch, velocity=velocity)))
                    end = min(at + length, start + int((CLIP - 0.1) * tick))
                    events.append((end, mido.Message("note_off", note=pitch, velocity=0)))
                    at = end
                events.append(
                    (start + int((CLIP - 0.05) * tick), mido.Message("control_change", control=123))
                )
                start += int(SPACING * tick)
    events.sort(key=lambda item: (item[0], item[1].type != "note_off"))
    now = 0
    for at, message in events:
        track.append(message.copy(time=at - now))
        now = at
    track.append(mido.MetaMessage("end_of_track", time=int(SPACING * tick)))
    return midi


def render(library: str, clips: int, seed: int) -> np.ndarray:
    """Clips of every program from ``library``, shape (programs, clips, samples)."""
    key = hashlib.sha256(f"{library} {clips} {seed} {RATE} v1".encode()).hexdigest()[:16]
    cached = CACHE / "instruments" / f"{library}-{key}.npy"
    if cached.exists():
        return np.load(cached)
    with tempfile.TemporaryDirectory() as folder:
        mid, wav = os.path.join(folder, "score.mid"), os.path.join(folder, "out.wav")
        score(clips, seed).save(mid)
        subprocess.run(
            ["fluidsynth", "-ni", "-q", "-r", str(RATE), "-g", "0.5", "-F", wav,
             LIBRARIES[library], mid],
            check=True, capture_output=True,
        )  # fmt: skip
        audio, rate = sf.read(wav, dtype="float32")
    assert rate == RATE
    mono = audio.sum(axis=1) if audio.ndim == 2 else audio
    programs = 8 * len(FAMILIES)
    step, length = int(SPACING * RATE), int(CLIP * RATE)
    needed = programs * clips * step
    mono = np.pad(mono, (0, max(0, needed - mono.shape[0])))
    cut = np.stack([mono[i * step : i * step + length] for i in range(programs * clips)])
    cut = cut.reshape(programs, clips, length)
    cached.parent.mkdir(parents=True, exist_ok=True)
    np.save(cached, cut)
    return cut


# --- the anchors ------------------------------------------------------------------


def _mel_filters(bands: int, n_fft: int) -> np.ndarray:
    def mel(f: np.ndarray) -> np.ndarray:
        return 2595.0 * np.log10(1.0 + f / 700.0)

    edges = 700.0 * (
        10 ** (np.linspace(mel(np.array(0.0)), mel(np.array(RATE / 2)), bands + 2) / 2595.0) - 1
    )
    freqs = np.linspace(0, RATE / 2, n_fft // 2 + 1)
    filters = np.zeros((bands, freqs.size))
    for b in range(bands):
        lo, mid, hi = edges[b : b + 3]
        filters[b] = np.clip(
            np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)), 0, None
        )
    return filters


def log_mel(x: np.ndarray, bands: int = 40) -> np.ndarray:
    """Log mel energies of each clip, shape (clips, bands, frames)."""
    n_fft = 512
    _, _, spectrum = scipy.signal.stft(
        x, nperseg=400, noverlap=400 - 160, nfft=n_fft, boundary=None
    )
    power = np.abs(spectrum) ** 2
    return np.log(np.einsum("bf,nft->nbt", _mel_filters(bands, n_fft), power) + 1e-10)


def mfcc_stats(x: np.ndarray) -> np.ndarray:
    coefficients = scipy.fft.dct(log_mel(x), type=2, axis=1, norm="ortho")[:, :20]
    delta = np.diff(coefficients, axis=2)
    return np.concatenate(
        [coefficients.mean(2), coefficients.std(2), delta.mean(2), delta.std(2)], axis=1
    )


def log_mel_stats(x: np.ndarray) -> np.ndarray:
    bands = log_mel(x)
    return np.concatenate([bands.mean(2), bands.std(2)], axis=1)


def ridge():
    return make_pipeline(StandardScaler(), RidgeClassifierCV(alphas=ALPHAS))


def fingerprint_features(train, y_train, test):
    model = make_pipeline(
        FingerprintFeatures(sample_rate=RATE), StandardScaler(), RidgeClassifierCV(alphas=ALPHAS)
    )
    return model.fit(train, y_train).predict(test)


def with_statistics(statistics: Callable[[np.ndarray], np.ndarray]):
    def classify(train, y_train, test):
        return ridge().fit(statistics(train), y_train).predict(statistics(test))

    return classify


def minirocket(train, y_train, test):
    def at_8k(x: np.ndarray) -> np.ndarray:
        return np.stack([soxr.resample(row, RATE, 8000) for row in x])[:, None, :]

    transform = MiniRocket(random_state=0)
    features = transform.fit_transform(at_8k(train))
    model = ridge().fit(features, y_train)
    return model.predict(transform.transform(at_8k(test)))


METHODS = {
    "fingerprint features": fingerprint_features,
    "MFCC statistics": with_statistics(mfcc_stats),
    "log-mel statistics": with_statistics(log_mel_stats),
    "MiniRocket": minirocket,
}


# --- the splits -------------------------------------------------------------------


def folds(seed: int) -> dict[str, list[tuple[list[tuple[str, int]], list[tuple[str, int]]]]]:
    """Each score's folds: (train, test) lists of (library, program)."""
    rng = np.random.default_rng(seed + 1)
    names = list(LIBRARIES)
    halves = []
    for _ in range(2):
        a, b = [], []
        for first, _, _ in FAMILIES.values():
            order = first + rng.permutation(8)
            a += list(order[:4])
            b += list(order[4:])
        halves.append((a, b))
    programs_only = []
    both = []
    for a, b in halves:
        for train, test in ((a, b), (b, a)):
            programs_only.append(
                ([(n, p) for n in names for p in train], [(n, p) for n in names for p in test])
            )
            for one, other in ((names[0], names[1]), (names[1], names[0])):
                both.append(([(one, p) for p in train], [(other, p) for p in test]))
    every = [p for first, _, _ in FAMILIES.values() for p in range(first, first + 8)]
    libraries = [
        ([(one, p) for p in every], [(other, p) for p in every])
        for one, other in ((names[0], names[1]), (names[1], names[0]))
    ]
    return {"programs": programs_only, "libraries": libraries, "both": both}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clips", type=int, default=8, help="clips per program and library")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--methods", default=",".join(METHODS), help="comma-separated")
    args = parser.parse_args()
    for tool, path in (("fluidsynth", None), *((None, p) for p in LIBRARIES.values())):
        if tool and shutil.which(tool) is None or path and not os.path.exists(path):
            sys.exit(
                "needs Debian's fluidsynth, fluid-soundfont-gm and "
                f"musescore-general-soundfont ({tool or path})"
            )
    start = time.perf_counter()
    audio = {name: render(name, args.clips, args.seed) for name in LIBRARIES}
    print(
        f"rendered {len(LIBRARIES)} libraries x {8 * len(FAMILIES)} programs x "
        f"{args.clips} clips of {CLIP:g} s in {time.perf_counter() - start:.1f} s"
    )
    programs = [p for first, _, _ in FAMILIES.values() for p in range(first, first + 8)]
    row_of = {program: row for row, program in enumerate(programs)}  # rendered in this order
    family_of = {program: row // 8 for row, program in enumerate(programs)}

    def gather(items):
        x = np.concatenate([audio[name][row_of[program]] for name, program in items])
        y = np.repeat([family_of[program] for _, program in items], args.clips)
        return x, y

    chosen = args.methods.split(",")
    splits = folds(args.seed)
    print(f"\n{'method':<22}" + "".join(f"{name:>12}" for name in splits) + f"{'seconds':>10}")
    for method in chosen:
        classify = METHODS[method]
        scores, began = [], time.perf_counter()
        for pairs in splits.values():
            accuracies = []
            for train_items, test_items in pairs:
                x_train, y_train = gather(train_items)
                x_test, y_test = gather(test_items)
                accuracies.append(float(np.mean(classify(x_train, y_train, x_test) == y_test)))
            scores.append(np.mean(accuracies))
        seconds = time.perf_counter() - began
        print(
            f"{method:<22}" + "".join(f"{s:>12.3f}" for s in scores) + f"{seconds:>10.1f}",
            flush=True,
        )
    print(f"\nchance: {1 / len(FAMILIES):.3f}; folds: "
          + ", ".join(f"{name} {len(pairs)}" for name, pairs in splits.items()))  # fmt: skip


if __name__ == "__main__":
    main()
