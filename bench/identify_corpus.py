"""The collections the identification benchmark runs on.

Synthetic (``make_collection``):

Music is MIDI written here (random keys, tempi, metres, melodies, bass
lines, chords and drum patterns on General MIDI programs of every family)
and rendered by ``fluidsynth`` with the ``fluid-soundfont-gm`` sound font;
speech is pseudo-English text of random words read by ``espeak-ng`` in
varied voices, speeds and pitches. Every recording is made from its own
seed, so two recordings share no passage. Recordings are written as 16-bit
WAV at 16 kHz mono, and made once: a folder already holding a recording is
left alone.

One timbre (``make_collection(..., timbre=True)``): the same pieces played
by one instrument only (an acoustic grand piano, no drums), so that every
recording sounds alike: the collection a decision rule is tried on.

Real (``real_collection``): the recorded music of seven Debian packages of
games (Ogg files of several composers and genres), decoded once by sox to
16-bit WAV at 16 kHz mono. ``REAL_SPLITS`` divides them by package into a
development split (the only one tuned on) and an evaluation split; within
a split, ``divide`` puts a quarter outside the collection, recordings that
share a passage (a game's medley and the pieces it joins) on one side.
"""

from __future__ import annotations

import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import soundfile

RATE = 16_000
SOUND_FONT = Path("/usr/share/sounds/sf2/FluidR3_GM.sf2")

TOOLS = {
    "fluidsynth": "fluidsynth",
    "espeak-ng": "espeak-ng",
    "sox": "sox (and libsox-fmt-all)",
    "lame": "lame",
    "fpcalc": "libchromaprint-tools",
}


def missing_tools() -> list[str]:
    """The Debian packages whose programs this benchmark needs and cannot find."""
    missing = [package for tool, package in TOOLS.items() if shutil.which(tool) is None]
    if not SOUND_FONT.exists():
        missing.append("fluid-soundfont-gm")
    return missing


# ------------------------------------------------------------------ MIDI bytes


def _variable_length(value: int) -> bytes:
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def _track(events: list[tuple[int, bytes]]) -> bytes:
    """A track chunk from (absolute tick, message) pairs."""
    body = bytearray()
    now = 0
    for tick, message in sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80)):
        body += _variable_length(tick - now) + message
        now = tick
    body += b"\x00\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def _midi_file(tracks: list[list[tuple[int, bytes]]], ticks_per_beat: int) -> bytes:
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), ticks_per_beat)
    return header + b"".join(_track(t) for t in tracks)


SCALES = {
    "major": [0, 2, 4, 5, 7, 9, 11],
    "minor": [0, 2, 3, 5, 7, 8, 10],
    "dorian": [0, 2, 3, 5, 7, 9, 10],
    "pentatonic": [0, 2, 4, 7, 9],
    "blues": [0, 3, 5, 6, 7, 10],
}

# General MIDI programs by role, from every family (pianos, organs, guitars,
# strings, brass, reeds, pipes, synth leads and pads, ethnic, percussive).
MELODY = [0, 4, 6, 11, 13, 16, 19, 24, 26, 40, 41, 56, 57, 60, 64, 65, 68, 71, 73, 74, 80, 81]
MELODY += [82, 84, 104, 105, 108, 109, 114]
BASS = [32, 33, 34, 35, 36, 38, 39, 42, 43, 58, 70]
HARMONY = [0, 2, 5, 16, 19, 24, 25, 27, 48, 49, 50, 52, 61, 88, 89, 90, 91, 92, 95]
DRUMS = {"kick": 36, "snare": 38, "hat": 42, "open": 46, "tom": 45, "ride": 51, "clap": 39}


def music_midi(seed: int, seconds: float, timbre: bool = False) -> bytes:
    """A random piece of at least ``seconds``: melody, bass, chords and drums;
    with ``timbre``, every part on the piano and no drums."""
    rng = np.random.default_rng(seed)
    tpb = 480
    bpm = float(rng.uniform(66, 168))
    beats_per_bar = int(rng.choice([3, 4, 4, 5, 6]))
    key = int(rng.integers(0, 12))
    scale = SCALES[str(rng.choice(list(SCALES)))]
    bars = int(np.ceil(seconds * bpm / 60 / beats_per_bar)) + 1
    tempo = struct.pack(">I", int(60e6 / bpm))[1:]
    meta = [(0, b"\xff\x51\x03" + tempo)]

    def note(channel: int, pitch: int, start: int, length: int, velocity: int) -> list:
        pitch = int(np.clip(pitch, 0, 127))
        velocity = int(np.clip(velocity, 1, 127))
        return [
            (start, bytes([0x90 | channel, pitch, velocity])),
            (start + max(1, length), bytes([0x80 | channel, pitch, 0])),
        ]

    def degree(d: int, octave: int) -> int:
        return 12 * (octave + d // len(scale)) + key + scale[d % len(scale)]

    tracks: list[list[tuple[int, bytes]]] = [meta]
    progression = [int(d) for d in rng.choice([0, 3, 4, 5, 1, 2], size=4)]
    # Melody: a random walk on the scale with random durations and rests.
    for channel in range(int(rng.integers(1, 3))):
        program = int(rng.choice(MELODY))
        program = 0 if timbre else program
        events = [(0, bytes([0xC0 | channel, program]))]
        octave = int(rng.integers(4, 7))
        step_choices = [tpb // 4, tpb // 2, tpb, tpb * 3 // 2, tpb * 2]
        weights = rng.dirichlet(np.ones(len(step_choices)))
        t, d = 0, int(rng.integers(0, len(scale)))
        while t < bars * beats_per_bar * tpb:
            length = int(rng.choice(step_choices, p=weights))
            if rng.random() > 0.15:
                vel = int(rng.integers(60, 120))
                events += note(channel, degree(d, octave), t, int(length * 0.9), vel)
            d = int(np.clip(d + rng.integers(-3, 4), -len(scale), 2 * len(scale)))
            t += length
        tracks.append(events)
    # Bass and chords follow a four-chord progression.
    bass_program, harmony_program = int(rng.choice(BASS)), int(rng.choice(HARMONY))
    if timbre:
        bass_program = harmony_program = 0
    bass = [(0, bytes([0xC2, bass_program]))]
    harmony = [(0, bytes([0xC3, harmony_program]))]
    bass_step = int(rng.choice([tpb // 2, tpb, 2 * tpb]))
    chord_style = int(rng.integers(0, 3))
    for bar in range(bars):
        root = progression[bar % len(progression)]
        start = bar * beats_per_bar * tpb
        for t in range(start, start + beats_per_bar * tpb, bass_step):
            jump = int(rng.choice([0, 0, 2, 4, 7]))
            bass += note(2, degree(root + jump, 2), t, int(bass_step * 0.8), 90)
        chord = [degree(root, 4), degree(root + 2, 4), degree(root + 4, 4)]
        if chord_style == 0:  # held
            for p in chord:
                harmony += note(3, p, start, beats_per_bar * tpb - 10, 55)
        else:  # struck every beat or arpeggiated
            for beat in range(beats_per_bar):
                if chord_style == 1:
                    for p in chord:
                        harmony += note(3, p, start + beat * tpb, tpb - 20, 50)
                else:
                    p = chord[beat % 3] + 12 * int(rng.integers(0, 2))
                    harmony += note(3, p, start + beat * tpb, tpb // 2, 60)
    tracks += [bass, harmony]
    # Drums on channel 10 (index 9), a pattern of its own each piece.
    if rng.random() < 0.85 and not timbre:
        steps = beats_per_bar * 4
        pattern = {
            name: rng.random(steps) < probability
            for name, probability in (
                ("kick", 0.25),
                ("snare", 0.15),
                ("hat", 0.5),
                ("open", 0.05),
                ("tom", 0.05),
                ("ride", 0.1),
                ("clap", 0.05),
            )
        }
        pattern["kick"][0] = True
        drums: list[tuple[int, bytes]] = []
        for bar in range(bars):
            fill = rng.random() < 0.2
            for step in range(steps):
                t = (bar * steps + step) * tpb // 4
                for name, hits in pattern.items():
                    if hits[step] or (fill and name == "tom" and rng.random() < 0.4):
                        drums += note(9, DRUMS[name], t, tpb // 8, int(rng.integers(70, 127)))
        tracks.append(drums)
    return _midi_file(tracks, tpb)


WORDS = (
    "time year people way day man thing woman life child world school state family "
    "student group country problem hand part place case week company system program "
    "question work government number night point home water room mother area money "
    "story fact month lot right study book eye job word business issue side kind head "
    "house service friend father power hour game line end member law car city name "
    "president team minute idea kid body information back parent face others level "
    "office door health person art war history party result change morning reason "
    "research girl guy moment air teacher force education foot boy age policy music "
    "market sense nation plan college interest death experience effect class control "
    "care field development role effort rate heart drug show leader light voice wife "
    "police mind price report decision son view relationship town road arm difference "
    "value building action model season society tax director position player record "
    "paper space ground form event official matter center couple site project activity "
    "star table need court oil situation cost industry figure street image phone data "
    "picture practice piece land product doctor wall patient worker news test movie "
    "north love support technology step baby computer type attention film tree source "
    "organization hair window evidence population site bank river garden summer winter"
).split()
VERBS = (
    "is was has had said made went took came saw knew got gave found thought told "
    "became left felt brought began kept held wrote stood heard meant let set met ran "
    "paid sat spoke lay led read grew lost fell sent built understood drew broke spent "
    "cut rose drove bought wore chose"
).split()
LINKS = "the a this that every some no one another each".split()
VOICES = ["en", "en-us", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbclan"]
VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+f1", "+f2", "+f3", "+f4", "+croak", "+klatt"]


def speech_text(seed: int, words: int) -> str:
    rng = np.random.default_rng(seed)
    sentences = []
    count = 0
    while count < words:
        n = int(rng.integers(4, 12))
        parts = [str(rng.choice(LINKS)), str(rng.choice(WORDS)), str(rng.choice(VERBS))]
        parts += [str(rng.choice(WORDS)) if i % 2 else str(rng.choice(LINKS)) for i in range(n - 3)]
        sentences.append(" ".join(parts).capitalize() + str(rng.choice([".", ".", "?", "!"])))
        count += n
    return " ".join(sentences)


# --------------------------------------------------------------------- render


def _to_rate(path: Path, out: Path, seconds: float, seed: int) -> None:
    """Resample to RATE mono with sox, trim to ``seconds`` and normalise the
    peak to a random level (-1 to -12 dBFS), written as 16-bit WAV."""
    rng = np.random.default_rng(seed)
    peak_db = -float(rng.uniform(1, 12))
    subprocess.run(
        ["sox", "-q", str(path), "-c", "1", "-r", str(RATE), "-b", "16", str(out)]
        + ["trim", "0", f"{seconds}", "norm", f"{peak_db:.2f}"],
        check=True,
    )


def render_music(seed: int, out: Path, seconds: float, timbre: bool = False) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        midi = Path(tmp) / "piece.mid"
        wav = Path(tmp) / "piece.wav"
        midi.write_bytes(music_midi(seed, seconds + 2, timbre))
        subprocess.run(
            ["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", "22050", "-F", str(wav)]
            + [str(SOUND_FONT), str(midi)],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        # Skip the first half second (attacks all at once) when long enough.
        info = soundfile.info(str(wav))
        if info.duration < seconds:
            raise RuntimeError(f"rendered piece {seed} is only {info.duration:.1f} s")
        _to_rate(wav, out, seconds, seed)


def render_speech(seed: int, out: Path, seconds: float) -> None:
    rng = np.random.default_rng(seed)
    voice = str(rng.choice(VOICES)) + str(rng.choice(VARIANTS))
    speed = int(rng.integers(130, 190))
    pitch = int(rng.integers(20, 80))
    words = int(seconds * speed / 60 * 1.4) + 10
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "speech.wav"
        subprocess.run(
            ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", str(wav)]
            + [speech_text(seed, words)],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        info = soundfile.info(str(wav))
        if info.duration < seconds:
            raise RuntimeError(f"speech {seed} is only {info.duration:.1f} s")
        _to_rate(wav, out, seconds, seed)


def make_collection(
    folder: Path,
    *,
    music: int,
    speech: int,
    seed: int,
    seconds: float = 30.0,
    timbre: bool = False,
) -> list[Path]:
    """Renders ``music`` pieces and ``speech`` passages of ``seconds`` each
    into ``folder`` (once), from seeds derived from ``seed``; returns their
    paths. With ``timbre``, every piece on the piano alone."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index in range(music + speech):
        kind = "music" if index < music else "speech"
        path = folder / f"{kind}-{seed}-{index:04d}.wav"
        if not path.exists():
            part = path.with_suffix(".part.wav")
            item_seed = seed * 100_003 + index
            if kind == "music":
                render_music(item_seed, part, seconds, timbre)
            else:
                render_speech(item_seed, part, seconds)
            part.rename(path)
        paths.append(path)
    return paths


# ------------------------------------------------------------------ real music

# The packages of recorded music, by split: whole packages (their composers)
# go to one split, so that the evaluation split's music was never heard while
# tuning. Other packages of recorded music are held out altogether.
REAL_SPLITS = {
    "dev": ("hedgewars-data", "supertux-data", "openclonk-data", "lincity-ng-data"),
    "eval": ("singularity-music", "hyperrogue-music", "extremetuxracer-data"),
}


def real_sources(split: str) -> list[Path]:
    """The Ogg music files of the split's packages (``dpkg -L``), sorted;
    sound effects (files outside a folder named for music) are left out."""
    found = []
    for package in REAL_SPLITS[split]:
        listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
        if listed.returncode != 0:
            raise RuntimeError(f"the Debian package {package} is not installed")
        for line in listed.stdout.splitlines():
            path = Path(line)
            if path.suffix.lower() == ".ogg" and "music" in line.lower() and path.is_file():
                found.append(path)
    return sorted(set(found))


def real_collection(folder: Path, split: str) -> list[Path]:
    """The split's music decoded to 16-bit WAV at RATE mono in ``folder``
    (once); returns their paths, in the order of ``real_sources``."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index, source in enumerate(real_sources(split)):
        name = "".join(c if c.isalnum() or c in "-_" else "_" for c in source.stem)
        path = folder / f"{split}-{index:03d}-{name}.wav"
        if not path.exists():
            part = path.with_suffix(".part.wav")
            subprocess.run(
                ["sox", "-q", str(source), "-c", "1", "-r", str(RATE), "-b", "16", str(part)],
                check=True,
            )
            part.rename(path)
        paths.append(path)
    return paths


def divide(paths: list[Path], groups: list[list[int]], seed: int) -> tuple[list[Path], list[Path]]:
    """Three quarters of ``paths`` inside the collection and a quarter outside,
    at random (``seed``), whole ``groups`` (indices of recordings that share
    a passage) on one side; returns (inside, outside)."""
    order = np.random.default_rng(seed).permutation(len(groups))
    outside: list[int] = []
    for g in order:
        if len(outside) + len(groups[g]) <= len(paths) // 4:
            outside += groups[g]
    chosen = set(outside)
    return (
        [p for i, p in enumerate(paths) if i not in chosen],
        [p for i, p in enumerate(paths) if i in chosen],
    )


# ---------------------------------------------------------------- degradations

DEGRADATIONS = (
    "clean",
    "noise 5 dB",
    "mixed 0 dB",
    "gain -24 dB",
    "gain +12 dB",
    "phone band",
    "mp3 64k",
    "speed +3%",
    "speed -3%",
    "pitch +1 st",
    "pitch -1 st",
    "reverb",
    "chain",
    "over the air",
)


def _sox(x: np.ndarray, rate: int, effects: list[str], out_rate: int | None = None) -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "in.wav", Path(tmp) / "out.wav"
        soundfile.write(str(src), x, rate, subtype="FLOAT")
        rate_args = ["-r", str(out_rate)] if out_rate else []
        subprocess.run(
            ["sox", "-q", "-D", str(src), "-e", "floating-point", *rate_args, str(dst), *effects],
            check=True,
        )
        y, _ = soundfile.read(str(dst), dtype="float32")
    return y


def _mp3(x: np.ndarray, rate: int) -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        src, mp3, dst = Path(tmp) / "in.wav", Path(tmp) / "in.mp3", Path(tmp) / "out.wav"
        soundfile.write(str(src), np.clip(x, -1, 1), rate, subtype="PCM_16")
        subprocess.run(["lame", "--quiet", "-b", "64", str(src), str(mp3)], check=True)
        subprocess.run(["lame", "--quiet", "--decode", str(mp3), str(dst)], check=True)
        y, _ = soundfile.read(str(dst), dtype="float32")
    # The encoder's delay (a fixed number of samples) is left in, as a
    # decoder that does not trim it would give it.
    return y


def _noise(x: np.ndarray, snr_db: float, rng: np.random.Generator) -> np.ndarray:
    power = float(np.mean(np.square(x, dtype=np.float64)))
    noise = rng.standard_normal(x.shape[0]) * np.sqrt(power / 10 ** (snr_db / 10))
    return (x + noise).astype(np.float32)


def _pink(n: int, rng: np.random.Generator) -> np.ndarray:
    """Pink noise (power falling 3 dB an octave) of unit power."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(spectrum.shape[0], dtype=np.float64)
    f[0] = 1.0
    y = np.fft.irfft(spectrum / np.sqrt(f), n)
    return y / np.sqrt(np.mean(y * y))


def over_the_air(x: np.ndarray, rate: int, rng: np.random.Generator) -> np.ndarray:
    """A passage played through a small loudspeaker into a room and picked up
    by a microphone: band-pass 150-7,000 Hz with a resonance near 1 kHz and a
    dip above it (the speaker), the room's reverberation, pink noise at 10 dB
    SNR, then 16-bit at 16 kHz."""
    speaker = ["sinc", "150-7000", "equalizer", "1000", "2q", "+8", "equalizer", "2500", "3q", "-6"]
    room = ["reverb", "60", "50", "80", "100", "10"]
    y = _sox(x.astype(np.float32), rate, [*speaker, *room, "channels", "1"]).astype(np.float64)
    y = y[: x.shape[0]]
    power = float(np.mean(y * y))
    y = y + _pink(y.shape[0], rng) * np.sqrt(power / 10.0)
    if rate != 16000:
        y = soxr_resample(y, rate, 16000)
    peak = max(float(np.max(np.abs(y))), 1e-9)
    y = y * min(1.0, 0.9 / peak)
    return (np.round(y * 32767) / 32767).astype(np.float32)


def soxr_resample(y: np.ndarray, rate: int, to: int) -> np.ndarray:
    import soxr

    return np.asarray(soxr.resample(y, rate, to), np.float64)


def degrade(
    name: str, x: np.ndarray, rate: int, rng: np.random.Generator, other: np.ndarray
) -> tuple[np.ndarray, int]:
    """``x`` (at ``rate``) under the degradation ``name``; ``other`` is a
    passage of another recording at least as long, for mixing. Returns the
    signal and its rate."""
    if name == "clean":
        return x, rate
    if name == "noise 5 dB":
        return _noise(x, 5.0, rng), rate
    if name == "mixed 0 dB":
        o = other[: x.shape[0]].astype(np.float64)
        scale = np.sqrt(np.mean(np.square(x, dtype=np.float64)) / max(np.mean(o * o), 1e-20))
        return (x + scale * o).astype(np.float32), rate
    if name.startswith("gain"):
        db = float(name.split()[1])
        return (x * 10 ** (db / 20)).astype(np.float32), rate
    if name == "phone band":
        return _sox(x, rate, ["sinc", "300-3400", "rate", "8k"], 8000), 8000
    if name == "mp3 64k":
        return _mp3(x, rate), rate
    if name.startswith("speed"):
        factor = 1 + float(name.split()[1].rstrip("%")) / 100
        return _sox(x, rate, ["speed", f"{factor}", "rate", str(rate)]), rate
    if name.startswith("pitch"):
        cents = 100 * int(name.split()[1])
        return _sox(x, rate, ["pitch", str(cents)]), rate
    if name == "reverb":
        return _sox(x, rate, ["reverb", "50", "50", "100"]), rate
    if name == "chain":
        y = _noise(x, 10.0, rng)
        y = _sox(y, rate, ["sinc", "300-3400", "rate", "8k"], 8000)
        y = _mp3(y, 8000)
        return (y * 10 ** (-18 / 20)).astype(np.float32), 8000
    if name == "over the air":
        return over_the_air(x, rate, rng), 16000
    raise ValueError(f"unknown degradation {name!r}")
