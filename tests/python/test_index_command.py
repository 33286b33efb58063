"""quorvel index: an identification library built through the runner, added
to, resumed, refused when damaged, and the same however it is run."""

import json
import os
from pathlib import Path

import numpy as np
import pytest
import soundfile

from conftest import run_cli
from quorvel.identify import Library
from quorvel.identify import descriptors as d

RATE = d.RATE


def recording(seed, seconds=4.0):
    """Tones that come and go over noise: distinct for each seed."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    x = 0.02 * rng.standard_normal(t.size)
    for _ in range(6):
        start, length = rng.uniform(0, seconds - 0.5), rng.uniform(0.2, 0.8)
        inside = (t >= start) & (t < start + length)
        x[inside] += np.sin(2 * np.pi * rng.uniform(200, 3000) * t[inside])
    return x.astype(np.float32)


NAMES = ["a.wav", "b.wav", "c.flac", "d.wav"]


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for seed, name in enumerate(NAMES):
        # d.wav at another rate: resampled to the library's.
        rate = 16000 if name == "d.wav" else RATE
        x = recording(seed) if rate == RATE else np.repeat(recording(seed), 2)
        soundfile.write(name, x, rate)
    with open("broken.wav", "wb") as f:
        f.write(b"RIFF\x10\x00\x00\x00WAVEjunk")
    return tmp_path


def library_files(path):
    """The library's own files, by name, as its manifest lists them."""
    manifest = json.loads((Path(path) / "library.json").read_text())
    return {name: (Path(path) / name).read_bytes() for name in manifest["files"]}


def test_adding_equals_building_at_once_and_skips_what_is_there(capsys, folder):
    status, _, err = run_cli(capsys, "index", *NAMES, "-o", "whole")
    assert status == 0, err
    assert run_cli(capsys, "index", "a.wav", "-o", "grown", "--workers", 1)[0] == 0
    status, out, err = run_cli(capsys, "index", "b.wav", "c.flac", "a.wav", "-o", "grown")
    assert status == 0, err
    assert "1 input already in grown" in out
    assert run_cli(capsys, "index", "d.wav", "-o", "grown")[0] == 0
    assert library_files("grown") == library_files("whole")
    # Keyed as the runner keys inputs: below the working directory.
    assert Library.open("grown").keys == Library.open("whole").keys == NAMES
    # The Python API takes the same path, in as many processes.
    built = Library.build(folder / "api", NAMES, workers=2)
    assert library_files(built.path) == library_files("whole")


def test_a_bad_recording_is_skipped_with_keep_going_and_a_stopped_run_resumed(capsys, folder):
    status, _, err = run_cli(capsys, "index", "a.wav", "broken.wav", "--keep-going", "-o", "lib")
    assert status == 3
    assert "1 input failed" in err and "broken.wav" in err
    assert Library.open("lib").keys == ["a.wav"]
    # Stopped by a bad input: the library stays as it was, and is completed
    # only when asked to.
    status, _, err = run_cli(capsys, "index", "b.wav", "broken.wav", "-o", "lib")
    assert status == 1 and "broken.wav" in err
    assert Library.open("lib").keys == ["a.wav"]
    status, _, err = run_cli(capsys, "index", "b.wav", "-o", "lib")
    assert status == 1 and "unfinished" in err and "--resume" in err
    status, _, err = run_cli(capsys, "index", "b.wav", "c.flac", "--resume", "-o", "lib")
    assert status == 0, err
    assert Library.open("lib").keys == ["a.wav", "b.wav", "c.flac"]
    assert run_cli(capsys, "index", "a.wav", "b.wav", "c.flac", "-o", "whole")[0] == 0
    assert library_files("lib") == library_files("whole")


def test_a_first_run_stopped_is_completed_only_with_resume(capsys, folder):
    assert run_cli(capsys, "index", "a.wav", "broken.wav", "-o", "new")[0] == 1
    status, _, err = run_cli(capsys, "index", "a.wav", "-o", "new")
    assert status == 1 and "unfinished" in err and "--resume" in err
    assert run_cli(capsys, "index", "a.wav", "--resume", "-o", "new")[0] == 0
    assert Library.open("new").keys == ["a.wav"]


def _flip_last_byte(path):
    data = bytearray(path.read_bytes())
    data[-1] ^= 0x01
    path.write_bytes(bytes(data))


DAMAGE = {
    # name: (the file damaged, how, words of the message)
    "a file of the index": ("codes.npy", _flip_last_byte, "SHA-256"),
    "a part of the codes": ("descriptors.parquet/part-*", _flip_last_byte, "changed"),
    "the codes' manifest": ("descriptors.parquet/_manifest.json", os.remove, "missing"),
}


@pytest.mark.parametrize(("pattern", "damage", "words"), DAMAGE.values(), ids=DAMAGE)
def test_a_damaged_library_is_refused_naming_the_file(capsys, folder, pattern, damage, words):
    assert run_cli(capsys, "index", "a.wav", "b.wav", "-o", "lib")[0] == 0
    file = sorted(Path("lib").glob(pattern))[0]
    damage(file)
    status, _, err = run_cli(capsys, "index", "c.flac", "-o", "lib")
    assert status == 1
    assert str(file) in err and words in err
    assert len(err.strip().splitlines()) == 1


def test_what_cannot_be_a_recording_is_refused(capsys, folder):
    np.save("table.npy", np.zeros((2, 8000), np.float32))
    status, _, err = run_cli(capsys, "index", "table.npy", "-o", "lib")
    assert status == 1 and "no sample rate" in err
    os.mkdir("other")
    Path("other/notes.txt").write_text("mine")
    status, _, err = run_cli(capsys, "index", "a.wav", "-o", "other")
    assert status == 1 and "not a library" in err
    assert Path("other/notes.txt").read_text() == "mine"


def test_a_dask_cluster_builds_the_same_library(capsys, folder):
    import distributed

    assert run_cli(capsys, "index", *NAMES, "--workers", 1, "-o", "here")[0] == 0
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster:
        status, _, err = run_cli(
            capsys, "index", *NAMES, "--scheduler", cluster.scheduler_address, "-o", "there"
        )
    assert status == 0, err
    assert library_files("there") == library_files("here")


def test_a_run_stopped_while_it_made_the_library_files_is_completed_with_resume(capsys, folder):
    assert run_cli(capsys, "index", "a.wav", "b.wav", "-o", "lib")[0] == 0
    made = library_files("lib")
    # The manifest goes first when the files are made again, and comes last.
    os.remove("lib/library.json")
    Path("lib/codes.npy").write_bytes(b"half")
    status, _, err = run_cli(capsys, "index", "a.wav", "b.wav", "-o", "lib")
    assert status == 1 and "interrupted" in err and "--resume" in err
    assert run_cli(capsys, "index", "a.wav", "b.wav", "--resume", "-o", "lib")[0] == 0
    assert library_files("lib") == made
