"""Frame descriptors for identifying recordings: 32-bit codes at a fixed hop.

A recording, mono at ``RATE``, is run through the engine with a few settings
chosen for this task: one-layer bands half an octave apart over the
telephone band, and two-layer paths that measure how fast the envelope of
a band fluctuates. Each output is averaged in power over windows of ``HOP``
samples and taken as a logarithm, which gives a small "band-energy image"
of the recording, one column per hop.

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
  constant per band, which the patterns that vary along time (27 of the 32)
  do not see;
- the patterns are smooth, so additive noise, lossy coding and a slight
  shift of pitch or tempo move the products a little and flip few signs.

A bit's reliability is the size of its product: bits whose product is near
zero are the ones a degradation flips first, and a query tries flipping them
when it looks its codes up.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from _quorvel_core import WSTConfig, fingerprint

RATE = 8000
"""Sample rate, in Hz, at which every recording and query is described."""

HOP = 256
"""Samples between successive frames at ``RATE`` (32 ms)."""

SPAN = 12
"""Hops that one frame's code summarises (384 ms)."""

BITS = 32
"""Bits per frame code."""

# One-layer settings (J, Q, depth): with Q = 2 and depth 1 the layer uses
# response J, centred on RATE/2 * 2**(-J/2): 2828, 2000, 1414, 1000, 707,
# 500 and 354 Hz, each about an octave wide, all within a telephone's band.
BANDS: tuple[tuple[int, int, int], ...] = tuple((j, 2, 1) for j in range(1, 8))

# Two-layer settings: the envelope of one band seen through a second,
# lower response, that is the strength of its fluctuations at that rate.
# (J, 6, 2) uses responses 2J then 4J, centred on RATE/2 * 2**(-J/3) and
# RATE/2 * 2**(-2J/3): the 1260 Hz band fluctuating at about 400 Hz, the
# 794 Hz band at about 160 Hz and the 500 Hz band at about 60 Hz.
MODULATIONS: tuple[tuple[int, int, int], ...] = ((5, 6, 2), (7, 6, 2), (9, 6, 2))

SETTINGS = BANDS + MODULATIONS
"""Every engine setting a descriptor uses, one row of the band-energy image each."""

# Recordings are cut into rows of BLOCK samples for the engine, overlapping
# by MARGIN on each side so that each kept sample has the filters' whole
# support around it; BLOCK is a power of two, so that each band lies at the
# same frequency in every row.
BLOCK = 16384
MARGIN = 256
_STEP = BLOCK - 2 * MARGIN
# Blocks fingerprinted per engine call when describing a long recording.
_GROUP_BLOCKS = 32
# Queries up to this many samples are run through the engine once for every
# phase; longer ones once per phase, to bound the memory.
_ONE_PASS_SAMPLES = 1 << 21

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
# flipped more than they told apart.
SPECTRAL_TIME = ((0, 2), (1, 1), (2, 1), (3, 1))
LOUDNESS_TIME = (1, 2, 3)
MODULATION_TIME = (1, 2)


def _patterns() -> NDArray[np.float32]:
    """The 32 patterns, each of shape (SPAN, len(SETTINGS)), flattened: 5 +
    3 * 6 spectral, 3 of loudness, 2 for each of the 3 fluctuations."""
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


def envelopes(signal: NDArray[np.float32]) -> NDArray[np.float64]:
    """The squared engine output of every setting for a mono signal at
    ``RATE``: shape (len(SETTINGS), samples), in float64."""
    x = np.ascontiguousarray(signal, dtype=np.float32)
    n = x.shape[0]
    if n == 0:
        return np.empty((len(SETTINGS), 0), np.float64)
    blocks = -(-n // _STEP)
    padded = np.zeros(blocks * _STEP + 2 * MARGIN, np.float32)
    padded[MARGIN : MARGIN + n] = x
    rows = np.lib.stride_tricks.sliding_window_view(padded, BLOCK)[::_STEP][:blocks]
    rows = np.ascontiguousarray(rows)
    power = np.empty((len(SETTINGS), n), np.float64)
    for index, setting in enumerate(SETTINGS):
        out = fingerprint(rows, WSTConfig(*setting))[:, MARGIN : MARGIN + _STEP]
        np.square(out.reshape(-1)[:n], out=power[index], dtype=np.float64)
    return power


def pooled_energies(power: NDArray[np.float64], phase: int = 0) -> NDArray[np.float32]:
    """The log band-energy image from ``envelopes``' output, frames starting
    ``phase`` samples in: shape (frames, len(SETTINGS)), one row per whole hop."""
    frames = (power.shape[1] - phase) // HOP
    if frames <= 0:
        return np.empty((0, power.shape[0]), np.float32)
    part = power[:, phase : phase + frames * HOP]
    return _log_image(part.reshape(power.shape[0], frames, HOP).mean(axis=2))


def band_energies(signal: NDArray[np.float32]) -> NDArray[np.float32]:
    """The log band-energy image of a mono signal at ``RATE``: shape
    (frames, len(SETTINGS)), one row per whole hop of the signal.

    The same as ``pooled_energies(envelopes(signal))``, computed a few
    blocks at a time so that a long recording needs little memory.
    """
    x = np.ascontiguousarray(signal, dtype=np.float32)
    n = x.shape[0]
    frames = n // HOP
    if frames == 0:
        return np.empty((0, len(SETTINGS)), np.float32)
    blocks = -(-n // _STEP)
    padded = np.zeros(blocks * _STEP + 2 * MARGIN, np.float32)
    padded[MARGIN : MARGIN + n] = x
    windows = np.lib.stride_tricks.sliding_window_view(padded, BLOCK)[::_STEP][:blocks]
    per_block = _STEP // HOP
    energies = np.empty((len(SETTINGS), blocks * per_block), np.float64)
    for first in range(0, blocks, _GROUP_BLOCKS):
        rows = np.ascontiguousarray(windows[first : first + _GROUP_BLOCKS])
        columns = slice(first * per_block, (first + rows.shape[0]) * per_block)
        for index, setting in enumerate(SETTINGS):
            out = fingerprint(rows, WSTConfig(*setting))[:, MARGIN : MARGIN + _STEP]
            power = np.square(out, dtype=np.float64).reshape(-1, HOP)
            energies[index, columns] = power.mean(axis=1)
    return _log_image(energies[:, :frames])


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
