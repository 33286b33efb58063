"""Many inputs in few engine calls and few row groups; padding to a power of
two; what a run keeps of its inputs' rates and row names."""

import math
import os
import warnings

import numpy as np
import pyarrow.parquet as pq
import pytest

import _quorvel_core as qc
import quorvel
import quorvel.running.driver as driver
import quorvel.running.fingerprinting as fingerprinting
import quorvel.running.plan as plan
import quorvel.stores.parquet as parquet_store
import reference
from conftest import same_bits, write_wav
from quorvel.cli import main
from quorvel.errors import InputWarning
from quorvel.reading.collect import collect_inputs
from quorvel.stores import open_store

CFG = (4, 2, 2)


def per_row(rows, pad):
    """One engine call per row, each row alone (padded here when ``pad``)."""
    out = []
    for row in np.atleast_2d(np.asarray(rows, np.float32)):
        n = row.size
        length = 1 << max(0, n - 1).bit_length() if pad else n
        padded = np.zeros(length, np.float32)
        padded[:n] = row
        out.append(qc.fingerprint(padded, qc.WSTConfig(*CFG))[:n])
    return np.stack(out).reshape(np.shape(rows))


@pytest.fixture
def small_inputs(tmp_path, monkeypatch):
    """Inputs of many lengths and kinds, some sharing a length, some a padded length."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(5)
    (tmp_path / "in").mkdir()
    for index, frames in enumerate([1600, 1600, 1000, 1024, 1500, 1600, 7]):
        samples = (rng.standard_normal((frames, 1)) * 3000).astype(np.int16)
        write_wav(tmp_path / f"in/{index}.wav", samples, 2, rate=16000)
    write_wav(tmp_path / "in/stereo.wav", rng.integers(-9000, 9000, (1600, 2)), 2, rate=16000)
    np.save(tmp_path / "in/one.npy", rng.standard_normal(1600))  # float64, one signal
    np.save(tmp_path / "in/rows.npy", rng.integers(-50, 50, (3, 1000)).astype(np.int16))
    np.savetxt(tmp_path / "in/table.csv", rng.standard_normal((4, 1024)), delimiter=",")
    return sorted(str(path.relative_to(tmp_path)) for path in (tmp_path / "in").iterdir())


@pytest.mark.parametrize("pad", [True, False], ids=["padded", "as-is"])
@pytest.mark.parametrize("output", ["fp.parquet", "fp.npz"])
def test_batched_inputs_give_the_bits_of_one_call_per_row(small_inputs, monkeypatch, pad, output):
    calls = []
    engine = fingerprinting.fingerprint

    def counted(x, cfg):
        calls.append(np.shape(x))
        return engine(x, cfg)

    monkeypatch.setattr(fingerprinting, "fingerprint", counted)
    summary = quorvel.fingerprint_files(
        "in", output, J=CFG[0], Q=CFG[1], depth=CFG[2], workers=1, pad=pad, part_inputs=100
    )
    records = quorvel.load_fingerprints(output)
    assert list(records) == small_inputs
    rows = 0
    for key, record in records.items():
        signals = quorvel.read_signals(key).data
        rows += signals.size // signals.shape[-1]
        assert same_bits(record.fingerprint, per_row(signals, pad)), key
    assert summary.signals == rows
    # Rows of one engine length went in together: far fewer calls than rows.
    assert len(calls) <= len({shape[-1] for shape in calls}) + 1 < rows


@pytest.mark.parametrize(
    ("group_rows", "sizes"), [(8, [8, 8, 8, 1]), (parquet_store.ROW_GROUP_ROWS, [25])]
)
def test_a_part_holds_many_inputs_in_row_groups(tmp_path, monkeypatch, group_rows, sizes):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(parquet_store, "ROW_GROUP_ROWS", group_rows)
    rng = np.random.default_rng(2)
    (tmp_path / "in").mkdir()
    for index in range(23):
        np.save(tmp_path / f"in/{index:02d}.npy", rng.standard_normal(100 + index))
    # A long input of two rows streamed a row at a time, among the small ones.
    np.save(tmp_path / "in/12-long.npy", rng.standard_normal((2, 300_000)).astype(np.float32))
    quorvel.fingerprint_files(
        "in",
        "fp.parquet",
        J=CFG[0],
        Q=CFG[1],
        depth=CFG[2],
        workers=1,
        chunk_rows=1,
        part_inputs=100,
    )
    (part,) = (tmp_path / "fp.parquet").glob("part-*.parquet")
    meta = pq.ParquetFile(part).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == sizes
    table = pq.read_table(part)
    keys = table.column("key").to_pylist()
    assert keys[12:15] == ["in/12-long.npy", "in/12-long.npy", "in/12.npy"]
    assert table.column("row").to_pylist()[12:15] == [0, 1, 0]
    assert table.column("samples").to_pylist()[12:15] == [300_000, 300_000, 112]
    record = quorvel.load_fingerprints("fp.parquet")["in/12-long.npy"]
    assert same_bits(record.fingerprint, per_row(np.load("in/12-long.npy"), True))


def tone(n):
    # 2 kHz at 16 kHz: the centre of the first band the default settings use.
    return np.sin(2 * np.pi * 2000 * np.arange(n) / 16000).astype(np.float32)


def test_padding_makes_fingerprints_comparable_across_lengths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    middles = {True: [], False: []}
    for n in (16384, 16385, 20000):
        np.save(f"tone{n}.npy", tone(n))
        for pad in (True, False):
            got = quorvel.fingerprint_file(f"tone{n}.npy", pad=pad).fingerprint.astype(np.float64)
            # The float64 model: padded first, or on the engine's own grid.
            x = tone(n).astype(np.float64)
            if pad:
                x = np.concatenate([x, np.zeros(reference.padded_length(n) - n)])
            expected = reference.fingerprint_row(x, 8, 1, 2)[:n]
            atol = reference.tolerance(reference.padded_length(n), 2, np.abs(expected).max())
            np.testing.assert_allclose(got, expected, rtol=0, atol=atol)
            middles[pad].append(got[n // 4 : 3 * n // 4].mean())
    padded, plain = np.array(middles[True]), np.array(middles[False])
    np.testing.assert_allclose(padded, padded[0], rtol=1e-3)
    assert plain[1] < plain[0] / 10 and plain[2] < plain[0] / 2

    # The command line pads too, unless told not to.
    for flag, pad in (([], True), (["--no-pad"], False)):
        assert main(["fingerprint", "tone16385.npy", "-q", "-o", "t.npz", *flag]) == 0
        stored = quorvel.load_fingerprints("t.npz")["tone16385.npy"].fingerprint
        direct = quorvel.fingerprint_file("tone16385.npy", pad=pad).fingerprint
        assert same_bits(stored, direct)


def test_mixed_sample_rates_warn_and_are_kept_per_row(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in").mkdir()
    samples = np.arange(-400, 400, dtype=np.int16).reshape(-1, 1) * 20
    for name, rate in (("a", 8000), ("b", 16000), ("c", 8000)):
        write_wav(tmp_path / f"in/{name}.wav", samples, 2, rate=rate)
    np.save(tmp_path / "in/d.npy", np.ones(100))
    rates = {"in/a.wav": 8000.0, "in/b.wav": 16000.0, "in/c.wav": 8000.0, "in/d.npy": None}
    for output in ("fp.parquet", "fp.npz"):
        with pytest.warns(InputWarning, match=r"different sample rates \(8000 and 16000 Hz\)"):
            quorvel.fingerprint_files("in", output, workers=1)
        records = quorvel.load_fingerprints(output)
        assert {key: record.sample_rate for key, record in records.items()} == rates
    table = pq.read_table("fp.parquet", columns=["key", "sample_rate"]).to_pylist()
    assert {(row["key"], row["sample_rate"]) for row in table} == set(rates.items())

    status = main(["fingerprint", "in", "-o", "cli.npz"])
    err = capsys.readouterr().err
    assert status == 0
    assert "warning: inputs have different sample rates (8000 and 16000 Hz)" in err
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quorvel.fingerprint_files(["in/a.wav", "in/c.wav", "in/d.npy"], "one.npz")


def test_row_names_are_kept_in_both_stores(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(9)
    columns = rng.standard_normal((40, 3))
    with open("wide.csv", "w") as f:
        f.write("left,middle,right\n")
        f.writelines(",".join(f"{v:.6f}" for v in line) + "\n" for line in columns)
    with open("named.csv", "w") as f:
        for name, line in zip(["x", "y"], rng.standard_normal((2, 16))):
            f.write(name + "," + ",".join(f"{v:.6f}" for v in line) + "\n")
    with open("plain.csv", "w") as f:
        f.write(",".join(f"{v:.6f}" for v in rng.standard_normal(16)) + "\n")
    labels = {"wide.csv": ("left", "middle", "right"), "named.csv": ("x", "y"), "plain.csv": None}
    common = ["--skip-columns", "1", "-q"]
    # Each file as the command line reads it: by columns, or rows with a name first.
    for output in ("fp.parquet", "fp.npz"):
        for name, args in (
            ("wide.csv", ["--layout", "columns"]),
            ("named.csv", common),
            ("plain.csv", []),
        ):
            target = f"{name}.{output}"
            assert main(["fingerprint", name, "-o", target, "--frame", "16", *args]) == 0
            (record,) = quorvel.load_fingerprints(target).values()
            assert record.labels == labels[name]
            assert record.labels == quorvel.read_signals(name, **_read_options(args)).labels
    table = pq.read_table("wide.csv.fp.parquet", columns=["row", "start", "label"]).to_pylist()
    assert [(row["row"], row["start"], row["label"]) for row in table] == [
        (0, 0, "left"),
        (0, 16, "left"),
        (0, 32, "left"),
        (1, 0, "middle"),
        (1, 16, "middle"),
        (1, 32, "middle"),
        (2, 0, "right"),
        (2, 16, "right"),
        (2, 32, "right"),
    ]
    assert pq.read_table("plain.csv.fp.parquet").column("label").to_pylist() == [None]
    assert quorvel.fingerprint_file("named.csv", skip_columns=1).labels == ("x", "y")


def _read_options(args):
    if "--layout" in args:
        return {"layout": "columns"}
    return {"skip_columns": 1} if "--skip-columns" in args else {}


@pytest.mark.parametrize("output", ["fp.parquet", "fp.npz"])
def test_a_long_recording_in_frames_is_shared_out_among_workers(tmp_path, monkeypatch, output):
    monkeypatch.chdir(tmp_path)
    # Ranges of 2^17 samples of a recording of 2^22 samples (2 channels of
    # 2^21), each range a part of its own.
    monkeypatch.setattr(plan, "SPLIT_BYTES", 1 << 20)
    monkeypatch.setattr(plan, "RANGE_SAMPLES", 1 << 17)
    rng = np.random.default_rng(4)
    write_wav("long.wav", rng.integers(-20000, 20000, (1 << 21, 2)), 2, rate=16000)
    np.save("short.npy", rng.standard_normal(3000))
    options = plan.RunOptions(*CFG, frame=1000, hop=500)
    results = []
    summary = driver.run(
        collect_inputs(["short.npy", "long.wav"]),
        open_store(output),
        options,
        workers=2,
        on_part=results.append,
    )
    frames = 2 * (math.ceil(((1 << 21) - 1000) / 500) + 1)  # per channel: the last reaches the end
    per_range = (1 << 17) // 1024
    assert len(results) == 1 + math.ceil(frames / per_range)
    assert len({result.process for result in results}) == 2
    assert (summary.inputs, summary.signals) == (2, 3)

    records = quorvel.load_fingerprints(output)
    assert list(records) == ["short.npy", "long.wav"]
    for key, record in records.items():
        whole = quorvel.fingerprint_file(key, *CFG, frame=1000, hop=500)
        assert same_bits(record.fingerprint, whole.fingerprint), key
        assert record.frame_starts.tolist() == whole.frame_starts.tolist()
    if output == "fp.parquet":
        # Read as one table, the rows of the ranges come in the order of their frames.
        table = pq.read_table(output, columns=["key", "row", "start"]).to_pylist()
        long = [(row["row"], row["start"]) for row in table if row["key"] == "long.wav"]
        assert long == sorted(long) and len(long) == frames
        # A dataset missing one range holds the recording no more.
        missing = sorted(name for name in os.listdir(output) if name.startswith("part-"))[-1]
        (tmp_path / output / missing).unlink()
        with pytest.raises(ValueError, match=f"{missing} is missing"):
            quorvel.load_fingerprints(output)
