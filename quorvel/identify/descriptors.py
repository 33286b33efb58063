"""Frame descriptors for identifying recordings: 32-bit codes at a fixed hop.

A recording, mono at ``RATE``, is run through the engine with a few settings
chosen for this task: one-layer bands about half an octave apart over the
telephone band below 2 kHz, and two-layer paths that measure how fast the
envelope of a band fluctuates. Each setting runs at the lowest rate its band
needs (``LEVELS``: the recording halved in rate once or twice), since the
engine's work grows with the samples it is given. Each output is averaged in
power over windows of one hop (``HOP`` samples at ``RATE``, fewer at the
lower levels) and taken as a logarithm, which gives a small "band-energy
image" of the recording, one column per hop.

The code of frame ``t`` summarises the image's columns ``t`` to
``t + SPAN - 1``: each of its 32 bits is the sign of the product of that
patch with one fixed pattern (``PATTERNS``): low-order cosines along time
and across the bands. Every pattern sums to zero across the bands or along
time, so:

- a change of level adds the same constant to every log-energy, which no
  pattern sees: the codes of a quieter or louder copy are the same (levels
  enter only as ratios, so a gain by a power of two gives the very same
  bits);
- a fixed filter, such as a telephone line or a loudspeaker, adds a
  constant per band, which the patterns that vary along time (28 of the 32)
  do not see;
- the patterns are smooth, so additive noise, lossy coding and a slight
  shift of pitch or tempo move the products a little and flip few signs.

A bit's reliability is the size of its product: bits whose product is near
zero are the ones a degradation flips first, and a query tries flipping them
when it looks its codes up.

``describe(signal)`` gives the codes of one recording at ``RATE`` (mono);
it is all a runner needs to describe its inputs one by one.
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from _quorvel_core import WSTConfig, fingerprint

RATE = 4000
"""Sample rate, in Hz, at which every recording and query is described."""

HOP = 128
"""Samples between successive frames at ``RATE`` (32 ms)."""

SPAN = 12
"""Hops that one frame's code summarises (384 ms)."""

BITS = 32
"""Bits per frame code."""

# The engine's work grows with the samples it is given, whatever the band,
# so each setting runs at the lowest rate its band needs: level k is the
# signal at RATE / 2**k (each level the one above halved in rate, through a
# resampler's anti-alias filter). A setting is (level, J, Q, depth); the
# centres below are those of the engine's responses at the level's rate.
#
# One-layer bands, highest first: with depth 1 the layer uses response
# J*Q // 2, centred on 2**(-response/Q) times the level's Nyquist frequency:
# 2000 Hz (the response at Nyquist, only its lower half), then 1414, 1000,
# 707, 500 and 354 Hz, half an octave apart, each about an octave wide.
# Nothing lower: a telephone line cuts below 300 Hz, and a band it empties
# carries nothing but the line's noise. (Bands closer together than half an
# octave overlap so much that the codes' bits agree by chance more often:
# unrelated passages then score higher.)
BANDS: tuple[tuple[int, int, int, int], ...] = (
    (0, 1, 1, 1),
    (0, 1, 2, 1),
    (0, 2, 2, 1),
    (1, 1, 2, 1),
    (1, 2, 2, 1),
    (2, 1, 2, 1),
)

# Two-layer settings: the envelope of one band seen through a second, lower
# response, that is the strength of its fluctuations at that rate. With
# depth 2 the layers use responses J*Q // 3 and 2*J*Q // 3: the 794 Hz band
# fluctuating at about 630 Hz, the 500 Hz band at about 250 Hz and the
# 397 Hz band at about 315 Hz, the periodicity of voices and notes. At the
# lower levels they cost a half and a quarter of what they would at RATE.
MODULATIONS: tuple[tuple[int, int, int, int], ...] = ((1, 1, 3, 2), (1, 3, 2, 2), (2, 1, 3, 2))

SETTINGS = BANDS + MODULATIONS
"""Every engine setting a descriptor uses, one row of the band-energy image each."""

LEVELS = 1 + max(level for level, *_ in SETTINGS)

# Each level is cut into rows of BLOCK samples for the engine, overlapping by
# MARGIN on each side so that each kept sample has the filters' whole
# support around it (the widest, the second layer's, spans a few samples at
# these low centres); BLOCK is a power of two, so that each band lies at the
# same frequency in every row, and the kept part a whole number of hops at
# every level.
BLOCK = 2048
MARGIN = 64
_STEP = BLOCK - 2 * MARGIN
# Rows fingerprinted per engine call when describing a long recording.
_GROUP_BLOCKS = 64
# Queries up to this many samples are run through the engine once for every
# phase; longer ones once per phase, to bound the memory.
_ONE_PASS_SAMPLES = 1 << 20

_RESAMPLE_HINT = "pip install 'quorvel[resample]'"

# A log-energy more than this far below the frame's strongest feature is
# taken at that floor: near-empty bands then carry no numerical noise, and the
# floor moves with the level, so a change of level still changes nothing.
FLOOR_DB = 60.0


# A frame whose strongest feature has less than this share (-80 dB) of the
# power of the strongest around it (within SILENCE_FRAMES frames, about 2 s) is
# silence: what the filters leak in float32 into the digital silence beside
# a sound lies far below, and so does the quiet that matters. A share, not a
# level, so that a change of gain changes nothing.
SILENT_SHARE = 1e-8
SILENCE_FRAMES = 32


@dataclass(frozen=True)
class Codes:
    """The codes of a signal: ``codes[t]`` describes samples from ``t * HOP``
    onwards; ``reliability[t, b]`` is how far bit ``b`` is from flipping;
    ``silent[t]`` marks frames of digital silence, which are not looked up."""

    codes: NDArray[np.uint32]
    reliability: NDArray[np.float32]
    silent: NDArray[np.bool_]


def _cosines(length: int, count: int, first: int) -> NDArray[np.float64]:
    """DCT-II basis vectors ``first`` to ``first + count - 1`` of ``length``."""
    n = np.arange(length)
    return np.stack([np.cos(np.pi * (n + 0.5) * k / length) for k in range(first, first + count)])


# Which cosines the patterns combine, as (cosine along time, first cosine
# across the one-layer bands) for the spectral patterns, and cosines along
# time for the loudness of the one-layer bands and for each fluctuation.
# Chosen on the development collection by the bits' error rates under the
# benchmark's degradations: the constant along time with the broadest
# spectral tilt (cosine 1 across the bands) was the bit that noise and the
# telephone band flipped most, and cosines above the fourth along time
# flipped more than they told apart. With six bands the fifth cosine along
# time, from the third across the bands on, makes up the 32 bits.
SPECTRAL_TIME = ((0, 2), (1, 1), (2, 1), (3, 1), (4, 2))
LOUDNESS_TIME = (1, 2, 3)
MODULATION_TIME = (1, 2)


def _patterns() -> NDArray[np.float32]:
    """The 32 patterns, each of shape (SPAN, len(SETTINGS)), flattened: 4 +
    3 * 5 + 4 spectral, 3 of loudness, 2 for each of the 3 fluctuations."""
    nb, nm = len(BANDS), len(MODULATIONS)
    time = _cosines(SPAN, 5, 0)
    bands = _cosines(nb, nb, 0)
    patterns = []

    def pattern(along_time: NDArray[np.float64], rows: slice, across: NDArray[np.float64]) -> None:
        p = np.zeros((SPAN, nb + nm))
        p[:, rows] = np.outer(along_time, across)
        patterns.append(p.ravel())

    for kt, first in SPECTRAL_TIME:
        for kb in range(first, nb):
            pattern(time[kt], slice(0, nb), bands[kb])
    for kt in LOUDNESS_TIME:
        pattern(time[kt], slice(0, nb), bands[0])
    for m in range(nm):
        for kt in MODULATION_TIME:
            pattern(time[kt], slice(nb + m, nb + m + 1), np.ones(1))
    out = np.stack(patterns)
    assert out.shape[0] == BITS, out.shape
    return out.astype(np.float32)


PATTERNS = _patterns()


def _soxr() -> Any:
    try:
        return importlib.import_module("soxr")
    except ImportError:
        raise ImportError(
            f"describing needs the optional package soxr; install it with {_RESAMPLE_HINT}"
        ) from None


def levels(signal: NDArray[np.float32]) -> list[NDArray[np.float32]]:
    """The signal at every level: ``levels(x)[k]`` is ``x`` at ``RATE / 2**k``.

    Each level holds at least ``len(x) // 2**k`` samples, so a hop of the
    signal is always a whole hop at every level.
    """
    out = [np.ascontiguousarray(signal, dtype=np.float32)]
    for level in range(1, LEVELS):
        rate = RATE >> (level - 1)
        previous = out[-1]
        if previous.shape[0] < 2:
            out.append(np.zeros(previous.shape[0] // 2, np.float32))
            continue
        halved = _soxr().resample(previous, rate, rate // 2)
        out.append(np.ascontiguousarray(halved, dtype=np.float32))
    return out


def _rows(x: NDArray[np.float32], samples: int) -> NDArray[np.float32]:
    """Overlapping rows of BLOCK samples whose kept middles cover the first
    ``samples`` samples of ``x`` (a read-only view)."""
    blocks = max(1, -(-samples // _STEP))
    padded = np.zeros(blocks * _STEP + 2 * MARGIN, np.float32)
    given = min(x.shape[0], padded.shape[0] - MARGIN)
    padded[MARGIN : MARGIN + given] = x[:given]
    return np.lib.stride_tricks.sliding_window_view(padded, BLOCK)[::_STEP][:blocks]


def _power(rows: NDArray[np.float32], setting: tuple[int, int, int, int]) -> NDArray[np.float32]:
    """The squared engine output of the kept middles of ``rows``, end to end."""
    _, j, q, depth = setting
    out = fingerprint(np.ascontiguousarray(rows), WSTConfig(j, q, depth))
    kept = out[:, MARGIN : MARGIN + _STEP]
    return np.square(kept).reshape(-1)


def envelopes(signal: NDArray[np.float32]) -> list[NDArray[np.float32]]:
    """The squared engine output of every setting for a mono signal at
    ``RATE``, each at its level's rate: ``envelopes(x)[i]`` has
    ``len(x) // 2**level`` samples or a few more."""
    x = np.ascontiguousarray(signal, dtype=np.float32)
    pyramid = levels(x)
    out = []
    for setting in SETTINGS:
        level = setting[0]
        samples = x.shape[0] >> level
        out.append(_power(_rows(pyramid[level], samples), setting)[:samples])
    return out


def pooled_energies(power: list[NDArray[np.float32]], phase: int = 0) -> NDArray[np.float32]:
    """The log band-energy image from ``envelopes``' output, frames starting
    ``phase`` samples in (a multiple of ``2**(LEVELS - 1)``): shape (frames,
    len(SETTINGS)), one row per whole hop."""
    frames = (power[0].shape[0] - phase) // HOP  # the first setting is at level 0
    if frames <= 0:
        return np.empty((0, len(SETTINGS)), np.float32)
    energies = np.empty((len(SETTINGS), frames), np.float64)
    for index, (setting, p) in enumerate(zip(SETTINGS, power)):
        level = setting[0]
        hop, start = HOP >> level, phase >> level
        part = p[start : start + frames * hop].reshape(frames, hop)
        energies[index] = np.einsum("fh->f", part) / hop
    return _log_image(energies)


def band_energies(signal: NDArray[np.float32]) -> NDArray[np.float32]:
    """The log band-energy image of a mono signal at ``RATE``: shape
    (frames, len(SETTINGS)), one row per whole hop of the signal.

    The same as ``pooled_energies(envelopes(signal))``, computed a few
    rows at a time so that a long recording needs little memory besides its
    levels.
    """
    x = np.ascontiguousarray(signal, dtype=np.float32)
    frames = x.shape[0] // HOP
    if frames == 0:
        return np.empty((0, len(SETTINGS)), np.float32)
    pyramid = levels(x)
    energies = np.empty((len(SETTINGS), frames), np.float64)
    for level in range(LEVELS):
        hop = HOP >> level
        windows = _rows(pyramid[level], frames * hop)
        per_block = _STEP // hop
        chosen = [(i, s) for i, s in enumerate(SETTINGS) if s[0] == level]
        for first in range(0, windows.shape[0], _GROUP_BLOCKS):
            rows = windows[first : first + _GROUP_BLOCKS]
            begin = first * per_block
            end = min(frames, begin + rows.shape[0] * per_block)
            for index, setting in chosen:
                power = _power(rows, setting)[: (end - begin) * hop]
                energies[index, begin:end] = np.einsum("fh->f", power.reshape(-1, hop)) / hop
    return _log_image(energies)


def _nearby_maximum(values: NDArray[np.float64]) -> NDArray[np.float64]:
    """For each frame, the maximum over its chunk of SILENCE_FRAMES frames
    and the chunks on either side."""
    count = -(-values.shape[0] // SILENCE_FRAMES)
    padded = np.zeros(count * SILENCE_FRAMES)
    padded[: values.shape[0]] = values
    chunks = np.pad(padded.reshape(count, SILENCE_FRAMES).max(axis=1), 1)
    around = np.maximum(np.maximum(chunks[:-2], chunks[1:-1]), chunks[2:])
    return np.repeat(around, SILENCE_FRAMES)[: values.shape[0]]


def _log_image(energies: NDArray[np.float64]) -> NDArray[np.float32]:
    """Log energies, (features, frames) in, (frames, features) out, up to a
    constant.

    Levels enter only as ratios: of each feature to its frame's strongest,
    and of each frame's strongest to the previous frame's, summed along the
    signal. A gain by a power of two scales every energy exactly, so these
    ratios, and so the codes, come out bit for bit the same; any other gain
    changes them by rounding only.
    """
    peak = energies.max(axis=0)
    live = peak > SILENT_SHARE * _nearby_maximum(peak)
    ratio = np.ones_like(energies)
    np.divide(energies, peak, out=ratio, where=live[None, :])
    np.maximum(ratio, 10 ** (-FLOOR_DB / 10), out=ratio)
    steps = np.zeros(peak.shape[0], np.float64)
    both = live[1:] & live[:-1]
    steps[1:][both] = np.log(peak[1:][both] / peak[:-1][both])
    level = np.cumsum(steps)
    return (np.log(ratio) + level).T.astype(np.float32)


def codes_from_energies(image: NDArray[np.float32]) -> Codes:
    """The frame codes of a band-energy image (see ``band_energies``)."""
    frames = image.shape[0] - SPAN + 1
    if frames <= 0:
        return Codes(np.empty(0, np.uint32), np.empty((0, BITS), np.float32), np.empty(0, np.bool_))
    patches = np.lib.stride_tricks.sliding_window_view(image, (SPAN, image.shape[1]))[:, 0]
    # einsum's own loop, not a BLAS product: these are small, and a threaded
    # BLAS on a busy machine spends far longer starting its threads.
    products = np.einsum("fk,bk->fb", patches.reshape(frames, -1), PATTERNS)
    bits = products > 0
    weights = (np.uint32(1) << np.arange(BITS, dtype=np.uint32)).astype(np.uint32)
    codes = (bits.astype(np.uint32) * weights).sum(axis=1, dtype=np.uint64).astype(np.uint32)
    flat = np.ptp(patches.reshape(frames, -1), axis=1) == 0
    return Codes(codes, np.abs(products).astype(np.float32), flat)


def describe(signal: NDArray[np.float32]) -> Codes:
    """The frame codes of a mono signal at ``RATE``."""
    return codes_from_energies(band_energies(signal))


def describe_phases(signal: NDArray[np.float32], phases: tuple[int, ...]) -> list[Codes]:
    """The frame codes of a signal with frames starting at each of
    ``phases`` samples: the engine runs once, only the pooling differs."""
    if signal.shape[0] > _ONE_PASS_SAMPLES:
        return [describe(signal[phase:]) for phase in phases]
    power = envelopes(signal)
    return [codes_from_energies(pooled_energies(power, phase)) for phase in phases]
