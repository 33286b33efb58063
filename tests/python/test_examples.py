"""``quorvel.examples``: the recordings the guide's examples start from, made
by the package on first use into a cache folder."""

import hashlib
import os

import numpy as np
import pytest
import soundfile

import quorvel
from quorvel import examples


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """One cache folder for the module's tests, written once."""
    folder = tmp_path_factory.mktemp("examples") / "data"
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("QUORVEL_DATA", str(folder))
        yield folder


def digests(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


def test_first_use_writes_the_collection_and_its_queries_the_same_everywhere(
    data, tmp_path, monkeypatch
):
    folder = examples.home()
    assert folder == str(data / f"examples-{examples.RECIPE}")
    assert sorted(os.listdir(data)) == [f"examples-{examples.RECIPE}"]  # no scratch left
    paths = examples.collection()
    names = [os.path.basename(path) for path in paths]
    assert names == [f"music-{i:02d}.wav" for i in range(1, 17)] + [
        f"speech-{i:02d}.wav" for i in range(1, 9)
    ]
    for path in [*paths, examples.noisy_query(), examples.outside_query()]:
        info = soundfile.info(path)
        seconds = examples.QUERY_SECONDS if path not in paths else examples.SECONDS
        assert (info.samplerate, info.channels, info.subtype) == (16000, 1, "PCM_16")
        assert info.frames == seconds * 16000
    # Written again elsewhere, every file has the same bytes; a second call
    # writes nothing.
    first = digests(folder)
    os.utime(paths[0], (0, 0))
    assert examples.home() == folder and os.stat(paths[0]).st_mtime == 0
    with monkeypatch.context() as patch:
        patch.setenv("QUORVEL_DATA", str(tmp_path / "again"))
        assert digests(examples.home()) == first


def test_the_noisy_query_is_the_excerpt_under_noise_as_loud_as_it_and_6_dB_quieter(data):
    source, _ = soundfile.read(os.path.join(examples.home(), "music", examples.NOISY_SOURCE))
    noisy, _ = soundfile.read(examples.noisy_query())
    start = int(examples.NOISY_START * examples.RATE)
    excerpt = source[start : start + noisy.size]
    noise = noisy - 0.5 * excerpt  # what was added, 6 dB down with the music
    level = 10 * np.log10(np.mean((0.5 * excerpt) ** 2) / np.mean(noise**2))
    assert level == pytest.approx(0.0, abs=0.2)
    assert abs(np.corrcoef(noise, excerpt)[0, 1]) < 0.05  # white noise, not the music


def test_the_guides_identification_finds_the_noisy_query_and_not_the_outside_one(data, tmp_path):
    library = quorvel.Library.build(str(tmp_path / "library"), examples.collection())
    read = quorvel.read_signals(examples.noisy_query(), mono=True)
    found = library.match(read.data[0], read.sample_rate)
    assert [match.key for match in found] == [examples.NOISY_SOURCE]
    assert found[0].offset == pytest.approx(examples.NOISY_START, abs=0.032)
    outside = quorvel.read_signals(examples.outside_query(), mono=True)
    assert library.match(outside.data[0], outside.sample_rate) == []


def test_the_music_and_speech_differ_as_their_kinds_do():
    """Speech pauses between phrases, music keeps going: the share of quiet
    50 ms frames tells them apart."""
    for make, quiet in ((examples.music_piece, (0.0, 0.2)), (examples.speech, (0.2, 0.6))):
        for seed in (1, 2, 3):
            x = make(seed, 10.0)
            frames = x[: x.size // 800 * 800].reshape(-1, 800)
            rms = np.sqrt(np.mean(frames**2, axis=1))
            share = float(np.mean(rms < 0.01))
            assert quiet[0] <= share <= quiet[1], (make.__name__, seed, share)
