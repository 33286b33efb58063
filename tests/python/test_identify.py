"""Identifying recordings: descriptors, the library on disk and matching.

The recordings are synthesised here: sequences of notes (tones with a few
harmonics and a decaying envelope), noise bursts and chirps at random
times, pitches and levels, at 16 kHz, so that the library resamples them.
"""

import json
import os

import numpy as np
import pyarrow  # noqa: F401
import pytest
import soundfile
import soxr  # noqa: F401

from conftest import synthetic_recording  # noqa: E402
from quorvel.identify import THRESHOLD, Library, LibraryError, Match, storage  # noqa: E402
from quorvel.identify import descriptors as d  # noqa: E402
from quorvel.identify.library import to_library_rate  # noqa: E402
from quorvel.identify.storage import answering  # noqa: E402

RATE = 16_000
SECONDS = 12.0
HOP_SECONDS = d.HOP / d.RATE


def recording(seed, seconds=SECONDS, rate=RATE):
    return synthetic_recording(seed, seconds, rate)


def low_pass(x, cutoff, rate=RATE):
    spectrum = np.fft.rfft(x)
    spectrum[np.fft.rfftfreq(x.shape[0], 1 / rate) > cutoff] = 0
    return np.fft.irfft(spectrum, x.shape[0]).astype(np.float32)


def white_noise(x, snr_db, seed):
    power = np.mean(np.square(x, dtype=np.float64))
    noise = np.random.default_rng(seed).standard_normal(x.shape[0])
    return (x + noise * np.sqrt(power / 10 ** (snr_db / 10))).astype(np.float32)


SIGNALS = {f"rec-{i}": recording(i) for i in range(6)}


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("identify") / "library"
    return Library.build(folder, [(key, x, RATE) for key, x in SIGNALS.items()])


# ---------------------------------------------------------------- descriptors


@pytest.mark.parametrize("gain", [0.25, 8.0, 2.0**-10, 0.37, 3.3, 0.001])
def test_a_change_of_gain_leaves_the_codes_unchanged(gain):
    x = SIGNALS["rec-0"][: 4 * d.RATE]
    reference = d.describe(x)
    scaled = d.describe((x * np.float32(gain)).astype(np.float32))
    assert len(reference.codes) == (x.shape[0] // d.HOP) - d.SPAN + 1
    if np.log2(gain).is_integer():
        # A power of two scales every value exactly: nothing may change.
        np.testing.assert_array_equal(scaled.codes, reference.codes)
    else:
        # Other gains round differently; only bits on the edge may flip.
        differing = np.bitwise_count(scaled.codes ^ reference.codes).sum()
        assert differing <= 0.002 * d.BITS * len(reference.codes)


def test_codes_are_balanced_and_differ_between_recordings():
    a, b = d.describe(SIGNALS["rec-1"]).codes, d.describe(SIGNALS["rec-2"]).codes
    bits = (a[:, None] >> np.arange(32, dtype=np.uint32)) & 1
    # Each bit is set in a fair share of frames: no pattern is stuck.
    assert 0.1 < bits.mean(axis=0).min() and bits.mean(axis=0).max() < 0.9
    n = min(len(a), len(b))
    assert 0.35 < np.bitwise_count(a[:n] ^ b[:n]).mean() / 32 < 0.65


def test_digital_silence_is_marked_and_not_looked_up(tmp_path):
    x = np.concatenate([np.zeros(2 * d.RATE, np.float32), SIGNALS["rec-3"][: 2 * RATE]])
    codes = d.describe(x)
    frames = 2 * d.RATE // d.HOP - d.SPAN + 1  # whole patches of silence
    # The filters' response to the onset reaches a few frames around it (the
    # engine's rows wrap around, so also to the first frames).
    assert codes.silent[4 : frames - 4].all() and not codes.silent[frames + d.SPAN :].any()
    silence = Library.build(tmp_path / "lib", [("quiet", np.zeros(3 * d.RATE), d.RATE)])
    assert silence.match(np.zeros(5 * RATE), RATE) == []


# ------------------------------------------------------------------- matching


DEGRADATIONS = {
    "clean": lambda x: x,
    "gain x0.05": lambda x: (x * 0.05).astype(np.float32),
    "gain x3": lambda x: (x * 3).astype(np.float32),
    "noise 10 dB": lambda x: white_noise(x, 10, 1),
    "noise 5 dB": lambda x: white_noise(x, 5, 2),
    "low-pass 2 kHz": lambda x: low_pass(x, 2000),
}


@pytest.mark.parametrize("name", list(DEGRADATIONS))
@pytest.mark.parametrize(("key", "start", "seconds"), [("rec-2", 3.217, 5.0), ("rec-5", 0.05, 4.0)])
def test_an_excerpt_is_found_at_its_offset(library, name, key, start, seconds):
    x = SIGNALS[key]
    excerpt = DEGRADATIONS[name](x[int(start * RATE) : int((start + seconds) * RATE)])
    found = library.match(excerpt, RATE)
    assert found, f"{name}: not found"
    assert found[0].key == key
    assert abs(found[0].offset - start) <= HOP_SECONDS
    assert found[0].score >= THRESHOLD


def test_an_excerpt_at_another_rate_is_found(library):
    excerpt = SIGNALS["rec-4"][4 * RATE : 9 * RATE]

    at_44k = soxr.resample(excerpt, RATE, 44_100).astype(np.float32)
    stereo = np.stack([at_44k, 0.5 * at_44k])
    found = library.match(stereo, 44_100)
    assert found[0].key == "rec-4" and abs(found[0].offset - 4.0) <= HOP_SECONDS


@pytest.mark.parametrize("degrade", ["clean", "noise 10 dB", "gain x3"])
@pytest.mark.parametrize("seed", [100, 101])
def test_a_recording_outside_the_library_gives_no_match(library, degrade, seed):
    outside = DEGRADATIONS[degrade](recording(seed, seconds=8.0))
    assert library.match(outside, RATE) == []


@pytest.mark.parametrize("seconds", [0.0, 0.2])
def test_a_passage_shorter_than_a_frame_gives_no_match(library, seconds):
    assert library.match(SIGNALS["rec-0"][: int(seconds * RATE)], RATE) == []


def test_results_are_matches_best_first(tmp_path):
    # The same recording under two keys, once clean and once noisy: an
    # excerpt of it matches both, the clean one better; a third is unrelated.
    x = SIGNALS["rec-1"]
    items = [("noisy", white_noise(x, 3, 7), RATE), ("clean", x, RATE)]
    items.append(("other", SIGNALS["rec-2"], RATE))
    lib = Library.build(tmp_path / "lib", items)
    excerpt = x[2 * RATE : 7 * RATE]
    found = lib.match(excerpt, RATE, top=5)
    assert [m.key for m in found] == ["clean", "noisy"]
    assert all(isinstance(m, Match) for m in found)
    assert [type(v) for v in found[0]] == [str, *[float] * 6]
    assert found[0]._fields == (
        "key", "score", "offset", "query_start", "query_end", "start", "end"
    )  # fmt: skip
    assert found[0].score > found[1].score >= THRESHOLD
    assert all(abs(m.offset - 2.0) <= HOP_SECONDS for m in found)
    assert lib.match(excerpt, RATE, top=1) == found[:1]
    with pytest.raises(ValueError, match="top"):
        lib.match(excerpt, RATE, top=0)


def test_an_excerpt_starting_before_the_recording_has_a_negative_offset(library):
    lead_in = 0.01 * np.random.default_rng(4).standard_normal(RATE).astype(np.float32)
    excerpt = np.concatenate([lead_in, SIGNALS["rec-3"][: 5 * RATE]])
    found = library.match(excerpt, RATE)
    assert found[0].key == "rec-3" and abs(found[0].offset + 1.0) <= HOP_SECONDS


def test_a_match_gives_where_the_agreement_starts_and_ends(library):
    # 3 s of an outside recording, then 6 s of rec-4 from 4 s on, then 2 s
    # of another outside one: the agreement runs from 3 s to 9 s of the
    # query, from 4 s to 10 s of rec-4, and the query's start lies at 1 s.
    excerpt = SIGNALS["rec-4"][4 * RATE : 10 * RATE]
    query = np.concatenate([recording(200, 3.0), excerpt, recording(201, 2.0)])
    [found] = library.match(query, RATE, top=1)
    assert found.key == "rec-4" and abs(found.offset - 1.0) <= HOP_SECONDS
    # Frames span 0.384 s and straddle the joins: within a span.
    span = d.SPAN * d.HOP / d.RATE
    for value, truth in [
        (found.query_start, 3.0), (found.query_end, 9.0), (found.start, 4.0), (found.end, 10.0)
    ]:  # fmt: skip
        assert abs(value - truth) <= span, found


def tune(seed, seconds):
    """One instrument playing four notes of one chord on every beat: every
    recording sounds like every other, so that unrelated passages agree with
    them far beyond what independent bits would (the case a fixed threshold
    on the agreement gets wrong)."""
    rng = np.random.default_rng(seed)
    beat, n = RATE // 4, int(seconds * RATE)
    t = np.arange(beat) / RATE
    x = np.zeros(n)
    for i in range(n // beat):
        f0 = 220 * 2 ** (rng.choice([0, 4, 7, 12]) / 12)
        x[i * beat : (i + 1) * beat] = np.exp(-8 * t) * sum(
            np.sin(2 * np.pi * f0 * k * t) / k for k in (1, 2, 3)
        )
    return (0.3 * x).astype(np.float32)


@pytest.fixture(scope="module")
def alike(tmp_path_factory):
    folder = tmp_path_factory.mktemp("alike") / "library"
    return Library.build(folder, [(f"tune-{i}", tune(i, 20.0), RATE) for i in range(8)])


def test_a_library_of_alike_recordings_raises_its_own_bar(alike):
    for seed in range(100, 106):
        outside = tune(seed, 5.0)
        # Chance agreement with recordings this alike spreads wider (4.8 to
        # 6.0 standard deviations of independent bits for these seeds) than
        # outside passages do against the library of mixed sounds (2.5 to
        # 3.1), so the best place of a passage from outside is no better
        # than chance here: no match.
        codes = d.describe(to_library_rate(outside, RATE))
        _, spread = alike._chance(codes, [])
        assert spread >= 4.0
        [best] = alike._match(outside, 1, -np.inf)
        assert alike.match(outside, RATE) == []
        assert best.score < THRESHOLD
    [found] = alike.match(tune(3, 20.0)[RATE : 6 * RATE], RATE)
    assert found.key == "tune-3" and abs(found.offset - 1.0) <= HOP_SECONDS


def test_the_threshold_is_in_the_units_of_the_score(library):
    x = SIGNALS["rec-2"]
    excerpt = white_noise(x[2 * RATE : 7 * RATE], 10, 3)
    [found] = library.match(excerpt, RATE, top=1)
    assert library.match(excerpt, RATE, top=1, threshold=found.score - 0.001) == [found]
    assert library.match(excerpt, RATE, top=1, threshold=found.score + 0.001) == []
    # A threshold of 0 accepts whatever chance reaches: the other recordings too.
    assert len(library.match(excerpt, RATE, top=6, threshold=0.0)) > 1
    with pytest.raises(ValueError, match="threshold"):
        library.match(excerpt, RATE, threshold=float("nan"))


# ------------------------------------------------------------ the folder


def _manifest(folder):
    return json.loads((answering(folder) / "library.json").read_text())


def test_adding_equals_building_at_once(tmp_path):
    items = [(key, x, RATE) for key, x in SIGNALS.items()]
    whole = Library.build(tmp_path / "whole", items)
    grown = Library.build(tmp_path / "grown", items[:2])
    grown.add(items[2:5])
    grown.add(items[5:])
    assert _manifest(tmp_path / "grown") == _manifest(tmp_path / "whole")
    for name in _manifest(tmp_path / "whole")["files"]:
        grown_file, whole_file = (answering(tmp_path / lib) / name for lib in ("grown", "whole"))
        assert grown_file.read_bytes() == whole_file.read_bytes()
    assert grown.keys == whole.keys == list(SIGNALS)
    reopened = Library.open(tmp_path / "grown")
    excerpt = SIGNALS["rec-5"][RATE : 6 * RATE]
    assert reopened.match(excerpt, RATE) == whole.match(excerpt, RATE)
    assert reopened.match(excerpt, RATE)[0].key == "rec-5"


def test_files_are_read_and_keyed_by_their_path(tmp_path):
    paths = []
    for key in ("rec-0", "rec-1"):
        path = tmp_path / f"{key}.wav"
        soundfile.write(path, np.stack([SIGNALS[key], SIGNALS[key]], axis=1), RATE)
        paths.append(str(path))
    lib = Library.build(tmp_path / "lib", paths)
    # Keyed as the command line keys inputs outside the working directory:
    # by their path below the folder that holds them all.
    assert lib.keys == ["rec-0.wav", "rec-1.wav"]
    assert abs(lib.hours - 2 * SECONDS / 3600) < 1e-6
    found = lib.match(SIGNALS["rec-1"][5 * RATE : 10 * RATE], RATE)
    assert found[0].key == "rec-1.wav"


def test_keys_are_unique_and_a_folder_is_not_overwritten_by_accident(tmp_path):
    x = SIGNALS["rec-0"]
    with pytest.raises(ValueError, match="'a'.*twice"):
        Library.build(tmp_path / "dup", [("a", x, RATE), ("a", x, RATE)])
    Library.build(tmp_path / "lib", [("a", x, RATE)])
    with pytest.raises(FileExistsError, match="overwrite"):
        Library.build(tmp_path / "lib", [("b", x, RATE)])
    assert Library.build(tmp_path / "lib", [("b", x, RATE)], overwrite=True).keys == ["b"]


def _flip_last_byte(path):
    data = bytearray(path.read_bytes())
    data[-1] ^= 0x01
    path.write_bytes(bytes(data))


def _truncate(path):
    path.write_bytes(path.read_bytes()[:-4])


def _edit_manifest(change):
    def edit(path):
        manifest = json.loads(path.read_text())
        change(manifest)
        path.write_text(json.dumps(manifest))

    return edit


DAMAGE = [
    ("codes.npy", _flip_last_byte, "SHA-256"),
    ("high-frames.npy", _flip_last_byte, "SHA-256"),
    ("recordings.parquet", _flip_last_byte, "SHA-256"),
    ("low-rest.npy", _truncate, "bytes where the library wrote"),
    ("silent.npy", os.remove, "missing"),
    ("library.json", os.remove, "missing"),
    ("library.json", lambda p: p.write_text("{"), "damaged"),
    ("library.json", _edit_manifest(lambda m: m["settings"].update(hop=512)), "other descriptor"),
]


@pytest.mark.parametrize(("name", "damage", "message"), DAMAGE)
def test_a_damaged_library_is_refused_naming_the_file(tmp_path, name, damage, message):
    folder = tmp_path / "lib"
    Library.build(folder, [("a", SIGNALS["rec-0"], RATE)])
    damage(answering(folder) / name)
    with pytest.raises(LibraryError, match=message) as refused:
        Library.open(folder)
    assert name in str(refused.value)


def test_without_verification_blocks_are_checked_as_a_query_reads_them(tmp_path, monkeypatch):
    # Blocks of 64 bytes, so that a short library has many.
    monkeypatch.setattr(storage, "BLOCK_BYTES", 64)
    folder = tmp_path / "lib"
    Library.build(folder, [(key, SIGNALS[key], RATE) for key in ("rec-0", "rec-1")])
    _flip_last_byte(answering(folder) / "codes.npy")
    library = Library.open(folder, verify=False)
    assert library.keys == ["rec-0", "rec-1"]
    # Opening reads the small tables and the arrays' first blocks only; a
    # query that reads the damaged block is refused, naming the file.
    with pytest.raises(LibraryError, match=r"codes\.npy: damaged: bytes"):
        library.match(SIGNALS["rec-1"][6 * RATE :], RATE)
    with pytest.raises(LibraryError, match=r"codes\.npy: damaged: its SHA-256"):
        Library.open(folder)
    _truncate(answering(folder) / "codes.npy")
    with pytest.raises(LibraryError, match="codes.npy"):
        Library.open(folder, verify=False)


def test_the_package_exports_the_library():
    import quorvel
    import quorvel.identify

    assert quorvel.Library is quorvel.identify.Library
