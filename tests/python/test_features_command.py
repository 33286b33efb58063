"""quorvel features: a table of fixed-length features per signal or frame,
written through the runner, equal bit for bit to the Python API's."""

import json
import os

import numpy as np
import pandas as pd
import pytest
import soundfile

import quorvel
from conftest import run_cli
from quorvel.sklearn import FingerprintFeatures

RATE = 8000


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """A stereo float WAV, an .npy of three rows and a one-signal .npy, each
    of its own length; keyed below the working directory."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(5)
    t = np.arange(RATE * 2) / RATE
    stereo = np.stack([np.sin(2 * np.pi * 440 * t), rng.standard_normal(t.size) * 0.1], axis=1)
    soundfile.write("tone.wav", stereo.astype(np.float32), RATE, subtype="FLOAT")
    np.save("rows.npy", rng.standard_normal((3, 1500)).astype(np.float32))
    np.save("one.npy", rng.standard_normal(777).astype(np.float32))
    return {
        "tone.wav": stereo.T.astype(np.float32),
        "rows.npy": np.load("rows.npy"),
        "one.npy": np.load("one.npy")[None, :],
    }


def signal_rows(inputs):
    """(key, row, signal) of every signal, in the order of the inputs."""
    return [(key, row, signal) for key, rows in inputs.items() for row, signal in enumerate(rows)]


def values_of(table, names):
    return table[names].to_numpy(np.float32)


CASES = {
    # name: (command-line options, features() arguments, workers)
    "defaults, in this process": ([], {}, 1),
    "defaults, two workers": ([], {}, 2),
    "chosen settings": (
        ["--settings", "4,1,1", "6,2,2", "--pool", "max", "mean", "--segments", "3", "--no-log"],
        {"settings": [(4, 1, 1), (6, 2, 2)], "pool": ["max", "mean"], "segments": 3, "log": False},
        2,
    ),
}


@pytest.mark.parametrize(("options", "arguments", "workers"), CASES.values(), ids=CASES)
def test_the_table_equals_the_python_api(capsys, inputs, options, arguments, workers):
    status, out, err = run_cli(
        capsys, "features", *inputs, *options, "--workers", workers, "-o", "f.parquet"
    )
    assert status == 0, err
    assert "6 signals from 3 inputs" in out
    table = pd.read_parquet("f.parquet")
    names = quorvel.feature_names(**arguments)
    assert list(table.columns) == [
        "key", "row", "start", "sample_rate", "channels", "source_format",
        "samples", "version", "label", *names,
    ]  # fmt: skip
    rows = signal_rows(inputs)
    assert list(zip(table.key, table.row)) == [(key, row) for key, row, _ in rows]
    assert list(table.samples) == [signal.size for _, _, signal in rows]
    assert (table.start == 0).all()
    assert list(table.sample_rate.fillna(0)) == [RATE, RATE, 0, 0, 0, 0]
    # A list of signals of three lengths: each pooled over its own samples.
    signals = [signal for _, _, signal in rows]
    expected = quorvel.features(signals, **arguments)
    assert np.array_equal(values_of(table, names), expected)
    transformer = FingerprintFeatures(
        settings=arguments.get("settings", quorvel.DEFAULT_SETTINGS),
        pool=arguments.get("pool", ("mean", "std", "max")),
        segments=arguments.get("segments", 1),
        log=arguments.get("log", True),
    )
    assert np.array_equal(values_of(table, names), transformer.fit_transform(signals))


def test_frames_get_a_row_each_equal_to_the_features_of_the_frame(capsys, inputs):
    status, _, err = run_cli(
        capsys, "features", "rows.npy", "--frame", 600, "--hop", 400, "-o", "frames.parquet"
    )
    assert status == 0, err
    table = pd.read_parquet("frames.parquet")
    # Frames of 1500 samples every 400: starts 0, 400, 800 and 1200, the last
    # padded with zeros (quorvel.frames' rule).
    frames, starts = quorvel.frames(inputs["rows.npy"], 600, 400)
    assert list(starts) == [0, 400, 800, 1200]
    assert list(table.row) == [0] * 4 + [1] * 4 + [2] * 4
    assert list(table.start) == list(starts) * 3
    assert (table.samples == 600).all()
    expected = quorvel.features(np.asarray(frames).reshape(-1, 600))
    assert np.array_equal(values_of(table, quorvel.feature_names()), expected)


def test_a_bad_input_is_skipped_with_keep_going_and_the_table_resumed(capsys, inputs):
    with open("broken.wav", "wb") as f:
        f.write(b"RIFF\x10\x00\x00\x00WAVEjunk")
    status, _, err = run_cli(capsys, "features", "tone.wav", "broken.wav", "-o", "stop.parquet")
    assert status == 1 and "broken.wav" in err
    status, _, err = run_cli(
        capsys, "features", "tone.wav", "broken.wav", "--keep-going", "-o", "f.parquet"
    )
    assert status == 3
    assert "1 input failed" in err and "broken.wav" in err
    with open("f.parquet/_errors") as f:
        failures = [json.loads(line) for line in f]
    assert [failure["key"] for failure in failures] == ["broken.wav"]
    assert list(pd.read_parquet("f.parquet").key.unique()) == ["tone.wav"]

    status, _, err = run_cli(capsys, "features", "tone.wav", "rows.npy", "-o", "f.parquet")
    assert status == 1 and "--resume" in err
    status, out, err = run_cli(
        capsys, "features", "tone.wav", "rows.npy", "--resume", "-o", "f.parquet"
    )
    assert status == 0, err
    assert "1 input already in f.parquet" in out
    table = pd.read_parquet("f.parquet")
    assert list(table.key) == ["tone.wav"] * 2 + ["rows.npy"] * 3
    signals = [*inputs["tone.wav"], *inputs["rows.npy"]]
    assert np.array_equal(values_of(table, quorvel.feature_names()), quorvel.features(signals))
    assert run_cli(capsys, "verify", "f.parquet")[0] == 0
    # Other settings are another table.
    status, _, err = run_cli(
        capsys, "features", "one.npy", "--segments", 2, "--resume", "-o", "f.parquet"
    )
    assert status == 1 and "segments" in err


REFUSED = {
    # name: (options, words of the message)
    "an archive": (["-o", "f.npz"], "Parquet dataset"),
    "no segments": (["--segments", "0", "-o", "f.parquet"], "--segments"),
    "a statistic unknown": (["--pool", "median", "-o", "f.parquet"], "--pool"),
    "a setting the engine refuses": (
        ["--settings", "0,1,1", "-o", "f.parquet"],
        "(0, 1, 1): J 0, Q 1 gives an empty filter bank",
    ),
    "a hop without a frame": (["--hop", "10", "-o", "f.parquet"], "--hop"),
}


@pytest.mark.parametrize(("options", "words"), REFUSED.values(), ids=REFUSED)
def test_a_malformed_command_line_is_refused_before_any_input_is_read(
    capsys, inputs, options, words
):
    status, _, err = run_cli(capsys, "features", "tone.wav", *options)
    assert status == 2
    assert words in err
    assert not any(name.startswith("f.") for name in os.listdir("."))


def test_the_python_function_writes_the_same_table(capsys, inputs):
    from quorvel.feature_tables import feature_table

    assert run_cli(capsys, "features", *inputs, "--segments", 2, "-o", "cli.parquet")[0] == 0
    summary = feature_table(list(inputs), "py.parquet", segments=2, workers=1)
    assert (summary.inputs, summary.signals) == (3, 6)
    cli, py = pd.read_parquet("cli.parquet"), pd.read_parquet("py.parquet")
    assert cli.equals(py)


def test_fingerprint_readers_refuse_a_table_of_features(capsys, inputs):
    assert run_cli(capsys, "features", "one.npy", "-o", "f.parquet")[0] == 0
    with pytest.raises(ValueError, match="holds features, not fingerprints"):
        quorvel.load_fingerprints("f.parquet")
