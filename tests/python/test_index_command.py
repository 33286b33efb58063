"""quorvel index: an identification library built through the runner, added
to, resumed, refused when damaged, and the same however it is run."""

import json
import os
import shutil
from pathlib import Path

import numpy as np
import pytest
import soundfile

from conftest import local_cluster, run_cli
from quorvel.identify import Library
from quorvel.identify import descriptors as d
from quorvel.identify.storage import answering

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
    here = answering(path)
    manifest = json.loads((here / "library.json").read_text())
    return {name: (here / name).read_bytes() for name in ["library.json", *manifest["files"]]}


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
    "a file of the index": ("generations/g-*/codes.npy", _flip_last_byte, "SHA-256"),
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
    assert run_cli(capsys, "index", *NAMES, "--workers", 1, "-o", "here")[0] == 0
    with local_cluster(2) as cluster:
        status, _, err = run_cli(
            capsys, "index", *NAMES, "--scheduler", cluster.scheduler_address, "-o", "there"
        )
    assert status == 0, err
    assert library_files("there") == library_files("here")


def test_a_run_stopped_while_it_wrote_a_generation_leaves_the_old_one_answering(capsys, folder):
    assert run_cli(capsys, "index", "a.wav", "b.wav", "-o", "lib")[0] == 0
    made = library_files("lib")
    # What a run killed while it wrote the next generation leaves: a staging
    # folder half written, and a whole generation that was never switched to.
    staging = Path("lib/generations/.staging-killed")
    staging.mkdir()
    (staging / "codes.npy").write_bytes(b"half")
    shutil.copytree(answering("lib"), "lib/generations/g-000002")
    (Path("lib/generations/g-000002") / "codes.npy").write_bytes(b"half")
    assert library_files("lib") == made
    assert Library.open("lib").keys == ["a.wav", "b.wav"]
    status, _, err = run_cli(capsys, "index", "a.wav", "b.wav", "-o", "lib")
    assert status == 0, err
    assert library_files("lib") == made
    # The next run removed what the killed one left, under the lock.
    assert sorted(p.name for p in Path("lib/generations").iterdir()) == [answering("lib").name]


def test_remove_then_add_equals_a_build_of_the_same_recordings(capsys, folder):
    assert run_cli(capsys, "index", *NAMES, "-o", "lib")[0] == 0
    status, out, err = run_cli(capsys, "index", "--remove", "b.wav", "-o", "lib")
    assert status == 0, err
    assert "3 recordings" in out and "1 removed" in out
    assert run_cli(capsys, "index", "a.wav", "c.flac", "d.wav", "-o", "without")[0] == 0
    # The same files, but for the manifest's note of what was removed.
    removed, without = library_files("lib"), library_files("without")
    manifests = [json.loads(files.pop("library.json")) for files in (removed, without)]
    assert removed == without
    assert manifests[0].pop("removed") == ["b.wav"]
    assert manifests[0] == manifests[1]
    # A later add does not bring it back; adding it again puts it last.
    assert run_cli(capsys, "index", "a.wav", "-o", "lib")[0] == 0
    assert Library.open("lib").keys == ["a.wav", "c.flac", "d.wav"]
    assert run_cli(capsys, "index", "b.wav", "-o", "lib")[0] == 0
    order = ["a.wav", "c.flac", "d.wav", "b.wav"]
    assert run_cli(capsys, "index", *order, "-o", "rebuilt")[0] == 0
    assert library_files("lib") == library_files("rebuilt")
    assert Library.open("lib").keys == order


def test_a_removal_that_cannot_be_done_is_one_line_and_changes_nothing(capsys, folder):
    assert run_cli(capsys, "index", "a.wav", "b.wav", "-o", "lib")[0] == 0
    made = library_files("lib")
    status, _, err = run_cli(capsys, "index", "--remove", "z.wav", "-o", "lib")
    assert status == 1 and "'z.wav'" in err and len(err.strip().splitlines()) == 1
    status, _, err = run_cli(capsys, "index", "c.flac", "--remove", "a.wav", "-o", "lib")
    assert status == 2 and "--remove takes no INPUT" in err
    assert library_files("lib") == made


@pytest.mark.parametrize("form", ["json", "csv", "table"])
def test_list_gives_each_recordings_key_seconds_and_frames(capsys, folder, form):
    assert run_cli(capsys, "index", *NAMES, "-o", "lib")[0] == 0
    status, out, err = run_cli(capsys, "list", "lib", "--format", form)
    assert status == 0, err
    # 4 s at 8 kHz: 125 hops of 256 samples, of which the last 11 start no
    # whole frame of 12 hops.
    frames = 4 * RATE // 256 - 12 + 1
    if form == "json":
        assert json.loads(out) == [{"key": k, "seconds": 4.0, "frames": frames} for k in NAMES]
    else:
        lines = out.splitlines()
        split = (lambda line: line.split(",")) if form == "csv" else str.split
        assert [split(line) for line in lines] == [
            ["key", "seconds", "frames"],
            *([k, "4.000", str(frames)] for k in NAMES),
        ]


def test_an_empty_recording_is_a_failed_input(capsys, folder):
    soundfile.write("empty.wav", np.zeros(0, np.float32), RATE)
    status, _, err = run_cli(capsys, "index", "a.wav", "empty.wav", "--keep-going", "-o", "lib")
    assert status == 3, err
    assert "empty.wav: holds no samples" in err and "Traceback" not in err
    assert Library.open("lib").keys == ["a.wav"]


def test_a_library_inside_the_folder_it_indexes_is_not_its_own_input(capsys, folder):
    os.mkdir("music")
    for name in ("a.wav", "b.wav"):
        shutil.copyfile(name, f"music/{name}")
    assert run_cli(capsys, "index", "music", "-o", "music/lib")[0] == 0
    made = library_files("music/lib")
    status, out, err = run_cli(capsys, "index", "music", "-o", "music/lib")
    assert status == 0, err
    assert "0 added, 2 already there" in out
    assert library_files("music/lib") == made
    assert Library.open("music/lib").keys == ["music/a.wav", "music/b.wav"]


def test_merge_equals_a_build_of_both_and_the_merged_library_grows(capsys, folder):
    assert run_cli(capsys, "index", "a.wav", "b.wav", "-o", "one")[0] == 0
    assert run_cli(capsys, "index", "c.flac", "-o", "two")[0] == 0
    status, out, err = run_cli(capsys, "index", "--merge", "two", "-o", "one")
    assert status == 0, err
    assert run_cli(capsys, "index", "a.wav", "b.wav", "c.flac", "-o", "both")[0] == 0
    assert library_files("one") == library_files("both")
    # Its codes came from the other library's generation: a later add
    # keeps them, as it keeps those of every recording added.
    assert run_cli(capsys, "index", "d.wav", "-o", "one")[0] == 0
    assert run_cli(capsys, "index", "d.wav", "-o", "both")[0] == 0
    assert library_files("one") == library_files("both")
    # Keys held by both are refused, in one line, and nothing changes.
    made = library_files("one")
    status, _, err = run_cli(capsys, "index", "--merge", "two", "-o", "one")
    assert status == 1 and "'c.flac'" in err and len(err.strip().splitlines()) == 1
    assert library_files("one") == made
