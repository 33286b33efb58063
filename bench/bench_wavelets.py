"""Times quorvel.cwt, every band's complex output in one call, against its peers.

Peers, in the same run, on the same rows (float32, one thread):

- numpy: ``numpy.fft`` (pocketfft) on complex64, batched over rows and bands:
  one forward transform of the zero-padded rows, the gains of every band
  (built outside the timing), one inverse transform of all bands at once;
- engine: one ``fingerprint`` call per band with a one-layer setting that
  selects it (the band's modulus only, a forward and an inverse transform per
  band): what recovering the bands from the engine costs without ``cwt``.

Printed per case: the median seconds of each, and each peer's time over
``cwt``'s (above 1: ``cwt`` is faster).

Run: .venv/bin/python bench/bench_wavelets.py [--repeats R]
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

import numpy as np

import quorvel

CASES = [(256, 1024, 8, 1), (64, 4096, 10, 2), (16, 65536, 12, 2)]
"""(rows, row length, J, Q): 2^18, 2^18 and 2^20 samples per call."""


def gains(n: int, J: int, Q: int) -> np.ndarray:
    """The bank's responses in float32, on the padded grid (zero past n)."""
    padded = 1 << max(0, n - 1).bit_length()
    omega = 2 * np.pi * np.arange(n) / n
    omega = np.where(omega > np.pi, omega - 2 * np.pi, omega)
    out = np.zeros((J * Q, padded), np.float32)
    for j in range(J * Q):
        raw = np.exp(-0.5 * ((omega - np.pi * 2.0 ** (-j / Q)) * 0.8 * 2.0 ** (j / Q)) ** 2)
        out[j, :n] = raw * (0.98 / raw.max())
    return out


def median_seconds(call: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'rows':>5} {'n':>6} {'J':>3} {'Q':>2}  {'cwt s':>8} {'numpy s':>8} {'engine s':>9}")
    for rows, n, J, Q in CASES:
        x = rng.standard_normal((rows, n)).astype(np.float32)
        padded = 1 << max(0, n - 1).bit_length()
        h = gains(n, J, Q)
        # One one-layer setting per band the engine can select (J' Q // 2 = j).
        settings = {}
        for J_one in range(1, 2 * J + 2):
            settings.setdefault(J_one * Q // 2, quorvel.WSTConfig(J_one, Q, 1))
        engine_bands = [settings[j] for j in range(J * Q) if j in settings]

        def numpy_bands() -> np.ndarray:
            spectrum = np.fft.fft(x.astype(np.complex64), padded)
            return np.fft.ifft(spectrum[:, None, :] * h)[..., :n]

        def engine() -> None:
            for cfg in engine_bands:
                quorvel.fingerprint(x, cfg)

        ours = median_seconds(lambda: quorvel.cwt(x, J, Q), args.repeats)
        peer = median_seconds(numpy_bands, args.repeats)
        # Scaled to all J*Q bands where the engine cannot select every one.
        scale = J * Q / len(engine_bands)
        direct = median_seconds(engine, args.repeats) * scale
        print(
            f"{rows:>5} {n:>6} {J:>3} {Q:>2}  {ours:8.4f} {peer:8.4f} {direct:9.4f}"
            f"   numpy/cwt {peer / ours:5.2f}   engine/cwt {direct / ours:5.2f}"
        )


if __name__ == "__main__":
    main()
