"""Every file the package reads or checks is opened one safe way: regular files
only, links inside a store not followed, every failure one line naming the
file and the reason; and what reading finds on the way (a damaged header, an
empty recording, NaN samples) is said in the user's terms."""

import json
import os
import re
import resource
import signal
import subprocess
import sys
import time
import wave

import numpy as np
import pytest
import soundfile

import quorvel
from conftest import REPORTED_L1_NORM, run_cli, under_address_sanitizer
from quorvel.errors import InputError, InputWarning, OutputError

SETTINGS = ("--J", "4", "--depth", "1")

# Room for the package and its libraries, not for a file read without end:
# a reader that takes /dev/zero whole fails against this limit, not the machine.
ADDRESS_SPACE = 3 << 30
SANITIZED = under_address_sanitizer()


def quorvel_process(*args, cwd, timeout=30):
    """Runs ``quorvel ARGS`` (or, with ``-c``, Python code) in a process of its own,
    with bounded memory; returns (status, what it printed)."""

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    command = (
        [sys.executable, *args] if args[0] == "-c" else [sys.executable, "-m", "quorvel", *args]
    )
    # AddressSanitizer reserves terabytes of address space for its shadow
    # memory, so the sanitized run goes without the bound: the normal run
    # keeps a regressed reader from taking the machine's memory.
    done = subprocess.run(
        command,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=None if SANITIZED else bounded,
    )
    return done.returncode, done.stdout + done.stderr


@pytest.fixture
def dataset(tmp_path, capsys):
    """A finished dataset of two parts, and the name of its first part."""
    rng = np.random.default_rng(5)
    for name in ("a", "b"):
        np.save(tmp_path / f"{name}.npy", rng.standard_normal((2, 256)).astype(np.float32))
    os.chdir(tmp_path)
    status, _, err = run_cli(
        capsys, "fingerprint", "a.npy", "b.npy", *SETTINGS, "--workers", "1", "-o", "D.parquet"
    )
    assert status == 0, err
    first = sorted(name for name in os.listdir("D.parquet") if name.startswith("part-"))[0]
    return tmp_path / "D.parquet", first


# What stands in a part's place, and how the refusal describes it.
IN_A_PARTS_PLACE = {
    "link to /dev/zero": (lambda path: os.symlink("/dev/zero", path), "is a symbolic link"),
    "named pipe": (os.mkfifo, "is a named pipe, not a regular file"),
}

# Each way the package reads a dataset: verify, resume, load_fingerprints.
READERS = {
    "verify": ("verify", "D.parquet"),
    "resume": ("fingerprint", "a.npy", "b.npy", *SETTINGS, "-o", "D.parquet", "--resume"),
    "load_fingerprints": ("-c", "import quorvel; quorvel.load_fingerprints('D.parquet')"),
}


@pytest.mark.parametrize("reader", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("place", IN_A_PARTS_PLACE.values(), ids=IN_A_PARTS_PLACE.keys())
def test_what_stands_in_a_parts_place_is_refused_unread(dataset, place, reader):
    folder, part = dataset
    make, said = place
    os.unlink(folder / part)
    make(folder / part)
    status, err = quorvel_process(*reader, cwd=folder.parent)
    assert status == 1
    assert f"D.parquet/{part} {said}" in err
    assert "move it out of the folder" in err
    if reader[0] != "-c":
        assert "Traceback" not in err and len(err.strip().splitlines()) == 1


def test_a_named_pipe_for_an_archive_is_refused_without_waiting(tmp_path):
    os.mkfifo(tmp_path / "x.npz")
    status, err = quorvel_process("verify", "x.npz", cwd=tmp_path, timeout=30)
    assert (status, err.strip()) == (
        1,
        "quorvel verify: error: cannot read x.npz: a named pipe, not a regular file",
    )
    with pytest.raises(OSError, match="a named pipe, not a regular file"):
        quorvel.load_fingerprints(tmp_path / "x.npz")


def nul_in_header(path):
    """A .npy file whose header holds a NUL byte where its text should be."""
    np.save(path, np.ones(64, np.float32))
    data = bytearray(path.read_bytes())
    data[data.index(b"'descr'") + 1] = 0
    path.write_bytes(bytes(data))


def test_a_npy_header_with_a_nul_byte_is_an_input_error(tmp_path, capsys):
    nul_in_header(tmp_path / "bad.npy")
    np.save(tmp_path / "good.npy", np.ones(64, np.float32))
    os.chdir(tmp_path)
    message = "bad.npy: not a readable .npy file (its header is not a valid literal"
    with pytest.raises(InputError, match=re.escape(message)):
        quorvel.read_signals("bad.npy")
    status, _, err = run_cli(capsys, "fingerprint", "bad.npy", *SETTINGS, "-o", "x.npz")
    assert status == 1 and message in err and "Traceback" not in err
    # Kept going past: the good input is written, the bad one listed.
    status, _, err = run_cli(
        capsys, "fingerprint", "bad.npy", "good.npy", *SETTINGS, "--keep-going", "-o", "y.npz"
    )
    assert status == 3 and message in err
    assert list(quorvel.load_fingerprints("y.npz")) == ["good.npy"]


@pytest.mark.parametrize("output", ["X.parquet", "X.npz"])
def test_a_recording_without_samples_is_one_empty_signal(tmp_path, capsys, output):
    with wave.open(str(tmp_path / "empty.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
    os.chdir(tmp_path)
    status, _, err = run_cli(capsys, "fingerprint", "empty.wav", *SETTINGS, "-o", output)
    assert status == 0, err
    (record,) = quorvel.load_fingerprints(output).values()
    assert record.fingerprint.shape == (1, 0)


def test_nan_and_infinite_samples_are_reported_with_the_file_and_time(tmp_path, capsys):
    signals = np.zeros((2, 16000), np.float32)
    signals[1, 8000] = np.inf  # 0.5 s into the second channel
    signals[0, 9000] = np.nan  # 0.5625 s into the first
    soundfile.write(tmp_path / "take.wav", signals.T, 16000, subtype="FLOAT")
    array = np.ones(300, np.float32)
    array[100] = -np.inf
    np.save(tmp_path / "a.npy", array)
    os.chdir(tmp_path)
    # Read in time order, the infinite sample at 0.5 s comes first.
    expected = "take.wav: sample 8000 (0.5 s) of row 1 is +inf (and 1 more NaN or infinite sample)"
    with pytest.warns(InputWarning, match=re.escape(expected)):
        record = quorvel.fingerprint_file("take.wav", J=4, depth=1)
    assert np.isnan(record.fingerprint).all()
    for output in ("x.npz", "x.parquet"):
        status, _, err = run_cli(
            capsys, "fingerprint", "take.wav", "a.npy", *SETTINGS, "-o", output
        )
        assert status == 0
        assert f"warning: {expected}" in err
        assert "warning: a.npy: sample 100 is -inf;" in err
    status, _, err = run_cli(
        capsys, "fingerprint", "a.npy", *SETTINGS, "--frame", "64", "-o", "f.npz"
    )
    assert status == 0 and "warning: a.npy: sample 100 is -inf;" in err


def two_files_one_key(tmp_path, damaged):
    """A finished dataset of first/x.npy and first/y.npy, a part each (that of
    y.npy cut short when ``damaged``), and a second folder with another x.npy."""
    for folder, seed in (("first", 1), ("second", 2)):
        (tmp_path / folder).mkdir()
        for name in ("x", "y"):
            values = np.random.default_rng(seed).standard_normal(256).astype(np.float32)
            np.save(tmp_path / folder / f"{name}.npy", values)
    os.chdir(tmp_path / "first")
    quorvel.fingerprint_files(["x.npy", "y.npy"], "../D.parquet", J=4, depth=1, part_inputs=1)
    if damaged:
        part = sorted((tmp_path / "D.parquet").glob("part-*"))[1]  # y.npy's, by position
        part.write_bytes(part.read_bytes()[:-10])


def files_of(folder):
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())}


@pytest.mark.parametrize("damaged", [False, True], ids=["sound", "with a part cut short"])
def test_a_refused_resume_leaves_the_dataset_as_it_was(tmp_path, capsys, damaged):
    two_files_one_key(tmp_path, damaged)
    before = files_of(tmp_path / "D.parquet")
    os.chdir(tmp_path / "second")
    status, _, err = run_cli(
        capsys, "fingerprint", "x.npy", "y.npy", *SETTINGS, "-o", "../D.parquet", "--resume"
    )
    assert status == 1 and "which ../D.parquet holds for the file" in err
    assert files_of(tmp_path / "D.parquet") == before
    assert quorvel.verify(tmp_path / "D.parquet").sound is not damaged


def test_a_resume_of_a_run_killed_before_its_manifest_keeps_the_norm(dataset, capsys):
    folder, _ = dataset
    os.unlink(folder / "_manifest.json")  # what a kill just before it leaves
    status, _, err = run_cli(
        capsys, "fingerprint", "a.npy", "b.npy", *SETTINGS, "-o", "D.parquet", "--resume"
    )
    assert status == 0, err
    for name in ("_manifest.json", "_quorvel.json"):
        assert json.loads((folder / name).read_text())["l1_norm_psi"] == REPORTED_L1_NORM
    assert quorvel.verify(folder).sound


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full, a full disk")
def test_a_full_disk_is_said_with_the_file_and_the_reason():
    from quorvel.reading.files import save_array  # what a library writes its arrays with

    with pytest.raises(OutputError) as raised:
        save_array("/dev/full", np.ones(100_000, np.float32))
    assert str(raised.value) == "cannot write /dev/full: No space left on device"


def test_a_run_stopped_as_its_workers_start_prints_no_traceback(tmp_path):
    for index in range(6):
        values = np.random.default_rng(index).standard_normal((20, 20000)).astype(np.float32)
        np.save(tmp_path / f"w{index}.npy", values)
    inputs = [f"w{index}.npy" for index in range(6)]
    # Stopped while the pool starts its workers, at a few moments of that.
    for delay in (0.3, 0.4, 0.5, 0.6):
        run = subprocess.Popen(
            [sys.executable, "-m", "quorvel", "fingerprint", "--workers", "2", *inputs]
            + ["-o", f"T{delay}.parquet", "-q"],
            cwd=tmp_path,
            stderr=subprocess.PIPE,
            text=True,
        )
        time.sleep(delay)
        run.send_signal(signal.SIGTERM)
        _, err = run.communicate(timeout=60)
        assert "Traceback" not in err, err


def test_a_big_endian_wav_is_read_alike_named_walked_or_piped(tmp_path, capsys):
    """One table of file kinds: a RIFX file that read_signals opens is found
    in a folder walk and read from standard input too."""
    (tmp_path / "in").mkdir()
    samples = (np.arange(400) % 50 / 50 - 0.5).astype(np.float32)
    soundfile.write(tmp_path / "in" / "be.wav", samples, 8000, subtype="PCM_16", endian="BIG")
    assert (tmp_path / "in" / "be.wav").read_bytes()[:4] == b"RIFX"
    read = quorvel.read_signals(str(tmp_path / "in" / "be.wav"))
    os.chdir(tmp_path)
    status, _, err = run_cli(capsys, "fingerprint", "in", *SETTINGS, "-o", "walked.npz")
    assert status == 0, err
    assert list(quorvel.load_fingerprints("walked.npz")) == ["in/be.wav"]
    piped = subprocess.run(
        [sys.executable, "-m", "quorvel", "fingerprint", "-", *SETTINGS, "-o", "piped.npz"],
        input=(tmp_path / "in" / "be.wav").read_bytes(),
        capture_output=True,
        timeout=60,
    )
    assert piped.returncode == 0, piped.stderr.decode()
    (walked,) = quorvel.load_fingerprints("walked.npz").values()
    (from_pipe,) = quorvel.load_fingerprints("piped.npz").values()
    assert walked.source_format == from_pipe.source_format == read.source_format
    assert np.array_equal(walked.fingerprint, from_pipe.fingerprint)


@pytest.mark.parametrize(
    "path, error, message",
    [
        ("memory://x/missing.npz", ValueError, "an .npz archive is read from a local path"),
        ("memory://x/missing.parquet", quorvel.DatasetError, "not a fingerprint dataset"),
        ("{tmp}/missing.npz", FileNotFoundError, "missing.npz"),
    ],
)
def test_which_store_is_told_by_its_name_first(path, error, message, tmp_path):
    with pytest.raises(error, match=re.escape(message)):
        quorvel.load_fingerprints(path.format(tmp=tmp_path))
