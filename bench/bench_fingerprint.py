"""Times fingerprint against the same cascade written with numpy.fft.

The peer does the same work per call as the engine: it builds all J*Q
responses in float32, then runs `depth` layers of forward FFT, weighting by the
selected response (zero above the row length), inverse FFT and modulus on
complex64 rows zero-padded to a power of two, with NumPy's batched pocketfft.

Run: .venv/bin/python bench/bench_fingerprint.py [--repeats R]
"""

import argparse
import statistics
import time

import numpy as np

import _quorvel_core as qc

CASES = [
    # B, N, J, Q, depth
    (256, 4096, 8, 1, 2),
    (1, 65536, 8, 2, 3),
    (4096, 256, 4, 1, 1),
    (1, 4096, 8, 1, 2),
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


def numpy_cascade(x, J, Q, depth):
    rows, n = x.shape
    p = padded_length(n)
    bank = numpy_bank(n, J, Q)
    z = np.zeros((rows, p), np.complex64)
    z[:, :n] = x
    filters = J * Q
    for i in range(depth):
        gains = np.zeros(p, np.float32)
        gains[:n] = bank[min((i + 1) * filters // (depth + 1), filters - 1)]
        z = np.abs(np.fft.ifft(np.fft.fft(z, axis=1, norm="ortho") * gains, axis=1, norm="ortho"))
    return z[:, :n].astype(np.float32)


def median_seconds(call, repeats):
    call()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=7, help="timed calls per case (default 7)")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    header = (
        f"{'B':>5} {'N':>6} {'J':>2} {'Q':>2} {'depth':>5} | {'quorvel ms':>10} "
        f"{'us/row-layer':>12} {'GFLOPS':>7} | {'numpy.fft ms':>12} | {'speed-up':>8} "
        f"{'max rel diff':>12}"
    )
    print(
        f"numpy {np.__version__}; median of {args.repeats} calls; "
        "GFLOPS = 2 * 5 P log2 P per row-layer;\n"
        "speed-up = numpy.fft time / quorvel time; max rel diff = largest difference of "
        "the two results relative to the largest value"
    )
    print(header)
    print("-" * len(header))
    for rows, n, J, Q, depth in CASES:
        x = rng.standard_normal((rows, n)).astype(np.float32)
        cfg = qc.WSTConfig(J, Q, depth)
        ours = median_seconds(lambda: qc.fingerprint(x, cfg), args.repeats)
        peer = median_seconds(lambda: numpy_cascade(x, J, Q, depth), args.repeats)
        ours_out = qc.fingerprint(x, cfg)
        diff = np.abs(ours_out - numpy_cascade(x, J, Q, depth)).max() / np.abs(ours_out).max()
        p = padded_length(n)
        row_layers = rows * depth
        gflops = row_layers * 2 * 5 * p * np.log2(p) / ours / 1e9
        print(
            f"{rows:>5} {n:>6} {J:>2} {Q:>2} {depth:>5} | {ours * 1e3:>10.2f} "
            f"{ours / row_layers * 1e6:>12.2f} {gflops:>7.2f} | {peer * 1e3:>12.2f} | "
            f"{peer / ours:>7.2f}x {diff:>12.1e}"
        )


if __name__ == "__main__":
    main()
