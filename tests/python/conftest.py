import os
import struct
import wave

import numpy as np
import pytest

import _quorvel_core as qc
from gate import OpenGate

# The single-precision value 0.98 as Python reads it back from l1_norm_psi.
REPORTED_L1_NORM = float(np.float32(0.98))

# An l1_norm_psi the engine never writes: still there after a call, it shows
# that the call stopped before the write-back.
MARKER = -7.0


def pytest_report_header():
    """Where the package and the module under test were imported from, so that
    a run against an installed wheel can show it did not use the source tree."""
    import quorvel

    return [
        f"quorvel from {os.path.dirname(quorvel.__file__)}",
        f"_quorvel_core from {qc.__file__}",
    ]


@pytest.fixture
def cfg():
    """A configuration whose l1_norm_psi holds a marker the engine never writes."""
    c = qc.WSTConfig(8, 1, 0)
    c.l1_norm_psi = MARKER
    return c


def run_cli(capsys, *args):
    """Runs the command line in process; returns (exit status, stdout, stderr)."""
    from quorvel.cli import main

    try:
        status = main([str(arg) for arg in args])
    except SystemExit as exit_:  # argparse's own exits
        status = exit_.code
    out, err = capsys.readouterr()
    return status, out, err


def synthetic_recording(seed, seconds, rate=16_000):
    """A recording synthesised from a seed: events at random times, pitches and
    levels (notes with harmonics and a decaying envelope, noise bursts and
    chirps), peaking at 0.3; distinct for each seed."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    x = np.zeros(n)
    t = 0.0
    while t < seconds:
        length = rng.uniform(0.08, 0.6)
        start, count = int(t * rate), int(length * rate)
        time = np.arange(count) / rate
        envelope = np.exp(-time * rng.uniform(2, 12)) * rng.uniform(0.2, 1.0)
        kind = rng.integers(0, 4)
        if kind < 2:
            f0 = 110 * 2 ** (rng.integers(0, 36) / 12)
            event = sum(np.sin(2 * np.pi * f0 * k * time) / k for k in range(1, 5))
        elif kind == 2:
            event = rng.standard_normal(count) * rng.uniform(0.1, 0.5)
        else:
            f = np.geomspace(rng.uniform(200, 2000), rng.uniform(200, 3000), count)
            event = np.sin(2 * np.pi * np.cumsum(f) / rate)
        stop = min(n, start + count)
        x[start:stop] += (envelope * event)[: stop - start]
        t += rng.uniform(0.05, 0.4)
    return (0.3 * x / np.abs(x).max()).astype(np.float32)


def same_bits(a, b):
    """Equal shape and dtype and bit-identical contents (NaN payloads, -0.0)."""
    a = np.asarray(a)
    b = np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def padded_engine(x, cfg):
    """The engine's fingerprints of each row of ``x`` zero-padded to the next
    power of two, cropped back: what the file pipeline gives by default."""
    x = np.asarray(x, np.float32)
    n = x.shape[-1]
    p = 1
    while p < n:
        p *= 2
    padded = np.zeros(x.shape[:-1] + (p,), np.float32)
    padded[..., :n] = x
    return np.ascontiguousarray(qc.fingerprint(padded, cfg)[..., :n])


def misaligned(values):
    """The same values in an array that starts one byte into its buffer."""
    raw = np.zeros(values.nbytes + 1, np.uint8)
    raw[1:] = np.frombuffer(np.ascontiguousarray(values).tobytes(), np.uint8)
    return np.frombuffer(raw.data, values.dtype, count=values.size, offset=1).reshape(values.shape)


def under_address_sanitizer():
    """True in the sanitized run, where memory figures mean nothing."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def write_wav(path, samples, width, rate=8000):
    """Writes integer samples of shape (frames, channels) as little-endian PCM,
    packed here (8-bit PCM is unsigned with offset 128)."""
    if width == 1:
        data = (samples + 128).astype(np.uint8).tobytes()
    elif width == 3:
        data = samples.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    else:
        data = samples.astype(f"<i{width}").tobytes()
    with wave.open(str(path), "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(data)


def riff_wav(
    format_tag,
    width,
    channels,
    data,
    extension=b"",
    data_size=None,
    riff_size=None,
    rate=8000,
    junk=0,
):
    """A RIFF/WAVE file packed by hand; sizes may be given to lie about the data.
    ``junk`` bytes of a JUNK chunk lie between the format and the data."""
    fmt = struct.pack(
        "<HHIIHH", format_tag, channels, rate, rate * width * channels, width * channels, 8 * width
    )
    if extension:
        fmt += struct.pack("<H", len(extension)) + extension
    size = len(data) if data_size is None else data_size
    body = (
        b"WAVE"
        + b"fmt "
        + struct.pack("<I", len(fmt))
        + fmt
        + (b"JUNK" + struct.pack("<I", junk) + bytes(junk) if junk else b"")
        + b"data"
        + struct.pack("<I", size)
        + data
    )
    return b"RIFF" + struct.pack("<I", len(body) if riff_size is None else riff_size) + body


# Each input is a part of its own; the opens of one input wait at the test's
# open gate once the run has begun (its state file is written), so the run is
# stuck at it, midway, for as long as the test likes. Opens before that, when
# the inputs are collected, go through.


@pytest.fixture
def stuck_run(tmp_path):
    """A function making the stuck run's inputs: (names, gate); the gate is
    closed after the test, whatever happens."""
    gates = []

    def make(output="fp.parquet", count=8, stuck=3):
        rng = np.random.default_rng(3)
        names = [f"in/{index:02d}.npy" for index in range(count)]
        (tmp_path / "in").mkdir()
        for name in names:
            np.save(tmp_path / name, rng.standard_normal((2, 200)).astype(np.float32))
        (tmp_path / "list.txt").write_text("\n".join(names) + "\n")
        state = tmp_path / output / "_quorvel.json"
        gate = OpenGate(tmp_path / names[stuck], lambda pid: state.exists())
        gates.append(gate)
        return names, gate

    yield make
    for gate in gates:
        gate.close()


def local_cluster(workers):
    """A LocalCluster of worker processes with the dashboard off. Its scheduler
    still serves a small HTTP endpoint (health, metrics), on port 8787 unless
    told otherwise: a free loopback port instead, so that a cluster another
    process holds at the same time cannot stop this one from starting."""
    import distributed

    return distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
    )


def band_outputs_float64(x, J, Q):
    """x * psi_j in float64, from the responses written out independently: a
    Gaussian centred on pi 2^(-j/Q) of inverse width 0.8 2^(j/Q) sampled on the
    n-point grid folded into (-pi, pi], scaled to a peak of 0.98, applied to the
    first n bins of the zero-padded spectrum, the others weighted by 0."""
    rows, n = x.shape
    padded = 1 << max(0, n - 1).bit_length()
    omega = 2 * np.pi * np.arange(n) / n
    omega = np.where(omega > np.pi, omega - 2 * np.pi, omega)
    spectrum = np.fft.fft(x.astype(np.float64), padded)
    out = np.empty((rows, J * Q, n), np.complex128)
    for j in range(J * Q):
        raw = np.exp(-0.5 * ((omega - np.pi * 2.0 ** (-j / Q)) * 0.8 * 2.0 ** (j / Q)) ** 2)
        if raw.max() > 1e-12:
            raw *= 0.98 / raw.max()
        gains = np.zeros(padded)
        gains[:n] = raw
        out[:, j] = np.fft.ifft(spectrum * gains)[:, :n]
    return out
