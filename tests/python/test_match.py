"""``quorvel match``: stored signals found for queries, the cache beside the
dataset, frames of queries, and the output formats."""

import csv
import io
import json
import os

import numpy as np
import pytest

import quorvel
import quorvel.matching.search
from quorvel import demo
from quorvel.cli import main


def run(capsys, *args):
    try:
        status = main(list(args))
    except SystemExit as exit_:  # a malformed command line
        status = exit_.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def library(tmp_path, monkeypatch, capsys):
    """The demonstration's originals stored as a dataset, its copies as query files."""
    monkeypatch.chdir(tmp_path)
    batch = demo.make_batch()
    count = len(batch.originals)
    os.mkdir("originals")
    os.mkdir("copies")
    for index, signal in enumerate(batch.signals[:count]):
        np.save(f"originals/{index}.npy", signal)
    copies = []
    for index, signal in enumerate(batch.signals[count:]):
        np.save(f"copies/{index:02d}.npy", signal)
        copies.append((f"copies/{index:02d}.npy", f"originals/{batch.source[count + index]}.npy"))
    originals = [f"originals/{index}.npy" for index in range(count)]
    assert run(capsys, "fingerprint", *originals, "-q", "-o", "library.npz")[0] == 0
    return batch, copies


def parse(out, form):
    if form == "json":
        return [json.loads(line) for line in out.splitlines()]
    if form == "csv":
        return list(csv.DictReader(io.StringIO(out)))
    lines = out.splitlines()
    names = lines[0].split()
    return [dict(zip(names, line.split())) for line in lines[1:]]


@pytest.mark.parametrize("form", ["table", "csv", "json"])
def test_each_copy_of_the_demonstration_finds_its_own_original_first(form, library, capsys):
    _, copies = library
    status, out, err = run(
        capsys,
        "match",
        *[query for query, _ in copies],
        "--against",
        "library.npz",
        "--top",
        "3",
        "--format",
        form,
    )
    assert (status, err) == (0, "")
    found = parse(out, form)
    assert len(found) == 3 * len(copies)
    for query, original in copies:
        mine = [row for row in found if row["query"] == query]
        assert [int(row["rank"]) for row in mine] == [1, 2, 3]
        assert mine[0]["key"] == original
        scores = [float(row["similarity"]) for row in mine]
        assert scores == sorted(scores, reverse=True) and scores[0] <= 1.0001


def test_stored_vectors_are_cached_until_the_dataset_changes(library, capsys, monkeypatch):
    _, copies = library
    query = copies[0][0]
    assert run(capsys, "match", query, "--against", "library.npz")[0] == 0
    assert os.path.exists("library.npz.features.npz")

    # With a current cache the fingerprints are not read again.
    original = quorvel.matching.search.load_fingerprints
    monkeypatch.setattr(
        quorvel.matching.search,
        "load_fingerprints",
        lambda path: pytest.fail("the cache was not used"),
    )
    assert run(capsys, "match", query, "--against", "library.npz")[0] == 0

    # A dataset that changed (here: its modification time) is pooled again.
    os.utime("library.npz", ns=(0, 0))
    calls = []
    monkeypatch.setattr(
        quorvel.matching.search,
        "load_fingerprints",
        lambda path: calls.append(path) or original(path),
    )
    assert run(capsys, "match", query, "--against", "library.npz")[0] == 0
    assert calls == ["library.npz"]


def test_frames_of_a_query_find_the_signal_at_each_place(library, capsys):
    """A query made of two originals one after the other, cut into frames of
    one original's length: each frame finds the original it holds."""
    batch, _ = library
    np.save("two.npy", np.concatenate([batch.signals[2], batch.signals[5]]))
    status, out, _ = run(
        capsys,
        "match",
        "two.npy",
        "--against",
        "library.npz",
        "--top",
        "1",
        "--frame",
        str(demo.LENGTH),
        "--format",
        "json",
    )
    assert status == 0
    found = [json.loads(line) for line in out.splitlines()]
    assert [(row["query_start"], row["key"]) for row in found] == [
        (0, "originals/2.npy"),
        (demo.LENGTH, "originals/5.npy"),
    ]


@pytest.mark.parametrize(
    "make, args, status, message",
    [
        (
            lambda: np.savez("other.npz", x=np.zeros(3)),
            ["--against", "other.npz"],
            1,
            "quorvel match: error: other.npz is not a fingerprint archive of quorvel: "
            "it has no member __quorvel__/J\n",
        ),
        (
            lambda: None,
            ["--against", "missing.npz"],
            1,
            "quorvel match: error: cannot read missing.npz: No such file or directory",
        ),
        (
            lambda: None,
            ["--against", "library.npz", "--hop", "5"],
            2,
            "quorvel match: error: --hop needs --frame",
        ),
    ],
)
def test_bad_datasets_and_options_are_refused_in_one_line(
    make, args, status, message, library, capsys
):
    make()
    code, out, err = run(capsys, "match", "copies/00.npy", *args)
    assert (code, out) == (status, "")
    assert err.startswith(message) and err.count("\n") == 1


def test_match_files_is_the_python_face_of_the_command(library):
    _, copies = library
    found = quorvel.matching.search.match_files([copies[3][0]], "library.npz", top=1, cache=False)
    assert [(item.query, item.rank, item.key) for item in found] == [
        (copies[3][0], 1, copies[3][1])
    ]
    assert not os.path.exists("library.npz.features.npz")
