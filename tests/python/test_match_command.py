"""``quorvel match`` over an identification library: the output's shape in
each format, segments of a long query, queries from outside the library, and
what is refused.

The recordings are synthesised here (notes with harmonics, noise bursts and
chirps at random times and pitches, at 16 kHz, so that queries are
resampled on reading) and written as WAV files; excerpts are cut at known
offsets, which the matches must give back to within one frame step.
"""

import csv
import io
import json

import numpy as np
import pyarrow  # noqa: F401
import pytest
import soundfile
import soxr  # noqa: F401

from conftest import synthetic_recording  # noqa: E402
from quorvel.cli import main  # noqa: E402
from quorvel.identify import THRESHOLD, Library  # noqa: E402
from quorvel.identify import descriptors as d  # noqa: E402

RATE = 16_000
STEP = d.HOP / d.RATE  # seconds between frames: how close an offset must be


recording = synthetic_recording


SIGNALS = {f"music/rec-{i}.wav": recording(i, 25.0) for i in range(4)}


def excerpt(key, start, seconds):
    x = SIGNALS[key]
    return x[int(start * RATE) : int((start + seconds) * RATE)]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A library of the recordings, and query files beside it."""
    root = tmp_path_factory.mktemp("match")
    Library.build(root / "library", [(key, x, RATE) for key, x in SIGNALS.items()])
    noise = np.random.default_rng(9).standard_normal(6 * RATE).astype(np.float32)
    queries = {
        "a.wav": excerpt("music/rec-2.wav", 7.5, 6.0),
        # Quieter and with white noise at 10 dB, as a flac file.
        "b.flac": 0.2 * (clean := excerpt("music/rec-0.wav", 12.25, 6.0))
        + 0.2 * np.sqrt(np.mean(clean**2) / 10) * noise,
        "outside.wav": recording(100, 6.0),
        # A long query: 10 s of one recording, then 10 s of another.
        "long.wav": np.concatenate(
            [excerpt("music/rec-1.wav", 3.0, 10.0), excerpt("music/rec-3.wav", 11.0, 10.0)]
        ),
    }
    for name, x in queries.items():
        soundfile.write(str(root / name), x, RATE)
    return root


def run(capsys, monkeypatch, root, *args):
    monkeypatch.chdir(root)
    try:
        status = main(["match", *args])
    except SystemExit as exit_:  # a malformed command line
        status = exit_.code
    out, err = capsys.readouterr()
    return status, out, err


def test_json_is_one_object_per_query_in_order_with_matches_best_first(folder, capsys, monkeypatch):
    queries = ["outside.wav", "a.wav", "b.flac"]
    status, out, err = run(
        capsys, monkeypatch, folder, *queries, "--against", "library", "--format", "json"
    )
    assert status == 0 and err == ""
    found = json.loads(out)
    assert [item["query"] for item in found] == queries
    assert all(set(item) == {"query", "matches"} for item in found)
    assert found[0]["matches"] == []
    for item, key, offset in zip(found[1:], ["music/rec-2.wav", "music/rec-0.wav"], [7.5, 12.25]):
        matches = item["matches"]
        assert 1 <= len(matches) <= 5
        assert all(list(m) == ["key", *FIELDS] for m in matches)
        assert all(isinstance(m[name], float) for m in matches for name in FIELDS)
        assert matches[0]["key"] == key
        assert abs(matches[0]["offset"] - offset) <= STEP
        # The 6-s query agrees where it lies: the whole of the clean one, most
        # of the noisy one (whose quiet first half second the noise drowns).
        best = matches[0]
        clean = item["query"] == "a.wav"
        start, end = (3 * STEP, 6.0 - 3 * STEP) if clean else (1.0, 4.0)
        assert best["query_start"] <= start and end <= best["query_end"] <= 6.0
        assert abs(best["start"] - offset - best["query_start"]) <= STEP
        assert abs(best["end"] - offset - best["query_end"]) <= STEP
        scores = [m["score"] for m in matches]
        assert scores == sorted(scores, reverse=True) and scores[-1] >= THRESHOLD


# The numbers of a match, after its key, in the order printed.
FIELDS = ["score", "offset", "query_start", "query_end", "start", "end"]


def rows_of(out, form):
    """The rows of a table or CSV output, as dicts by column name."""
    if form == "csv":
        return list(csv.DictReader(io.StringIO(out)))
    lines = out.splitlines()
    names = lines[0].split()
    rows = []
    for line in lines[1:]:
        cells = line.split()
        # A query without a match has only its name (and segment) filled in.
        rows.append(dict(zip(names, cells + [""] * (len(names) - len(cells)))))
    return rows


@pytest.mark.parametrize("form", ["table", "csv"])
@pytest.mark.parametrize("segment", [None, "5s"])
def test_table_and_csv_give_the_fields_of_json(folder, capsys, monkeypatch, form, segment):
    queries = ["a.wav", "outside.wav", "long.wav"]
    extra = [] if segment is None else ["--segment", segment]
    common = [*queries, "--against", "library", "--top", "2", *extra]
    status, out, _ = run(capsys, monkeypatch, folder, *common, "--format", "json")
    assert status == 0
    expected = []
    for item in json.loads(out):
        lead = {"query": item["query"]}
        if segment is not None:
            lead["segment"] = f"{item['segment']:.3f}"
        if not item["matches"]:
            expected.append({**lead, "key": "", **dict.fromkeys(FIELDS, "")})
        for m in item["matches"]:
            expected.append({**lead, "key": m["key"], **{f: f"{m[f]:.3f}" for f in FIELDS}})
    status, out, _ = run(capsys, monkeypatch, folder, *common, "--format", form)
    assert status == 0
    rows = rows_of(out, form)
    assert list(rows[0]) == [
        "query",
        *([] if segment is None else ["segment"]),
        "key",
        *FIELDS,
    ]
    assert rows == expected


def test_segments_of_a_long_query_each_find_their_recording_at_its_offset(
    folder, capsys, monkeypatch
):
    status, out, _ = run(
        capsys, monkeypatch, folder, "long.wav", "--against", "library",
        "--segment", "5s", "--format", "json", "--top", "1",
    )  # fmt: skip
    assert status == 0
    found = json.loads(out)
    assert [item["segment"] for item in found] == [0.0, 5.0, 10.0, 15.0]
    assert all(set(item) == {"query", "segment", "matches"} for item in found)
    # Seconds 0-10 are rec-1 from 3 s on, seconds 10-20 rec-3 from 11 s on.
    truth = [("music/rec-1.wav", 3.0), ("music/rec-1.wav", 8.0)]
    truth += [("music/rec-3.wav", 11.0), ("music/rec-3.wav", 16.0)]
    for item, (key, offset) in zip(found, truth):
        assert item["query"] == "long.wav"
        assert [m["key"] for m in item["matches"]] == [key]
        assert abs(item["matches"][0]["offset"] - offset) <= STEP


@pytest.mark.parametrize(
    ("threshold", "query", "found"),
    [
        # A chance of one in 10^1000: not even the clean excerpt.
        ("1000", "a.wav", []),
        # 0 accepts whatever chance reaches: the outside query's best places.
        ("0", "outside.wav", None),
    ],
)
def test_the_threshold_is_the_score_a_match_needs(
    folder, capsys, monkeypatch, threshold, query, found
):
    args = [query, "--against", "library", "--format", "json", "--top", "2"]
    status, out, _ = run(capsys, monkeypatch, folder, *args, "--threshold", threshold)
    assert status == 0
    [item] = json.loads(out)
    if found is not None:
        assert item["matches"] == found
    else:
        assert len(item["matches"]) == 2
        assert all(m["score"] >= 0.0 for m in item["matches"])
    # Without --threshold, the default: the clean excerpt is found, the
    # outside query is not.
    _, out, _ = run(capsys, monkeypatch, folder, *args)
    [item] = json.loads(out)
    assert [m["key"] for m in item["matches"][:1]] == (
        ["music/rec-2.wav"] if query == "a.wav" else []
    )


@pytest.mark.parametrize("form", ["table", "csv", "json"])
def test_a_query_from_outside_the_library_prints_no_match(folder, capsys, monkeypatch, form):
    status, out, err = run(
        capsys, monkeypatch, folder, "outside.wav", "--against", "library", "--format", form
    )
    assert (status, err) == (0, "")
    if form == "json":
        assert json.loads(out) == [{"query": "outside.wav", "matches": []}]
    else:
        assert rows_of(out, form) == [
            {"query": "outside.wav", "key": "", **dict.fromkeys(FIELDS, "")}
        ]


@pytest.mark.parametrize("store", ["fp.npz", "fp.parquet"])
def test_fingerprints_given_as_the_library_are_refused_with_a_pointer_to_index(
    folder, capsys, monkeypatch, store
):
    monkeypatch.chdir(folder)
    assert main(["fingerprint", "a.wav", "-q", "--workers", "1", "-o", store]) == 0
    status, out, err = run(capsys, monkeypatch, folder, "a.wav", "--against", store)
    assert status == 1 and out == ""
    assert err == (
        f"quorvel match: error: {store}: fingerprints written by quorvel fingerprint, not an "
        "identification library; build a library from the recordings with quorvel index "
        "(quorvel index RECORDINGS... -o LIBRARY) and match against it\n"
    )


def test_a_folder_that_is_not_a_library_is_refused_naming_its_manifest(folder, capsys, monkeypatch):
    (folder / "empty").mkdir(exist_ok=True)
    status, out, err = run(capsys, monkeypatch, folder, "a.wav", "--against", "empty")
    assert status == 1 and out == ""
    assert err == ("quorvel match: error: empty/library.json: missing: empty is not a library\n")


def test_an_unreadable_query_fails_the_run_or_is_reported_with_keep_going(
    folder, capsys, monkeypatch
):
    (folder / "broken.wav").write_bytes(b"RIFF\x00\x00\x00\x00WAVEfmt nothing here")
    status, out, err = run(
        capsys, monkeypatch, folder, "a.wav", "broken.wav", "--against", "library"
    )
    assert status == 1 and out == ""
    assert err.startswith("quorvel match: error: broken.wav: ") and err.count("\n") == 1
    status, out, err = run(
        capsys, monkeypatch, folder, "broken.wav", "a.wav", "--against", "library",
        "--keep-going", "--format", "json",
    )  # fmt: skip
    assert status == 3
    assert [item["query"] for item in json.loads(out)] == ["a.wav"]
    lines = err.splitlines()
    assert lines[0] == "quorvel match: 1 query could not be read:"
    assert lines[1].startswith("  broken.wav: ") and len(lines) == 2


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--segment", "10"], "--segment is a duration, with its unit (10s, 500ms), not '10'"),
        (["--segment", "0s"], "--segment must be longer than 0"),
        (["--top", "0"], "--top"),
        (["--threshold", "often"], "--threshold is a number (-log10 of a chance, such as 3)"),
        (["--threshold", "nan"], "--threshold is a number"),
    ],
)
def test_a_malformed_command_line_exits_with_2(folder, capsys, monkeypatch, args, message):
    status, out, err = run(capsys, monkeypatch, folder, "a.wav", "--against", "library", *args)
    assert status == 2 and out == ""
    assert message in err
