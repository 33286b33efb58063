"""``quorvel fingerprint``: every input format, chunking, progress, and every refusal.

Most runs call the console script's entry point ``quorvel.cli.main`` in
process; the exit codes of the installed script and of ``python -m quorvel``
are checked in subprocesses.
"""

import io
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _quorvel_core as qc
import quorvel.cli
import quorvel.running.fingerprinting
from conftest import REPORTED_L1_NORM, padded_engine, riff_wav, run_cli, same_bits, write_wav
from quorvel.cli import main

CONFIG_ARGS = ["--J", "5", "--Q", "2", "--depth", "3"]


def expected(signal):
    """What the engine gives for the signal padded to a power of two (as the
    command line pads it by default), with the configuration of CONFIG_ARGS."""
    return padded_engine(signal, qc.WSTConfig(5, 2, 3))


@pytest.fixture
def signals():
    rng = np.random.default_rng(11)
    return rng.standard_normal((7, 300)) * 0.4


# --- every format gives what the engine gives -------------------------------

NPY_CASES = {
    "float64 rows": lambda s: s,
    "float32 one signal": lambda s: s[0].astype(np.float32),
    "int16 rows": lambda s: (s * 1000).astype(np.int16),
    "big-endian float64": lambda s: s.astype(">f8"),
    "Fortran order": lambda s: np.asfortranarray(s.astype(np.float32)),
    "no rows": lambda s: s[:0],
    "empty rows": lambda s: s[:, :0],
}


@pytest.mark.parametrize("case", NPY_CASES)
def test_npy_gives_the_engine_result(case, signals, tmp_path, capsys):
    array = NPY_CASES[case](signals)
    np.save(tmp_path / "x.npy", array)
    out = tmp_path / "out.npz"
    status, _, err = run_cli(
        capsys, "fingerprint", str(tmp_path / "x.npy"), "-o", str(out), *CONFIG_ARGS
    )
    assert (status, err) == (0, "")
    with np.load(out) as result:
        assert same_bits(result["x.npy"], expected(array))


@pytest.mark.parametrize("width", [1, 2, 3, 4])
@pytest.mark.parametrize("channels", [1, 3])
def test_wav_gives_the_engine_result_of_scaled_channels(width, channels, tmp_path, capsys):
    bits = 8 * width
    rng = np.random.default_rng(width)
    samples = rng.integers(
        -(2 ** (bits - 1)), 2 ** (bits - 1), size=(500, channels), dtype=np.int64
    )
    samples[:2, 0] = [-(2 ** (bits - 1)), 2 ** (bits - 1) - 1]  # both ends of the range
    write_wav(tmp_path / "x.wav", samples, width)
    # Each channel is a row; full scale 2**(bits-1) maps the integers onto [-1, 1).
    # Rounded to float32 the top 32-bit values would reach 1.0; they stay just below.
    rows = np.minimum(
        (samples.T / 2.0 ** (bits - 1)).astype(np.float32),
        np.nextafter(np.float32(1), np.float32(0)),
    )
    assert rows.min() == -1.0 and rows.max() < 1.0

    status, _, _ = run_cli(
        capsys,
        "fingerprint",
        str(tmp_path / "x.wav"),
        "-o",
        str(tmp_path / "out.npz"),
        *CONFIG_ARGS,
    )
    assert status == 0
    with np.load(tmp_path / "out.npz") as result:
        assert same_bits(result["x.wav"], expected(rows))


@pytest.mark.parametrize("header", ["", "time,a,b,c\n", "\ufeff# id,x,y,z\n"])
def test_csv_gives_the_engine_result_of_its_lines(header, tmp_path, capsys):
    values = np.random.default_rng(5).standard_normal((4, 9))
    values[1, 2] = 1e-30
    lines = [",".join(repr(float(v)) for v in row) for row in values]
    lines[2] = lines[2].replace(",", " , ")  # spaces around cells are allowed
    (tmp_path / "x.csv").write_text(header + "\r\n".join(lines) + "\n\n")
    status, _, _ = run_cli(
        capsys,
        "fingerprint",
        str(tmp_path / "x.csv"),
        "-o",
        str(tmp_path / "out.npz"),
        *CONFIG_ARGS,
    )
    assert status == 0
    with np.load(tmp_path / "out.npz") as result:
        assert same_bits(result["x.csv"], expected(values))


@pytest.mark.parametrize(
    "text, options, rows",
    [
        # pandas' DataFrame.to_csv: an index column and a header over it.
        (
            ",a,b\n0,1.5,2\n1,3,4\n",
            ["--layout", "columns", "--skip-columns", "1"],
            [[1.5, 3], [2, 4]],
        ),
        ("1;2;3\n4;5;6\n", [], [[1, 2, 3], [4, 5, 6]]),
        ("1.000000000000000000e+00 2.5e+00\n-3 4\n", [], [[1, 2.5], [-3, 4]]),  # numpy.savetxt
        ("0,1,2\n5,6,7\n", ["--header", "--layout", "rows"], [[5, 6, 7]]),
        ("0,5;1\n2;-0,25\n", ["--decimal", ","], [[0.5, 1], [2, -0.25]]),
        ("1,,3\n4,5,\n", ["--missing", "zero"], [[1, 0, 3], [4, 5, 0]]),
        ("1,NA,3\n4,5,\n", ["--missing", "interpolate"], [[1, 2, 3], [4, 5, 5]]),
        ("1\t2\n3\t4\n", ["--delimiter", "tab"], [[1, 2], [3, 4]]),
        ("t,x\n1,2\n", ["--no-header", "--allow-nonfinite"], None),
        (",x,y\n0,1,2\n", ["--layout", "columns"], None),  # pandas' index, not dropped
        ("nan,1\n2,3\n", ["--allow-nonfinite"], [[np.nan, 1], [2, 3]]),
    ],
)
def test_table_options_reach_the_reader(text, options, rows, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.csv").write_text(text)
    status, _, err = run_cli(
        capsys, "fingerprint", "t.csv", *options, "--depth", "1", "-o", "out.npz"
    )
    if rows is None:  # a header kept as data is an error, never a silent signal
        assert status == 1 and err.startswith("quorvel fingerprint: error: t.csv, line 1")
        return
    assert (status, err) == (0, "")
    with np.load("out.npz") as result:
        assert same_bits(
            result["t.csv"], padded_engine(np.array(rows, np.float64), qc.WSTConfig(8, 1, 1))
        )


@pytest.mark.parametrize(
    "name, text, options",
    [
        # the pandas hint followed only halfway: its index dropped, rows kept
        ("t.csv", ",a,b\n0,1.5,2\n1,3,4\n", ["--skip-columns", "1"]),
        ("t.tsv", "left\tright\n0.5\t1\n2\t3\n", []),
    ],
)
def test_series_per_column_read_as_rows_are_refused(name, text, options, tmp_path, capsys):
    (tmp_path / name).write_text(text)
    status, out, err = run_cli(
        capsys, "fingerprint", str(tmp_path / name), *options, "-o", str(tmp_path / "out.npz")
    )
    assert (status, out) == (1, "")
    assert "--layout columns" in err and err.count("\n") == 1
    assert not (tmp_path / "out.npz").exists()
    status, _, err = run_cli(
        capsys,
        "fingerprint",
        str(tmp_path / name),
        *options,
        "--layout",
        "columns",
        "-o",
        str(tmp_path / "out.npz"),
    )
    assert (status, err) == (0, "")
    assert quorvel.load_fingerprints(tmp_path / "out.npz")[name].fingerprint.shape == (2, 2)


def feed_standard_input(monkeypatch, data):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))


@pytest.mark.parametrize("kind", ["npy", "npz", "csv", "wav"])
def test_standard_input_is_read_by_its_contents(kind, signals, tmp_path, capsys, monkeypatch):
    import soundfile

    monkeypatch.chdir(tmp_path)
    rows = signals[:2].astype(np.float32)
    if kind == "npy":
        np.save("in.npy", rows)
    elif kind == "npz":
        with open("in.npy", "wb") as f:  # the name says nothing; the contents do
            np.savez(f, a=rows, b=rows[0])
    elif kind == "csv":
        Path("in.npy").write_text("\n".join(",".join(repr(float(v)) for v in r) for r in rows))
    else:
        soundfile.write("in.npy", rows.T, 8000, subtype="FLOAT", format="WAV")
    feed_standard_input(monkeypatch, Path("in.npy").read_bytes())
    status, out, err = run_cli(capsys, "fingerprint", "-", *CONFIG_ARGS, "-o", "out.npz")
    assert (status, err) == (0, "")
    records = quorvel.load_fingerprints("out.npz")
    if kind == "npz":
        assert list(records) == ["-/a", "-/b"]
        assert same_bits(records["-/b"].fingerprint, expected(rows[0]))
    else:
        assert list(records) == ["-"]
        assert same_bits(records["-"].fingerprint, expected(rows))


def test_standard_input_errors_name_it(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    feed_standard_input(monkeypatch, b"1,2\n3,x\n")
    status, out, err = run_cli(capsys, "fingerprint", "-", "-o", "out.npz")
    assert (status, out) == (1, "")
    assert err.startswith("quorvel fingerprint: error: standard input, line 2, column 2: 'x'")
    feed_standard_input(monkeypatch, b"a.npy\n")
    status, _, err = run_cli(capsys, "fingerprint", "-", "--files-from", "-", "-o", "out.npz")
    assert status == 2 and "standard input holds either the list of --files-from - or" in err
    # A warning names it too: a WAV whose header announces 100 frames, of which 62 follow.
    feed_standard_input(monkeypatch, riff_wav(1, 2, 2, bytes(400))[:-150])
    status, _, err = run_cli(capsys, "fingerprint", "-", "-o", "out.npz")
    assert (status, err) == (
        0,
        "quorvel fingerprint: warning: standard input: the file is cut short: 38 of the "
        "100 frames its header announces are missing; read the 62 that are there\n",
    )


def test_npz_inputs_are_keyed_by_archive_and_array(signals, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    np.savez_compressed("set.npz", train=signals, one=signals[3])
    status, _, err = run_cli(capsys, "fingerprint", "set.npz", *CONFIG_ARGS, "-o", "out.npz")
    assert (status, err) == (0, "")
    with np.load("out.npz") as result:
        assert list(result["__quorvel__/keys"]) == ["set.npz/train", "set.npz/one"]
        assert same_bits(result["set.npz/train"], expected(signals))
        assert same_bits(result["set.npz/one"], expected(signals[3]))


def test_archive_holds_each_input_under_its_key_and_the_metadata(
    signals, tmp_path, capsys, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    os.mkdir("sub")
    np.save("sub/a.npy", signals)
    np.save(tmp_path / "b.npy", signals[0])
    status, out, _ = run_cli(
        capsys, "fingerprint", "./sub/a.npy", str(tmp_path / "b.npy"), "-o", "fp.npz"
    )
    assert status == 0
    with np.load("fp.npz") as result:
        meta = {
            name: result["__quorvel__/" + name]
            for name in (
                "J",
                "Q",
                "depth",
                "l1_norm_psi",
                "version",
                "keys",
                "source_format",
                "sample_rate",
                "channels",
            )
        }
        assert same_bits(result["sub/a.npy"], padded_engine(signals, qc.WSTConfig(8, 1, 2)))
        assert same_bits(result["b.npy"], padded_engine(signals[0], qc.WSTConfig(8, 1, 2)))
    assert [meta[k].item() for k in ("J", "Q", "depth")] == [8, 1, 2]
    assert meta["l1_norm_psi"].dtype == np.float32
    assert meta["l1_norm_psi"].item() == REPORTED_L1_NORM
    assert meta["version"].item() == quorvel.__version__
    assert meta["keys"].tolist() == ["sub/a.npy", "b.npy"]
    assert meta["source_format"].tolist() == ["npy", "npy"]
    assert np.isnan(meta["sample_rate"]).all() and meta["channels"].tolist() == [0, 0]
    assert out.splitlines()[-1] == "wrote fp.npz (J=8, Q=1, depth=2, l1_norm_psi=0.98)"
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat("fp.npz").st_mode & 0o777 == 0o666 & ~umask


def test_depth_zero_passes_signals_through(signals, tmp_path, capsys):
    np.save(tmp_path / "x.npy", signals.astype(np.float32))
    status, _, _ = run_cli(
        capsys,
        "fingerprint",
        str(tmp_path / "x.npy"),
        "--J",
        "0",
        "--depth",
        "0",
        "-o",
        str(tmp_path / "out.npz"),
    )
    assert status == 0
    with np.load(tmp_path / "out.npz") as result:
        assert same_bits(result["x.npy"], signals.astype(np.float32))


# --- chunks of rows ---------------------------------------------------------


def write_in_every_format(signals, directory):
    np.save(directory / "x.npy", signals)
    np.save(directory / "fortran.npy", np.asfortranarray(signals))  # rows are scattered
    (directory / "x.csv").write_text(
        "\n".join(",".join(repr(float(v)) for v in row) for row in signals)
    )
    write_wav(directory / "x.wav", (signals.T * 2**14).astype(np.int64), 2)
    return [str(directory / name) for name in ("x.npy", "fortran.npy", "x.csv", "x.wav")]


@pytest.mark.parametrize("rows", ["1", "3", "7", "100"])
def test_chunked_and_unchunked_runs_are_identical(rows, signals, tmp_path, capsys):
    inputs = write_in_every_format(signals, tmp_path)
    assert run_cli(capsys, "fingerprint", *inputs, "-o", str(tmp_path / "whole.npz"))[0] == 0
    assert (
        run_cli(
            capsys,
            "fingerprint",
            *inputs,
            "--chunk-rows",
            rows,
            "-o",
            str(tmp_path / "chunked.npz"),
        )[0]
        == 0
    )
    with np.load(tmp_path / "whole.npz") as whole, np.load(tmp_path / "chunked.npz") as chunked:
        assert whole.files == chunked.files
        for key in whole.files:
            assert same_bits(whole[key], chunked[key]), key


def test_default_chunks_follow_the_memory_budget(signals, tmp_path, capsys, monkeypatch):
    """A float64 row of 300 samples costs 300 * 8 bytes as read plus 512 * (4 + 4)
    for its float32 copy padded to a power of two and its result: a budget of
    two such rows gives the engine seven rows as chunks of 2, 2, 2 and 1."""
    np.save(tmp_path / "x.npy", signals)
    monkeypatch.setattr(quorvel.running.fingerprinting, "CHUNK_BYTES", 2 * (300 * 8 + 512 * 8))
    seen = []
    monkeypatch.setattr(
        quorvel.running.fingerprinting,
        "fingerprint",
        lambda x, cfg: seen.append(x.shape) or qc.fingerprint(x, cfg),
    )
    status, _, _ = run_cli(
        capsys, "fingerprint", str(tmp_path / "x.npy"), "-o", str(tmp_path / "out.npz")
    )
    assert status == 0
    assert seen == [(2, 512), (2, 512), (2, 512), (1, 512)]
    with np.load(tmp_path / "out.npz") as result:
        assert same_bits(result["x.npy"], padded_engine(signals, qc.WSTConfig(8, 1, 2)))


# --- refusals ---------------------------------------------------------------


def make_rank3(d):
    np.save(d / "in.npy", np.zeros((2, 3, 4)))
    return ["in.npy"]


def make_scalar(d):
    np.save(d / "in.npy", np.float64(3.0))
    return ["in.npy"]


def make_complex(d):
    np.save(d / "in.npy", np.zeros(8, np.complex64))
    return ["in.npy"]


def make_truncated_npy(d):
    np.save(d / "in.npy", np.zeros((4, 100)))
    (d / "in.npy").write_bytes((d / "in.npy").read_bytes()[:-8])
    return ["in.npy"]


def make_text(name, text):
    def make(d):
        (d / name).write_text(text)
        return [name]

    return make


def make_bytes(name, data):
    def make(d):
        (d / name).write_bytes(data)
        return [name]

    return make


def make_directory(d):
    (d / "in.npy").mkdir()
    return ["in.npy"]


def make_wav_with_tag(tag, extension=b""):
    def make(d):
        (d / "in.wav").write_bytes(riff_wav(tag, 4 if tag == 3 else 2, 1, b"\0" * 16, extension))
        return ["in.wav"]

    return make


def make_truncated_wav(d):
    write_wav(d / "in.wav", np.zeros((100, 2), np.int64), 2)
    (d / "in.wav").write_bytes((d / "in.wav").read_bytes()[:-40])
    return ["in.wav"]


def make_good(d):
    np.save(d / "in.npy", np.ones((2, 16)))
    return ["in.npy"]


def make_good_twice(d):
    return make_good(d) * 2


BAD_INPUTS = {
    "missing file": (lambda d: ["in.npy"], [], "in.npy: no such file"),
    "directory": (make_directory, [], "in.npy: a folder without input files"),
    "not an npy file": (
        make_bytes("in.npy", b"PK\3\4 not numpy at all"),
        [],
        "in.npy: not a readable .npy file",
    ),
    "truncated npy": (make_truncated_npy, [], "in.npy: the file ends before"),
    "unknown type": (
        make_text("in.dat", "1,2\n"),
        [],
        "in.dat: unknown file type: not a .npy array, not audio that libsndfile "
        "reads (Format not recognised), and '.dat' is not a table extension",
    ),
    "no extension": (make_text("in", "1,2\n"), [], "in: unknown file type: not a .npy array"),
    "rank 0": (make_scalar, [], "in.npy: the array has 0 dimensions"),
    "rank 3": (make_rank3, [], "in.npy: the array has 3 dimensions, shape (2, 3, 4)"),
    "complex npy": (make_complex, [], "in.npy: the array holds complex64 values"),
    "ragged csv": (
        make_text("in.csv", "1,2,3\n4,5,6\n7,8\n"),
        [],
        "in.csv, line 3: 2 fields where line 1 has 3",
    ),
    "non-numeric cell": (
        make_text("in.csv", "t,x\n1,2\n3,abc\n"),
        [],
        "in.csv, line 3, column 2: 'abc' is not a number",
    ),
    "empty cell": (
        make_text("in.csv", "1,2\n3,\n"),
        [],
        "in.csv, line 2, column 2: '' is not a number",
    ),
    "csv without numbers": (make_text("in.csv", "a,b\n"), [], "in.csv: no line of numbers"),
    "csv not text": (make_bytes("in.csv", b"\xff\xfe1,2\n"), [], "in.csv: not a text file"),
    "broken ADPCM wav": (make_wav_with_tag(2), [], "in.wav: libsndfile cannot read it: "),
    "not a wav": (
        make_bytes("in.wav", b"RIFX" + bytes(40)),
        [],
        "in.wav: libsndfile cannot read it: Format not recognised",
    ),
    "same path twice": (make_good_twice, [], "in.npy is given twice"),
}


@pytest.mark.parametrize("existing", [False, True], ids=["no output yet", "output exists"])
@pytest.mark.parametrize("case", BAD_INPUTS)
def test_bad_input_is_refused_in_one_line_without_output(
    case, existing, tmp_path, capsys, monkeypatch
):
    make, options, message = BAD_INPUTS[case]
    monkeypatch.chdir(tmp_path)
    inputs = make(tmp_path)
    if existing:
        (tmp_path / "out.npz").write_bytes(b"previous contents")
    before = sorted(os.listdir(tmp_path))

    status, out, err = run_cli(capsys, "fingerprint", *inputs, *options, "-o", "out.npz")

    assert status == 1
    assert out == ""
    assert err.startswith(f"quorvel fingerprint: error: {message}")
    assert err.endswith("\n") and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == before  # no output, no temporary file
    if existing:
        assert (tmp_path / "out.npz").read_bytes() == b"previous contents"


@pytest.mark.parametrize("quiet", [False, True])
def test_a_cut_short_recording_is_read_with_a_warning(quiet, tmp_path, capsys, monkeypatch):
    """100 stereo frames, the last 40 bytes (10 frames) cut off: 90 are read."""
    monkeypatch.chdir(tmp_path)
    make_truncated_wav(tmp_path)
    status, out, err = run_cli(
        capsys, "fingerprint", "in.wav", *(["-q"] if quiet else []), "-o", "out.npz"
    )
    assert status == 0
    if quiet:
        assert (out, err) == ("", "")
    else:
        assert err == (
            "quorvel fingerprint: warning: in.wav: the file is cut short: 10 of "
            "the 100 frames its header announces are missing; read the 90 that "
            "are there\n"
        )
    assert quorvel.load_fingerprints("out.npz")["in.wav"].fingerprint.shape == (2, 90)


@pytest.mark.parametrize(
    "options, rate, rows",
    [
        ([], 22050.0, 2),
        (["--mono"], 22050.0, 1),
        (["--sample-rate", "8000", "--mono"], 8000.0, 1),
        (["--sample-rate", "8k", "--mono"], 8000.0, 1),
        (["--sample-rate", "22.05k"], 22050.0, 2),  # the rate of the file: no resampling
    ],
)
def test_audio_metadata_is_stored_beside_the_fingerprints(
    options, rate, rows, tmp_path, capsys, monkeypatch
):
    import soundfile

    monkeypatch.chdir(tmp_path)
    frames = np.random.default_rng(1).uniform(-0.5, 0.5, (2205, 2)).astype(np.float32)
    soundfile.write("take.wav", frames, 22050, subtype="FLOAT")
    np.save("x.npy", frames[:, 0])
    assert run_cli(capsys, "fingerprint", "take.wav", "x.npy", *options, "-o", "out.npz")[0] == 0

    records = quorvel.load_fingerprints("out.npz")
    take = records["take.wav"]
    assert (take.source_format, take.sample_rate, take.channels) == ("WAV FLOAT", rate, 2)
    assert take.fingerprint.shape == (rows, round(2205 * rate / 22050))
    read = quorvel.read_signals(
        "take.wav", sample_rate=rate if rate != 22050 else None, mono=rows == 1
    )
    assert same_bits(take.fingerprint, padded_engine(read.data, qc.WSTConfig(8, 1, 2)))
    if rows == 2:  # float samples go to the engine exactly as stored
        assert same_bits(take.fingerprint, padded_engine(frames.T, qc.WSTConfig(8, 1, 2)))
    # Arrays carry no rate or channels, whatever the audio options.
    assert (records["x.npy"].sample_rate, records["x.npy"].channels) == (None, None)


def test_frames_are_stored_with_their_start_times(tmp_path, capsys, monkeypatch):
    import soundfile

    monkeypatch.chdir(tmp_path)
    frames = np.random.default_rng(3).uniform(-0.5, 0.5, (4000, 2)).astype(np.float32)
    soundfile.write("take.wav", frames, 8000, subtype="FLOAT")
    status, out, _ = run_cli(
        capsys,
        "fingerprint",
        "take.wav",
        "--frame",
        "0.25s",
        "--hop",
        "125ms",
        "--depth",
        "1",
        "-o",
        "out.npz",
    )
    assert status == 0
    # 4000 samples in frames of 2000 every 1000: the frame at 2000 reaches the
    # end, so frames start at 0, 1000 and 2000, none padded.
    assert out.splitlines()[0] == (
        "take.wav  2 signals of 4000 samples, 3 frames of 2000 every 1000"
    )
    record = quorvel.load_fingerprints("out.npz")["take.wav"]
    assert record.fingerprint.shape == (2, 3, 2000)
    assert (record.frame_length, record.frame_hop) == (2000, 1000)
    assert record.start_times.tolist() == [0.0, 0.125, 0.25]
    cut = np.stack([frames.T[:, s : s + 2000] for s in (0, 1000, 2000)], axis=1)
    assert same_bits(
        record.fingerprint,
        padded_engine(cut.reshape(6, 2000), qc.WSTConfig(8, 1, 1)).reshape(2, 3, 2000),
    )


@pytest.mark.parametrize(
    "options, status, message",
    [
        (["--hop", "64"], 2, "--hop needs --frame"),
        (
            ["--frame", "2s"],
            1,
            "in.npy: --frame 2s is a duration, but a npy file has no sample rate",
        ),
        (["--frame", "1.5"], 2, "--frame '1.5': a count of samples is a whole number"),
        (["--frame", "0"], 2, "--frame must be at least 1 sample, not 0"),
    ],
)
def test_bad_frames_are_refused_in_one_line(
    options, status, message, tmp_path, capsys, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    make_good(tmp_path)
    code, out, err = run_cli(capsys, "fingerprint", "in.npy", *options, "-o", "out.npz")
    assert (code, out) == (status, "")
    assert err.startswith(f"quorvel fingerprint: error: {message}") and err.count("\n") == 1
    assert os.listdir(tmp_path) == ["in.npy"]


OUTPUT_CASES = {
    "missing directory": ("nowhere/out.npz", "cannot write nowhere/out.npz: No such file"),
    "parent is a file": ("in.npy/out.npz", "cannot write in.npy/out.npz: Not a directory"),
    "a directory": ("folder.npz", "cannot write folder.npz: it is a directory"),
    "an input": ("in.npy.npz", "the output in.npy.npz is also an input"),
}


@pytest.mark.parametrize("case", OUTPUT_CASES)
def test_unwritable_output_is_refused(case, tmp_path, capsys, monkeypatch):
    output, message = OUTPUT_CASES[case]
    monkeypatch.chdir(tmp_path)
    make_good(tmp_path)
    (tmp_path / "folder.npz").mkdir()
    os.link("in.npy", "in.npy.npz")  # an input reached under the output's name
    contents = (tmp_path / "in.npy").read_bytes()

    status, out, err = run_cli(capsys, "fingerprint", "in.npy", "-o", output)

    assert (status, out) == (1, "")
    assert err.startswith(f"quorvel fingerprint: error: {message}") and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == ["folder.npz", "in.npy", "in.npy.npz"]
    assert (tmp_path / "in.npy").read_bytes() == contents


@pytest.mark.parametrize(
    "failure", [MemoryError(), ValueError("vector::_M_fill_insert"), KeyboardInterrupt()]
)
def test_failure_midway_leaves_no_partial_output(failure, signals, tmp_path, capsys, monkeypatch):
    """The first input is already in the archive when the second one fails."""
    monkeypatch.chdir(tmp_path)
    np.save("a.npy", signals)
    np.save("b.npy", signals)
    (tmp_path / "out.npz").write_bytes(b"previous contents")
    calls = []

    def engine(x, cfg):
        calls.append(x.shape)
        if len(calls) == 2:
            raise failure
        return qc.fingerprint(x, cfg)

    monkeypatch.setattr(quorvel.running.fingerprinting, "fingerprint", engine)
    status, out, err = run_cli(capsys, "fingerprint", "a.npy", "b.npy", "-o", "out.npz")

    assert len(calls) == 2 and out == ""
    if isinstance(failure, KeyboardInterrupt):
        assert status == 130 and err.endswith("quorvel fingerprint: interrupted\n")
    else:
        assert status == 1
        # The engine's own words come with the settings and signals they concern.
        assert err.endswith(
            f"quorvel fingerprint: error: b.npy: the engine refused --J 8, "
            f"--Q 1, --depth 2 on 7 signals of 300 samples "
            f"({type(failure).__name__}: {failure})\n"
        )
    assert sorted(os.listdir(tmp_path)) == ["a.npy", "b.npy", "out.npz"]
    assert (tmp_path / "out.npz").read_bytes() == b"previous contents"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--J", "x"], "argument -J/--J: 'x' is not a whole number"),
        (["--depth", "-1"], "argument --depth: -1 is outside 0 to 2147483647"),
        (["--Q", str(2**31)], "argument -Q/--Q: 2147483648 is outside 0 to 2147483647"),
        (["--chunk-rows", "0"], "argument --chunk-rows: 0 is not at least 1"),
        (["--nonsense"], "unrecognized arguments: --nonsense"),
        (["--decimal", ",", "--delimiter", ","], "--decimal , needs another --delimiter than ,"),
        (
            ["--missing", "drop"],
            "argument --missing: invalid choice: 'drop' "
            "(choose from 'error', 'zero', 'interpolate')",
        ),
        *(
            (
                ["--sample-rate", rate],
                f"argument --sample-rate: {rate!r} is not a sample rate: give a "
                "positive number of samples per second, such as 16000, 16k or 44.1k",
            )
            for rate in ("0", "0k", "nan", "16 kHz")
        ),
    ],
)
def test_malformed_command_line_is_refused_in_one_line(args, message, tmp_path, capsys):
    make_good(tmp_path)
    status, out, err = run_cli(
        capsys, "fingerprint", str(tmp_path / "in.npy"), *args, "-o", str(tmp_path / "out.npz")
    )
    assert (status, out) == (2, "")
    assert err == (f"quorvel fingerprint: error: {message} (see quorvel fingerprint --help)\n")
    assert not (tmp_path / "out.npz").exists()


# --- the installed entry points ----------------------------------------------

ENTRY_POINTS = {
    "console script": [shutil.which("quorvel", path=os.path.dirname(sys.executable))],
    "python -m": [sys.executable, "-m", "quorvel"],
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize(
    "args, status, stderr",
    [
        (["in.npy"], 0, ""),
        (["missing.npy"], 1, "quorvel fingerprint: error: missing.npy: no such file\n"),
        (
            ["in.npy", "--J", "0"],
            2,
            "quorvel fingerprint: error: --J 0, --Q 1 gives an empty "
            "filter bank (J*Q = 0); with --depth 1 or more, J and Q must "
            "both be at least 1 (see quorvel fingerprint --help)\n",
        ),
        (
            ["in.npy", "--depth", "two"],
            2,
            "quorvel fingerprint: error: argument --depth: 'two' "
            "is not a whole number (see quorvel fingerprint "
            "--help)\n",
        ),
    ],
)
def test_exit_status_of_the_installed_commands(entry, args, status, stderr, tmp_path):
    make_good(tmp_path)
    run = subprocess.run(
        [*ENTRY_POINTS[entry], "fingerprint", *args, "-o", "out.npz"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (run.returncode, run.stderr) == (status, stderr)
    assert (tmp_path / "out.npz").exists() == (status == 0)


@pytest.mark.parametrize("command", [[], ["fingerprint"], ["demo"]])
def test_help_explains_with_an_example(command, capsys):
    with pytest.raises(SystemExit) as exit_:
        main([*command, "--help"])
    out = capsys.readouterr().out
    assert exit_.value.code == 0
    assert out.startswith(f"usage: quorvel {' '.join(command)}".rstrip())
    assert "examples:\n  quorvel " in out


@pytest.mark.parametrize(
    "settings", [["-J", "5", "-Q", "2"], ["--J", "5", "--Q", "2"], ["-J5", "-Q2"]]
)
def test_short_and_long_spellings_of_J_and_Q_are_one_setting(settings, signals, tmp_path, capsys):
    np.save(tmp_path / "x.npy", signals)
    out = tmp_path / "out.npz"
    status, _, err = run_cli(
        capsys, "fingerprint", str(tmp_path / "x.npy"), *settings, "--depth", "3", "-o", str(out)
    )
    assert (status, err) == (0, "")
    with np.load(out) as result:
        assert same_bits(result["x.npy"], expected(signals))


def test_top_level_help_lists_commands_in_a_sessions_order_with_an_example_each(capsys):
    with pytest.raises(SystemExit):
        main(["--help"])
    out = capsys.readouterr().out
    order = ["fingerprint", "features", "index", "list", "match", "verify", "demo"]
    listed = [
        line.split()[0]
        for line in out.split("commands:")[1].split("examples")[0].splitlines()
        if line.startswith("    ") and not line.startswith("     ")
    ]
    assert listed == order
    examples = out.split("examples")[1]
    for command in order:
        assert f"\n  quorvel {command} " in examples or f"\n  quorvel {command}  " in examples


@pytest.mark.parametrize("command", ["fingerprint", "features"])
def test_help_is_short_and_points_to_the_guide_which_holds_the_rest(command, capsys):
    from quorvel.cli.parser import DETAILS

    with pytest.raises(SystemExit):
        main([command, "--help"])
    out = capsys.readouterr().out
    assert f'"The command line"\n(docs/guide/cli.md), section quorvel {command}.' in out
    # The long explanation is the guide's alone: none of its lines in --help.
    details = [line for line in DETAILS[command].splitlines() if len(line.strip()) > 30]
    assert details and not [line for line in details if line in out]


def test_no_command_shows_help(capsys):
    assert main([]) == 2
    assert "examples:" in capsys.readouterr().err


class _Terminal(io.StringIO):
    """Standard error as a terminal, so that the command line draws its bar."""

    def isatty(self):
        return True


def test_warnings_are_printed_above_the_progress_bar_not_into_its_line(
    tmp_path, monkeypatch, capsys
):
    monkeypatch.chdir(tmp_path)
    write_wav(tmp_path / "a.wav", np.zeros((4000, 1), np.int16), 2)
    write_wav(tmp_path / "cut.wav", np.ones((4000, 1), np.int16), 2)
    with open(tmp_path / "cut.wav", "r+b") as f:
        f.truncate(44 + 2 * 3000)  # the header still announces 4000 frames
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert main(["fingerprint", "a.wav", "cut.wav", "--chunk-rows", "1", "-o", "fp.npz"]) == 0
    shown = terminal.getvalue()
    assert "%|" in shown  # a bar was drawn
    lines = [piece for line in shown.split("\n") for piece in line.split("\r") if piece.strip()]
    warned = [line for line in lines if "warning" in line]
    assert len(warned) == 1
    assert warned[0].startswith("quorvel fingerprint: warning: cut.wav: the file is cut short")
