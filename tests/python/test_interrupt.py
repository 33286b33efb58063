"""Ctrl-C ends a long fingerprint call with KeyboardInterrupt."""

import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _quorvel_core as qc
from conftest import resident_bytes, under_address_sanitizer

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import _quorvel_core as qc

    rows, cols, depth = (int(v) for v in sys.argv[1:4])
    cfg = qc.WSTConfig(8, 1, depth)
    # A broadcast view: a long call without a large input.
    x = np.broadcast_to(np.float32(1.0), (rows, cols))
    print("ready", flush=True)
    try:
        qc.fingerprint(x, cfg)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", repr(cfg.l1_norm_psi), flush=True)
""")


@pytest.mark.parametrize(
    "rows, cols, depth",
    [
        (10**6, 256, 16),  # many rows
        (1, 65536, 10**7),  # one row, many layers
    ],
    ids=["many rows", "many layers"],
)
def test_sigint_interrupts_a_long_call(rows, cols, depth):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(rows), str(cols), str(depth)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well inside the call, which takes minutes
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        answered = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted 0.9800000190734863"
    assert answered < 10


def test_interrupted_calls_leak_nothing():
    """A timer signal whose handler raises KeyboardInterrupt ends each call
    part-way; hundreds of such calls leave memory and references as they were."""
    x = np.ones((64, 4096), np.float32)
    cfg = qc.WSTConfig(8, 1, 50)  # tens of milliseconds per call

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    def interrupted_call():
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            qc.fingerprint(x, cfg)
            signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            signal.setitimer(signal.ITIMER_REAL, 0)
            return True
        return False

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        for _ in range(20):
            interrupted_call()
        references = sys.getrefcount(x)
        before = resident_bytes()
        interrupted = sum(interrupted_call() for _ in range(300))
        after = resident_bytes()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert interrupted >= 250
    assert sys.getrefcount(x) == references
    if not under_address_sanitizer():
        assert after - before < 10 * 2**20
    assert cfg.l1_norm_psi == float(np.float32(0.98))
