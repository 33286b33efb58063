"""Reading signals from files: audio through libsndfile, .npy arrays and text tables.

Expected values are computed here from the samples as written (integer PCM
scaled by hand, float samples as stored, sines evaluated in float64), and the
files that libsndfile must cope with are built byte by byte where a writer
would not produce them (streamed and truncated headers).
"""

import os
import pathlib
import re
import struct
import sys
import zipfile

import numpy as np
import pytest
import soundfile

from conftest import riff_wav, same_bits, write_wav
from quorvel.reading.signals import (
    CsvOptions,
    InputError,
    InputWarning,
    mixed_rate_warning,
    open_input,
    read_signals,
)
from quorvel.settings import parse_rate

BELOW_ONE = np.nextafter(np.float32(1), np.float32(0))
RATE = 8000


def scaled(samples, bits):
    """Integer samples as the reader must give them: sample / 2**(bits-1) in
    float64, rounded to float32, kept below 1.0 (only 32-bit samples reach it)."""
    return np.minimum(
        (np.asarray(samples, np.float64) / 2.0 ** (bits - 1)).astype(np.float32), BELOW_ONE
    )


def random_pcm(bits, frames=600, channels=2, seed=0):
    """Integer samples of shape (frames, channels) that include both ends of the range."""
    low, high = -(2 ** (bits - 1)), 2 ** (bits - 1)
    samples = np.random.default_rng(seed).integers(low, high, (frames, channels))
    samples[:2, 0] = [low, high - 1]
    return samples


def read_all(path, **options):
    """The rows of a file as float32, read through open_input's chunks one row at a time."""
    source = open_input(str(path), **options)
    rows = [np.asarray(chunk, np.float32) for chunk in source.chunks(1)]
    return source, (np.concatenate(rows) if rows and rows[0].ndim == 2 else rows[0])


# --- integer PCM: exact scaling ----------------------------------------------


@pytest.mark.parametrize("width", [1, 2, 3, 4])
def test_hand_packed_pcm_wav_is_scaled_exactly(width, tmp_path):
    samples = random_pcm(8 * width, channels=3, seed=width)
    write_wav(tmp_path / "x.wav", samples, width, RATE)
    source, rows = read_all(tmp_path / "x.wav")
    assert same_bits(rows, scaled(samples.T, 8 * width))
    assert (source.sample_rate, source.channels) == (RATE, 3)
    assert rows.min() == -1 and rows.max() < 1


# (container, subtype, bits): every integer form libsndfile writes, each written
# by soundfile from int32 samples that carry the value in their top bits.
PCM_ZOO = [
    ("WAV", "PCM_U8", 8),
    ("WAV", "PCM_16", 16),
    ("WAV", "PCM_24", 24),
    ("WAV", "PCM_32", 32),
    ("WAVEX", "PCM_16", 16),
    ("WAVEX", "PCM_24", 24),
    ("RF64", "PCM_16", 16),
    ("RF64", "PCM_32", 32),
    ("W64", "PCM_24", 24),
    ("AIFF", "PCM_S8", 8),
    ("AIFF", "PCM_16", 16),
    ("CAF", "PCM_24", 24),
    ("FLAC", "PCM_16", 16),
    ("FLAC", "PCM_24", 24),
]


@pytest.mark.parametrize("container, subtype, bits", PCM_ZOO)
def test_integer_audio_is_scaled_exactly(container, subtype, bits, tmp_path):
    samples = random_pcm(bits, seed=bits)
    path = tmp_path / "x.audio"  # the kind is found from the contents
    soundfile.write(
        path, (samples << (32 - bits)).astype(np.int32), RATE, subtype=subtype, format=container
    )
    source, rows = read_all(path)
    assert same_bits(rows, scaled(samples.T, bits))
    assert source.shape == (2, len(samples))
    assert source.source_format == f"{container} {subtype}"
    assert (source.sample_rate, source.channels, source.warnings) == (RATE, 2, ())


# --- float files: exactly as stored --------------------------------------------

FLOAT_ZOO = [
    ("WAV", "FLOAT"),
    ("WAV", "DOUBLE"),
    ("WAVEX", "FLOAT"),
    ("WAVEX", "DOUBLE"),
    ("RF64", "FLOAT"),
    ("W64", "DOUBLE"),
    ("AIFF", "FLOAT"),
    ("CAF", "DOUBLE"),
]


@pytest.mark.parametrize("container, subtype", FLOAT_ZOO)
def test_float_audio_is_read_as_stored(container, subtype, tmp_path):
    rng = np.random.default_rng(3)
    dtype = np.float64 if subtype == "DOUBLE" else np.float32
    # Far beyond full scale, tiny and negative zero: nothing is scaled or clipped.
    samples = (rng.standard_normal((500, 2)) * 3).astype(dtype)
    samples[:3, 1] = [1e30, 1e-30, -0.0]
    soundfile.write(tmp_path / "x.snd", samples, RATE, subtype=subtype, format=container)
    source, rows = read_all(tmp_path / "x.snd")
    assert same_bits(rows, samples.T.astype(np.float32))
    assert source.source_format == f"{container} {subtype}"


def test_double_audio_beyond_float32_is_refused_at_its_first_position(tmp_path):
    samples = np.zeros((50, 2))
    samples[[7, 9], [1, 0]] = [-1e39, 1e300]
    soundfile.write(tmp_path / "x.wav", samples, RATE, subtype="DOUBLE")
    source = open_input(str(tmp_path / "x.wav"))
    with pytest.raises(
        InputError,
        match=r"x\.wav: the sample -1e\+39 at frame 7, channel 2 "
        "is outside the float32 range",
    ):
        list(source.chunks(2))


# WAVE_FORMAT_EXTENSIBLE whose sub-format GUID is IEEE float.
FLOAT_EXTENSIBLE = (
    struct.pack("<HI", 32, 3)
    + struct.pack("<H", 3)
    + bytes([0, 0, 0, 0, 16, 0, 128, 0, 0, 170, 0, 56, 155, 113])
)

FLOAT_SAMPLES = np.array([[0.25, -2.5], [1e-3, 7.0], [-1.0, 0.0]], np.float32)

HAND_MADE_FLOAT = {
    "IEEE float (format 3)": riff_wav(3, 4, 2, FLOAT_SAMPLES.tobytes()),
    "extensible float": riff_wav(0xFFFE, 4, 2, FLOAT_SAMPLES.tobytes(), FLOAT_EXTENSIBLE),
    "streamed (sizes 0xFFFFFFFF)": riff_wav(
        3, 4, 2, FLOAT_SAMPLES.tobytes(), data_size=0xFFFFFFFF, riff_size=0xFFFFFFFF
    ),
}


@pytest.mark.parametrize("case", HAND_MADE_FLOAT)
def test_hand_made_float_wav_is_read_to_its_end(case, tmp_path):
    (tmp_path / "x.wav").write_bytes(HAND_MADE_FLOAT[case])
    source, rows = read_all(tmp_path / "x.wav")
    assert same_bits(rows, FLOAT_SAMPLES.T)
    assert source.warnings == ()


def test_streamed_pcm_wav_is_read_to_its_end(tmp_path):
    samples = random_pcm(16, frames=1001)
    data = samples.astype("<i2").tobytes()
    (tmp_path / "x.wav").write_bytes(
        riff_wav(1, 2, 2, data, data_size=0xFFFFFFFF, riff_size=0xFFFFFFFF)
    )
    source, rows = read_all(tmp_path / "x.wav")
    assert same_bits(rows, scaled(samples.T, 16))
    assert source.warnings == ()


@pytest.mark.parametrize("junk", [0, 10_000], ids=["short header", "data chunk far in"])
def test_hand_made_truncated_wav_is_read_as_far_as_it_goes(junk, tmp_path):
    """The header announces 100 stereo 16-bit frames (400 bytes); 250 bytes follow:
    62 whole frames, 38 missing. The header is found wherever its data chunk lies."""
    samples = random_pcm(16, frames=100)
    data = samples.astype("<i2").tobytes()
    path = tmp_path / "cut.wav"
    path.write_bytes(riff_wav(1, 2, 2, data, junk=junk)[:-150])
    source, rows = read_all(path)
    assert same_bits(rows, scaled(samples[:62].T, 16))
    assert source.warnings == (
        f"{path}: the file is cut short: 38 of the 100 frames its "
        "header announces are missing; read the 62 that are there",
    )


@pytest.mark.parametrize(
    "container, subtype, bytes_per_frame",
    [
        ("WAV", "PCM_16", 4),
        ("WAVEX", "FLOAT", 8),
        ("RF64", "PCM_24", 6),
        ("W64", "DOUBLE", 16),
        ("AIFF", "PCM_16", 4),
    ],
)
def test_truncated_container_warns_how_many_frames_are_missing(
    container, subtype, bytes_per_frame, tmp_path
):
    """libsndfile writes the sample data last, so cutting k frames' worth of bytes
    leaves the first 300 - k frames."""
    samples = random_pcm(16, frames=300)
    path = tmp_path / "cut.snd"
    # Integers go to integer files as they are, floats to float files as they are.
    data = samples.astype(np.int16) if subtype.startswith("PCM") else samples / 2.0**15
    soundfile.write(path, data, RATE, subtype=subtype, format=container)
    path.write_bytes(path.read_bytes()[: -(120 * bytes_per_frame + 1)])  # 120.x frames
    source = open_input(str(path))
    assert source.shape == (2, 179)
    assert source.warnings == (
        f"{path}: the file is cut short: 121 of the 300 frames its "
        "header announces are missing; read the 179 that are there",
    )
    assert same_bits(read_all(path)[1], scaled(samples[:179].T, 16))


# --- compressed formats: round trips within the codec's tolerance -------------


def sine(frequency, rate, frames, amplitude=0.5):
    return amplitude * np.sin(2 * np.pi * frequency * np.arange(frames) / rate)


@pytest.mark.parametrize(
    "container, subtype, rate, tolerance",
    [
        ("FLAC", "PCM_16", 16000, 2.0**-15),  # lossless up to the 16-bit rounding
        ("OGG", "VORBIS", 16000, 0.05),
        ("OGG", "OPUS", 48000, 0.05),
        ("MP3", "MPEG_LAYER_III", 16000, 0.05),
    ],
)
def test_compressed_round_trip_stays_within_the_codec_tolerance(
    container, subtype, rate, tolerance, tmp_path
):
    if container not in soundfile.available_formats():
        pytest.skip(f"this libsndfile cannot write {container}")
    x = sine(440, rate, 12000)
    stereo = np.stack([x, -x], axis=1)
    path = tmp_path / "x.sound"
    soundfile.write(path, stereo, rate, format=container, subtype=subtype)
    source, rows = read_all(path)
    assert source.source_format == f"{container} {subtype}"
    assert (source.sample_rate, source.channels) == (rate, 2)
    assert source.warnings == ()  # a whole stream is not taken for a cut one
    assert rows.shape == (2, 12000)
    # Lossy codecs smear the first and last few milliseconds.
    inner = slice(2000, 10000)
    assert np.abs(rows[:, inner] - stereo.T[:, inner]).max() < tolerance


def test_truncated_mp3_is_read_as_far_as_it_decodes_and_its_decoder_heard(tmp_path, capfd):
    """An MP3 header announces its length; cut in half, about half of it decodes.
    Its Xing frame still gives the whole stream's size, which libmpg123
    complains of on standard error: that line comes back as the file's warning."""
    if "MP3" not in soundfile.available_formats():
        pytest.skip("this libsndfile cannot write MP3")
    soundfile.write(tmp_path / "x.mp3", np.stack([sine(440, 16000, 16000)] * 2, axis=1), 16000)
    data = (tmp_path / "x.mp3").read_bytes()
    (tmp_path / "x.mp3").write_bytes(data[: len(data) // 2])
    capfd.readouterr()
    source, rows = read_all(tmp_path / "x.mp3")
    cut, heard = source.warnings
    found = re.fullmatch(
        rf"{re.escape(str(tmp_path))}/x\.mp3: the file is cut short: (\d+) "
        r"of the 16000 frames its header announces are missing; read the "
        r"(\d+) that are there",
        cut,
    )
    assert found, cut
    missing, present = int(found[1]), int(found[2])
    assert missing + present == 16000 and 4000 < present < 12000
    assert rows.shape == source.shape == (2, present)
    assert re.fullmatch(
        rf"{re.escape(str(tmp_path))}/x\.mp3: the decoder reported: [^;]*Xing stream size off.*",
        heard,
    ), heard
    assert "\n" not in heard
    assert capfd.readouterr().err == ""  # nothing reached the terminal


@pytest.mark.parametrize("frames", [20000, 20001])
def test_truncated_flac_is_read_as_far_as_it_decodes(frames, tmp_path):
    """FLAC's header holds the stream's length; a cut file gives its whole
    blocks, sample for sample, and says how many frames it lacks."""
    samples = random_pcm(16, frames)
    soundfile.write(tmp_path / "x.flac", samples.astype(np.int16), RATE)
    data = (tmp_path / "x.flac").read_bytes()
    (tmp_path / "x.flac").write_bytes(data[: len(data) // 2])
    source, rows = read_all(tmp_path / "x.flac")
    (warning,) = source.warnings
    found = re.fullmatch(
        rf"{re.escape(str(tmp_path))}/x\.flac: the file is cut short: (\d+) of the "
        rf"{frames} frames its header announces are missing; read the (\d+) that are there"
        r"( \(libsndfile: .+\))?",
        warning,
    )
    assert found, warning
    missing, present = int(found[1]), int(found[2])
    assert missing + present == frames and frames // 4 < present < frames * 3 // 4
    assert same_bits(rows, scaled(samples[:present].T, 16))


@pytest.mark.parametrize("subtype, rate", [("VORBIS", 16000), ("OPUS", 48000)])
def test_truncated_ogg_is_read_as_far_as_it_decodes(subtype, rate, tmp_path):
    """An Ogg stream announces no length; a cut one lacks the page that closes it."""
    x = np.random.default_rng(2).standard_normal((3 * rate, 2)) * 0.1
    soundfile.write(tmp_path / "x.ogg", x, rate, format="OGG", subtype=subtype)
    data = (tmp_path / "x.ogg").read_bytes()
    (tmp_path / "x.ogg").write_bytes(data[: len(data) // 2])
    source, rows = read_all(tmp_path / "x.ogg")
    (warning,) = source.warnings
    found = re.fullmatch(
        rf"{re.escape(str(tmp_path))}/x\.ogg: the file is cut short: it ends without "
        r"the page that closes its stream; read the (\d+) frames that decode",
        warning,
    )
    assert found, warning
    assert rows.shape == source.shape == (2, int(found[1]))
    assert 3 * rate // 4 < rows.shape[1] < 3 * rate * 3 // 4


def test_decoder_output_is_taken_and_standard_error_restored_on_failure(capfd):
    """Whatever happens while a decoder runs, descriptor 2 is the terminal's again after."""
    from quorvel.reading import signals as inputs

    with pytest.raises(RuntimeError), inputs._decoder_output() as said:
        os.write(2, b"Note: first\n\nWarning: second\n")
        raise RuntimeError
    assert said == ["Note: first", "Warning: second"]
    os.write(2, b"after\n")
    assert capfd.readouterr().err == "after\n"
    assert inputs._decoder_warning("a.mp3", ["x", "y", "x", "z", "w"]) == (
        "a.mp3: the decoder reported: x; y; z (and 1 more)"
    )


# --- resampling and mono --------------------------------------------------------


@pytest.mark.parametrize(
    "frames, rate, new_rate, length",
    [
        (22050, 44100, 16000, 8000),  # exactly 8000
        (1000, 48000, 44100, 919),  # 918.75
        (12345, 8000, 8001, 12347),  # 12346.543125
        (1000, 16000, 44100, 2756),  # 2756.25
        (1, 44100, 16000, 0),  # 0.36...
    ],
)
def test_resampled_length_is_the_scaled_length_rounded(frames, rate, new_rate, length, tmp_path):
    soundfile.write(tmp_path / "x.wav", np.zeros((frames, 2)), rate, subtype="FLOAT")
    source = open_input(str(tmp_path / "x.wav"), sample_rate=new_rate)
    assert source.shape == (2, length)
    assert source.sample_rate == new_rate
    assert read_all(tmp_path / "x.wav", sample_rate=np.int64(new_rate))[1].shape == (2, length)


def test_resampling_keeps_the_frequency_of_a_sine(tmp_path):
    """A 1 kHz sine at 44.1 kHz becomes the same sine sampled at 16 kHz."""
    x = sine(1000, 44100, 22050)
    soundfile.write(tmp_path / "x.wav", np.stack([x, -x], axis=1), 44100, subtype="FLOAT")
    source, rows = read_all(tmp_path / "x.wav", sample_rate=16000)
    assert (source.sample_rate, source.channels, rows.shape) == (16000, 2, (2, 8000))
    expected = sine(1000, 16000, 8000)
    inner = slice(200, 7800)  # the filter's edges
    assert np.abs(rows[0, inner] - expected[inner]).max() < 1e-3
    assert np.abs(rows[1, inner] + expected[inner]).max() < 1e-3
    assert np.argmax(np.abs(np.fft.rfft(rows[0]))) == 1000 * 8000 // 16000


def test_same_rate_is_not_resampled(tmp_path):
    samples = random_pcm(16)
    soundfile.write(tmp_path / "x.wav", samples.astype(np.int16), RATE)
    _, rows = read_all(tmp_path / "x.wav", sample_rate=RATE)
    assert same_bits(rows, scaled(samples.T, 16))


def test_mono_is_the_float64_mean_of_the_channels_rounded_once(tmp_path):
    """24-bit channels are exact in float32 but their sum is not: the sum of the
    integers, divided once in float64, is what rounding only at the end gives."""
    samples = random_pcm(24, channels=3)
    soundfile.write(tmp_path / "x.wav", (samples << 8).astype(np.int32), RATE, subtype="PCM_24")
    source, rows = read_all(tmp_path / "x.wav", mono=True)
    expected = (samples.sum(axis=1) / (3 * 2.0**23)).astype(np.float32)
    assert same_bits(rows, expected[None, :])
    assert (source.shape, source.channels) == ((1, len(samples)), 3)


def test_mono_and_resampling_together(tmp_path):
    x = sine(500, 48000, 4800)
    soundfile.write(tmp_path / "x.wav", np.stack([x, 0.5 * x], axis=1), 48000, subtype="FLOAT")
    _, rows = read_all(tmp_path / "x.wav", mono=True, sample_rate=16000)
    expected = 0.75 * sine(500, 16000, 1600)
    assert rows.shape == (1, 1600)
    assert np.abs(rows[0, 100:1500] - expected[100:1500]).max() < 1e-3


@pytest.mark.parametrize(
    "options", [{}, {"mono": True}, {"sample_rate": 11025}, {"sample_rate": 11025, "mono": True}]
)
def test_small_blocks_and_single_rows_give_the_same_signals(options, tmp_path, monkeypatch):
    """Reading in blocks of a few frames, a row at a time, changes nothing."""
    samples = random_pcm(24, frames=3000, channels=3)
    soundfile.write(tmp_path / "x.wav", (samples << 8).astype(np.int32), RATE, subtype="PCM_24")
    whole = read_signals(str(tmp_path / "x.wav"), **options).data
    monkeypatch.setattr("quorvel.reading.signals._AUDIO_BLOCK_BYTES", 8 * 3 * 7)  # 7 frames a block
    _, rows = read_all(tmp_path / "x.wav", **options)
    assert same_bits(rows, whole)


def test_missing_resampler_is_named_with_its_extra(tmp_path, monkeypatch):
    soundfile.write(tmp_path / "x.wav", np.zeros((100, 1)), RATE)
    monkeypatch.setitem(sys.modules, "soxr", None)  # import soxr now fails
    with pytest.raises(ImportError, match=r"pip install 'quorvel\[resample\]'"):
        open_input(str(tmp_path / "x.wav"), sample_rate=16000)
    assert open_input(str(tmp_path / "x.wav"), sample_rate=RATE).shape == (1, 100)


@pytest.mark.parametrize("rate", [0, -8000, float("nan"), float("inf"), True, "16 kHz"])
def test_bad_sample_rate_is_refused(rate, tmp_path):
    soundfile.write(tmp_path / "x.wav", np.zeros((10, 1)), RATE)
    with pytest.raises(ValueError, match="sample_rate must be a positive number"):
        open_input(str(tmp_path / "x.wav"), sample_rate=rate)


@pytest.mark.parametrize(
    "given, rate",
    [
        ("16000", 16000.0),
        ("16k", 16000.0),
        ("44.1k", 44100.0),
        ("22.05k", 22050.0),  # 22.05 * 1000 in floats is 22050.000000000004
        (" 8K ", 8000.0),
        (".5k", 500.0),
        ("22050.5", 22050.5),
        (48000, 48000.0),
        (11025.0, 11025.0),
    ],
)
def test_sample_rates_are_read_with_thousands(given, rate):
    assert parse_rate(given) == rate
    assert type(parse_rate(given)) is float


@pytest.mark.parametrize(
    "given", ["0", "0k", "-16k", "nan", "inf", "16 kHz", "16kHz", "k", "", "1e4", "16 k", 0, -1.0]
)
def test_sample_rate_text_that_is_no_rate_is_refused(given):
    with pytest.raises(ValueError, match=r"sample_rate must be a positive number .*16k"):
        parse_rate(given)


def test_sample_rate_with_thousands_resamples(tmp_path):
    soundfile.write(tmp_path / "x.wav", np.zeros((800, 1)), RATE)
    signals = read_signals(str(tmp_path / "x.wav"), sample_rate="16k")
    assert (signals.sample_rate, signals.data.shape) == (16000.0, (1, 1600))


@pytest.mark.parametrize(
    "rates, expected",
    [
        ([], None),
        ([16000.0, 16000, None], None),
        ([None, None], None),
        (
            [48000, 16000.0, None, 44100, 16000],
            "inputs have different sample rates (16000, 44100 and 48000 Hz): their "
            "fingerprints are not comparable; resample them to one rate "
            "(--sample-rate, sample_rate=...)",
        ),
        ([8000, 22050.5], "inputs have different sample rates (8000 and 22050.5 Hz)"),
    ],
)
def test_mixed_sample_rates_are_named(rates, expected):
    found = mixed_rate_warning(rates)
    if expected is None:
        assert found is None
    else:
        assert found is not None and found.startswith(expected), found


# --- text tables ----------------------------------------------------------------

A = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]

# name: (text, options, expected rows or the start of the error after "t.csv")
CSV_CASES = {
    # delimiters
    "comma": ("1,2,3\n4,5,6\n", {}, A),
    "semicolon": ("1;2;3\n4;5;6\n", {}, A),
    "tab": ("1\t2\t3\n4\t5\t6\n", {}, A),
    "numpy.savetxt": (
        "1.000000000000000000e+00 2.000000000000000000e+00 "
        "3.000000000000000000e+00\n4.000000000000000000e+00 "
        "5.000000000000000000e+00 6.000000000000000000e+00\n",
        {},
        A,
    ),
    "padded whitespace": ("  1   2  3\n4 5 6  \n", {}, A),
    "a tab among spaces makes tab the delimiter": (
        "1  2\t3\n4 5 6\n",
        {},
        ", line 1, column 1: '1  2' is not a number (delimiter: tab)",
    ),
    "spaces around cells, CRLF, blank lines": ("1 , 2,3\r\n\r\n4,5 ,6\r\n\n", {}, A),
    "quoted fields": ('"x;1","y"\n"1",2,3\n4,"5",6\n', {"header": True, "layout": "rows"}, A),
    "given tab by name": ("1\t2\t3\n4\t5\t6\n", {"delimiter": "tab"}, A),
    "given whitespace": ("1 2 3\n4 5 6\n", {"delimiter": "whitespace"}, A),
    "given semicolon with decimal commas": (
        "1;2,5\n",
        {"delimiter": ";"},
        ", line 1, column 2: '2,5' is not a number (delimiter: ';'); if commas are "
        "decimal marks, say so (--decimal ',', decimal=',')",
    ),
    "ambiguous delimiter": (
        "1;2,5\n",
        {},
        ", line 1: the delimiter is ambiguous: the line holds ',' and ';'; give it "
        "(--delimiter, delimiter=...); if commas are decimal marks, say so "
        "(--decimal ',', decimal=',')",
    ),
    "savetxt read with a comma": (
        "# x, y\n1 2\n",
        {},
        ", line 2, column 1: '1 2' is not a number (delimiter: ',')",
    ),
    # headers
    "text header": ("time,a,b\n1,2,3\n4,5,6\n", {"layout": "rows"}, A),
    "header with BOM and a hash": ("\ufeff# id,x,y\n1,2,3\n4,5,6\n", {"layout": "rows"}, A),
    "header with a typo is still text": ("tme,x,y\n1,2,3\n4,5,6\n", {"layout": "rows"}, A),
    "empty field in line 1": (
        "1,,3\n4,5,6\n",
        {},
        ", line 1, column 2: '' is not a number (an empty field); if "
        "line 1 is a header, say so (--header, header=True)",
    ),
    "NA in line 1": (
        "NA,2,3\n4,5,6\n",
        {},
        ", line 1, column 1: 'NA' is not a number (a missing value); if line 1 is a "
        "header, say so (--header, header=True); fill missing values with --missing",
    ),
    "all-numeric line 1 is data": ("0,1,2\n4,5,6\n", {}, [[0.0, 1.0, 2.0], [4.0, 5.0, 6.0]]),
    "all-numeric header dropped when asked": (
        "0,1,2\n1,2,3\n4,5,6\n",
        {"header": True, "layout": "rows"},
        A,
    ),
    "no-header keeps a text line": (
        "a,b,c\n1,2,3\n",
        {"header": False},
        ", line 1, column 1: 'a' is not a number",
    ),
    "only a header": ("a,b\n\n", {}, ": no line of numbers"),
    "empty file": ("", {}, ": no line of numbers"),
    # pandas' DataFrame.to_csv() with its index column
    "pandas index header, read as is": (
        ",0,1,2\n0,1,2,3\n1,4,5,6\n",
        {},
        ", line 1, column 1: '' is not a number (an empty field); if line 1 is a header",
    ),
    "pandas index header, rows": (
        ",0,1,2\n0,1,2,3\n1,4,5,6\n",
        {"header": True, "skip_columns": 1, "layout": "rows"},
        A,
    ),
    "pandas series per column": (
        ",a,b\n0,1.0,4.0\n1,2.0,5.0\n2,3.0,6.0\n",
        {"layout": "columns", "skip_columns": 1},
        A,
    ),
    "time column skipped whatever it holds": (
        "t,x\n2024-01-01,1\n2024-01-02,2\n",
        {"layout": "columns", "skip_columns": 1},
        [[1.0, 2.0]],
    ),
    "columns": ("1,4\n2,5\n3,6\n", {"layout": "columns"}, A),
    # a header over short lines: one series per column, read the wrong way round
    "header over short lines": (
        "a,b\n1,2\n3,4\n",
        {},
        ", line 1: a header names the columns (a, b) and each line holds only 2 "
        "samples: this is how one series per column looks when read one signal "
        "per line; read it with --layout columns (layout='columns')",
    ),
    "pandas index skipped, layout not given": (
        ",a,b\n0,1,2\n1,3,4\n",
        {"skip_columns": 1},
        ", line 1: a header names the columns (a, b) and each line holds only 2 samples",
    ),
    "tab-separated series under a header": (
        "x\ty\tz\n1\t2\t3\n",
        {},
        ", line 1: a header names the columns (x, y, z) and each line holds only 3 samples",
    ),
    "seven samples under a header": (
        "a,b,c,d,e,f,g\n1,2,3,4,5,6,7\n",
        {},
        ", line 1: a header names the columns (a, b, c, d, e and 2 more) and each "
        "line holds only 7 samples",
    ),
    "eight samples under a header are a signal": (
        "a,b,c,d,e,f,g,h\n1,2,3,4,5,6,7,8\n",
        {},
        [[1, 2, 3, 4, 5, 6, 7, 8]],
    ),
    "short lines under a header read as rows when asked": (
        "a,b\n1,2\n",
        {"layout": "rows"},
        [[1, 2]],
    ),
    "short lines without a header are signals": ("1,2\n3,4\n", {}, [[1, 2], [3, 4]]),
    # decimal commas
    "decimal commas between semicolons": (
        "0,5;1,25;-3\n4;5,5;6e1\n",
        {"decimal": ","},
        [[0.5, 1.25, -3], [4, 5.5, 60]],
    ),
    "decimal commas between tabs": ("0,5\t1\n2\t3,75\n", {"decimal": ","}, [[0.5, 1], [2, 3.75]]),
    "decimal commas between spaces": ("0,5 1\n2 ,75\n", {"decimal": ","}, [[0.5, 1], [2, 0.75]]),
    "decimal commas under a header": (
        "a;b\n0,5;1\n2;-0,125\n",
        {"decimal": ",", "layout": "columns"},
        [[0.5, 2], [1, -0.125]],
    ),
    "decimal commas with the delimiter given": (
        "0,5;1\n",
        {"decimal": ",", "delimiter": ";"},
        [[0.5, 1]],
    ),
    "a point is not a decimal mark with decimal commas": (
        "1;2.5\n",
        {"decimal": ","},
        ", line 1, column 2: '2.5' is not a number (delimiter: ';', decimal mark: ',')",
    ),
    "a thousands point is not read as a decimal": (
        "1;1.000,5\n",
        {"decimal": ","},
        ", line 1, column 2: '1.000,5' is not a number",
    ),
    # missing values
    "empty fields read as zero": ("1,,3\n,5,6\n", {"missing": "zero"}, [[1, 0, 3], [0, 5, 6]]),
    "missing words read as zero": (
        "1,NA,n/a\nnull,None,<NA>\nNaN,2,3\n",
        {"missing": "zero"},
        [[1, 0, 0], [0, 0, 0], [0, 2, 3]],
    ),
    "missing values interpolated along lines": (
        "1,NA,NA,7\nnan,2,,n/a\n",
        {"missing": "interpolate"},
        [[1, 3, 5, 7], [2, 2, 2, 2]],
    ),
    "missing values interpolated along columns": (
        "1,\n,4\n3,\n5,10\n",
        {"missing": "interpolate", "layout": "columns"},
        [[1, 2, 3, 5], [4, 4, 7, 10]],
    ),
    "missing values with decimal commas": (
        "0,5;;1,5\n",
        {"missing": "interpolate", "decimal": ","},
        [[0.5, 1.0, 1.5]],
    ),
    "nan stays a value when allowed": (
        "nan,,3,,5\n",
        {"missing": "interpolate", "allow_nonfinite": True},
        [[np.nan, np.nan, 3, 4, 5]],
    ),
    "a line without values cannot be interpolated": (
        "1,2\n,NA\n",
        {"missing": "interpolate"},
        ", line 2: the signal on this line has no value at all",
    ),
    "a column without values cannot be interpolated": (
        "1,\n2,\n",
        {"missing": "interpolate", "layout": "columns"},
        ", column 2: the signal in this column has no value at all",
    ),
    "inf is not a missing value": (
        "1,inf\n",
        {"missing": "zero"},
        ", line 1, column 2: 'inf' is not a finite number",
    ),
    "everything skipped": (
        "1,2\n",
        {"skip_columns": 2},
        ", line 1: 2 fields, and 2 leading ones are skipped",
    ),
    # every other line holds exactly the expected numbers
    "short line": (
        "1,2,3\n4,5,6\n7,8\n",
        {},
        ", line 3: 2 fields where line 1 has 3 (column 3 is missing; delimiter: ',')",
    ),
    "long line": (
        "1,2,3\n4,5,6,7\n",
        {},
        ", line 2: 4 fields where line 1 has 3 (column 4 holds '7'",
    ),
    "empty field later": (
        "1,2\n3,\n",
        {},
        ", line 2, column 2: '' is not a number (an empty field); fill missing "
        "values with --missing zero or interpolate (missing='zero' or 'interpolate')",
    ),
    "non-number": ("t,x\n1,2\n3,abc\n", {}, ", line 3, column 2: 'abc' is not a number"),
    "underscore digits": ("1,2_0\n", {}, ", line 1, column 2: '2_0' is not a number"),
    "digits of another script": ("1,\u0662\n", {}, ", line 1, column 2: '\u0662' is not a number"),
    "nan refused": (
        "1,2\n3,nan\n",
        {},
        ", line 2, column 2: 'nan' is not a finite number; a NaN or infinity makes "
        "its row's whole fingerprint NaN (to read them anyway: --allow-nonfinite, "
        "allow_nonfinite=True); or fill missing values with --missing zero or interpolate",
    ),
    "-inf refused": ("1,-inf\n", {}, ", line 1, column 2: '-inf' is not a finite number"),
    "nan and inf allowed": (
        "1,NaN\n-inf,4\n",
        {"allow_nonfinite": True},
        [[1.0, np.nan], [-np.inf, 4.0]],
    ),
    "beyond float32": (
        "1,4e38\n",
        {"allow_nonfinite": True},
        ", line 1, column 2: '4e38' is outside the float32 range",
    ),
    "beyond float64": ("1,1e400\n", {}, ", line 1, column 2: '1e400' is outside the float32"),
    "largest float32 is fine": (
        "3.4028235e38,-3.4028235e38\n",
        {},
        [[3.4028234663852886e38, -3.4028234663852886e38]],
    ),
    "unterminated quote": ('1,2\n"3,4\n', {}, ", line 2: unexpected end of data"),
    "not UTF-8": (b"\xff\xfe1,2\n", {}, ": not a text file"),
}


@pytest.mark.parametrize("case", CSV_CASES)
def test_csv(case, tmp_path, monkeypatch):
    text, options, expected = CSV_CASES[case]
    monkeypatch.chdir(tmp_path)
    if isinstance(text, bytes):
        (tmp_path / "t.csv").write_bytes(text)
    else:
        (tmp_path / "t.csv").write_text(text, newline="")
    if isinstance(expected, str):
        with pytest.raises(InputError) as error:
            read_all("t.csv", csv=CsvOptions(**options))
        assert str(error.value).startswith("t.csv" + expected), str(error.value)
        assert "\n" not in str(error.value)
        return
    source, rows = read_all("t.csv", csv=CsvOptions(**options))
    assert same_bits(rows, np.array(expected, np.float32))
    assert (source.source_format, source.sample_rate, source.channels) == ("csv", None, None)


@pytest.mark.parametrize("suffix", [".tsv", ".txt", ".CSV"])
def test_tables_are_recognised_by_their_extension(suffix, tmp_path):
    (tmp_path / f"t{suffix}").write_text("1\t2\t3\n4\t5\t6\n")
    assert same_bits(read_signals(str(tmp_path / f"t{suffix}")).data, np.float32(A))


@pytest.mark.parametrize("rows", [1, 2, 3, 50])
@pytest.mark.parametrize("layout", ["rows", "columns"])
def test_table_chunks_hold_every_row_once(rows, layout, tmp_path):
    values = np.random.default_rng(1).standard_normal((7, 5))
    (tmp_path / "t.csv").write_text(
        "\n".join(",".join(repr(float(v)) for v in line) for line in values)
    )
    source = open_input(str(tmp_path / "t.csv"), csv=CsvOptions(layout=layout))
    chunks = list(source.chunks(rows))
    assert [len(c) for c in chunks[:-1]] == [rows] * (len(chunks) - 1)
    expected = values if layout == "rows" else values.T
    assert same_bits(np.concatenate(chunks), expected)
    assert source.shape == expected.shape


@pytest.mark.parametrize(
    "options, message",
    [
        ({"delimiter": "ab"}, "delimiter must be one character"),
        ({"delimiter": "."}, "delimiter must be one character"),
        ({"delimiter": "\n"}, "delimiter must be one character"),
        ({"layout": "diagonal"}, "layout must be 'rows', 'columns' or None"),
        ({"skip_columns": -1}, "skip_columns must be a whole number"),
        ({"skip_columns": 1.5}, "skip_columns must be a whole number"),
        ({"header": "yes"}, "header must be None, True or False"),
        ({"decimal": ";"}, "decimal must be '.' or ','"),
        ({"decimal": ",", "delimiter": ","}, "with decimal ',' the delimiter cannot be ','"),
        ({"missing": "drop"}, "missing must be 'error', 'zero' or 'interpolate'"),
    ],
)
def test_bad_table_options_are_refused(options, message):
    with pytest.raises(ValueError, match=message):
        CsvOptions(**options)


# --- .npy --------------------------------------------------------------------------

FLOAT32_MAX = float(np.finfo(np.float32).max)


@pytest.mark.parametrize(
    "array, index",
    [
        (np.array([1.0, -4e38, 5e38]), "index 1"),
        (np.array([[0.0, 1.0], [2.0, 1e300]]), "index (1, 1)"),
        (np.asfortranarray([[0.0, 1.0], [-1e39, 1e300]]), "index (1, 0)"),
    ],
)
@pytest.mark.parametrize("rows", [1, 5])
def test_float64_npy_beyond_float32_is_refused_at_its_first_position(array, index, rows, tmp_path):
    np.save(tmp_path / "x.npy", array)
    source = open_input(str(tmp_path / "x.npy"))
    with pytest.raises(
        InputError,
        match=rf"x\.npy: the value \S+ at {re.escape(index)} is "
        "outside the float32 range",
    ):
        list(source.chunks(rows))


def test_float64_npy_within_float32_or_infinite_is_read(tmp_path):
    """The largest float32, a value that rounds down to it, and infinities stay as they are."""
    array = np.array([FLOAT32_MAX, np.nextafter(2.0**128 - 2.0**103, 0), np.inf, -np.inf, np.nan])
    np.save(tmp_path / "x.npy", array)
    data = read_signals(str(tmp_path / "x.npy")).data
    assert same_bits(data, np.float32([FLOAT32_MAX, FLOAT32_MAX, np.inf, -np.inf, np.nan]))


# --- .npz ----------------------------------------------------------------------------

NPZ_ARRAYS = {
    "rows": np.arange(21.0).reshape(7, 3) - 10,
    "one": np.arange(5, dtype=np.int16),
    "fortran": np.asfortranarray(np.arange(12, dtype=np.float32).reshape(3, 4)),
    "big_endian": np.linspace(-1, 1, 10).reshape(5, 2).astype(">f8"),
    "empty": np.zeros((0, 4)),
}


@pytest.mark.parametrize("save", [np.savez, np.savez_compressed])
@pytest.mark.parametrize("name", NPZ_ARRAYS)
@pytest.mark.parametrize("rows", [1, 3, 50])
def test_npz_arrays_are_read_by_name(save, name, rows, tmp_path):
    save(tmp_path / "x.npz", **NPZ_ARRAYS)
    array = NPZ_ARRAYS[name]
    source = open_input(f"{tmp_path}/x.npz/{name}")
    assert (source.path, source.shape, source.source_format) == (
        f"{tmp_path}/x.npz/{name}",
        array.shape,
        "npy",
    )
    chunks = [np.asarray(chunk, np.float32) for chunk in source.chunks(rows)]
    got = np.concatenate(chunks) if array.ndim == 2 else chunks[0]
    assert same_bits(got, array.astype(np.float32))


@pytest.mark.parametrize("save", [np.savez, np.savez_compressed])
def test_npz_member_beyond_float32_is_refused_where_it_is(save, tmp_path):
    save(tmp_path / "x.npz", a=np.array([[0.0, 1.0], [2.0, 1e300]]))
    source = open_input(f"{tmp_path}/x.npz/a")
    with pytest.raises(InputError, match=r"x\.npz/a: the value 1e\+300 at index \(1, 1\)"):
        list(source.chunks(1))


def test_npz_of_one_array_is_read_by_its_own_name(tmp_path):
    np.savez(tmp_path / "x.npz", np.arange(3.0))
    assert same_bits(read_signals(str(tmp_path / "x.npz")).data, np.float32([0, 1, 2]))


NPZ_REFUSALS = {
    "several arrays named as a whole": (
        "x.npz",
        "x.npz: an .npz archive of 2 arrays (a, words); name the one to read as x.npz/NAME",
    ),
    "words": ("x.npz/words", "x.npz/words: the array holds <U3 values; expected real numbers"),
    "no such array": ("x.npz/b", "x.npz/b: x.npz holds no array named 'b' (it holds a, words)"),
    "three dimensions": ("cube.npz/c", "cube.npz/c: the array has 3 dimensions, shape (2, 2, 2)"),
    "not an archive": ("t.csv/a", "t.csv/a: no such file (t.csv is a file, but not an .npz"),
    "fingerprint archive": (
        "fp.npz/a.wav",
        "fp.npz/a.wav: a fingerprint archive written by quorvel (it holds "
        "__quorvel__/... metadata), not signals to fingerprint",
    ),
    "fingerprint archive as a whole": ("fp.npz", "fp.npz: a fingerprint archive written"),
    "zip of other files": ("other.npz", "other.npz: not a readable .npz file"),
}


@pytest.mark.parametrize("case", NPZ_REFUSALS)
def test_npz_refusals_name_the_array(case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    np.savez("x.npz", a=np.zeros(3), words=np.array(["abc", "de"]))
    np.savez("cube.npz", c=np.zeros((2, 2, 2)))
    np.savez("fp.npz", **{"a.wav": np.zeros((1, 4), np.float32), "__quorvel__/J": np.int32(8)})
    with zipfile.ZipFile("other.npz", "w") as archive:
        archive.writestr("notes.txt", "1,2\n")
    (tmp_path / "t.csv").write_text("1,2\n")
    name, message = NPZ_REFUSALS[case]
    with pytest.raises(InputError) as error:
        read_signals(name)
    assert str(error.value).startswith(message), str(error.value)


# --- labels of rows -------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, options, labels",
    [
        (",a,b\n0,1.0,4.0\n1,2.0,5.0\n", {"layout": "columns", "skip_columns": 1}, ("a", "b")),
        ("x;y ; z\n1;2;3\n", {"layout": "columns"}, ("x", "y", "z")),
        ("s1,1,2\ns2,3,4\n", {"skip_columns": 1}, ("s1", "s2")),
        (
            "id,t,v\nfirst,0,1\nsecond,0,2\n",
            {"skip_columns": 2, "layout": "rows"},
            ("first", "second"),
        ),
        ("1,2\n3,4\n", {}, None),
        ("1,2\n3,4\n", {"layout": "columns"}, None),
        ("a,b\n1,2\n", {"layout": "rows"}, None),
    ],
)
def test_table_labels_name_the_signals(text, options, labels, tmp_path):
    (tmp_path / "t.csv").write_text(text)
    signals = read_signals(str(tmp_path / "t.csv"), **options)
    assert signals.labels == labels
    assert labels is None or len(labels) == signals.data.shape[0]


def test_arrays_and_audio_have_no_labels(tmp_path):
    np.save(tmp_path / "x.npy", np.zeros((2, 3)))
    soundfile.write(tmp_path / "x.wav", np.zeros((10, 2)), RATE)
    assert read_signals(str(tmp_path / "x.npy")).labels is None
    assert open_input(str(tmp_path / "x.wav")).labels is None


# --- kinds by content, and refusals -------------------------------------------------


def test_kind_is_found_from_the_contents(tmp_path):
    np.save(tmp_path / "a.npy", np.arange(4.0))
    (tmp_path / "a.npy").rename(tmp_path / "array.wav")
    soundfile.write(tmp_path / "sound.csv", np.zeros((10, 2)), RATE, format="WAV")
    assert read_signals(str(tmp_path / "array.wav")).source_format == "npy"
    assert read_signals(str(tmp_path / "sound.csv")).source_format == "WAV PCM_16"


UNREADABLE = {
    "missing": (None, "x.wav", "x.wav: no such file"),
    "directory": ("dir", "x.npy", "x.npy: cannot read: Is a directory"),
    "not a wav": (b"RIFX" + bytes(40), "x.wav", "x.wav: libsndfile cannot read it: "),
    "zip named npy": (b"PK\3\4 not numpy at all", "x.npy", "x.npy: not a readable .npy file"),
    "text of unknown kind": (
        b"1,2\n",
        "x.dat",
        "x.dat: unknown file type: not a .npy array, not audio that libsndfile reads (",
    ),
    "no extension": (b"1,2\n", "x", "x: unknown file type"),
    "bad npy header": (b"\x93NUMPY\x01\x00\x02\x00{}", "x.npy", "x.npy: not a readable .npy"),
}


@pytest.mark.parametrize("case", UNREADABLE)
def test_unreadable_file_is_refused_in_one_line(case, tmp_path, monkeypatch):
    contents, name, message = UNREADABLE[case]
    monkeypatch.chdir(tmp_path)
    if contents == "dir":
        (tmp_path / name).mkdir()
    elif contents is not None:
        (tmp_path / name).write_bytes(contents)
    with pytest.raises(InputError) as error:
        open_input(name)
    assert str(error.value).startswith(message)
    assert "\n" not in str(error.value)
    assert isinstance(error.value, ValueError)


# --- read_signals ----------------------------------------------------------------------


def test_read_signals_gives_float32_and_the_metadata(tmp_path):
    samples = random_pcm(16)
    soundfile.write(tmp_path / "x.flac", samples.astype(np.int16), 22050)
    signals = read_signals(str(tmp_path / "x.flac"))
    assert same_bits(signals.data, scaled(samples.T, 16))
    assert (signals.source_format, signals.sample_rate, signals.channels) == (
        "FLAC PCM_16",
        22050,
        2,
    )
    np.save(tmp_path / "x.npy", np.arange(5, dtype=np.int16))
    signals = read_signals(str(tmp_path / "x.npy"))
    assert same_bits(signals.data, np.arange(5, dtype=np.float32))
    assert (signals.source_format, signals.sample_rate, signals.channels) == ("npy", None, None)


def test_read_signals_warns_of_a_truncated_file(tmp_path):
    samples = random_pcm(16, frames=100)
    (tmp_path / "x.wav").write_bytes(riff_wav(1, 2, 2, samples.astype("<i2").tobytes())[:-40])
    with pytest.warns(InputWarning, match=r"x\.wav: the file is cut short: 10 of the 100"):
        signals = read_signals(str(tmp_path / "x.wav"))
    assert same_bits(signals.data, scaled(samples[:90].T, 16))


@pytest.mark.parametrize(
    "name, options, message",
    [
        ("x.npy", {"sample_rate": 16000}, "x.npy: sample_rate applies only to audio"),
        ("x.csv", {"mono": True}, "x.csv: mono applies only to audio"),
        ("x.wav", {"layout": "columns"}, "x.wav: layout applies only to text tables"),
        ("x.npy", {"header": True}, "x.npy: header applies only to text tables"),
    ],
)
def test_read_signals_refuses_options_that_do_not_apply(
    name, options, message, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    np.save("x.npy", np.zeros(4))
    (tmp_path / "x.csv").write_text("1,2\n")
    soundfile.write("x.wav", np.zeros((4, 1)), RATE)
    with pytest.raises(InputError, match=message):
        read_signals(name, **options)


def test_read_signals_refuses_unknown_options(tmp_path):
    (tmp_path / "x.csv").write_text("1,2\n")
    with pytest.raises(TypeError, match="unexpected keyword argument 'delimeter'"):
        read_signals(str(tmp_path / "x.csv"), delimeter=";")


# --- collecting .npz archives and standard input -----------------------------------------


@pytest.fixture
def archives(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.makedirs("data/sub")
    np.save("data/a.npy", np.zeros(4))
    np.savez("data/sub/x.npz", train=np.ones((2, 8)), test=np.arange(3.0))
    np.savez_compressed("data/z.npz", only=np.zeros((1, 5)))
    with zipfile.ZipFile("data/docs.zip", "w") as archive:
        archive.writestr("readme.txt", "words")
    return tmp_path


def test_npz_archives_are_one_input_per_array(archives):
    from quorvel.reading.collect import collect_inputs

    collection = collect_inputs(["data"])
    assert [(item.key, item.member) for item in collection.inputs] == [
        ("data/a.npy", None),
        ("data/sub/x.npz/train", "train"),  # in the order the archive stores them
        ("data/sub/x.npz/test", "test"),
        ("data/z.npz/only", "only"),
    ]
    assert collection.unknown == 1  # the zip of other files
    shapes = [open_input(item.location).shape for item in collection.inputs]
    assert shapes == [(4,), (2, 8), (3,), (1, 5)]


def test_npz_archive_outside_the_working_directory_keeps_its_name_in_keys(archives):
    from quorvel.reading.collect import collect_inputs

    os.chdir("data/sub")
    collection = collect_inputs([str(archives / "data/z.npz")])
    assert [item.key for item in collection.inputs] == ["z.npz/only"]


def test_fingerprint_archive_among_inputs_is_refused(archives):
    from quorvel.reading.collect import collect_inputs

    np.savez("data/fp.npz", **{"a.npy": np.zeros((1, 4)), "__quorvel__/J": np.int32(8)})
    with pytest.raises(InputError, match=r"^data/fp\.npz: a fingerprint archive written by"):
        collect_inputs(["data"])


STDIN_CASES = {
    "npy": (lambda path: np.save(path, np.arange(3.0)), ".npy", ["-"]),
    "npz": (lambda path: np.savez(path, a=np.zeros(2), b=np.ones(2)), ".npz", ["-/a", "-/b"]),
    "text": (lambda path: pathlib.Path(path).write_text("1;2.5\n"), ".txt", ["-"]),
    "wav": (lambda path: soundfile.write(path, np.zeros((8, 1)), RATE, format="WAV"), "", ["-"]),
}


@pytest.mark.parametrize("case", STDIN_CASES)
def test_standard_input_is_spooled_and_keyed_by_its_contents(case, tmp_path, monkeypatch):
    import io

    from quorvel.reading.collect import collect_inputs, spooled_standard_input

    make, suffix, keys = STDIN_CASES[case]
    monkeypatch.chdir(tmp_path)
    make("made")
    made = tmp_path / ("made.npy" if case == "npy" else "made.npz" if case == "npz" else "made")
    data = io.BytesIO(made.read_bytes())
    with spooled_standard_input(["x.npy", "-"], data) as path:
        assert path is not None and os.path.splitext(path) == (
            path[: len(path) - len(suffix)],
            suffix,
        )
        collection = collect_inputs(["-"], standard_input=path)
        assert [item.key for item in collection.inputs] == keys
        for item in collection.inputs:
            open_input(item.location)
    assert not os.path.exists(path)
    with spooled_standard_input(["x.npy"], io.BytesIO(b"unread")) as nothing:
        assert nothing is None


def test_errors_about_standard_input_name_it(tmp_path):
    import io

    from quorvel.reading.collect import collect_inputs, spooled_standard_input

    with pytest.raises(InputError, match=r"^standard input, line 1, column 2: 'x' is not a"):
        with spooled_standard_input(["-"], io.BytesIO(b"1,x\n")) as path:
            open_input(path)
    with pytest.raises(InputError, match="only by the command line"):
        collect_inputs(["-"])
