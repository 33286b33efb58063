"""Example recordings that the package makes itself, for the guide's and the
gallery's examples: a small collection of music and speech, and the queries
the identification guide matches against it.

Nothing is downloaded. The recordings are rendered by this module's own
synthesis (NumPy): pieces of music played by additive instruments over a bass
line and drums, and sentences of synthetic speech (vowels shaped by formants
over a voiced source, with noise for the consonants). They are written on
first use into a cache folder, as WAV files (16-bit PCM, mono, 16 kHz), and
the same on every machine and every run: each is made from a seed of its own.

The folder is ``$QUORVEL_DATA`` when that is set, else ``quorvel`` under
``$XDG_CACHE_HOME`` (``~/.cache`` by default), with a subfolder per version of
the recipe, so that a newer recipe never mixes with older files.

Run as ``python -m quorvel.examples`` it writes the files when they are
missing and prints the folder that holds them.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile

import numpy as np
import soundfile  # type: ignore[import-untyped]
from numpy.typing import NDArray

RATE = 16000  # Hz, every example recording's sample rate
SECONDS = 20  # the length of each recording of the collection
MUSIC = 16  # pieces of music in the collection: music-01.wav ...
SPEECH = 8  # recordings of speech: speech-01.wav ...
RECIPE = 1  # the version of the synthesis; a new one writes a new folder

# The identification guide's queries: 10 s of one piece from 5.5 s on, under
# white noise as loud as the music (0 dB SNR) and 6 dB quieter; and 10 s of a
# piece made the same way but not in the collection.
NOISY_SOURCE = "music-07.wav"
NOISY_START = 5.5
QUERY_SECONDS = 10
_OUTSIDE_SEED = 10_000

_FOLDER = "music"


def home() -> str:
    """The folder that holds the example recordings, written there when missing.

    Returns
    -------
    str
        ``.../examples-RECIPE`` under ``$QUORVEL_DATA`` or the user's cache:
        it holds ``music/`` (the collection), ``noisy.wav`` and ``other.wav``.

    Raises
    ------
    OSError
        When the cache folder cannot be written.

    Examples
    --------
    >>> import os
    >>> from quorvel import examples
    >>> sorted(os.listdir(examples.home()))
    ['music', 'noisy.wav', 'other.wav']
    """
    base = os.environ.get("QUORVEL_DATA") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
        "quorvel",
    )
    folder = os.path.join(base, f"examples-{RECIPE}")
    if not os.path.isdir(folder):
        os.makedirs(base, exist_ok=True)
        # Written whole beside the folder and renamed into place, so that a
        # run stopped half way, or two at once, never leaves half a collection.
        scratch = tempfile.mkdtemp(prefix=".examples-", dir=base)
        try:
            _write_all(scratch)
            try:
                os.rename(scratch, folder)
            except OSError:
                if not os.path.isdir(folder):
                    raise
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return folder


def collection() -> list[str]:
    """The paths of the example collection's recordings, sorted: 16 pieces of
    music (``music-01.wav`` ...) and 8 of speech (``speech-01.wav`` ...), 20 s each.

    Returns
    -------
    list of str
        Paths of WAV files (16-bit PCM, mono, 16 kHz) in ``home()/music``.

    Raises
    ------
    OSError
        When the cache folder cannot be written.

    Examples
    --------
    >>> import os, quorvel
    >>> from quorvel import examples
    >>> paths = examples.collection()
    >>> len(paths), os.path.basename(paths[0]), os.path.basename(paths[-1])
    (24, 'music-01.wav', 'speech-08.wav')
    >>> read = quorvel.read_signals(paths[0])
    >>> read.data.shape, read.sample_rate
    ((1, 320000), 16000.0)
    """
    folder = os.path.join(home(), _FOLDER)
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder))]


def noisy_query() -> str:
    """The path of a query from the collection: 10 s of ``music-07.wav`` from
    5.5 s on, under white noise as loud as the music and 6 dB quieter.

    Returns
    -------
    str
        ``home()/noisy.wav``.

    Raises
    ------
    OSError
        When the cache folder cannot be written.

    Examples
    --------
    >>> import quorvel
    >>> from quorvel import examples
    >>> quorvel.read_signals(examples.noisy_query()).data.shape
    (1, 160000)
    """
    return os.path.join(home(), "noisy.wav")


def outside_query() -> str:
    """The path of a query from outside the collection: 10 s of a piece made
    as the collection's are, from a seed none of them has.

    Returns
    -------
    str
        ``home()/other.wav``.

    Raises
    ------
    OSError
        When the cache folder cannot be written.

    Examples
    --------
    >>> import os
    >>> from quorvel import examples
    >>> os.path.basename(examples.outside_query())
    'other.wav'
    """
    return os.path.join(home(), "other.wav")


def _write_all(folder: str) -> None:
    music = os.path.join(folder, _FOLDER)
    os.makedirs(music)
    pieces: dict[str, NDArray[np.float64]] = {}
    for number in range(1, MUSIC + 1):
        pieces[f"music-{number:02d}.wav"] = music_piece(number, SECONDS)
    for number in range(1, SPEECH + 1):
        pieces[f"speech-{number:02d}.wav"] = speech(number, SECONDS)
    for name, x in pieces.items():
        _write(os.path.join(music, name), x)

    start = round(NOISY_START * RATE)
    excerpt = pieces[NOISY_SOURCE][start : start + QUERY_SECONDS * RATE]
    noise = np.random.default_rng(0).standard_normal(excerpt.size)
    noisy = 0.5 * (excerpt + np.sqrt(np.mean(excerpt**2)) * noise)
    _write(os.path.join(folder, "noisy.wav"), noisy)
    _write(os.path.join(folder, "other.wav"), music_piece(_OUTSIDE_SEED, QUERY_SECONDS))


def _write(path: str, x: NDArray[np.float64]) -> None:
    soundfile.write(path, np.clip(x, -1.0, 1.0), RATE, subtype="PCM_16")


def music_piece(seed: int, seconds: float) -> NDArray[np.float64]:
    """A piece of music, the same for the same seed: a melody on a pentatonic
    scale played by an additive instrument, a bass line and drums.

    Parameters
    ----------
    seed : int
        Chooses the tempo, key, scale, instrument and notes.
    seconds : float
        The length of the piece.

    Returns
    -------
    numpy.ndarray
        float64 samples at ``RATE``, peaks at 0.5.

    Raises
    ------
    MemoryError
        Only when the samples cannot be had.

    Examples
    --------
    >>> from quorvel import examples
    >>> x = examples.music_piece(1, 2.0)
    >>> x.shape, float(abs(x).max())
    ((32000,), 0.5)
    """
    rng = np.random.default_rng([RECIPE, 1, seed])
    length = round(seconds * RATE)
    out = np.zeros(length)
    beat = 60.0 / rng.uniform(80, 150)
    root = rng.integers(52, 66)  # MIDI note of the key
    steps = [0, 2, 4, 7, 9] if rng.random() < 0.5 else [0, 3, 5, 7, 10]
    scale = [root + octave * 12 + step for octave in (-1, 0, 1) for step in steps]
    harmonics = int(rng.integers(3, 10))
    brightness = rng.uniform(0.6, 1.6)  # how fast the harmonics fall off
    decay = rng.uniform(2.0, 8.0)  # per second
    # The melody: a random walk on the scale, in notes of one or half a beat.
    place = len(scale) // 2
    time = 0.0
    while time < seconds:
        span = beat * (0.5 if rng.random() < 0.4 else 1.0)
        place = int(np.clip(place + rng.integers(-2, 3), 0, len(scale) - 1))
        if rng.random() > 0.1:  # a rest now and then
            _note(out, time, span, _hz(scale[place]), harmonics, brightness, decay, 0.5)
        time += span
    # The bass: the key's root or fifth, an octave or two down, every bar.
    bar = 4 * beat
    time = 0.0
    while time < seconds:
        note = root - 24 + (7 if rng.random() < 0.3 else 0)
        _note(out, time, bar, _hz(note), 3, 1.2, 1.5, 0.4)
        time += bar
    # Drums: a falling sine on each beat, a burst of noise between them.
    count = int(seconds / beat) + 1
    for i in range(count):
        _kick(out, i * beat, 0.6)
        _hat(out, (i + 0.5) * beat, 0.15, rng)
    return np.asarray(0.5 * out / np.max(np.abs(out)), dtype=np.float64)


def speech(seed: int, seconds: float) -> NDArray[np.float64]:
    """Synthetic speech, the same for the same seed: syllables of vowels shaped
    by their formants over a voiced source whose pitch rises and falls, with
    noise for the consonants and pauses between phrases.

    Parameters
    ----------
    seed : int
        Chooses the voice's pitch and the syllables.
    seconds : float
        The length of the recording.

    Returns
    -------
    numpy.ndarray
        float64 samples at ``RATE``, peaks at 0.5.

    Raises
    ------
    MemoryError
        Only when the samples cannot be had.

    Examples
    --------
    >>> from quorvel import examples
    >>> x = examples.speech(1, 2.0)
    >>> x.shape, float(abs(x).max())
    ((32000,), 0.5)
    """
    rng = np.random.default_rng([RECIPE, 2, seed])
    length = round(seconds * RATE)
    out = np.zeros(length)
    pitch = rng.uniform(95, 230)  # Hz, the voice's own
    time = 0.1
    while time < seconds:
        # A phrase of a few syllables, its pitch falling towards its end.
        syllables = int(rng.integers(3, 9))
        for place in range(syllables):
            if rng.random() < 0.6:
                span = rng.uniform(0.04, 0.1)
                _fricative(out, time, span, rng.uniform(2500, 6000), 0.08, rng)
                time += span
            span = rng.uniform(0.12, 0.3)
            f0 = pitch * (1.15 - 0.3 * place / syllables) * rng.uniform(0.95, 1.05)
            vowel = _VOWELS[int(rng.integers(len(_VOWELS)))]
            _vowel(out, time, span, f0, vowel, 0.5)
            time += span + rng.uniform(0.0, 0.06)
        time += rng.uniform(0.25, 0.7)
    return np.asarray(0.5 * out / np.max(np.abs(out)), dtype=np.float64)


# Formant frequencies and bandwidths (Hz) of five vowels: a, e, i, o, u.
_VOWELS = (
    ((730, 90), (1090, 110), (2440, 170)),
    ((530, 60), (1840, 100), (2480, 150)),
    ((270, 60), (2290, 100), (3010, 150)),
    ((570, 70), (840, 80), (2410, 170)),
    ((300, 60), (870, 80), (2240, 150)),
)


def _hz(midi: int | np.integer) -> float:
    return float(440.0 * 2.0 ** ((int(midi) - 69) / 12))


def _span(out: NDArray[np.float64], start: float, seconds: float) -> tuple[int, int]:
    first = round(start * RATE)
    return first, min(out.size, first + round(seconds * RATE))


def _note(
    out: NDArray[np.float64],
    start: float,
    seconds: float,
    hz: float,
    harmonics: int,
    brightness: float,
    decay: float,
    level: float,
) -> None:
    first, stop = _span(out, start, seconds)
    if stop <= first:
        return
    t = np.arange(stop - first) / RATE
    # A short attack, an exponential decay and a release at the note's end.
    envelope = np.minimum(1.0, t / 0.01) * np.exp(-decay * t)
    envelope *= np.minimum(1.0, (seconds - t) / 0.02).clip(0.0)
    wave = np.zeros(t.size)
    for k in range(1, harmonics + 1):
        if k * hz < RATE / 2:
            wave += np.sin(2 * np.pi * k * hz * t) / k**brightness
    out[first:stop] += level * envelope * wave


def _kick(out: NDArray[np.float64], start: float, level: float) -> None:
    first, stop = _span(out, start, 0.15)
    t = np.arange(stop - first) / RATE
    phase = 2 * np.pi * (50 * t + 60 * (1 - np.exp(-t / 0.03)) * 0.03)
    out[first:stop] += level * np.sin(phase) * np.exp(-t / 0.05)


def _hat(out: NDArray[np.float64], start: float, level: float, rng: np.random.Generator) -> None:
    first, stop = _span(out, start, 0.05)
    t = np.arange(stop - first) / RATE
    noise = np.diff(rng.standard_normal(t.size + 1))  # high-passed by differencing
    out[first:stop] += level * noise * np.exp(-t / 0.012)


def _fricative(
    out: NDArray[np.float64],
    start: float,
    seconds: float,
    hz: float,
    level: float,
    rng: np.random.Generator,
) -> None:
    first, stop = _span(out, start, seconds)
    count = stop - first
    if count <= 1:
        return
    # Noise whose spectrum is a band around hz, shaped in the frequency domain.
    spectrum = np.fft.rfft(rng.standard_normal(count))
    frequencies = np.fft.rfftfreq(count, 1 / RATE)
    spectrum *= np.exp(-(((frequencies - hz) / (0.3 * hz)) ** 2))
    noise = np.fft.irfft(spectrum, count)
    window = np.hanning(count)
    out[first:stop] += level * window * noise / (np.max(np.abs(noise)) + 1e-12)


def _vowel(
    out: NDArray[np.float64],
    start: float,
    seconds: float,
    f0: float,
    formants: tuple[tuple[int, int], ...],
    level: float,
) -> None:
    first, stop = _span(out, start, seconds)
    count = stop - first
    if count <= 0:
        return
    t = np.arange(count) / RATE
    # The pitch glides a little within the syllable, with a slight vibrato.
    f = f0 * (1.0 + 0.05 * (0.5 - t / seconds) + 0.01 * np.sin(2 * np.pi * 5 * t))
    phase = 2 * np.pi * np.cumsum(f) / RATE
    wave = np.zeros(count)
    k = 1
    while k * f0 < 0.45 * RATE:
        frequency = k * f0
        gain = sum(1.0 / (1.0 + ((frequency - fc) / bw) ** 2) for fc, bw in formants)
        wave += gain / k**0.7 * np.sin(k * phase)  # a voiced source rolls off
        k += 1
    out[first:stop] += level * np.hanning(count) * wave / (np.max(np.abs(wave)) + 1e-12)


if __name__ == "__main__":
    print(home())
    sys.exit(0)
