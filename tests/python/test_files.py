"""The library's file functions: input keys, the archive and its reader,
``fingerprint_file`` and the engine's limits said in the user's terms."""

import os
import zipfile

import numpy as np
import pytest

import _quorvel_core as qc
import quorvel
import quorvel.reading.signals
from conftest import REPORTED_L1_NORM, padded_engine, same_bits
from quorvel.cli import main
from quorvel.errors import word
from quorvel.reading.collect import input_keys
from quorvel.settings import L1_NORM_PSI, Settings, limit_problem

# --- keys --------------------------------------------------------------------

# (paths relative to a working directory "work" inside the test's folder,
# expected keys); "../" leaves the working directory.
KEY_CASES = {
    "plain": (["a.wav", "sub/b.wav"], ["a.wav", "sub/b.wav"]),
    "dot components": (["./a.wav", "sub/./x/../b.wav"], ["a.wav", "sub/b.wav"]),
    "doubled slashes": (["sub//b.wav"], ["sub/b.wav"]),
    "absolute inside": (["{work}/sub/b.wav"], ["sub/b.wav"]),
    "outside, one folder": (["../data/a.wav", "../data/b.wav"], ["a.wav", "b.wav"]),
    "outside, two folders": (["../data/a.wav", "../other/b.wav"], ["data/a.wav", "other/b.wav"]),
    "inside and outside": (["a.wav", "../data/c.wav"], ["a.wav", "data/c.wav"]),
    "absolute outside": (["{root}/data/a.wav"], ["a.wav"]),
    "metadata-like names": (
        ["J.npy", "depth", "l1_norm_psi.npy", "__quorvel__.npy"],
        ["J.npy", "depth", "l1_norm_psi.npy", "__quorvel__.npy"],
    ),
}


@pytest.fixture
def work(tmp_path, monkeypatch):
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    return tmp_path


@pytest.mark.parametrize("case", KEY_CASES)
def test_keys_are_normalised_relative_paths(case, work):
    paths, keys = KEY_CASES[case]
    paths = [p.format(work=work / "work", root=work) for p in paths]
    assert input_keys(paths) == keys


@pytest.mark.parametrize(
    "paths, message",
    [
        (["a.wav", "a.wav"], "a.wav is given twice"),
        (["a.wav", "./a.wav"], "a.wav and ./a.wav are the same input (a.wav)"),
        (["sub/a.wav", "{work}/sub/a.wav"], "sub/a.wav and {work}/sub/a.wav are the same input"),
        (["../x/a.wav", "../y/a.wav", "x/a.wav"], "../x/a.wav and x/a.wav are the same input"),
        (["a\\..\\b.wav"], "a\\..\\b.wav: its key a\\..\\b.wav could be extracted outside"),
    ],
)
def test_keys_that_would_collide_or_escape_are_refused(paths, message, work):
    paths = [p.format(work=work / "work") for p in paths]
    with pytest.raises(quorvel.InputError) as error:
        input_keys(paths)
    assert str(error.value).startswith(message.format(work=work / "work"))


def test_archive_members_are_safe_and_metadata_cannot_be_shadowed(work, capsys):
    """Inputs named like the settings, from inside and outside the working
    directory, each keep their own fingerprints; the zip holds only relative
    names without dot components."""
    (work / "data").mkdir()
    signals = {}
    for i, path in enumerate(["J.npy", "Q.npy", "depth.npy", "l1_norm_psi.npy", "../data/x.npy"]):
        signals[path] = np.full((2, 40 + i), float(i + 1))
        np.save(path, signals[path])
    assert main(["fingerprint", *signals, "--depth", "1", "-o", "out.npz"]) == 0
    capsys.readouterr()

    with zipfile.ZipFile("out.npz") as archive:
        for name in archive.namelist():
            parts = name.split("/")
            assert not name.startswith("/") and not {".", "..", ""} & set(parts), name
    records = quorvel.load_fingerprints("out.npz")
    assert list(records) == ["J.npy", "Q.npy", "depth.npy", "l1_norm_psi.npy", "data/x.npy"]
    for path, key in zip(signals, records):
        assert same_bits(
            records[key].fingerprint, padded_engine(signals[path], qc.WSTConfig(8, 1, 1))
        )
        assert (records[key].J, records[key].Q, records[key].depth) == (8, 1, 1)


@pytest.mark.parametrize("output, status", [("out.npz", 1), ("out.parquet", 0)])
def test_only_the_archive_refuses_keys_among_its_metadata_names(output, status, work, capsys):
    (work / "work" / "__quorvel__").mkdir()
    np.save("__quorvel__/J.npy", np.ones(8))
    assert main(["fingerprint", "__quorvel__/J.npy", "-q", "-o", output]) == status
    err = capsys.readouterr().err
    if status:
        assert err == (
            "quorvel fingerprint: error: __quorvel__/J.npy: its key __quorvel__/J.npy falls "
            "among the names the archive reserves for its metadata (__quorvel__/...); "
            "move or rename the file\n"
        )
        assert os.listdir() == ["__quorvel__"]
    else:
        assert list(quorvel.load_fingerprints(output)) == ["__quorvel__/J.npy"]


# --- reading archives ----------------------------------------------------------


def test_load_fingerprints_refuses_other_npz_files(tmp_path):
    np.savez(tmp_path / "other.npz", J=np.int32(8), x=np.zeros(3))
    with pytest.raises(ValueError, match="other.npz is not a fingerprint archive of quorvel"):
        quorvel.load_fingerprints(tmp_path / "other.npz")


# --- fingerprint_file ------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, J, Q, depth",
    [
        ((5, 300), 8, 1, 2),
        ((300,), 3, 2, 1),
        ((0, 16), 8, 1, 2),
        ((4, 33), 2, 1, 0),
    ],
)
def test_fingerprint_file_gives_the_engine_result(shape, J, Q, depth, tmp_path):
    signals = np.random.default_rng(3).standard_normal(shape)
    np.save(tmp_path / "x.npy", signals)
    record = quorvel.fingerprint_file(str(tmp_path / "x.npy"), J, Q, depth)
    assert same_bits(record.fingerprint, padded_engine(signals, qc.WSTConfig(J, Q, depth)))
    assert (record.source_format, record.sample_rate, record.channels) == ("npy", None, None)
    assert (record.J, record.Q, record.depth) == (J, Q, depth)


def test_fingerprint_file_in_chunks_equals_one_call(tmp_path, monkeypatch):
    signals = np.random.default_rng(4).standard_normal((9, 200))
    np.save(tmp_path / "x.npy", signals)
    # Room for two rows at a time (each as read, padded to 256 and as a
    # result): five engine calls.
    monkeypatch.setattr(quorvel.running.fingerprinting, "CHUNK_BYTES", 2 * (200 * 8 + 256 * 8))
    record = quorvel.fingerprint_file(str(tmp_path / "x.npy"))
    assert same_bits(record.fingerprint, padded_engine(signals, qc.WSTConfig(8, 1, 2)))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"J": -1}, "J must be from 0 to 2147483647, not -1"),
        ({"Q": 2**31}, "Q must be from 0 to 2147483647, not 2147483648"),
        ({"depth": 1.5}, "depth must be a whole number, not 1.5"),
        ({"J": 0}, "J=0, Q=1 gives an empty filter bank (J*Q = 0); with depth=1 or more"),
    ],
)
def test_fingerprint_file_refuses_bad_settings(kwargs, message, tmp_path):
    np.save(tmp_path / "x.npy", np.ones(8))
    with pytest.raises(ValueError) as error:
        quorvel.fingerprint_file(str(tmp_path / "x.npy"), **kwargs)
    assert str(error.value).startswith(message)
    assert not isinstance(error.value, quorvel.InputError)


def test_fingerprint_file_names_the_file_it_refuses(tmp_path):
    with pytest.raises(quorvel.InputError, match="missing.npy: no such file"):
        quorvel.fingerprint_file(str(tmp_path / "missing.npy"))
    np.save(tmp_path / "x.npy", np.ones((1, 4096)))
    with pytest.raises(
        quorvel.InputError, match=r"x.npy: J=100000, Q=1000 asks for 100,000,000 filters"
    ):
        quorvel.fingerprint_file(str(tmp_path / "x.npy"), 100000, 1000)


# --- the engine's limits -------------------------------------------------------------


@pytest.mark.parametrize(
    "J, Q, shape, message",
    [
        # 10^8 filters of 4096 four-byte gains: 1.6384e12 bytes = 1.49 TiB. The
        # bank may take 2^31 bytes with 12 more per filter: 2^31 // (4 * 4096 + 12)
        # = 130,976, since 16,396 * 130,976 = 2,147,482,496 <= 2^31 < 16,396 * 130,977.
        (
            100000,
            1000,
            (3, 4096),
            "J=100000, Q=1000 asks for 100,000,000 filters of 4,096 samples (1.5 TiB); "
            "at most 130,976 filters of that length fit in the engine's 2 GiB filter bank: "
            "lower J or Q so that J*Q <= 130,976",
        ),
        # 2^31 - 1 filters of 8 gains: 64 GiB; 2^31 // (4 * 8 + 12) = 48,806,446.
        (
            2**31 - 1,
            1,
            (1, 8),
            "J=2147483647, Q=1 asks for 2,147,483,647 filters of 8 samples (64.0 GiB); "
            "at most 48,806,446 filters of that length fit",
        ),
        # Empty responses cost 12 bytes each, and the count itself is bounded.
        (
            2**31 - 1,
            1,
            (3, 0),
            "J=2147483647, Q=1 asks for 2,147,483,647 filters of 0 "
            "samples (0 bytes); at most 178,956,970 filters",
        ),
        # The bank is built even for a call without rows.
        (2**31 - 1, 1, (0, 8), "J=2147483647, Q=1 asks for 2,147,483,647 filters"),
        (
            8,
            1,
            (2, 2**27 + 1),
            "signals of 134,217,729 samples are longer than the engine's limit of "
            "134,217,728 samples (2^27)",
        ),
    ],
)
def test_limits_are_said_in_the_users_terms(J, Q, shape, message):
    problem = limit_problem(Settings(J, Q, 2), shape)
    assert problem is not None and word(problem).startswith(message)


@pytest.mark.parametrize("length", [0, 1, 1000, 4096, 65536])
def test_limits_refuse_exactly_what_the_engine_refuses(length):
    """One filter more than the check allows is refused by the engine too,
    before it allocates; the count the check allows is accepted by the check."""
    settings = Settings(1, 1, 0)
    fit = min(178_956_970, 2**31 // (4 * length + 12))
    over = Settings(fit + 1, 1, 0)
    assert limit_problem(over, (0, length)) is not None
    assert limit_problem(Settings(fit, 1, 0), (0, length)) is None
    assert limit_problem(settings, (0, length)) is None
    with pytest.raises((MemoryError, ValueError)):
        qc.fingerprint(np.zeros((0, length), np.float32), qc.WSTConfig(fit + 1, 1, 0))


@pytest.mark.parametrize("J, Q, depth", [(1, 1, 0), (4, 2, 1), (8, 1, 2)])
def test_the_norm_the_package_knows_is_the_one_the_engine_reports(J, Q, depth):
    """Known without an engine call; here checked once against one, whatever the settings."""
    cfg = qc.WSTConfig(J, Q, depth)
    qc.fingerprint(np.zeros((1, 64), np.float32), cfg)
    assert cfg.l1_norm_psi == L1_NORM_PSI == REPORTED_L1_NORM


def test_command_line_refuses_engine_limits_before_any_work(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    np.save("x.npy", np.ones((1, 4096)))
    monkeypatch.setattr(
        quorvel.running.fingerprinting, "fingerprint", lambda *a: pytest.fail("engine called")
    )
    assert main(["fingerprint", "x.npy", "--J", "100000", "--Q", "1000", "-o", "o.npz"]) == 1
    err = capsys.readouterr().err
    assert err.startswith(
        "quorvel fingerprint: error: x.npy: --J 100000, --Q 1000 asks for "
        "100,000,000 filters of 4,096 samples (1.5 TiB)"
    )
    assert err.count("\n") == 1 and os.listdir() == ["x.npy"]


# --- frames ----------------------------------------------------------------------


def framed_reference(signals, length, hop, cfg):
    """Frames cut by quorvel.frames (tail padded), each fingerprinted directly
    (padded to a power of two, as by default)."""
    cut, _ = quorvel.frames(np.asarray(signals, np.float32), length, hop)
    flat = cut.reshape(-1, length)
    return padded_engine(flat, cfg).reshape(cut.shape)


@pytest.mark.parametrize(
    "shape, frame, hop",
    [
        ((1000,), 256, 128),  # overlapping frames, last one padded
        ((3, 1000), 256, None),  # side by side
        ((2, 1000), 100, 300),  # a hop longer than a frame skips samples
        ((2, 50), 256, 64),  # a signal shorter than one frame
        ((2, 0), 16, 8),  # no samples, no frames
        ((0, 40), 16, 8),  # no signals
    ],
)
def test_frames_of_arrays_are_fingerprinted_as_signals(shape, frame, hop, tmp_path):
    signals = np.random.default_rng(7).standard_normal(shape)
    np.save(tmp_path / "x.npy", signals)
    record = quorvel.fingerprint_file(str(tmp_path / "x.npy"), 6, 1, 2, frame=frame, hop=hop)
    step = frame if hop is None else hop
    assert same_bits(
        record.fingerprint, framed_reference(signals, frame, step, qc.WSTConfig(6, 1, 2))
    )
    assert (record.frame_length, record.frame_hop) == (frame, step)
    assert record.frame_starts.tolist() == list(range(0, step * record.fingerprint.shape[-2], step))
    assert record.start_times is None  # an array has no sample rate


@pytest.mark.parametrize(
    "rate, options",
    [
        (8000, {}),
        (8000, {"mono": True}),
        (8000, {"sample_rate": 6000}),
    ],
)
def test_frames_of_recordings_are_read_in_pieces(rate, options, tmp_path, monkeypatch):
    """A recording longer than several pieces of the reader, cut into frames
    of 10 ms every 5 ms at the rate fingerprinted."""
    import soundfile

    monkeypatch.setattr(quorvel.reading.signals, "_AUDIO_BLOCK_BYTES", 4096)  # pieces of 256 frames
    frames = np.random.default_rng(8).uniform(-0.5, 0.5, (3001, 2)).astype(np.float32)
    soundfile.write(tmp_path / "take.wav", frames, rate, subtype="FLOAT")
    record = quorvel.fingerprint_file(
        str(tmp_path / "take.wav"), 6, 1, 2, frame="10ms", hop="0.005s", **options
    )
    fingerprinted_rate = options.get("sample_rate", rate)
    length, hop = round(0.01 * fingerprinted_rate), round(0.005 * fingerprinted_rate)
    whole = quorvel.read_signals(str(tmp_path / "take.wav"), **options).data
    assert same_bits(
        record.fingerprint, framed_reference(whole, length, hop, qc.WSTConfig(6, 1, 2))
    )
    assert record.start_times[:3].tolist() == [
        0.0,
        hop / fingerprinted_rate,
        2 * hop / fingerprinted_rate,
    ]


@pytest.mark.parametrize("rate", ["6k", "6.0k", " 6000 "])
def test_fingerprint_file_takes_rates_with_thousands(rate, tmp_path):
    import soundfile

    frames = np.random.default_rng(9).uniform(-0.5, 0.5, (800, 1))
    soundfile.write(tmp_path / "take.wav", frames, 8000, subtype="FLOAT")
    record = quorvel.fingerprint_file(str(tmp_path / "take.wav"), 6, 1, 2, sample_rate=rate)
    assert (record.sample_rate, record.fingerprint.shape) == (6000.0, (1, 600))
    resampled = quorvel.read_signals(str(tmp_path / "take.wav"), sample_rate=6000).data
    assert same_bits(record.fingerprint, padded_engine(resampled, qc.WSTConfig(6, 1, 2)))


def test_frames_keep_memory_to_a_few_frames(tmp_path):
    """Two channels of 2**22 samples (16 MiB each as float32) in frames of 4096:
    besides the result, the peak of what is allocated stays below one row."""
    import tracemalloc

    import soundfile

    n = 1 << 22
    signal = np.sin(np.arange(n) / 50.0).astype(np.float32)
    soundfile.write(tmp_path / "long.wav", np.stack([signal, -signal], 1), 16000, subtype="FLOAT")
    del signal
    tracemalloc.start()
    try:
        record = quorvel.fingerprint_file(str(tmp_path / "long.wav"), 8, 1, 1, frame=4096)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert record.fingerprint.shape == (2, n // 4096, 4096)
    assert peak - record.fingerprint.nbytes < 12 << 20


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"hop": 64}, ValueError, "hop needs frame"),
        ({"frame": 0}, ValueError, "frame must be at least 1 sample, not 0"),
        ({"frame": "2.5"}, ValueError, "frame '2.5': a count of samples is a whole number"),
        (
            {"frame": "2 minutes"},
            ValueError,
            "frame must be a count of samples (4096) or a duration",
        ),
        ({"frame": 64, "hop": "-1"}, ValueError, "hop must be a count of samples"),
        (
            {"frame": "2s"},
            quorvel.InputError,
            "x.npy: frame 2s is a duration, but a npy file has no sample rate",
        ),
    ],
)
def test_bad_frames_are_refused(kwargs, error, message, tmp_path):
    np.save(tmp_path / "x.npy", np.ones(100))
    with pytest.raises(error) as raised:
        quorvel.fingerprint_file(str(tmp_path / "x.npy"), **kwargs)
    assert message in str(raised.value)
