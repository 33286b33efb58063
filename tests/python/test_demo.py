"""``quorvel demo``: the similarity table, the picture, and the fallback without matplotlib."""

import struct
import subprocess
import sys

import numpy as np
import pytest

from quorvel import demo
from quorvel.cli import main


def copy_rows(stdout):
    """The table's rows as (copy label, index of its original, closest column, verdict)."""
    rows = []
    for line in stdout.splitlines():
        if line.endswith((" ok", " WRONG")) and "," in line:
            label = line[: line.index(",")]
            *_, closest, verdict = line.split()
            rows.append((label, int(closest), verdict))
    return rows


def check_table(stdout):
    originals = demo.make_batch().originals
    rows = copy_rows(stdout)
    assert len(rows) == 2 * len(originals)
    for label, closest, verdict in rows:
        assert (originals[closest - 1], verdict) == (label, "ok")
    assert f"{len(rows)} of {len(rows)} copies are closest to their own." in stdout


def test_batch_holds_a_delayed_and_a_noisy_copy_of_every_original():
    batch = demo.make_batch()
    count = len(batch.originals)
    delay = demo.DELAY
    assert batch.signals.dtype == np.float32 and batch.signals.shape == (3 * count, demo.LENGTH)
    assert batch.labels[:count] == batch.originals
    for index in range(count):
        original = batch.signals[index]
        # A sound that fades in and out, then silence: no jump anywhere, not
        # even from the last sample round to the first.
        assert not original[-delay:].any() and original[:-delay].any()
        assert abs(float(original[0])) < 1e-3 and abs(float(original[-delay - 1])) < 1e-3
    for row in range(count, 3 * count):
        original = batch.signals[batch.source[row]]
        if batch.labels[row].endswith(", delayed"):
            # A real delay: the silence first, then the whole sound.
            assert not batch.signals[row][:delay].any()
            assert np.array_equal(batch.signals[row][delay:], original[:-delay])
        else:
            assert batch.labels[row].endswith(", noisy")
            noise = batch.signals[row].astype(np.float64) - original
            snr = 10 * np.log10(np.mean(original.astype(np.float64) ** 2) / np.mean(noise**2))
            assert snr == pytest.approx(demo.SNR_DB, abs=1.0)


def test_a_delay_moves_the_fingerprint_along_and_no_jump_puts_peaks_at_its_ends():
    import quorvel

    batch = demo.make_batch()
    count = len(batch.originals)
    cfg = quorvel.WSTConfig(*demo.CONFIG)
    fingerprints = quorvel.fingerprint(batch.signals, cfg)
    assert demo.moved_difference(batch, fingerprints) < 1e-4 * float(fingerprints.max())
    # The same tone without fade or silence: the jump from its last sample to
    # its first puts peaks at both ends; rolled, the peaks move with the jump.
    t = np.arange(demo.LENGTH) / demo.SAMPLE_RATE
    tone = np.sin(2 * np.pi * 440 * t).astype(np.float32)
    plain = quorvel.fingerprint(np.stack([tone, np.roll(tone, demo.LENGTH // 2)]), cfg)
    middle = demo.LENGTH // 4
    assert plain[0, 0] > 1.5 * plain[0, middle] and plain[0, -1] > 1.5 * plain[0, middle]
    assert plain[1, demo.LENGTH // 2] > 1.5 * plain[1, 0]
    # The demonstration's tone has none: its fingerprint at the edges of its
    # silence is below its level during the sound.
    faded = fingerprints[batch.originals.index("tone 440 Hz")]
    assert faded[-1] < faded[middle] and faded[-demo.DELAY // 2] < 0.1 * faded[middle]
    assert count == 8


def test_demo_without_matplotlib_prints_the_table_and_how_to_get_the_picture(
    tmp_path, capsys, monkeypatch
):
    for name in ("matplotlib", "matplotlib.figure"):
        monkeypatch.setitem(sys.modules, name, None)  # makes importing it fail
    assert main(["demo", "-o", str(tmp_path / "demo.png")]) == 0
    out = capsys.readouterr().out
    check_table(out)
    assert out.rstrip().endswith(
        "No picture: matplotlib is not installed. Install the plot "
        "extra (pip install 'quorvel[plot]')\nto get demo.png."
    )
    assert list(tmp_path.iterdir()) == []


def test_demo_draws_the_picture_in_the_working_directory(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "quorvel", "demo"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (run.returncode, run.stderr) == (0, "")
    check_table(run.stdout)
    assert run.stdout.rstrip().endswith(
        "Wrote quorvel-demo.png: each signal beside its fingerprints."
    )
    png = (tmp_path / "quorvel-demo.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
    width, height = struct.unpack(">II", png[16:24])
    assert (width, height) == (1500, 1720)
