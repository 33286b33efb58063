"""Stored fingerprints that prove their contents: every way a dataset's files can
be lost, damaged or mixed up is found by reading, by checking and by
completing the dataset, each naming the file; completing writes again what
lost bytes and refuses what it did not write; a resumed run knows its inputs
whatever its working directory.

Expected results are the dataset as first written (its part files' bytes
and its records): damage then repair must give back exactly those.
"""

import json
import os
import shutil
import zipfile
from pathlib import Path

import numpy as np
import pytest

import quorvel
from conftest import run_cli

SETTINGS = ["--J", "4", "--Q", "2", "--depth", "2"]
INPUTS = ["in/a.npy", "in/b.npy", "in/c.npy", "in/d.npy"]


def fingerprint(capsys, output, *extra, settings=SETTINGS, inputs=("in",)):
    return run_cli(
        capsys, "fingerprint", *inputs, *settings, "--workers", "1", *extra, "-o", output
    )


def part_files(dataset):
    return {
        path.name: path.read_bytes()
        for path in sorted(Path(dataset).iterdir())
        if path.name.startswith("part-")
    }


def same_records(a, b):
    return list(a) == list(b) and all(
        a[key].fingerprint.tobytes() == b[key].fingerprint.tobytes()
        and a[key].fingerprint.shape == b[key].fingerprint.shape
        and a[key].sample_rate == b[key].sample_rate
        for key in a
    )


@pytest.fixture
def written(tmp_path, monkeypatch, capsys):
    """A finished dataset of four inputs (one part each), what it holds, and a
    dataset of the same inputs written with other settings."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(11)
    Path("in").mkdir()
    for index, name in enumerate(INPUTS):
        np.save(name, rng.standard_normal((2, 96 + 32 * index)).astype(np.float32))
    assert fingerprint(capsys, "fp.parquet")[0] == 0
    other = ["--J", "3", "--Q", "2", "--depth", "2"]
    assert fingerprint(capsys, "other.parquet", settings=other)[0] == 0
    parts = part_files("fp.parquet")
    assert len(parts) == 4 and set(parts) == set(part_files("other.parquet"))
    return {
        "parts": parts,
        "names": sorted(parts),
        "records": quorvel.load_fingerprints("fp.parquet"),
    }


# --- the damages --------------------------------------------------------------------
# Each damages the dataset and returns the file a message must name and whether
# completing the dataset writes it again (True) or refuses it (False).


def delete_part(names):
    os.remove(f"fp.parquet/{names[1]}")
    return names[1], True


def flip_byte(names, seed=0):
    rng = np.random.default_rng(seed)
    name = names[int(rng.integers(len(names)))]
    path = Path("fp.parquet", name)
    data = bytearray(path.read_bytes())
    data[int(rng.integers(len(data)))] ^= 1 << int(rng.integers(8))
    path.write_bytes(bytes(data))
    return name, True


def truncate_part(names):
    path = Path("fp.parquet", names[2])
    path.write_bytes(path.read_bytes()[: path.stat().st_size * 2 // 3])
    return names[2], True


def foreign_part(names):
    # A part of the same inputs written with other settings has the same name.
    shutil.copy(f"other.parquet/{names[0]}", f"fp.parquet/{names[0]}")
    return names[0], False


def duplicate_part(names):
    copy = "part-000000009-000000000000.parquet"
    shutil.copy(f"fp.parquet/{names[3]}", f"fp.parquet/{copy}")
    return copy, False


def extra_file(names):
    Path("fp.parquet/notes.csv").write_text("1,2\n")
    return "notes.csv", False


def manifest_removed(names):
    os.remove("fp.parquet/_manifest.json")
    return "_manifest.json", True


DAMAGES = {
    "a part deleted": delete_part,
    "a byte flipped in a part": flip_byte,
    "a part cut short": truncate_part,
    "a part from a run with other settings": foreign_part,
    "a part duplicated": duplicate_part,
    "an unknown file": extra_file,
    "the manifest removed": manifest_removed,
}


def resume(capsys):
    return fingerprint(capsys, "fp.parquet", "--resume")


@pytest.mark.parametrize("operation", ["load", "verify", "resume"])
@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
def test_every_damage_is_found_and_named(damage, operation, written, capsys):
    name, repaired = damage(written["names"])
    if operation == "load":
        with pytest.raises(quorvel.DatasetError) as raised:
            quorvel.load_fingerprints("fp.parquet")
        assert name in str(raised.value) and "\n" not in str(raised.value)
    elif operation == "verify":
        report = quorvel.verify("fp.parquet")
        assert not report.sound
        assert [problem.file for problem in report.problems] == [os.path.join("fp.parquet", name)]
        status, out, err = run_cli(capsys, "verify", "fp.parquet")
        assert (status, err) == (1, "")
        assert out.count("\n") == 1 and name in out
    else:
        before = sorted(os.listdir("fp.parquet"))
        status, out, err = resume(capsys)
        if repaired:
            assert status == 0, err
            assert "Traceback" not in err
            if name != "_manifest.json":
                assert name in err  # told on standard error, as a warning
            assert part_files("fp.parquet") == written["parts"]
            assert quorvel.verify("fp.parquet").sound
            assert same_records(quorvel.load_fingerprints("fp.parquet"), written["records"])
        else:
            assert status == 1
            assert err.count("\n") == 1 and name in err and "move it out" in err
            assert sorted(os.listdir("fp.parquet")) == before


@pytest.mark.parametrize("seed", range(40))
def test_every_flipped_byte_is_caught(seed, written, capsys):
    name, _ = flip_byte(written["names"], seed)
    with pytest.raises(quorvel.DatasetError, match=name):
        quorvel.load_fingerprints("fp.parquet")
    assert [problem.kind for problem in quorvel.verify("fp.parquet").problems] == ["altered"]


def interrupt(dataset="fp.parquet"):
    """Makes the dataset one whose run stopped before writing its manifest."""
    os.remove(f"{dataset}/_manifest.json")
    state = Path(dataset, "_quorvel.json")
    state.write_text(json.dumps({**json.loads(state.read_text()), "complete": False}))


@pytest.mark.parametrize("seed", range(40))
def test_without_a_manifest_a_flipped_byte_is_caught_or_changes_nothing(seed, written, capsys):
    """Before the manifest is written, a part's page checksums and what it says of
    itself are all there is: each flip is found and its part written again, or
    lands where no value read back depends on it."""
    interrupt()
    flip_byte(written["names"], seed)
    status, _, err = resume(capsys)
    assert status == 0 and "Traceback" not in err
    assert same_records(quorvel.load_fingerprints("fp.parquet"), written["records"])
    assert quorvel.verify("fp.parquet").sound


@pytest.mark.parametrize(
    "damage",
    [truncate_part, foreign_part, duplicate_part, extra_file],
    ids=["cut short", "other settings", "duplicated", "unknown file"],
)
def test_an_interrupted_dataset_is_checked_part_by_part(damage, written, capsys):
    interrupt()
    name, repaired = damage(written["names"])
    status, _, err = resume(capsys)
    if repaired:
        assert status == 0 and name in err and "cut short" in err
        assert part_files("fp.parquet") == written["parts"]
    else:
        assert status == 1 and err.count("\n") == 1 and name in err


@pytest.mark.parametrize("content", ["[]", "not json at all", '{"settings": 4}', ""])
def test_a_damaged_state_file_is_one_line(content, written, capsys):
    Path("fp.parquet/_quorvel.json").write_text(content)
    with pytest.raises(quorvel.DatasetError, match="_quorvel.json is damaged"):
        quorvel.load_fingerprints("fp.parquet")
    for args in (["verify", "fp.parquet"], ["fingerprint", "in", *SETTINGS, "--resume"]):
        if args[0] == "fingerprint":
            args += ["-o", "fp.parquet"]
        status, out, err = run_cli(capsys, *args)
        assert status == 1
        assert (out + err).count("\n") == 1 and "_quorvel.json is damaged" in out + err


def test_a_sound_dataset_and_its_manifest(written, capsys):
    manifest = json.loads(Path("fp.parquet/_manifest.json").read_text())
    assert manifest["version"] == quorvel.__version__
    assert manifest["settings"]["J"] == 4 and manifest["errors"] is None
    import hashlib

    assert {
        entry["name"]: (entry["bytes"], entry["sha256"], entry["rows"])
        for entry in manifest["parts"]
    } == {
        name: (len(data), hashlib.sha256(data).hexdigest(), 2)
        for name, data in written["parts"].items()
    }
    report = quorvel.verify("fp.parquet")
    assert (report.sound, report.parts, report.inputs, report.rows) == (True, 4, 4, 8)
    status, out, _ = run_cli(capsys, "verify", "fp.parquet")
    assert status == 0 and out.startswith("fp.parquet: sound (4 parts, 4 inputs, 8 rows")


def test_each_part_says_its_settings_and_carries_page_checksums(written):
    import pyarrow.parquet as pq

    for name in written["names"]:
        part = pq.ParquetFile(f"fp.parquet/{name}")
        meta = json.loads(part.metadata.metadata[b"quorvel"])
        assert (meta["settings"]["J"], meta["settings"]["Q"], meta["settings"]["depth"]) == (
            4,
            2,
            2,
        )
        assert meta["version"] == quorvel.__version__
    # A value changed inside a data page, the footer left alone: the page's
    # CRC finds it even without the manifest.
    name = written["names"][0]
    path = Path("fp.parquet", name)
    data = bytearray(path.read_bytes())
    values = np.asarray(written["records"]["in/a.npy"].fingerprint, np.float32)
    at = bytes(data).find(values[0, :4].tobytes())
    assert at > 0
    data[at] ^= 0x10
    path.write_bytes(bytes(data))
    with pytest.raises(OSError, match="CRC"):
        pq.ParquetFile(str(path), page_checksum_verification=True).read()


# --- input identity -----------------------------------------------------------------


def test_resuming_from_elsewhere_with_absolute_paths_redoes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    Path("in").mkdir()
    for name in ("in/a.npy", "in/b.npy", "in/c.npy"):
        np.save(name, rng.standard_normal((1, 64)).astype(np.float32))
    first = quorvel.fingerprint_files(["in/a.npy", "in/b.npy"], "fp.parquet", J=4, workers=1)
    assert first.inputs == 2
    before = part_files("fp.parquet")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    absolute = [str(tmp_path / "in" / name) for name in ("a.npy", "b.npy", "c.npy")]
    summary = quorvel.fingerprint_files(
        absolute, tmp_path / "fp.parquet", J=4, workers=1, resume=True
    )
    assert (summary.present, summary.inputs) == (2, 1)
    # The parts already there are untouched; the new input is keyed as the others.
    assert {name: part_files(tmp_path / "fp.parquet")[name] for name in before} == before
    assert list(quorvel.load_fingerprints(tmp_path / "fp.parquet")) == [
        "in/a.npy",
        "in/b.npy",
        "in/c.npy",
    ]


def test_an_input_that_cannot_be_told_apart_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("in").mkdir()
    Path("elsewhere/in").mkdir(parents=True)
    np.save("in/a.npy", np.ones((1, 64), np.float32))
    np.save("elsewhere/in/a.npy", np.zeros((1, 64), np.float32))
    quorvel.fingerprint_files("in/a.npy", "fp.parquet", J=4, workers=1)
    before = part_files("fp.parquet")
    monkeypatch.chdir(tmp_path / "elsewhere")
    # Here in/a.npy is another file with the key of the one the dataset holds,
    # which is still where it was read.
    with pytest.raises(quorvel.OutputError) as raised:
        quorvel.fingerprint_files("in/a.npy", tmp_path / "fp.parquet", J=4, resume=True)
    message = str(raised.value)
    assert "in/a.npy is keyed in/a.npy" in message and str(tmp_path / "in/a.npy") in message
    assert part_files(tmp_path / "fp.parquet") == before
    # Once that file is gone (moved here, say), the key is taken for this input.
    os.remove(tmp_path / "in/a.npy")
    summary = quorvel.fingerprint_files("in/a.npy", tmp_path / "fp.parquet", J=4, resume=True)
    assert (summary.present, summary.inputs) == (1, 0)


# --- archives -----------------------------------------------------------------------


def test_an_archive_is_checked_by_its_crcs(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    np.save("a.npy", np.arange(200, dtype=np.float32).reshape(2, 100))
    assert run_cli(capsys, "fingerprint", "a.npy", "--J", "4", "-o", "fp.npz")[0] == 0
    report = quorvel.verify("fp.npz")
    assert (report.sound, report.inputs, report.rows) == (True, 1, 2)
    data = Path("fp.npz").read_bytes()
    with zipfile.ZipFile("fp.npz") as archive:
        info = archive.getinfo("a.npy.npy")
    # The first value of the fingerprints, past the member's local header and
    # the array's own header.
    at = info.header_offset + 30 + len(info.filename) + 128
    changed = bytearray(data)
    changed[at] ^= 0x01
    Path("fp.npz").write_bytes(bytes(changed))
    status, out, err = run_cli(capsys, "verify", "fp.npz")
    assert status == 1 and out.count("\n") == 1 and "a.npy.npy fails its CRC" in out
    Path("fp.npz").write_bytes(data[: len(data) // 2])
    assert quorvel.verify("fp.npz").problems[0].kind == "truncated"
    assert run_cli(capsys, "verify", "missing.npz")[0] == 1
