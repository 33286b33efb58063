"""Ctrl-C ends a long fingerprint call with KeyboardInterrupt."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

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


@pytest.mark.parametrize("rows, cols, depth", [
    (10**6, 256, 16),      # many rows
    (1, 65536, 10**7),     # one row, many layers
], ids=["many rows", "many layers"])
def test_sigint_interrupts_a_long_call(rows, cols, depth):
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(rows), str(cols), str(depth)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
