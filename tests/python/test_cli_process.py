"""``quorvel fingerprint`` as a process: signals, a full disk, the progress bar
on a terminal, and the quiet and verbose modes."""

import fcntl
import os
import pty
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import numpy as np
import pytest

from quorvel.cli import main

COMMAND = [sys.executable, "-m", "quorvel", "fingerprint"]


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out.npz").write_bytes(b"previous contents")
    return tmp_path


def leftovers(folder):
    """Every file in the folder that is neither an input nor the output."""
    return sorted(
        name for name in os.listdir(folder) if not name.endswith(".npy") and name != "out.npz"
    )


@pytest.mark.parametrize(
    "signum, status, said",
    [
        (signal.SIGINT, 130, "interrupted"),
        (signal.SIGTERM, 143, "stopped by SIGTERM"),
        (signal.SIGHUP, 129, "stopped by SIGHUP"),
    ],
)
def test_signals_end_the_run_without_leaving_files(signum, status, said, folder):
    # Thousands of layers per row: minutes of work, stopped between rows.
    np.save("x.npy", np.ones((64, 4096), np.float32))
    child = subprocess.Popen(
        [*COMMAND, "x.npy", "--depth", "5000", "--chunk-rows", "1", "-o", "out.npz"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not leftovers(folder):  # the temporary file shows that work has begun
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(0.3)
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (child.returncode, out) == (status, "")
    assert err == f"quorvel fingerprint: {said}\n"
    assert leftovers(folder) == []
    assert (folder / "out.npz").read_bytes() == b"previous contents"


def limit_file_size(size):
    # The kernel refuses writes past the limit; with SIGXFSZ ignored, they
    # fail with EFBIG as writes to a full disk fail with ENOSPC.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


@pytest.mark.parametrize("short", [0.5, 10], ids=["while streaming", "while closing"])
def test_a_full_disk_is_reported_in_one_line(short, folder):
    """The output is first written without a limit to learn its size; then a
    limit at half of it stops the fingerprints midway, and one 10 bytes short
    of it stops the zip directory written last."""
    np.save("x.npy", np.ones((16, 8192), np.float32))
    args = [*COMMAND, "x.npy", "--depth", "1", "-o"]
    subprocess.run([*args, "full.npz"], check=True, capture_output=True, timeout=120)
    size = os.path.getsize("full.npz")
    os.unlink("full.npz")
    limit = int(size * short) if short < 1 else size - short

    run = subprocess.run(
        [*args, "out.npz"],
        preexec_fn=lambda: limit_file_size(limit),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == "quorvel fingerprint: error: cannot write out.npz: File too large\n"
    assert leftovers(folder) == []
    assert (folder / "out.npz").read_bytes() == b"previous contents"


def read_terminal(fd, child):
    """All that the child writes to the terminal until it exits."""
    chunks = []
    while True:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:  # the child closed its end
                data = b""
            if not data:
                break
            chunks.append(data)
        elif child.poll() is not None:
            break
    child.wait(timeout=60)
    return b"".join(chunks).decode()


@pytest.mark.parametrize(
    "options, terminal, bar",
    [
        (["--chunk-rows", "2"], True, True),
        (["--chunk-rows", "2"], False, False),  # a log file gets no bar
        ([], True, False),  # one step: nothing to follow
        (["--chunk-rows", "2", "-q"], True, False),
    ],
)
def test_progress_bar_only_on_a_terminal(options, terminal, bar, folder):
    np.save("x.npy", np.ones((7, 300), np.float32))
    args = [*COMMAND, "x.npy", *options, "-o", "out.npz"]
    if terminal:
        main_fd, child_fd = pty.openpty()
        # A terminal of 24 lines of 80 columns, as a new one has.
        fcntl.ioctl(child_fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=child_fd)
        os.close(child_fd)
        err = read_terminal(main_fd, child)
        os.close(main_fd)
    else:
        child = subprocess.run(
            args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120
        )
        err = child.stderr
    assert child.returncode == 0
    assert ("7/7" in err) == bar, repr(err)
    if not bar:
        assert err == ""


def test_quiet_prints_nothing_but_errors(folder, capsys):
    np.save("x.npy", np.ones((3, 100)))
    assert main(["fingerprint", "x.npy", "-q", "-o", "out.npz"]) == 0
    assert capsys.readouterr() == ("", "")
    assert main(["fingerprint", "missing.npy", "-q", "-o", "out.npz"]) == 1
    assert capsys.readouterr() == ("", "quorvel fingerprint: error: missing.npy: no such file\n")


def test_verbose_prints_a_line_per_input(folder, capsys):
    np.save("a.npy", np.ones((3, 100)))
    np.save("b.npy", np.ones(50))
    assert main(["fingerprint", "a.npy", "b.npy", "-v", "-o", "out.npz"]) == 0
    out, err = capsys.readouterr()
    lines = err.splitlines()
    assert len(lines) == 2
    assert re.fullmatch(r"a\.npy: 3 signals of 100 samples, \d+\.\d{3} s", lines[0])
    assert re.fullmatch(r"b\.npy: 1 signal of 50 samples, \d+\.\d{3} s", lines[1])
    assert out.splitlines()[-1].startswith("wrote out.npz")


def test_quiet_and_verbose_exclude_each_other(folder, capsys):
    np.save("a.npy", np.ones(8))
    with pytest.raises(SystemExit) as exit_:
        main(["fingerprint", "a.npy", "-q", "-v", "-o", "out.npz"])
    assert exit_.value.code == 2
    assert "not allowed with argument" in capsys.readouterr().err


def test_a_reader_that_stops_reading_ends_the_run_quietly(folder):
    """`quorvel ... | head`: once the pipe is closed the command ends as one
    stopped by SIGPIPE would, without a message or a traceback."""
    for index in range(400):
        np.save(f"in{index:03d}.npy", np.ones(8, np.float32))
    child = subprocess.Popen(
        [*COMMAND, *(f"in{index:03d}.npy" for index in range(400)), "-o", "out.npz"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    child.stdout.close()  # the reader is gone before the first line
    with child.stderr:
        stderr = child.stderr.read()
    assert child.wait(timeout=120) == 128 + signal.SIGPIPE
    assert stderr == b""
