"""Times fingerprint against the same cascade written with library FFTs.

Peers, in the same run, each on complex64 rows zero-padded to a power of two,
one thread:

- numpy: ``numpy.fft`` (pocketfft), batched over the rows;
- scipy: ``scipy.fft`` with ``workers=1``;
- pyfftw: FFTW through pyFFTW, planned with FFTW_MEASURE outside the timing
  (optional: ``pip install pyfftw``; without it that column is skipped).

Five parts:

1. Cases: ``depth`` layers of forward FFT, weighting by the selected response
   (zero above the row length), inverse FFT and modulus, as fingerprint does.
   The peers' responses are built once outside the timing, as the engine keeps
   its own across calls. Printed: the medians, the engine's time per row and
   layer, and the best peer's time over ours.
2. Length sweep, 2^8 ... 2^24: one row of P samples, one layer, warm; the
   peers time forward FFT + inverse FFT + abs of the same length (less work
   than a layer: no weighting). Printed in nanoseconds per sample, and the
   engine's rate in GFLOP/s (5 P log2 P per transform), with its share of a
   peak given by --peak-gflops.
3. New lengths, cold: a call with a row length the engine has not seen
   against a warm call of the same padded length, and a batch of recordings of
   distinct lengths (every length new) against the same number of rows at one
   repeated length, and the same folder once more.
4. Peak memory of one call at P = 2^24, in a fresh interpreter: the growth of
   its resident set during the call, against the input's size.
5. Accuracy: one layer at P = 256, 4096 and 65536 against the same cascade
   computed in float64 (``numpy.fft`` on complex128, gains from the same
   formula in float64), for the engine and for each peer on complex64.
   Printed: the largest difference over the largest value of the float64
   result.

Run: .venv/bin/python bench/bench_fingerprint.py [--repeats R] [--sweep-max 24]
     [--only PART] [--peak-gflops G]
"""

import argparse
import statistics
import subprocess
import sys
import time

import numpy as np

import _quorvel_core as qc

try:
    import scipy.fft as scipy_fft
except ImportError:  # pragma: no cover - benchmark-only dependency
    scipy_fft = None
try:
    import pyfftw
except ImportError:  # pragma: no cover - benchmark-only dependency
    pyfftw = None

CASES = [
    # B, N, J, Q, depth
    (256, 4096, 8, 1, 2),
    (4096, 256, 4, 1, 1),
    (1, 65536, 8, 2, 3),
    (1, 4096, 8, 1, 2),
    (16384, 1024, 8, 1, 2),
    (64, 32768, 8, 1, 3),
]


def padded_length(n):
    return 1 << max(n - 1, 0).bit_length()


def numpy_bank(n, J, Q):
    j = np.arange(J * Q, dtype=np.float32)[:, None]
    t = j / np.float32(Q)
    centre = np.float32(2.0) ** -t * np.float32(np.pi)
    inverse_width = np.float32(2.0) ** t * np.float32(0.8)
    omega = np.arange(n, dtype=np.float32) * np.float32(2 * np.pi) / np.float32(n)
    omega = np.where(omega > np.float32(np.pi), omega - np.float32(2 * np.pi), omega)
    x = (omega - centre) * inverse_width
    g = np.exp(np.float32(-0.5) * x * x)
    peak = g.max(axis=1, keepdims=True)
    return np.where(peak > 1e-12, g * (np.float32(0.98) / peak), g).astype(np.float32)


def layer_gains(n, J, Q, depth):
    """The padded gains of each layer, zero above the row length."""
    p = padded_length(n)
    bank = numpy_bank(n, J, Q)
    filters = J * Q
    gains = []
    for i in range(depth):
        g = np.zeros(p, np.float32)
        g[:n] = bank[min((i + 1) * filters // (depth + 1), filters - 1)]
        gains.append(g)
    return gains


class NumpyPeer:
    name = "numpy"

    def __init__(self, shape):
        pass

    def forward(self, z):
        return np.fft.fft(z, axis=1, norm="ortho")

    def inverse(self, z):
        return np.fft.ifft(z, axis=1, norm="ortho")


class ScipyPeer:
    name = "scipy"

    def __init__(self, shape):
        pass

    def forward(self, z):
        return scipy_fft.fft(z, axis=1, norm="ortho", workers=1, overwrite_x=True)

    def inverse(self, z):
        return scipy_fft.ifft(z, axis=1, norm="ortho", workers=1, overwrite_x=True)


class FftwPeer:
    name = "pyfftw"

    def __init__(self, shape):
        a = pyfftw.empty_aligned(shape, dtype="complex64")
        self._forward = pyfftw.builders.fft(
            a, axis=1, planner_effort="FFTW_MEASURE", threads=1, norm="ortho"
        )
        self._inverse = pyfftw.builders.ifft(
            a, axis=1, planner_effort="FFTW_MEASURE", threads=1, norm="ortho"
        )

    def forward(self, z):
        return self._forward(z)

    def inverse(self, z):
        return self._inverse(z)


def peer_kinds():
    kinds = [NumpyPeer]
    if scipy_fft is not None:
        kinds.append(ScipyPeer)
    if pyfftw is not None:
        kinds.append(FftwPeer)
    return kinds


def peer_cascade(peer, x, gains):
    rows, n = x.shape
    z = np.zeros((rows, gains[0].size), np.complex64)
    z[:, :n] = x
    for g in gains:
        spectrum = peer.forward(z)
        spectrum *= g
        z[...] = np.abs(peer.inverse(spectrum))
    return z[:, :n].real.copy()


def timed(call, repeats, budget_s=None):
    """Median and spread (min, max) of the call's time in seconds, after one
    warm-up; stops early once `budget_s` is spent (at least 3 samples).

    Calls shorter than a millisecond are timed in runs of as many calls as
    fill about a millisecond, so that the clock's own cost and jitter do not
    weigh on microsecond calls (each sample is then a run's mean)."""
    start = time.perf_counter()
    call()
    once = time.perf_counter() - start
    batch = max(1, min(10_000, int(1e-3 / max(once, 1e-7))))
    times = []
    started = time.perf_counter()
    for i in range(repeats):
        start = time.perf_counter()
        for _ in range(batch):
            call()
        times.append((time.perf_counter() - start) / batch)
        if budget_s is not None and i >= 2 and time.perf_counter() - started > budget_s:
            break
    return statistics.median(times), min(times), max(times)


def cases(repeats, rng):
    kinds = peer_kinds()
    names = [k.name for k in kinds]
    print(
        "1. Cases: median ms of", repeats, "calls; us/row-layer = quorvel time per row and layer;"
    )
    print("   ratio = best peer's time / quorvel's (above 1: quorvel faster)")
    header = (
        f"{'B':>5} {'N':>6} {'J':>2} {'Q':>2} {'depth':>5} | {'quorvel':>8} {'us/r-l':>7} | "
        + " ".join(f"{n:>8}" for n in names)
        + f" | {'ratio':>6} {'best':>6} {'rel diff':>8}"
    )
    print(header)
    print("-" * len(header))
    for rows, n, J, Q, depth in CASES:
        x = rng.standard_normal((rows, n)).astype(np.float32)
        cfg = qc.WSTConfig(J, Q, depth)
        gains = layer_gains(n, J, Q, depth)
        ours = timed(lambda: qc.fingerprint(x, cfg), repeats)[0]
        peers = {}
        ours_out = qc.fingerprint(x, cfg)
        diff = 0.0
        for kind in kinds:
            peer = kind((rows, gains[0].size))
            peers[kind.name] = timed(lambda: peer_cascade(peer, x, gains), repeats)[0]
            d = np.abs(ours_out - peer_cascade(peer, x, gains)).max() / np.abs(ours_out).max()
            diff = max(diff, float(d))
        best = min(peers, key=peers.get)
        print(
            f"{rows:>5} {n:>6} {J:>2} {Q:>2} {depth:>5} | {ours * 1e3:>8.2f} "
            f"{ours / (rows * depth) * 1e6:>7.2f} | "
            + " ".join(f"{peers[n_] * 1e3:>8.2f}" for n_ in names)
            + f" | {peers[best] / ours:>5.2f}x {best:>6} {diff:>8.1e}"
        )


def gflops(p, seconds):
    """GFLOP/s of a forward and an inverse transform of p points in `seconds`,
    counted as 5 p log2 p floating-point operations per transform (the usual
    count for FFT benchmarks; the weighting and the modulus are left out)."""
    return 2 * 5 * p * np.log2(p) / seconds / 1e9


def sweep(repeats, largest, rng, peak=None):
    kinds = peer_kinds()
    names = [k.name for k in kinds]
    print()
    print(
        "2. Length sweep: one row of P samples, warm; ns per sample: quorvel one layer "
        "(J=8 Q=1 depth=1),"
    )
    print(
        "   peers forward + inverse + abs; ratio = best peer / quorvel; median of up to",
        repeats,
        "calls (fewer past 2 s)",
    )
    print(
        "   GF/s: 2 x 5 P log2 P operations per call (forward + inverse), quorvel's"
        + (f"; of peak: against {peak:g} GFLOP/s" if peak else "")
    )
    header = (
        f"{'P':>9} | {'quorvel':>8} | "
        + " ".join(f"{n:>8}" for n in names)
        + f" | {'ratio':>6} {'best':>6} | {'GF/s':>6}"
        + (f" {'of peak':>7}" if peak else "")
    )
    print(header)
    print("-" * len(header))
    cfg = qc.WSTConfig(8, 1, 1)
    for bits in range(8, largest + 1):
        p = 1 << bits
        x = rng.standard_normal(p).astype(np.float32)
        ours = timed(lambda: qc.fingerprint(x, cfg), repeats, budget_s=2.0)[0]
        peers = {}
        z = np.zeros((1, p), np.complex64)
        z[0] = x
        for kind in kinds:
            if kind is NumpyPeer and bits > 22:
                continue  # complex128 internally: slow and beside the point here
            peer = kind((1, p))
            peers[kind.name] = timed(
                lambda: np.abs(peer.inverse(peer.forward(z.copy()))), repeats, budget_s=2.0
            )[0]
        best = min(peers, key=peers.get)
        rate = gflops(p, ours)
        print(
            f"{p:>9} | {ours / p * 1e9:>8.2f} | "
            + " ".join(f"{peers[n] / p * 1e9:>8.2f}" if n in peers else f"{'-':>8}" for n in names)
            + f" | {peers[best] / ours:>5.2f}x {best:>6} | {rate:>6.1f}"
            + (f" {rate / peak:>7.0%}" if peak else "")
        )


def new_lengths(repeats, rng):
    print()
    print(
        "3. New lengths (J=8 Q=1 depth=2, one row): first call with a length not seen "
        "before / warm call"
    )
    header = f"{'P':>9} | {'new ms':>8} {'spread':>15} | {'warm ms':>8} | {'ratio':>6}"
    print(header)
    print("-" * len(header))
    cfg = qc.WSTConfig(8, 1, 2)
    for bits in (12, 14, 16, 18, 20):
        p = 1 << bits
        warm_x = rng.standard_normal(p).astype(np.float32)
        warm = timed(lambda: qc.fingerprint(warm_x, cfg), repeats, budget_s=2.0)[0]
        # Lengths p - 3, p - 5, ...: each one new to the engine's caches.
        times = []
        for k in range(repeats):
            x = rng.standard_normal(p - 3 - 2 * k).astype(np.float32)
            start = time.perf_counter()
            qc.fingerprint(x, cfg)
            times.append(time.perf_counter() - start)
        new = statistics.median(times)
        print(
            f"{p:>9} | {new * 1e3:>8.3f} {f'{min(times) * 1e3:.3f}-{max(times) * 1e3:.3f}':>15} | "
            f"{warm * 1e3:>8.3f} | {new / warm:>5.2f}x"
        )

    count, low, high = 40, 60000, 100000
    print()
    print(
        f"   A folder of {count} recordings of {low}-{high} samples, one call each "
        "(J=8 Q=1 depth=2): every length"
    )
    print(
        "   new (cold) / the same number of rows of one repeated length (80000, warm); "
        f"median of {repeats} folders"
    )
    pool = rng.permutation(np.arange(low, high))
    used = 0
    cold, again, warm = [], [], []
    warm_rows = [rng.standard_normal(80000).astype(np.float32) for _ in range(count)]
    for x in warm_rows[:2]:
        qc.fingerprint(x, cfg)
    for _ in range(repeats):
        folder = [rng.standard_normal(int(n)).astype(np.float32) for n in pool[used : used + count]]
        used += count
        start = time.perf_counter()
        for x in folder:
            qc.fingerprint(x, cfg)
        cold.append(time.perf_counter() - start)
        start = time.perf_counter()
        for x in folder:
            qc.fingerprint(x, cfg)
        again.append(time.perf_counter() - start)
        start = time.perf_counter()
        for x in warm_rows:
            qc.fingerprint(x, cfg)
        warm.append(time.perf_counter() - start)
    c, a, w = statistics.median(cold), statistics.median(again), statistics.median(warm)
    print(
        f"   distinct lengths {c / count * 1e3:.2f} ms per recording "
        f"({min(cold) / count * 1e3:.2f}-{max(cold) / count * 1e3:.2f}), repeated length "
        f"{w / count * 1e3:.2f} ms ({min(warm) / count * 1e3:.2f}-{max(warm) / count * 1e3:.2f}): "
        f"ratio {c / w:.2f}x"
    )
    print(
        f"   the same folder again (its responses kept): {a / count * 1e3:.2f} ms per recording "
        f"({min(again) / count * 1e3:.2f}-{max(again) / count * 1e3:.2f}): ratio {a / w:.2f}x"
    )


# The high-water mark of this process's own memory (VmHWM, in KiB), which a
# new program starts afresh (unlike ru_maxrss, which Linux carries over from
# the parent).
MEMORY_PROBE = """
import sys
import numpy as np
import _quorvel_core as qc
def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))
p = 1 << int(sys.argv[1])
x = np.random.default_rng(0).standard_normal(p).astype(np.float32)
cfg = qc.WSTConfig(8, 1, int(sys.argv[2]))
qc.fingerprint(x[:256], cfg)
before = peak_kib()
y = qc.fingerprint(x, cfg)
print((peak_kib() - before) / 1024)
"""


def memory(bits):
    print()
    p = 1 << bits
    for depth in (1, 2):
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, str(bits), str(depth)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        grown = float(out)
        print(
            f"4. Peak memory of one call, P = 2^{bits}, depth {depth}: the resident set grew "
            f"{grown:.0f} MiB ({grown * 2**20 / p:.0f} bytes per sample; input "
            f"{p * 4 / 2**20:.0f} MiB)"
        )


def bank64(n, J, Q):
    """The filter bank's formula in float64: the ideal gains."""
    t = np.arange(J * Q, dtype=np.float64)[:, None] / Q
    omega = np.arange(n) * (2 * np.pi / n)
    omega = np.where(omega > np.pi, omega - 2 * np.pi, omega)
    x = (omega - np.pi * 2.0**-t) * (0.8 * 2.0**t)
    g = np.exp(-0.5 * x * x)
    peak = g.max(axis=1, keepdims=True)
    return np.where(peak > 1e-12, g * (0.98 / peak), g)


def accuracy(rng):
    kinds = peer_kinds()
    names = [k.name for k in kinds]
    print()
    print(
        "5. Accuracy: one layer (J=8 Q=1 depth=1), 16 rows of noise; max |difference| / max |value|"
    )
    print("   against the same cascade in float64 (numpy.fft on complex128, float64 gains)")
    header = f"{'P':>9} | {'quorvel':>8} | " + " ".join(f"{n:>8}" for n in names)
    print(header)
    print("-" * len(header))
    J, Q, depth = 8, 1, 1
    for bits in (8, 12, 16):
        p = 1 << bits
        x = rng.standard_normal((16, p)).astype(np.float32)
        g64 = np.zeros(p)
        g64[:] = bank64(p, J, Q)[J * Q // (depth + 1)]
        ideal = np.abs(
            np.fft.ifft(
                np.fft.fft(x.astype(np.float64), axis=1, norm="ortho") * g64, axis=1, norm="ortho"
            )
        )
        scale = np.abs(ideal).max()
        errors = {"quorvel": np.abs(qc.fingerprint(x, qc.WSTConfig(J, Q, depth)) - ideal).max()}
        gains = layer_gains(p, J, Q, depth)
        for kind in kinds:
            errors[kind.name] = np.abs(peer_cascade(kind(x.shape), x, gains) - ideal).max()
        print(
            f"{p:>9} | {errors['quorvel'] / scale:>8.1e} | "
            + " ".join(f"{errors[n] / scale:>8.1e}" for n in names)
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=7, help="timed calls per case (default 7)")
    parser.add_argument(
        "--sweep-max",
        type=int,
        default=24,
        help="largest log2 P of the length sweep and the memory probe (default 24)",
    )
    parser.add_argument(
        "--only", choices=["cases", "sweep", "new", "memory", "accuracy"], help="run one part only"
    )
    parser.add_argument(
        "--peak-gflops",
        type=float,
        help="the core's peak in GFLOP/s, measured elsewhere: the sweep then prints its share",
    )
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    versions = [f"numpy {np.__version__}"]
    if scipy_fft is not None:
        import scipy

        versions.append(f"scipy {scipy.__version__}")
    else:
        versions.append("scipy not installed (pip install scipy): skipped")
    if pyfftw is not None:
        versions.append(f"pyfftw {pyfftw.__version__}")
    else:
        versions.append("pyfftw not installed (pip install pyfftw): skipped")
    print("; ".join(versions) + "; one thread each")
    if args.only in (None, "cases"):
        cases(args.repeats, rng)
    if args.only in (None, "sweep"):
        sweep(args.repeats, args.sweep_max, rng, args.peak_gflops)
    if args.only in (None, "new"):
        new_lengths(args.repeats, rng)
    if args.only in (None, "memory"):
        memory(args.sweep_max)
    if args.only in (None, "accuracy"):
        accuracy(rng)


if __name__ == "__main__":
    main()
