"""Many inputs into a Parquet dataset: what is picked up and in which order, what
the dataset holds, and that workers, failures, interruptions and dead workers
change nothing in it.

Expected fingerprints come from calling the engine directly on the arrays the
test wrote; the expected lists of inputs are written out by hand.
"""

import io
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _quorvel_core as qc
import quorvel
import quorvel.dask
from conftest import padded_engine, run_cli, same_bits
from gate import pending_signals
from quorvel.cli import main
from quorvel.stores.npz import OutputError

COMMAND = [sys.executable, "-m", "quorvel", "fingerprint"]
SETTINGS = ["--J", "4", "--Q", "2", "--depth", "2"]


def engine(array):
    # Padded to a power of two, as datasets are written by default.
    return padded_engine(array, qc.WSTConfig(4, 2, 2))


def parts(dataset):
    """The dataset's files and their bytes, as a reader of the folder sees them."""
    return {
        path.name: path.read_bytes()
        for path in sorted(Path(dataset).iterdir())
        if path.name.startswith("part-")
    }


def leftovers(dataset):
    return sorted(name for name in os.listdir(dataset) if name.startswith("."))


# --- which inputs, in which order -----------------------------------------------------

TREE = {
    # path: what it holds
    "data/b.npy": "npy",
    "data/A.npy": "npy",
    "data/sub/deep/c.csv": "csv",
    "data/sub/a.npy": "npy",
    "data/name with space é.npy": "npy",
    "data/.hidden.npy": "npy",
    "data/.cache/x.npy": "npy",
    "data/notes.txt": "text",  # a table by its name, words inside
    "data/notes.bin": "text",
    "data/pretend.npy": "text",  # an .npy name, but not an .npy inside
    "data/table.csv": "csv",
    "other/z.npy": "npy",
}


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(5)
    for name, kind in TREE.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "npy":
            np.save(path, rng.standard_normal((2, 40)).astype(np.float32))
        elif kind == "csv":
            path.write_text("1,2,3,4\n5,6,7,8\n")
        else:
            path.write_text("not numbers\n")
    return tmp_path


# Folders: sorted by path below the folder, code point by code point; hidden
# and unknown files skipped and counted. Patterns: their file matches, sorted.
# Named files and lists: as given.
COLLECT_CASES = {
    "a folder": (
        ["data"],
        None,
        [
            "data/A.npy",
            "data/b.npy",
            "data/name with space é.npy",
            "data/notes.txt",
            "data/sub/a.npy",
            "data/sub/deep/c.csv",
            "data/table.csv",
        ],
        2,
        2,
    ),
    "a pattern with **": (
        ["data/**/*.npy"],
        None,
        [
            "data/A.npy",
            "data/b.npy",
            "data/name with space é.npy",
            "data/pretend.npy",
            "data/sub/a.npy",
        ],
        0,
        0,
    ),
    "a pattern in one folder": (["data/*.csv"], None, ["data/table.csv"], 0, 0),
    "files in the order named": (
        ["other/z.npy", "data/b.npy"],
        None,
        ["other/z.npy", "data/b.npy"],
        0,
        0,
    ),
    "a list after the named": (
        ["other/z.npy"],
        "data/sub/a.npy\ndata/name with space é.npy\n",
        ["other/z.npy", "data/sub/a.npy", "data/name with space é.npy"],
        0,
        0,
    ),
    "a folder and a file it holds": (
        ["data/sub", "data/b.npy"],
        None,
        ["data/sub/a.npy", "data/sub/deep/c.csv", "data/b.npy"],
        0,
        0,
    ),
    "a file URL": (
        ["file://{root}/data/sub"],
        None,
        ["data/sub/a.npy", "data/sub/deep/c.csv"],
        0,
        0,
    ),
}


@pytest.mark.parametrize("case", COLLECT_CASES)
def test_inputs_are_collected_in_the_documented_order(case, tree):
    from quorvel.reading.collect import collect_inputs

    named, listed, keys, hidden, unknown = COLLECT_CASES[case]
    named = [item.format(root=tree) for item in named]
    files_from = None
    if listed is not None:
        (tree / "list.txt").write_text(listed, encoding="utf-8")
        files_from = "list.txt"
    collection = collect_inputs(named, files_from=files_from)
    assert [item.key for item in collection.inputs] == keys
    assert (collection.hidden, collection.unknown) == (hidden, unknown)


def test_memory_urls_are_keyed_below_their_common_folder():
    import fsspec

    from quorvel.reading.collect import collect_inputs

    fs = fsspec.filesystem("memory")
    buffer = io.BytesIO()
    np.save(buffer, np.arange(8, dtype=np.float32))
    for name in ("/corpus/a/x.npy", "/corpus/b/y.npy", "/corpus/b/.z.npy"):
        fs.pipe(name, buffer.getvalue())
    try:
        collection = collect_inputs(["memory://corpus/"])
        assert [(item.location, item.key) for item in collection.inputs] == [
            ("memory://corpus/a/x.npy", "a/x.npy"),
            ("memory://corpus/b/y.npy", "b/y.npy"),
        ]
        assert collection.hidden == 1
    finally:
        fs.rm("/corpus", recursive=True)


def test_memory_urls_in_and_out():
    import fsspec

    fs = fsspec.filesystem("memory")
    signals = {
        "/audio/a/x.npy": np.arange(64, dtype=np.float32) % 7,
        "/audio/b/y.npy": np.ones((2, 48), np.float32),
    }
    for name, array in signals.items():
        buffer = io.BytesIO()
        np.save(buffer, array)
        fs.pipe(name, buffer.getvalue())
    try:
        summary = quorvel.fingerprint_files(
            "memory://audio", "memory://fp.parquet", J=4, Q=2, depth=2, workers=1
        )
        assert (summary.inputs, summary.signals) == (2, 3)
        records = quorvel.load_fingerprints("memory://fp.parquet")
        assert list(records) == ["a/x.npy", "b/y.npy"]
        for array, record in zip(signals.values(), records.values()):
            assert same_bits(record.fingerprint, engine(array))
    finally:
        for folder in ("/audio", "/fp.parquet"):
            fs.rm(folder, recursive=True)


@pytest.mark.parametrize(
    "named, message",
    [
        (["data/*.flac"], "data/*.flac: the pattern matches no file"),
        (["nowhere"], "nowhere: no such file"),
        (["data/b.npy", "./data/b.npy"], "the same input (data/b.npy)"),
    ],
)
def test_inputs_that_name_nothing_are_refused(named, message, tree, capsys):
    status, _, err = run_cli(capsys, "fingerprint", *named, "-o", "fp.parquet")
    assert status == 1 and message in err
    assert not (tree / "fp.parquet").exists()


def test_files_from_standard_input(tree, capsys, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO("data/name with space é.npy\nother/z.npy\n"))
    status, _, err = run_cli(
        capsys, "fingerprint", "--files-from", "-", *SETTINGS, "-o", "fp.parquet"
    )
    assert (status, err) == (0, "")
    records = quorvel.load_fingerprints("fp.parquet")
    assert list(records) == ["data/name with space é.npy", "other/z.npy"]
    for key, record in records.items():
        assert same_bits(record.fingerprint, engine(np.load(key)))


# --- what the dataset holds -------------------------------------------------------------


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """Inputs of every shape a dataset must bring back: rows, one signal, no rows, a table."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(9)
    (tmp_path / "in").mkdir()
    arrays = {
        "in/rows.npy": rng.standard_normal((3, 300)),
        "in/one.npy": rng.standard_normal(257).astype(np.float32),
        "in/none.npy": np.zeros((0, 16), np.float32),
        "in/ints.npy": rng.integers(-99, 99, (2, 64)).astype(np.int16),
    }
    for name, array in arrays.items():
        np.save(name, array)
    (tmp_path / "in/table.csv").write_text("0.5,1,2\n3,4,-5\n")
    arrays["in/table.csv"] = np.array([[0.5, 1, 2], [3, 4, -5]])
    return arrays


def test_dataset_rows_are_the_engine_results(inputs, capsys):
    status, _, err = run_cli(
        capsys, "fingerprint", "in", *SETTINGS, "--workers", "1", "-o", "fp.parquet"
    )
    assert (status, err) == (0, "")
    table = pq.read_table("fp.parquet")
    fingerprint_type = table.schema.field("fingerprint").type
    assert pa.types.is_list(fingerprint_type) and fingerprint_type.value_type == pa.float32()
    frame = pd.read_parquet("fp.parquet")
    assert frame.columns.tolist() == [
        "key",
        "row",
        "start",
        "sample_rate",
        "channels",
        "source_format",
        "samples",
        "J",
        "Q",
        "depth",
        "version",
        "label",
        "fingerprint",
    ]
    assert set(frame["start"]) == {0}  # whole signals start at their first sample
    # One row per signal; a 1-D input is one row, an input without rows none.
    expected_rows = [
        (key, row)
        for key, array in sorted(inputs.items())
        for row in range(array.shape[0] if array.ndim == 2 else 1)
    ]
    assert list(zip(frame["key"], frame["row"])) == expected_rows
    for key, row, fingerprint, samples in zip(
        frame["key"], frame["row"], frame["fingerprint"], frame["samples"]
    ):
        array = inputs[key]
        signal_ = array[row] if array.ndim == 2 else array
        assert same_bits(np.asarray(fingerprint, np.float32), engine(signal_))
        assert samples == array.shape[-1]
    assert set(frame["J"]) == {4} and set(frame["Q"]) == {2} and set(frame["depth"]) == {2}
    assert set(frame["version"]) == {quorvel.__version__}
    assert set(frame["source_format"]) == {"npy", "csv"}


@pytest.mark.parametrize(
    "framing", [[], ["--frame", "100", "--hop", "60"]], ids=["whole signals", "frames"]
)
def test_dataset_loads_as_the_archive_of_the_same_inputs(framing, inputs, capsys):
    names = sorted(inputs)
    assert run_cli(capsys, "fingerprint", *names, *SETTINGS, *framing, "-o", "fp.npz")[0] == 0
    assert (
        run_cli(
            capsys, "fingerprint", *names, *SETTINGS, *framing, "--workers", "1", "-o", "fp.parquet"
        )[0]
        == 0
    )
    archive = quorvel.load_fingerprints("fp.npz")
    dataset = quorvel.load_fingerprints("fp.parquet")
    assert list(dataset) == list(archive) == names
    for key in names:
        a, d = archive[key], dataset[key]
        assert same_bits(d.fingerprint, a.fingerprint)
        assert (
            d.source_format,
            d.sample_rate,
            d.channels,
            d.J,
            d.Q,
            d.depth,
            d.frame_length,
            d.frame_hop,
        ) == (
            a.source_format,
            a.sample_rate,
            a.channels,
            a.J,
            a.Q,
            a.depth,
            a.frame_length,
            a.frame_hop,
        )
    if framing:
        # Three rows of 300 samples in frames of 100 every 60: starts 0, 60,
        # 120, 180, 240 (the first to reach the end), one table row per frame.
        rows = pd.read_parquet("fp.parquet", filters=[("key", "=", "in/rows.npy")])
        assert rows["row"].tolist() == [0] * 5 + [1] * 5 + [2] * 5
        assert rows["start"].tolist() == [0, 60, 120, 180, 240] * 3
        assert set(rows["samples"]) == {100}


def test_workers_write_the_same_dataset(inputs, capsys):
    for workers in ("1", "2"):
        status, _, err = run_cli(
            capsys,
            "fingerprint",
            "in",
            *SETTINGS,
            "--workers",
            workers,
            "-o",
            f"w{workers}.parquet",
        )
        assert (status, err) == (0, "")
    assert len(parts("w1.parquet")) == len(inputs)
    assert parts("w1.parquet") == parts("w2.parquet")
    assert leftovers("w2.parquet") == []


def test_python_api_returns_a_summary(inputs):
    summary = quorvel.fingerprint_files(
        "in", "api.parquet", J=4, Q=2, depth=2, workers=1, part_inputs=2
    )
    assert (summary.inputs, summary.signals, summary.failures) == (5, 3 + 1 + 0 + 2 + 2, [])
    assert len(parts("api.parquet")) == 3
    records = quorvel.load_fingerprints("api.parquet")
    assert same_bits(records["in/one.npy"].fingerprint, engine(inputs["in/one.npy"]))


# --- failures, resuming --------------------------------------------------------------------

BAD_INPUTS = {
    "a broken .npy": (
        "in/broken.npy",
        b"\x93NUMPY\x01\x00\x10\x00{garbage}      \n",
        "not a readable .npy file",
    ),
    "a table with a word": ("in/words.csv", b"1,2\nx,3\n", "'x' is not a number"),
    "a 3-D array": ("in/cube.npy", None, "3 dimensions"),
}


def recorded_failures(output):
    """The failures a run wrote into its output: the dataset's _errors file, or
    the archive's member of JSON lines."""
    if output.endswith(".parquet"):
        text = Path(output, "_errors").read_text()
    else:
        with np.load(output) as archive:
            text = archive["__quorvel__/failures"].item()
    return [json.loads(line) for line in text.splitlines()]


@pytest.mark.parametrize("output", ["fp.parquet", "fp.npz"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_keep_going_skips_bad_inputs_and_lists_them(workers, output, inputs, capsys):
    for name, content, _ in BAD_INPUTS.values():
        if content is None:
            np.save(name, np.zeros((2, 2, 2)))
        else:
            Path(name).write_bytes(content)
    status, _, err = run_cli(
        capsys,
        "fingerprint",
        "in",
        *SETTINGS,
        "--workers",
        workers,
        "--keep-going",
        "-o",
        output,
    )
    assert status == 3
    bad = sorted(BAD_INPUTS.values())
    errors = recorded_failures(output)
    assert [entry["key"] for entry in errors] == [name for name, _, _ in bad]
    for (name, _, reason), entry in zip(bad, errors):
        assert entry["location"] == name and reason in entry["reason"]
        assert err.count(f"  {name}: ") == 1
    assert err.startswith("quorvel fingerprint: 3 inputs failed")
    records = quorvel.load_fingerprints(output)
    assert list(records) == sorted(inputs)
    for key, array in inputs.items():
        assert same_bits(records[key].fingerprint, engine(array))
    assert sorted(os.listdir()) == sorted(["in", output])  # no spool or temporary file left


@pytest.mark.parametrize("workers", ["1", "2"])
def test_without_keep_going_a_bad_input_stops_the_run(workers, inputs, capfd):
    """capfd, not capsys: what the workers print goes to the process's stderr."""
    Path("in/words.csv").write_text("1,2\nx,3\n")
    status, _, err = run_cli(
        capfd, "fingerprint", "in", *SETTINGS, "--workers", workers, "-o", "fp.parquet"
    )
    assert status == 1
    assert err.startswith(
        "quorvel fingerprint: error: in/words.csv, line 2, column 1: 'x' is not a number"
    )
    assert err.count("\n") == 1
    assert not any(
        name.startswith("part-0000000") and "words" in name for name in os.listdir("fp.parquet")
    )
    with pytest.raises(ValueError, match="unfinished"):
        quorvel.load_fingerprints("fp.parquet")


@pytest.mark.parametrize(
    "first, second, message",
    [
        ([], [], "exists; add --resume"),
        ([], ["--resume", "--J", "5"], "was written with J=4; this run asks for J=5"),
    ],
)
def test_an_existing_dataset_is_not_replaced(first, second, message, inputs, capsys):
    assert (
        run_cli(
            capsys, "fingerprint", "in", *SETTINGS, "--workers", "1", *first, "-o", "fp.parquet"
        )[0]
        == 0
    )
    before = parts("fp.parquet")
    args = [*SETTINGS, *second] if "--J" not in second else ["--Q", "2", "--depth", "2", *second]
    status, _, err = run_cli(
        capsys, "fingerprint", "in", "--workers", "1", *args, "-o", "fp.parquet"
    )
    assert status == 1 and message in err
    assert parts("fp.parquet") == before


# Runs stuck midway at one input: see the fixture stuck_run in conftest.


def wait_for(condition, child, seconds=60):
    deadline = time.monotonic() + seconds
    while not (result := condition()):
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline
        time.sleep(0.02)
    return result


def dead(pid):
    """True once the process has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # Gone before, or between opening its stat and reading it.
        return True


def serial_dataset(tmp_path, names):
    run = subprocess.run(
        [*COMMAND, "--files-from", "list.txt", *SETTINGS, "--workers", "1", "-o", "serial.parquet"],
        check=False,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    return parts(tmp_path / "serial.parquet")


@pytest.mark.parametrize(
    "workers, signum, status",
    [
        ("1", signal.SIGINT, 130),
        ("2", signal.SIGINT, 130),
        ("2", signal.SIGTERM, 143),
        ("1", signal.SIGHUP, 129),
    ],
)
def test_resume_after_an_interrupted_run_gives_the_uninterrupted_dataset(
    workers, signum, status, tmp_path, stuck_run
):
    names, gate = stuck_run()
    child = subprocess.Popen(
        [*COMMAND, "--files-from", "list.txt", *SETTINGS, "--workers", workers, "-o", "fp.parquet"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    dataset = tmp_path / "fp.parquet"
    try:
        (held,) = wait_for(gate.held, child)
        # With one process the parts before the stuck input are done; with
        # two, the other worker finishes every part but the stuck one's.
        done = 3 if workers == "1" else len(names) - 1
        wait_for(lambda: len(parts(dataset)) == done, child)
        child.send_signal(signum)
        # The process held in the open sees a signal only once the open is
        # let through: the one sent, or the SIGTERM of the main process
        # stopping its workers.
        awaited = signum if workers == "1" else signal.SIGTERM
        wait_for(lambda: awaited in pending_signals(held), child)
        gate.release()
        _, err = child.communicate(timeout=60)
    finally:
        gate.release()
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == status, err
    assert len(parts(dataset)) == done and leftovers(dataset) == []
    resumed = subprocess.run(
        [
            *COMMAND,
            "--files-from",
            "list.txt",
            *SETTINGS,
            "--resume",
            "--workers",
            workers,
            "-o",
            "fp.parquet",
        ],
        check=False,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert resumed.returncode == 0, resumed.stderr
    assert parts(dataset) == serial_dataset(tmp_path, names)


def test_a_killed_worker_loses_and_duplicates_nothing(tmp_path, stuck_run):
    names, gate = stuck_run()
    child = subprocess.Popen(
        [*COMMAND, "--files-from", "list.txt", *SETTINGS, "--workers", "2", "-o", "fp.parquet"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        (worker,) = wait_for(gate.held, child)
        assert worker != child.pid
        # The worker dies waiting in the open; the open is let through only
        # then, or the worker would read the input first.
        os.kill(worker, signal.SIGKILL)
        wait_for(lambda: dead(worker), child)
        gate.release()
        _, err = child.communicate(timeout=120)
    finally:
        gate.release()
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    dataset = tmp_path / "fp.parquet"
    assert leftovers(dataset) == []
    assert parts(dataset) == serial_dataset(tmp_path, names)
    frame = pd.read_parquet(dataset)
    assert sorted(frame["key"]) == sorted(name for name in names for _ in range(2))


class Stop(BaseException):
    """Stands for a worker's orderly stop, which its signal handler raises."""


# What pyarrow calls on the file object a part is written through.
CALLED_BY_PYARROW = {
    f"_Digesting.{name}"
    for name in ("closed", "write", "tell", "flush", "close", "writable", "readable", "seekable")
}


class StopAt:
    """A trace function that raises Stop at the n-th call pyarrow makes into a part's file."""

    def __init__(self, n):
        self.n = n
        self.calls = 0

    def __call__(self, frame, event, arg):
        if event == "call" and frame.f_code.co_qualname in CALLED_BY_PYARROW:
            self.calls += 1
            if self.calls == self.n:
                raise Stop


def test_a_stop_at_any_call_into_a_part_file_reaches_the_writer(inputs, capsys, monkeypatch):
    # A signal handler runs at whatever Python code is running; pyarrow calls
    # into the part's file from C++, where some calls cannot pass an
    # exception on and print it instead. Stopping at each such call in turn
    # must end the run with the stop itself, print nothing and leave no
    # temporary file or open file behind.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    n = 0
    while True:
        n += 1
        output = f"fp{n}.parquet"
        stop = StopAt(n)
        sys.settrace(stop)
        try:
            run_cli(capsys, "fingerprint", "in", *SETTINGS, "--workers", "1", "-o", output)
            break
        except Stop:
            # Parts published before the stop are whole; nothing else is left.
            assert leftovers(output) == []
            for data in parts(output).values():
                pq.read_table(io.BytesIO(data))
        finally:
            sys.settrace(None)
    assert unraisable == [] and n > 2
    assert sorted(quorvel.load_fingerprints(output)) == sorted(inputs)


# A worker whose stop is raised inside a finaliser, where Python reports it as
# unraisable and the part goes on: the part ends (published, or failing
# afterwards as it would) and then the worker stops as asked.
LOST_STOP = """
import os, signal, sys, time
from quorvel.running import pool

pool._handle_stops()

class Finalised:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.5)  # the handler runs here, inside the finaliser

def write_part(task):
    Finalised()
    print("the part went on", flush=True)
    if sys.argv[1] == "fails":
        raise ValueError("I/O operation on closed file")
    return "published"

pool.write_part = write_part
pool._pool_task(None)
print("not stopped")
"""


@pytest.mark.parametrize("part", ["ends", "fails"])
def test_a_worker_stop_lost_in_a_finaliser_stops_it_once_the_part_ends(part):
    run = subprocess.run(
        [sys.executable, "-c", LOST_STOP, part],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert (run.returncode, run.stdout, run.stderr) == (143, "the part went on\n", "")


# --- optional extras ----------------------------------------------------------------------

MISSING_EXTRAS = {
    "pyarrow": (
        ["pyarrow", "pyarrow.parquet"],
        lambda: quorvel.fingerprint_files("in", "fp.parquet", workers=1),
        "quorvel[parquet]",
    ),
    "fsspec": (
        ["fsspec"],
        lambda: quorvel.fingerprint_files("memory://x/", "fp.parquet"),
        "quorvel[urls]",
    ),
    "dask": (
        ["dask.array"],
        lambda: quorvel.dask.fingerprint(np.ones((2, 8)), 4, 2, 2),
        "quorvel[dask]",
    ),
    "distributed": (
        ["distributed"],
        lambda: main(["fingerprint", "in", "--scheduler", "tcp://127.0.0.1:1", "-o", "fp.parquet"]),
        "quorvel[dask]",
    ),
}


@pytest.mark.parametrize("case", MISSING_EXTRAS)
def test_a_missing_extra_is_named(case, inputs, monkeypatch, capsys):
    modules, call, extra = MISSING_EXTRAS[case]
    for module in modules:
        monkeypatch.setitem(sys.modules, module, None)  # import raises ImportError
    try:
        status = call()
    except (ImportError, ValueError, OutputError) as err:
        message = str(err)
    else:
        message = capsys.readouterr().err
        assert status == 1
    assert f"pip install '{extra}'" in message
    assert not Path("fp.parquet").exists()


# Each command names its own job's extra, in one line, before it reads or
# writes anything: a library whose second package was missing used to be left
# half written, and then refused without --resume.
COMMAND_EXTRAS = {
    "index, no soxr": (["soxr"], ["index", "in", "-o", "out"], "quorvel index", "identify"),
    "index, no pyarrow": (
        ["pyarrow", "pyarrow.parquet"],
        ["index", "in", "-o", "out"],
        "quorvel index",
        "identify",
    ),
    "match": (["soxr"], ["match", "in/one.npy", "--against", "out"], "quorvel match", "identify"),
    "features": (
        ["pyarrow"],
        ["features", "in", "-o", "out.parquet"],
        "quorvel features",
        "features",
    ),
    "fingerprint to a dataset": (
        ["pyarrow"],
        ["fingerprint", "in", "-o", "out.parquet"],
        "quorvel fingerprint -o NAME.parquet",
        "parquet",
    ),
    "resampling": (
        ["soxr"],
        ["fingerprint", "in", "--sample-rate", "8k", "-o", "out.npz"],
        "quorvel fingerprint --sample-rate",
        "resample",
    ),
}


@pytest.mark.parametrize("case", COMMAND_EXTRAS)
def test_a_command_names_its_missing_extra_before_writing(case, inputs, monkeypatch, capsys):
    modules, argv, job, extra = COMMAND_EXTRAS[case]
    for module in modules:
        monkeypatch.setitem(sys.modules, module, None)
    before = sorted(Path().rglob("*"))
    assert main(argv) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (
        f"quorvel {argv[0]}: error: {job} needs the {extra} extra: pip install "
        f"'quorvel[{extra}]' (from a source checkout: pip install '.[{extra}]')\n"
    )
    assert sorted(Path().rglob("*")) == before


# --- progress from worker processes --------------------------------------------------------


def test_worker_processes_tell_the_main_process_of_every_engine_call(tmp_path, monkeypatch):
    """A bar counts the signals written by workers as they go, not only the
    inputs of the parts they have finished: every engine call reaches the
    main process, with its input's key and the input's signal count."""
    from quorvel.reading.collect import collect_inputs
    from quorvel.running.driver import run
    from quorvel.running.plan import RunOptions
    from quorvel.stores import open_store

    monkeypatch.chdir(tmp_path)
    rows = {"a.npy": 3, "b.npy": 5, "c.npy": 2}
    for name, count in rows.items():
        np.save(name, np.ones((count, 256), np.float32))
    started, told = [], []
    summary = run(
        collect_inputs(sorted(rows)),
        open_store("fp.parquet"),
        RunOptions(J=4, chunk_rows=2),
        workers=2,
        per_part=1,
        on_start=lambda *args: started.append(args),
        on_rows=lambda *args: told.append(args),
    )
    assert summary.signals == 10 and started == [(3, 0, True)]
    # Chunks of at most two signals each, adding up to every input's signals.
    assert all(0 < count <= 2 and total == rows[key] for key, count, total in told)
    assert {key: sum(c for k, c, _ in told if k == key) for key in rows} == rows
