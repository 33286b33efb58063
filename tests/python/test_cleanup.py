"""A run that cleans up after itself: nothing of it outlives its main process,
one run at a time per output, only what the run made is ever removed, inputs
that are no files are never opened, any file name is keyed, and every I/O
failure is one line.

Runs that must be caught in the middle are slowed down by thousands of
layers per row (minutes of work, stopped between rows or layers); the test
waits for what shows that the work has begun, never for a fixed time.
"""

import errno
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
import soundfile
from hypothesis import given
from hypothesis import strategies as st

import _quorvel_core as qc
import quorvel
from quorvel.reading.collect import escape_key, key_bytes
from quorvel.reading.signals import read_signals
from quorvel.stores.locking import OutputLock

COMMAND = [sys.executable, "-m", "quorvel", "fingerprint"]
SETTINGS = ["--J", "4", "--Q", "2", "--depth", "2"]
# Minutes of work for each input below: the run is certainly still going
# when the test acts on it.
SLOW = ["--depth", "5000", "--chunk-rows", "1"]
SECONDS = 60


def engine(array):
    return qc.fingerprint(np.asarray(array, np.float32), qc.WSTConfig(4, 2, 2))


def wait_until(condition, seconds=SECONDS, *children):
    """Waits until ``condition()`` is true; fails when a child ended first or time is up."""
    deadline = time.monotonic() + seconds
    while not (result := condition()):
        for child in children:
            assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)
    return result


def stop(*children):
    for child in children:
        if child.poll() is None:
            child.kill()
        child.communicate()


def fingerprint(*args, cwd, **options):
    return subprocess.run(
        [*COMMAND, *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        **options,
    )


def one_line(stderr):
    """The run's one line of error; fails on a traceback or any other line."""
    lines = stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in stderr, stderr
    return lines[0]


@pytest.fixture
def slow_inputs(tmp_path):
    for index in range(2):
        np.save(tmp_path / f"x{index}.npy", np.ones((64, 4096), np.float32))
    return tmp_path


def temporaries(folder):
    """The hidden files the run is writing into, in a dataset or an archive's spool."""
    folder = Path(folder)
    if folder.suffix == ".npz":
        return sorted(
            str(path.relative_to(folder.parent))
            for path in folder.parent.glob(f".{folder.name}.*.spool/.*")
        )
    if not folder.is_dir():
        return []
    return sorted(name for name in os.listdir(folder) if name.startswith(".part-"))


# --- nothing outlives the main process -------------------------------------------------


def process_group(group):
    """The live processes of a process group (zombies left out)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            found.append(int(entry))
    return found


@pytest.mark.parametrize("output", ["fp.parquet", "fp.npz"])
def test_a_killed_main_process_leaves_no_process_behind(output, slow_inputs):
    """SIGKILL gives the main process no chance to stop anyone: its workers,
    the forkserver and the resource tracker must end by themselves."""
    child = subprocess.Popen(
        [*COMMAND, "x0.npy", "x1.npy", *SLOW, "--workers", "2", "-o", output],
        cwd=slow_inputs,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,  # its own process group, which the test follows
    )
    try:
        # Both workers are writing a part: the main process, the forkserver,
        # the resource tracker and two workers are running.
        wait_until(lambda: len(temporaries(slow_inputs / output)) == 2, SECONDS, child)
        assert len(process_group(child.pid)) >= 5
        child.kill()
        child.wait(timeout=SECONDS)
        wait_until(lambda: process_group(child.pid) == [], 20)
    finally:
        for pid in process_group(child.pid):
            os.kill(pid, signal.SIGKILL)
        stop(child)
    # The workers stopped the orderly way: the parts they were writing are gone.
    assert temporaries(slow_inputs / output) == []


def test_the_lock_of_a_killed_run_is_free(slow_inputs):
    child = subprocess.Popen(
        [*COMMAND, "x0.npy", *SLOW, "-o", "fp.parquet"],
        cwd=slow_inputs,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        wait_until(lambda: temporaries(slow_inputs / "fp.parquet"), SECONDS, child)
    finally:
        stop(child)
    lock = slow_inputs / "fp.parquet" / ".quorvel.lock"
    assert lock.exists()  # left by the killed run, which had no chance to remove it
    taken = OutputLock(str(lock), "fp.parquet")
    taken.acquire()
    taken.release()
    assert lock.exists()  # not made by this run: not removed by it


def test_the_spool_of_a_killed_archive_run_is_removed_by_the_next_run(slow_inputs):
    """A killed run cannot remove its spool folder; the next run on the same
    archive does once it holds the lock, and leaves every other name alone."""
    child = subprocess.Popen(
        [*COMMAND, "x0.npy", *SLOW, "-o", "fp.npz"],
        cwd=slow_inputs,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        wait_until(lambda: temporaries(slow_inputs / "fp.npz"), SECONDS, child)
    finally:
        stop(child)
    (spool,) = slow_inputs.glob(".fp.npz.*.spool")
    left = slow_inputs / ".fp.npz.0123456789abcdef.part"  # a temporary archive, as left
    left.write_bytes(b"PK")
    kept = [".fp.npz.notes", ".fp.npz.0123.spool", ".other.npz.0123456789abcdef.part"]
    for name in kept:
        (slow_inputs / name).write_text("not a run's")
    np.save(slow_inputs / "small.npy", np.ones((1, 64), np.float32))
    run = fingerprint("small.npy", *SETTINGS, "-o", "fp.npz", cwd=slow_inputs)
    assert (run.returncode, run.stderr) == (0, "")
    assert not spool.exists() and not left.exists()
    assert all((slow_inputs / name).read_text() == "not a run's" for name in kept)


# --- one run at a time per output -----------------------------------------------------


@pytest.mark.parametrize(
    "output, resume",
    [("fp.parquet", []), ("fp.parquet", ["--resume"]), ("fp.npz", [])],
    ids=["dataset", "dataset resumed", "archive"],
)
def test_a_second_run_on_the_same_output_refuses(output, resume, slow_inputs):
    first = subprocess.Popen(
        [*COMMAND, "x0.npy", *SLOW, "-o", output],
        cwd=slow_inputs,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        writing = wait_until(lambda: temporaries(slow_inputs / output), SECONDS, first)
        second = fingerprint("x1.npy", *SLOW, *resume, "-o", output, cwd=slow_inputs)
        # The refused run removed nothing of the first one's.
        assert temporaries(slow_inputs / output) == writing
        assert first.poll() is None
        first.send_signal(signal.SIGTERM)
        _, err = first.communicate(timeout=SECONDS)
    finally:
        stop(first)
    folder = os.path.realpath(slow_inputs)
    lock = {"fp.parquet": "fp.parquet/.quorvel.lock", "fp.npz": ".fp.npz.lock"}[output]
    assert second.returncode == 1
    assert one_line(second.stderr) == (
        f"quorvel fingerprint: error: cannot write {output}: another run is writing it "
        f"(it holds {folder}/{lock}); wait for that run to end, or choose another output"
    )
    assert (first.returncode, err) == (143, "quorvel fingerprint: stopped by SIGTERM\n")
    assert temporaries(slow_inputs / output) == []


@pytest.mark.parametrize("output", ["fp.parquet", "fp.npz"])
def test_of_two_runs_started_together_one_refuses(output, slow_inputs):
    runs = [
        subprocess.Popen(
            [*COMMAND, name, *SLOW, "-o", output],
            cwd=slow_inputs,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for name in ("x0.npy", "x1.npy")
    ]
    try:
        (ended,) = wait_until(lambda: [run for run in runs if run.poll() is not None])
        (going,) = [run for run in runs if run is not ended]
        _, err = ended.communicate()
        assert ended.returncode == 1
        assert "another run is writing it" in one_line(err)
        # The one going goes on, and writes its part.
        wait_until(lambda: temporaries(slow_inputs / output), SECONDS, going)
    finally:
        stop(*runs)


# --- only what the run made is removed ---------------------------------------------------


def test_a_folder_of_hidden_files_is_not_taken_as_a_dataset(tmp_path):
    np.save(tmp_path / "a.npy", np.ones((1, 64), np.float32))
    (tmp_path / "fp.parquet").mkdir()
    (tmp_path / "fp.parquet" / ".notes.tmp").write_text("mine")
    run = fingerprint("a.npy", *SETTINGS, "-o", "fp.parquet", cwd=tmp_path)
    assert run.returncode == 1
    assert one_line(run.stderr) == (
        "quorvel fingerprint: error: cannot write fp.parquet: the folder holds files that "
        "are not a quorvel dataset (.notes.tmp); choose another output"
    )
    assert os.listdir(tmp_path / "fp.parquet") == [".notes.tmp"]
    assert (tmp_path / "fp.parquet" / ".notes.tmp").read_text() == "mine"


def test_a_run_removes_only_its_own_temporary_files(tmp_path, monkeypatch):
    """A resumed dataset holding a user's hidden file and another run's
    temporary file (as a killed run would leave it) keeps both."""
    monkeypatch.chdir(tmp_path)
    Path("in").mkdir()
    for index in range(3):
        np.save(f"in/{index}.npy", np.full((1, 64), index, np.float32))
    quorvel.fingerprint_files("in", "fp.parquet", J=4, Q=2, workers=1, part_inputs=1)
    others = [".notes.tmp", ".part-000000001-0123456789ab.parquet.0123456789abcdef-01234567.tmp"]
    for name in others:
        Path("fp.parquet", name).write_text("not the run's")
    Path("in/3.npy").write_bytes(Path("in/0.npy").read_bytes())
    summary = quorvel.fingerprint_files(
        "in", "fp.parquet", J=4, Q=2, workers=2, part_inputs=1, resume=True
    )
    assert (summary.inputs, summary.present) == (1, 3)
    hidden = sorted(name for name in os.listdir("fp.parquet") if name.startswith("."))
    assert hidden == sorted(others)
    assert all(Path("fp.parquet", name).read_text() == "not the run's" for name in others)


# --- pipes, sockets and devices ------------------------------------------------------


@pytest.fixture
def special_files(tmp_path):
    """A folder holding one array, a named pipe with no writer (opened, it
    would wait forever), a socket and a device (through a symbolic link)."""
    folder = tmp_path / "in"
    folder.mkdir()
    np.save(folder / "a.npy", np.ones((2, 64), np.float32))
    os.mkfifo(folder / "pipe.npy")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(folder / "socket.wav"))
    (folder / "null.csv").symlink_to("/dev/null")
    yield folder
    listener.close()


def test_pipes_sockets_and_devices_in_folders_are_skipped_and_counted(special_files):
    run = fingerprint("in", *SETTINGS, "-o", "fp.parquet", cwd=special_files.parent)
    assert (run.returncode, run.stderr) == (0, "")
    assert "skipped 3 pipes, sockets or devices in folders" in run.stdout
    records = quorvel.load_fingerprints(special_files.parent / "fp.parquet")
    assert list(records) == ["in/a.npy"]


SPECIAL_NAMED = {
    "pipe.npy": "a named pipe",
    "socket.wav": "a socket",
    "null.csv": "a character device",
}


@pytest.mark.parametrize("name", SPECIAL_NAMED)
def test_a_pipe_socket_or_device_named_is_an_input_error(name, special_files):
    run = fingerprint(f"in/{name}", *SETTINGS, "-o", "fp.npz", cwd=special_files.parent)
    assert run.returncode == 1
    assert one_line(run.stderr) == (
        f"quorvel fingerprint: error: in/{name}: {SPECIAL_NAMED[name]}, not a file of "
        "signals; name a regular file"
    )
    # The reader itself refuses it too, without opening it.
    with pytest.raises(quorvel.InputError, match=SPECIAL_NAMED[name]):
        read_signals(str(special_files / name))


# --- file names that are not UTF-8 --------------------------------------------------------

# (name as bytes, key): undecodable bytes as %XX, a % before two hex digits as %25.
NAMES = [
    (b"caf\xe9.npy", "in/caf%E9.npy"),
    (b"100%41.npy", "in/100%2541.npy"),
    (b"50% off.npy", "in/50% off.npy"),
    (b"\xff%\xfe.wav", "in/%FF%%FE.wav"),
    (b"plain.npy", "in/plain.npy"),
]


@pytest.fixture
def odd_names(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    rng = np.random.default_rng(9)
    arrays = {}
    for raw, key in NAMES:
        array = rng.standard_normal((2, 128)).astype(np.float32)
        path = os.path.join(os.fsencode(folder), raw)
        if raw.endswith(b".wav"):
            array = (array * 0.1).astype(np.float32)
            soundfile.write(path, array.T, 8000, subtype="FLOAT")
        else:
            with open(path, "wb") as f:
                np.save(f, array)
        arrays[key] = array
    return tmp_path, arrays


@pytest.mark.parametrize("output", ["fp.parquet", "fp.npz"])
@pytest.mark.parametrize("keep_going", [[], ["--keep-going"]], ids=["", "keep-going"])
def test_names_that_are_not_utf8_are_keyed_reversibly(output, keep_going, odd_names):
    root, arrays = odd_names
    run = fingerprint("in", *SETTINGS, *keep_going, "--workers", "2", "-o", output, cwd=root)
    assert (run.returncode, run.stderr) == (0, "")
    records = quorvel.load_fingerprints(root / output)
    assert sorted(records) == sorted(key for _, key in NAMES)
    for raw, key in NAMES:
        assert key_bytes(key) == b"in/" + raw
        np.testing.assert_array_equal(records[key].fingerprint, engine(arrays[key]))


def test_a_failed_input_with_a_name_that_is_not_utf8_is_listed(tmp_path):
    (tmp_path / "in").mkdir()
    np.save(tmp_path / "in" / "a.npy", np.ones((1, 64), np.float32))
    with open(os.path.join(os.fsencode(tmp_path), b"in", b"bad\xe9.wav"), "wb") as f:
        f.write(b"not audio\n" * 8)
    run = fingerprint("in", *SETTINGS, "--keep-going", "-o", "fp.parquet", cwd=tmp_path)
    assert run.returncode == 3, run.stderr
    assert "  in/bad%E9.wav: libsndfile cannot read it" in run.stderr
    errors = (tmp_path / "fp.parquet" / "_errors").read_text()
    (failure,) = [json.loads(line) for line in errors.splitlines()]
    assert failure["key"] == "in/bad%E9.wav"
    assert os.fsencode(failure["location"]) == b"in/bad\xe9.wav"


def test_a_list_of_paths_may_name_files_that_are_not_utf8(odd_names):
    root, arrays = odd_names
    (root / "list.txt").write_bytes(b"".join(b"in/" + raw + b"\n" for raw, _ in NAMES))
    run = fingerprint("--files-from", "list.txt", *SETTINGS, "-o", "fp.npz", cwd=root)
    assert (run.returncode, run.stderr) == (0, "")
    records = quorvel.load_fingerprints(root / "fp.npz")
    assert list(records) == [key for _, key in NAMES]


@given(st.binary(min_size=1, max_size=20).filter(lambda raw: b"\0" not in raw))
def test_keys_give_back_the_bytes_of_any_name(raw):
    key = escape_key(os.fsdecode(raw))
    key.encode("utf-8")  # storable: no surrogates left
    assert key_bytes(key) == raw


@given(st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="%")))
def test_names_without_undecodable_bytes_or_percent_keep_their_text(text):
    assert escape_key(text) == text


# --- unreadable audio and tables in folders ------------------------------------------------

UNREADABLE = {
    "empty.wav": b"",
    "text.flac": b"not audio at all\n" * 4,
    "zeros.mp3": bytes(64),
    "empty.csv": b"",
    "binary.tsv": bytes(range(256)),
}


@pytest.mark.parametrize("output", ["fp.parquet", "fp.npz"])
def test_unreadable_audio_and_tables_in_a_folder_are_failed_inputs(output, tmp_path):
    (tmp_path / "in").mkdir()
    np.save(tmp_path / "in" / "good.npy", np.ones((1, 64), np.float32))
    for name, data in UNREADABLE.items():
        (tmp_path / "in" / name).write_bytes(data)
    (tmp_path / "in" / "notes.bin").write_bytes(bytes(16))  # no telling extension
    run = fingerprint("in", *SETTINGS, "--keep-going", "-o", output, cwd=tmp_path)
    assert run.returncode == 3, run.stderr
    failed = [line.split(":")[0].strip() for line in run.stderr.splitlines() if line[:2] == "  "]
    assert sorted(failed) == sorted(f"in/{name}" for name in UNREADABLE)
    assert "skipped 1 file of unknown type in folders" in run.stdout
    assert list(quorvel.load_fingerprints(tmp_path / output)) == ["in/good.npy"]
    stopped = fingerprint("in", *SETTINGS, "-o", "other" + output[2:], cwd=tmp_path)
    assert stopped.returncode == 1
    assert one_line(stopped.stderr).startswith("quorvel fingerprint: error: in/")


# --- every I/O failure in one line ---------------------------------------------------------


def no_file_writes():
    """A disk already full, as far as this process can tell: writes fail with EFBIG."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


def chattr():
    """The path of chattr: the tests may run with a PATH that reaches only
    their environment's programs (as the installed wheel's tests do)."""
    found = shutil.which("chattr") or shutil.which("chattr", path="/usr/bin:/bin:/usr/sbin:/sbin")
    if found is None:
        pytest.skip("chattr is not installed")
    return found


class ReadOnly:
    """A folder no file can be made in: immutable for root, who passes file
    modes by; without write permission for anyone else."""

    def __init__(self, path):
        self.path = path
        self.root = os.geteuid() == 0
        if self.root:
            done = subprocess.run([chattr(), "+i", str(path)], capture_output=True, check=False)
            if done.returncode != 0:
                pytest.skip(f"cannot make a folder immutable: {done.stderr.strip()}")
        else:
            path.chmod(0o555)

    @property
    def reason(self):
        return os.strerror(errno.EPERM if self.root else errno.EACCES)

    def undo(self):
        if self.root:
            subprocess.run([chattr(), "-i", str(self.path)], check=True)
        else:
            self.path.chmod(0o755)


def test_a_full_disk_before_any_byte_is_one_line(tmp_path):
    np.save(tmp_path / "a.npy", np.ones((1, 64), np.float32))
    for output, named in [("fp.parquet", "fp.parquet/_quorvel.json"), ("fp.npz", "fp.npz")]:
        run = fingerprint("a.npy", *SETTINGS, "-o", output, cwd=tmp_path, preexec_fn=no_file_writes)
        assert run.returncode == 1
        assert one_line(run.stderr) == f"quorvel fingerprint: error: cannot write {named}: " + (
            os.strerror(errno.EFBIG)
        )
    # The dataset's folder, made by the run, went with it.
    assert sorted(os.listdir(tmp_path)) == ["a.npy"]


@pytest.mark.parametrize("output", ["ro/fp.parquet", "ro/fp.npz"])
def test_a_read_only_output_folder_is_one_line(output, tmp_path):
    np.save(tmp_path / "a.npy", np.ones((1, 64), np.float32))
    (tmp_path / "ro").mkdir()
    read_only = ReadOnly(tmp_path / "ro")
    try:
        run = fingerprint("a.npy", *SETTINGS, "-o", output, cwd=tmp_path)
    finally:
        read_only.undo()
    assert run.returncode == 1
    assert one_line(run.stderr) == (
        f"quorvel fingerprint: error: cannot write {output}: {read_only.reason}"
    )
    assert os.listdir(tmp_path / "ro") == []


def test_a_dangling_symbolic_link_as_output_is_one_line(tmp_path):
    np.save(tmp_path / "a.npy", np.ones((1, 64), np.float32))
    (tmp_path / "fp.parquet").symlink_to("missing/place")
    run = fingerprint("a.npy", *SETTINGS, "-o", "fp.parquet", cwd=tmp_path)
    assert run.returncode == 1
    assert one_line(run.stderr) == (
        "quorvel fingerprint: error: cannot write fp.parquet: it is a symbolic link to "
        "missing/place, which does not exist; make that folder or choose another output"
    )
    assert sorted(os.listdir(tmp_path)) == ["a.npy", "fp.parquet"]


def directory_errors(path):
    path.unlink()
    path.mkdir()
    (path / "kept").write_text("")
    # Resuming checks the file against the manifest first, and cannot read it.
    return lambda: None, os.strerror(errno.EISDIR), "read"


def immutable_errors(path):
    if os.geteuid() != 0:
        pytest.skip("an immutable file needs root")
    done = subprocess.run([chattr(), "+i", str(path)], capture_output=True, check=False)
    if done.returncode != 0:
        pytest.skip(f"cannot make a file immutable: {done.stderr.strip()}")
    return (
        lambda: subprocess.run([chattr(), "-i", str(path)], check=True),
        os.strerror(errno.EPERM),
        None,
    )


@pytest.mark.parametrize("make", [directory_errors, immutable_errors], ids=["folder", "immutable"])
@pytest.mark.parametrize("fails", [True, False], ids=["written", "removed"])
def test_an_errors_file_that_cannot_change_is_one_line(make, fails, tmp_path):
    """A finished run with a failed input left ``_errors``; it is then made
    unchangeable, and the run resumed with the input still failing (the file
    is written again) or now good (the file is removed)."""
    (tmp_path / "in").mkdir()
    np.save(tmp_path / "in" / "a.npy", np.ones((1, 64), np.float32))
    (tmp_path / "in" / "b.wav").write_bytes(b"not audio\n")
    args = ["in", *SETTINGS, "--keep-going", "-o", "fp.parquet"]
    assert fingerprint(*args, cwd=tmp_path).returncode == 3
    if not fails:
        soundfile.write(tmp_path / "in" / "b.wav", np.zeros(64, np.float32), 8000)
    undo, reason, doing = make(tmp_path / "fp.parquet" / "_errors")
    try:
        run = fingerprint(*args, "--resume", cwd=tmp_path)
    finally:
        undo()
    assert run.returncode == 1
    doing = doing or ("write" if fails else "remove")
    assert run.stderr.splitlines()[-1] == (
        f"quorvel fingerprint: error: cannot {doing} fp.parquet/_errors: {reason}"
    )
    assert "Traceback" not in run.stderr
    assert temporaries(tmp_path / "fp.parquet") == []
    assert sorted(os.listdir(tmp_path / "fp.parquet"))[0] == "_errors"


def test_a_cluster_stopped_during_the_run_is_one_line(slow_inputs):
    import distributed

    with warnings.catch_warnings():
        # Its HTTP server moves to another port when another cluster holds the usual one.
        warnings.filterwarnings("ignore", "Port .* is already in use", UserWarning)
        cluster = distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None
        )
    address = cluster.scheduler_address
    child = subprocess.Popen(
        [*COMMAND, "x0.npy", "x1.npy", *SLOW, "--scheduler", address, "-o", "fp.parquet"],
        cwd=slow_inputs,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_until(lambda: temporaries(slow_inputs / "fp.parquet"), SECONDS, child)
        closing = threading.Thread(target=cluster.close)
        closing.start()
        _, err = child.communicate(timeout=120)
        closing.join(timeout=SECONDS)
    finally:
        stop(child)
        cluster.close()
    assert child.returncode == 1
    assert one_line(err).startswith(
        f"quorvel fingerprint: error: the Dask cluster {address} stopped during the run: "
    )
