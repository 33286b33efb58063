"""Identifying recordings: which recording of a collection a passage comes
from, and where, against two anchors run on the same queries.

The collection (``identify_corpus``): MIDI pieces rendered by fluidsynth and
espeak-ng passages, 30 s each, 16-bit WAV at 16 kHz. Splits with disjoint
seeds: ``dev`` (160 recordings in the collection, 60 outside) is where
descriptors and the threshold were tuned; ``eval`` (320 inside, 100
outside) is reported; ``eval2`` (the same sizes, new seeds for recordings
and queries) was added later, since ``eval`` had been looked at before.
Queries of 5 s and 10 s start at random offsets of random recordings, under
each degradation of ``identify_corpus.DEGRADATIONS``;
open-set queries come from recordings outside the collection, each under a
random one of the same degradations (a "mixed" one mixed with another
recording from outside).

Methods, each answering with its best recording (or none):

- quorvel: ``quorvel.identify.Library`` built from the collection's files,
  ``match(signal, rate)``; a query counts as found when its first match is
  the right recording (the threshold applies: no match is a miss);
- Chromaprint: ``fpcalc -raw`` of each recording and each query, the query's
  sub-fingerprints slid over every alignment of every recording (at least
  half of the query overlapping), best = lowest bit error rate;
- log-mel: 40 mel bands of 64 ms frames every 32 ms at 8 kHz, log power;
  the query's image slid over every full alignment within every recording,
  best = highest normalised cross-correlation.

Top-1 of the anchors is their best answer without a threshold (closed set);
their false positives are counted at a threshold set like ours, on the dev
split's open-set queries (the least strict that accepts none of them).
Offsets count as right within one frame step of the method (32 ms for
quorvel and log-mel, 124 ms for Chromaprint).

Also timed: building the library (hours of audio per minute, one process;
the machine's other load shows in it), its size per hour, each method's
query time, and a 10-s query against a library of 1,000 hours of random
codes (``--scale-hours``).

Run: .venv/bin/python bench/bench_identify.py --split dev|eval|eval2 [--quick]
Needs the Debian packages fluidsynth, fluid-soundfont-gm, espeak-ng, sox,
libsox-fmt-all, lame and libchromaprint-tools.
"""

from __future__ import annotations

import argparse
import os

# One core: the engine uses one, and so should NumPy's matrix products.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import resource  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import soundfile  # noqa: E402
import soxr  # noqa: E402

sys.path.insert(0, str(Path(__file__).parent))
import identify_corpus as corpus  # noqa: E402
from bench_library import write_random_library  # noqa: E402

from quorvel.identify import THRESHOLD, Library  # noqa: E402
from quorvel.identify import descriptors as d  # noqa: E402
from quorvel.identify import library as lib_module  # noqa: E402

COLLECTIONS = ("synthetic", "real", "timbre")

SPLITS = {
    # name: (seed inside, music, speech, seed outside, music, speech)
    "dev": (1, 120, 40, 2, 45, 15),
    "eval": (11, 240, 80, 12, 75, 25),
    # Added later, on new seeds: the first evaluation split had been looked
    # at once already.
    "eval2": (21, 240, 80, 22, 75, 25),
}
# One timbre (every piece on the piano, no speech): a collection whose
# recordings all sound alike, for the decision rule.
TIMBRE_SPLITS = {"dev": (31, 160, 0, 32, 60, 0), "eval": (41, 320, 0, 42, 100, 0)}
# Real music: the seed that divides each split's recordings into inside and
# outside.
REAL_SEED = 7

QUICK = {
    "dev": (1, 30, 10, 2, 12, 4),
    "eval": (11, 30, 10, 12, 12, 4),
    "eval2": (21, 30, 10, 22, 12, 4),
}


@dataclass
class Query:
    row: str
    seconds: int
    truth: int | None  # index of the recording, None for open-set
    start: float
    signal: np.ndarray
    rate: int
    source: str = ""
    answers: dict[str, tuple[int | None, float, float]] = field(default_factory=dict)


# ------------------------------------------------------------------ anchors


def fpcalc(path: Path) -> np.ndarray:
    # fpcalc exits with status 3 after "Error decoding audio frame (End of
    # file)" at the end of a WAV file, having printed the whole fingerprint.
    done = subprocess.run(
        ["fpcalc", "-raw", "-plain", "-length", "0", str(path)], capture_output=True, text=True
    )
    out = done.stdout.strip()
    if not out and done.returncode != 0:
        raise RuntimeError(f"fpcalc {path}: {done.stderr.strip()}")
    return np.array([int(v) for v in out.split(",") if v], np.uint32)


CHROMA_STEP = 4096 / 3 / 11025  # seconds between Chromaprint's sub-fingerprints


class Chromaprint:
    name = "Chromaprint"

    def __init__(self, paths: list[Path]) -> None:
        self.prints = [fpcalc(p) for p in paths]
        self.joined: tuple | None = None

    def query(self, signal: np.ndarray, rate: int) -> tuple[int | None, float, float]:
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "q.wav"
            soundfile.write(str(path), signal, rate, subtype="PCM_16")
            q = fpcalc(path)
        m = q.shape[0]
        if m == 0:
            return None, 1.0, 0.0
        half = m // 2
        if self.joined is None or self.joined[0] != m:
            # Every recording with half a query of zeros before it and a whole
            # query after, end to end, and a mask of the recordings' own items.
            parts, masks, owners, places = [], [], [], []
            for index, fp in enumerate(self.prints):
                n = half + fp.shape[0] + m
                parts.append(
                    np.concatenate([np.zeros(half, np.uint32), fp, np.zeros(m, np.uint32)])
                )
                mask = np.zeros(n, bool)
                mask[half : half + fp.shape[0]] = True
                masks.append(mask)
                owners.append(np.full(n, index))
                places.append(np.arange(n) - half)
            self.joined = (
                m,
                np.concatenate(parts),
                np.concatenate(masks),
                np.concatenate(owners),
                np.concatenate(places),
            )
        _, joined, mask, owner, place = self.joined
        windows = np.lib.stride_tricks.sliding_window_view(joined, m)
        masks = np.lib.stride_tricks.sliding_window_view(mask, m)
        count = masks.sum(axis=1)
        errors = np.where(masks, np.bitwise_count(windows ^ q), 0).sum(axis=1)
        # Windows that start in one recording and reach into the next are
        # excluded: their start lies beyond the first recording's end.
        same = owner[: windows.shape[0]] == owner[m - 1 :]
        ber = np.where((count >= half) & same, errors / np.maximum(32 * count, 1), 1.0)
        i = int(np.argmin(ber))
        best = (int(owner[i]), float(ber[i]), float(place[i]) * CHROMA_STEP)
        # Lower is better: the score is the bit error rate's complement.
        return best[0], 1.0 - best[1], best[2]


def log_mel(x: np.ndarray) -> np.ndarray:
    """(frames, 40) log mel power of a signal at 8 kHz: 512-sample Hann
    frames every 256 samples."""
    n_fft, hop, bands = 512, 256, 40
    if x.shape[0] < n_fft:
        return np.empty((0, bands))
    frames = np.lib.stride_tricks.sliding_window_view(x, n_fft)[::hop] * np.hanning(n_fft)
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    mel = 2595 * np.log10(1 + np.array([0, 4000]) / 700)
    edges = 700 * (10 ** (np.linspace(mel[0], mel[1], bands + 2) / 2595) - 1)
    freqs = np.fft.rfftfreq(n_fft, 1 / 8000)
    weights = np.zeros((bands, freqs.shape[0]))
    for b in range(bands):
        lo, mid, hi = edges[b : b + 3]
        weights[b] = np.clip(np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)), 0, 1)
    return np.log(power @ weights.T + 1e-10)


def at_8k(signal: np.ndarray, rate: int) -> np.ndarray:
    """A signal resampled to 8 kHz (the log-mel anchor's own rate), channels averaged."""
    x = np.asarray(signal, np.float32)
    if x.ndim == 2:
        x = x.mean(axis=1 if x.shape[1] < x.shape[0] else 0)
    return x if rate == 8000 else soxr.resample(x, rate, 8000).astype(np.float32)


class LogMel:
    name = "log-mel"

    def __init__(self, signals: list[np.ndarray]) -> None:
        self.images = [log_mel(s) for s in signals]
        self.length = max(i.shape[0] for i in self.images)
        self.n = 1 << int(np.ceil(np.log2(self.length + 400)))
        stack = np.zeros((len(self.images), self.n, 40))
        for i, image in enumerate(self.images):
            stack[i, : image.shape[0]] = image
        self.spectra = np.fft.rfft(stack, axis=1).astype(np.complex64)
        self.sums = np.cumsum(np.pad(stack.sum(axis=2), ((0, 0), (1, 0))), axis=1)
        self.squares = np.cumsum(np.pad((stack**2).sum(axis=2), ((0, 0), (1, 0))), axis=1)

    def query(self, signal: np.ndarray, rate: int) -> tuple[int | None, float, float]:
        q = log_mel(at_8k(signal, rate).astype(np.float64))
        m = q.shape[0]
        if m == 0:
            return None, -1.0, 0.0
        qc = q - q.mean()
        qn = np.sqrt((qc**2).sum())
        spectrum = np.fft.rfft(qc[::-1], n=self.n, axis=0).astype(np.complex64)
        corr = np.fft.irfft((self.spectra * spectrum[None]).sum(axis=2), n=self.n, axis=1)
        # corr[:, m - 1 + a] is the product with the window starting at a.
        best = (None, -1.0, 0.0)
        for index, image in enumerate(self.images):
            a_max = image.shape[0] - m
            if a_max < 0:
                continue
            a = np.arange(a_max + 1)
            num = corr[index, m - 1 + a]
            s = self.sums[index, a + m] - self.sums[index, a]
            ss = self.squares[index, a + m] - self.squares[index, a]
            var = np.maximum(ss - s**2 / (m * 40), 1e-12)
            ncc = num / (qn * np.sqrt(var))
            i = int(np.argmax(ncc))
            if ncc[i] > best[1]:
                best = (index, float(ncc[i]), i * 256 / 8000)
        return best


class Ours:
    name = "quorvel"

    def __init__(self, library: Library, keys: list[str]) -> None:
        self.library = library
        self.position = {k: i for i, k in enumerate(keys)}

    def query(self, signal: np.ndarray, rate: int) -> tuple[int | None, float, float]:
        x = lib_module.to_library_rate(signal, rate)
        found = self.library._match(x, 1, -np.inf)  # the score decides below
        if not found:
            return None, -np.inf, 0.0
        return self.position[found[0].key], found[0].score, found[0].offset


# --------------------------------------------------------------- the queries


def make_queries(
    inside: list[Path], outside: list[Path], per_row: int, open_set: int, seed: int
) -> list[Query]:
    rng = np.random.default_rng(seed)
    lengths: dict[Path, int] = {}

    def length(p: Path) -> int:
        if p not in lengths:
            lengths[p] = soundfile.info(str(p)).frames
        return lengths[p]

    def load(p: Path, start: int, count: int) -> np.ndarray:
        return soundfile.read(str(p), start=start, stop=start + count, dtype="float32")[0]

    def excerpt(p: Path, seconds: int) -> tuple[np.ndarray, int]:
        count = seconds * corpus.RATE
        start = int(rng.integers(0, length(p) - count))
        return load(p, start, count), start

    queries = []
    for seconds in (5, 10):
        # Short recordings (a jingle of a few seconds) stay in the collection
        # but give no query of this length.
        members = [i for i, p in enumerate(inside) if length(p) > seconds * corpus.RATE]
        strangers = [p for p in outside if length(p) > seconds * corpus.RATE]
        for row in corpus.DEGRADATIONS:
            for _ in range(per_row):
                truth = members[int(rng.integers(len(members)))]
                x, start = excerpt(inside[truth], seconds)
                other, _ = excerpt(strangers[int(rng.integers(len(strangers)))], seconds)
                y, rate = corpus.degrade(row, x, corpus.RATE, rng, other)
                queries.append(Query(row, seconds, truth, start / corpus.RATE, y, rate))
        for _ in range(open_set):
            row = str(rng.choice(corpus.DEGRADATIONS))
            pick = rng.choice(len(strangers), 2, replace=False)
            x, start = excerpt(strangers[int(pick[0])], seconds)
            other, _ = excerpt(strangers[int(pick[1])], seconds)
            y, rate = corpus.degrade(row, x, corpus.RATE, rng, other)
            queries.append(
                Query(
                    "open set: " + row,
                    seconds,
                    None,
                    start / corpus.RATE,
                    y,
                    rate,
                    strangers[int(pick[0])].name,
                )
            )
    return queries


def related_groups(paths: list[Path], cache: Path) -> list[list[int]]:
    """Recordings that share a passage, as groups of indices (every
    recording in one): each clean 10-s segment of each recording is matched
    against a library of all the others, and a match scoring at least
    ``RELATED`` joins the two. Kept in ``cache``: a property of the
    recordings, found once, before any query is made."""
    import json

    if cache.exists():
        return [list(g) for g in json.loads(cache.read_text())]
    parent = list(range(len(paths)))

    def root(i: int) -> int:
        while parent[i] != i:
            i = parent[i]
        return i

    with tempfile.TemporaryDirectory() as tmp:
        library = Library.build(Path(tmp) / "all", [str(p) for p in paths])
        index = {str(p): i for i, p in enumerate(paths)}
        for i, p in enumerate(paths):
            x = lib_module._read(str(p))
            for start in range(0, max(1, x.shape[0] - 10 * d.RATE + 1), 10 * d.RATE):
                for m in library._match(x[start : start + 10 * d.RATE], 3, RELATED):
                    j = index[m.key]
                    if j != i:
                        parent[root(j)] = root(i)
    groups: dict[int, list[int]] = {}
    for i in range(len(paths)):
        groups.setdefault(root(i), []).append(i)
    found = sorted(groups.values())
    cache.write_text(json.dumps(found))
    for g in found:
        if len(g) > 1:
            print("  sharing a passage:", ", ".join(paths[i].name for i in g))
    return found


# A clean 10-s segment found in another recording at this score (chance of
# one in 10^10) shares its passage.
RELATED = 10.0


def command_line_timing(folder: Path, inside: list[Path]) -> None:
    """Wall time of ``quorvel match`` on one 10-s query file and on 100 in one
    call, beside ``fpcalc`` fingerprinting the same files (median of 5)."""
    rng = np.random.default_rng(3)
    quorvel = [sys.executable, "-m", "quorvel"]
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for i in range(100):
            p = inside[int(rng.integers(len(inside)))]
            frames = soundfile.info(str(p)).frames
            if frames <= 10 * corpus.RATE:
                continue
            start = int(rng.integers(0, frames - 10 * corpus.RATE))
            x = soundfile.read(str(p), start=start, stop=start + 10 * corpus.RATE)[0]
            files.append(str(Path(tmp) / f"q{i:03d}.wav"))
            soundfile.write(files[-1], x, corpus.RATE, subtype="PCM_16")

        def wall(command: list[str]) -> float:
            times = []
            for _ in range(5):
                t = time.perf_counter()
                subprocess.run(command, capture_output=True, check=False)
                times.append(time.perf_counter() - t)
            return float(np.median(times))

        one = wall([*quorvel, "match", files[0], "--against", str(folder)])
        many = wall([*quorvel, "match", *files, "--against", str(folder)])
        # fpcalc stops at the first file whose end it reports as a decoding
        # error (every WAV file) unless told to go on.
        fp_one = wall(["fpcalc", "-ignore-errors", files[0]])
        fp_many = wall(["fpcalc", "-ignore-errors", *files])
    print(
        f"quorvel match, wall (median of 5): one 10-s query {1000 * one:.0f} ms "
        f"(fpcalc {1000 * fp_one:.0f} ms); {len(files)} in one call {many:.2f} s "
        f"(fpcalc {fp_many:.2f} s, ratio {many / fp_many:.2f})",
        flush=True,
    )


# ------------------------------------------------------------------ scaling


def scale_timing(hours: float, folder: Path, query: np.ndarray) -> dict[str, float]:
    """Writes a library of ``hours`` of random codes (recordings of 30 s) and
    times opening it and matching a 10-s query against it."""
    count = int(hours * 120)  # recordings of 30 s
    print(f"writing a library of {count} random recordings ({hours:.0f} h) ...", flush=True)
    written = write_random_library(hours, folder)
    # A library's files lie in its generation's folder.
    size = sum(f.stat().st_size for f in folder.rglob("*") if f.is_file())
    timings = {"write s": written, "bytes": float(size)}
    t = time.perf_counter()
    library = Library.open(folder, verify=False)
    timings["open s"] = time.perf_counter() - t
    times = []
    for _ in range(7):
        t = time.perf_counter()
        library.match(query, corpus.RATE)
        times.append(time.perf_counter() - t)
    timings["query ms"] = 1000 * float(np.median(times[1:]))
    t = time.perf_counter()
    Library.open(folder, verify=True)
    timings["open+verify s"] = time.perf_counter() - t
    return timings


# --------------------------------------------------------------------- main


def print_load() -> None:
    one, five, fifteen = os.getloadavg()
    print(
        f"load average on {os.cpu_count()} cores: {one:.1f} {five:.1f} {fifteen:.1f} (1, 5, 15 min)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--collection", choices=COLLECTIONS, default="synthetic")
    parser.add_argument("--split", choices=["dev", "eval", "eval2"], default="dev")
    parser.add_argument("--quick", action="store_true", help="a small collection and few queries")
    parser.add_argument("--queries", type=int, help="queries per row and duration")
    parser.add_argument("--open-set", type=int, help="open-set queries per duration")
    parser.add_argument("--data", type=Path, default=Path("build/bench-identify"))
    parser.add_argument("--scale-hours", type=float, default=0, help="time a random library")
    parser.add_argument("--anchors", action=argparse.BooleanOptionalAction, default=True)
    parser.add_argument(
        "--timing-only", action="store_true", help="build and scale timings, no queries"
    )
    args = parser.parse_args()

    missing = corpus.missing_tools()
    if missing:
        sys.exit("bench_identify needs the Debian packages: " + " ".join(missing))
    per_row = args.queries or (4 if args.quick else 30)
    open_set = args.open_set or (20 if args.quick else 200)
    tag = f"{args.collection}-{args.split}" + ("-quick" if args.quick else "")
    t = time.perf_counter()
    if args.collection == "real":
        if args.split not in corpus.REAL_SPLITS:
            sys.exit(f"the real collection has the splits {', '.join(corpus.REAL_SPLITS)}")
        paths = corpus.real_collection(args.data / "real", args.split)
        groups = related_groups(paths, args.data / f"real-{args.split}-groups.json")
        inside, outside = corpus.divide(paths, groups, REAL_SEED)
        seed = 2000 + len(args.split)
    else:
        table = TIMBRE_SPLITS if args.collection == "timbre" else SPLITS
        if args.split not in table:
            sys.exit(f"the {args.collection} collection has the splits {', '.join(table)}")
        split = (QUICK if args.quick and args.collection == "synthetic" else table)[args.split]
        timbre = args.collection == "timbre"
        inside = corpus.make_collection(
            args.data / f"{tag}-in", music=split[1], speech=split[2], seed=split[0], timbre=timbre
        )
        outside = corpus.make_collection(
            args.data / f"{tag}-out", music=split[4], speech=split[5], seed=split[3], timbre=timbre
        )
        seed = 1000 + split[0]
    if args.quick and args.collection != "synthetic":
        inside, outside = inside[:40], outside[:12]
    print(
        f"collection {args.collection}, split {args.split}: {len(inside)} recordings inside, "
        f"{len(outside)} outside ({time.perf_counter() - t:.0f} s to make or find)",
        flush=True,
    )

    # Build the library: reading, resampling, describing, indexing, writing.
    folder = args.data / f"library-{tag}"
    if folder.exists():
        shutil.rmtree(folder)
    print_load()
    t, cpu = time.perf_counter(), time.process_time()
    library = Library.build(folder, [str(p) for p in inside])
    build_s, build_cpu = time.perf_counter() - t, time.process_time() - cpu
    # Every file, the descriptors dataset kept for adding included.
    size = sum(f.stat().st_size for f in folder.rglob("*") if f.is_file())
    print(
        f"library: {library.hours:.2f} h in {build_s:.1f} s = "
        f"{library.hours / build_s * 60:.1f} h of audio per minute "
        f"({library.hours / build_cpu * 60:.1f} per processor-minute); "
        f"{size / library.hours / 1e6:.2f} MB per hour",
        flush=True,
    )
    # The same work again in its two steps, in processor time: reading
    # (decoding and resampling to the library's rate) and describing.
    read_cpu = describe_cpu = 0.0
    for p in inside:
        cpu = time.process_time()
        x = lib_module._read(str(p))
        read_cpu += time.process_time() - cpu
        cpu = time.process_time()
        d.describe(x)
        describe_cpu += time.process_time() - cpu
    print(
        f"  per processor-minute: reading {library.hours / read_cpu * 60:.1f} h, "
        f"describing {library.hours / describe_cpu * 60:.1f} h",
        flush=True,
    )

    if args.timing_only:
        command_line_timing(folder, inside)
        scale(args, inside)
        return
    methods: list = [Ours(library, [str(p) for p in inside])]
    if args.anchors:
        t = time.perf_counter()
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        methods.append(Chromaprint(inside))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        fpcalc_cpu = after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime
        print(
            f"Chromaprint: {len(inside)} recordings in {time.perf_counter() - t:.1f} s; "
            f"fpcalc {library.hours / fpcalc_cpu * 60:.1f} h of audio per processor-minute "
            f"(quorvel {library.hours / build_cpu * 60:.1f}: "
            f"{build_cpu / fpcalc_cpu:.2f} times fpcalc's processor time)",
            flush=True,
        )
        command_line_timing(folder, inside)
        t = time.perf_counter()
        methods.append(LogMel([at_8k(*soundfile.read(str(p), dtype="float32")) for p in inside]))
        print(f"log-mel: {len(inside)} recordings in {time.perf_counter() - t:.1f} s")

    t = time.perf_counter()
    queries = make_queries(inside, outside, per_row, open_set, seed)
    print(f"{len(queries)} queries made in {time.perf_counter() - t:.0f} s", flush=True)
    print_load()
    times: dict[str, list[float]] = {m.name: [] for m in methods}
    for i, q in enumerate(queries):
        for m in methods:
            t = time.perf_counter()
            q.answers[m.name] = m.query(q.signal, q.rate)
            if q.seconds == 10:
                times[m.name].append(time.perf_counter() - t)
        if i % 100 == 99:
            print(f"  {i + 1} queries", flush=True)

    # Thresholds: ours is the library's own; the anchors' from the dev split
    # (printed by a dev run as the least strict that accepts no open-set query).
    open_queries = [q for q in queries if q.truth is None]
    highest = {m.name: max(q.answers[m.name][1] for q in open_queries) for m in methods}
    thresholds = {"quorvel": THRESHOLD, **ANCHOR_THRESHOLDS[args.collection]}
    report(queries, methods, thresholds, times)
    print_load()
    print()
    print("highest open-set score (dev: set the thresholds just above):")
    for name, value in highest.items():
        print(f"  {name}: {value:.4f}")
    print()
    print("quorvel's decision rule: outside passages accepted and members found, by threshold")
    members = [q for q in queries if q.truth is not None]
    for bar in (2.0, 3.0, 4.0, 5.0, 6.0):
        accepted = sum(q.answers["quorvel"][1] >= bar for q in open_queries)
        found = sum(
            q.answers["quorvel"][1] >= bar and q.answers["quorvel"][0] == q.truth for q in members
        )
        print(
            f"  {bar:3.1f} (chance 1 in {10**bar:>9,.0f}): outside {accepted:3d} of "
            f"{len(open_queries)} = {accepted / len(open_queries):.3f}, "
            f"members found {found / len(members):.3f}"
            + ("  <- default" if bar == THRESHOLD else "")
        )
    keys = [p.name for p in inside]
    for q in open_queries:
        answer = q.answers["quorvel"]
        if answer[1] >= THRESHOLD and answer[0] is not None:
            print(
                f"  accepted open-set query: {q.seconds} s of {q.source} from {q.start:.1f} s "
                f"({q.row}) as {keys[answer[0]]} at {answer[2]:.1f} s, score {answer[1]:.2f}"
            )
    scale(args, inside)


def scale(args: argparse.Namespace, inside: list[Path]) -> None:
    if not args.scale_hours:
        return
    target = args.data / "library-scale"
    if target.exists():
        shutil.rmtree(target)
    query = soundfile.read(str(inside[0]), dtype="float32")[0][: 10 * corpus.RATE]
    timing = scale_timing(args.scale_hours, target, query)
    per_hour = timing["bytes"] / args.scale_hours / 1e6
    print(
        f"\n{args.scale_hours:.0f} h of random codes: written in {timing['write s']:.0f} s, "
        f"{timing['bytes'] / 1e9:.2f} GB ({per_hour:.2f} MB/h); "
        f"open {timing['open s'] * 1000:.0f} ms (sizes only), "
        f"{timing['open+verify s']:.1f} s with every SHA-256; "
        f"10-s query {timing['query ms']:.0f} ms (median of 6)"
    )
    shutil.rmtree(target)


# Set from each collection's dev split's open-set queries (see the module's
# description): just above the highest score of its 400 of them.
ANCHOR_THRESHOLDS = {
    "synthetic": {"Chromaprint": 0.774, "log-mel": 0.781},
    "timbre": {"Chromaprint": 0.833, "log-mel": 0.768},
    "real": {"Chromaprint": 0.821, "log-mel": 0.925},
}


def report(queries, methods, thresholds, times) -> None:
    names = [m.name for m in methods]
    print()
    header = f"{'row':14s} {'s':>3s} {'n':>4s}  " + "  ".join(f"{n:>22s}" for n in names)
    print("top-1 (offset right among those found)")
    print(header)
    steps = {"quorvel": d.HOP / d.RATE, "Chromaprint": CHROMA_STEP, "log-mel": 256 / 8000}
    rows = [r for r in corpus.DEGRADATIONS]
    worst: dict[str, float] = {n: 1.0 for n in names}
    for seconds in (5, 10):
        for row in rows:
            group = [q for q in queries if q.row == row and q.seconds == seconds]
            if not group:
                continue
            cells = []
            for n in names:
                found = [
                    q
                    for q in group
                    if q.answers[n][0] == q.truth
                    and (n != "quorvel" or q.answers[n][1] >= thresholds[n])
                ]
                placed = [q for q in found if abs(q.answers[n][2] - q.start) <= steps[n]]
                top1 = len(found) / len(group)
                worst[n] = min(worst[n], top1)
                cells.append(f"{top1:5.2f} ({len(placed) / max(1, len(found)):4.2f})")
            print(
                f"{row:14s} {seconds:3d} {len(group):4d}  " + "  ".join(f"{c:>22s}" for c in cells)
            )
    print(f"{'worst row':23s}" + "  ".join(f"{worst[n]:>22.2f}" for n in names))
    open_queries = [q for q in queries if q.truth is None]
    fp = {n: sum(q.answers[n][1] >= thresholds.get(n, np.inf) for q in open_queries) for n in names}
    print(
        f"{'false positives':23s}"
        + "  ".join(
            f"{fp[n]:>10d} of {len(open_queries):<4d} {fp[n] / max(1, len(open_queries)):5.3f}"
            for n in names
        )
    )
    inside_found = {
        n: sum(
            q.answers[n][1] >= thresholds.get(n, np.inf) and q.answers[n][0] == q.truth
            for q in queries
            if q.truth is not None
        )
        / max(1, sum(q.truth is not None for q in queries))
        for n in names
    }
    print(f"{'found at threshold':23s}" + "  ".join(f"{inside_found[n]:>22.3f}" for n in names))
    print(
        f"{'10-s query, median ms':23s}"
        + "  ".join(f"{1000 * np.median(times[n]):>22.1f}" for n in names)
    )


if __name__ == "__main__":
    main()
