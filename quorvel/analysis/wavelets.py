"""The continuous wavelet transform of the engine's filter bank: its complex band outputs.

``fingerprint`` with one layer returns the modulus of one band's output.
``cwt`` returns every band's output before the modulus, as complex values:
the signed oscillation of each band as well as its envelope. The module
that computes it, ``_quorvel_wavelets``, is built from the engine's own
transform and responses, so that the modulus of a band is the engine's
one-layer fingerprint with that band, bit for bit.
"""

from __future__ import annotations

import math

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _quorvel_wavelets import band_outputs
from quorvel.errors import SettingsError, literal, word
from quorvel.settings import MAX_SETTING, Settings, check_count, limit_problem


def cwt(x: ArrayLike, J: int = 8, Q: int = 1) -> NDArray[np.complex64]:
    """The continuous wavelet transform of signals with the engine's filter bank.

    Band j of ``J`` octaves with ``Q`` bands each is the engine's response j:
    a Gaussian in frequency centred on ``pi * 2**(-j/Q)`` radians per sample
    (band 0 at the Nyquist frequency, one octave lower every ``Q`` bands)
    whose width is proportional to its centre, with a peak gain of 0.98. Its
    output is the signal convolved with that wavelet, ``x * psi_j``, computed
    as the engine's first layer computes it before the modulus: the signal
    zero-padded to the next power of two P, transformed, weighted bin by bin
    with the response (sampled on the signal's own n-point grid, as the
    engine samples it), transformed back, and cut to its first n samples.

    Parameters
    ----------
    x : array_like
        One signal (1-D) or a batch of signals of one length (2-D, one per
        row), of real numbers; cast to float32 as ``fingerprint`` casts them.
    J : int, default 8
        Octaves of the bank, at least 1.
    Q : int, default 1
        Bands per octave, at least 1.

    Returns
    -------
    numpy.ndarray of complex64
        Shape ``(J*Q, n)`` for one signal, ``(rows, J*Q, n)`` for a batch:
        band j of row r at ``[r, j]``. ``np.hypot(z.real, z.imag)`` of band
        ``J*Q // 2`` equals ``fingerprint(x, WSTConfig(J, Q, 1))`` bit for bit
        (``np.abs`` of complex64 may differ from it in the last place: NumPy
        computes that modulus its own way).

    Raises
    ------
    SettingsError
        ``J`` or ``Q`` not a whole number from 1 to 2^31 - 1 (its ``field``
        names which).
    TypeError
        ``x`` of complex, text, object or boolean values.
    ValueError
        ``x`` of another rank than 1 or 2, signals of different lengths, or
        a bank or signals beyond the engine's limits.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> t = np.arange(256)
    >>> x = np.cos(np.pi / 4 * t).astype(np.float32)  # an eighth of the sample rate
    >>> z = quorvel.cwt(x, J=4, Q=1)
    >>> z.shape, z.dtype
    ((4, 256), dtype('complex64'))
    >>> print(np.abs(z[:, 128]).round(2))  # band 2 is centred on pi / 4
    [0.09 0.22 0.49 0.02]
    >>> print(z[2, 128:131].round(2))  # the positive-frequency half, turning pi / 4 a sample
    [0.49-0.j   0.35+0.35j 0.  +0.49j]
    >>> modulus = np.hypot(z[2].real, z[2].imag)
    >>> bool((modulus == quorvel.fingerprint(x, quorvel.WSTConfig(4, 1, 1))).all())
    True
    """
    J = _bank_count("J", J)
    Q = _bank_count("Q", Q)
    signals = _signals(x)
    problem = limit_problem(Settings(J, Q, 1), signals.shape)
    if problem is not None:
        raise ValueError(word(problem))
    result: NDArray[np.complex64] = band_outputs(signals, J, Q)
    return result


def _bank_count(field: str, value: object) -> int:
    counted = check_count(field, value)  # type: ignore[arg-type]
    assert counted is not None
    if counted > MAX_SETTING:
        raise SettingsError(
            field, value, f"{{{field}}} must be from 1 to {MAX_SETTING}, not {literal(value)}"
        )
    return counted


def _signals(x: ArrayLike) -> NDArray[np.float32]:
    try:
        array = np.asarray(x)
    except ValueError:
        raise ValueError(
            "x: the signals differ in length; pass one signal or signals of one length"
        ) from None
    if array.dtype.kind not in "iuf":
        raise TypeError(f"x: must hold real numbers, not values of type {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(
            "x: must be one signal (1-D) or a batch of signals (2-D, one per row), "
            f"not an array of shape {array.shape}"
        )
    return array.astype(np.float32, copy=False)


BIAS_QUANTILES = (0.1, 0.25, 0.5, 0.75, 0.9)
"""The training quantiles of each band's real and imaginary parts used as biases."""

PARTS = ("signal_real", "signal_imag", "diff_real", "diff_imag")
"""The signed channels, in column order: the parts of the band outputs of the
unit-RMS signal and of its first difference."""

# Rows are transformed in blocks of at most this many band values, and the
# biases are quantiles of at most about this many values per band.
_BLOCK_VALUES = 1 << 22
_BIAS_VALUES = 1 << 18


def signed_band_count(n: int) -> int:
    """The half-octave bands for signals of about n samples: from the Nyquist
    frequency down to the band with two cycles over n samples (at least one)."""
    top = max(math.log2(max(n, 1) / 4), 0.0)
    return int(math.floor(top * 2 + 1e-9)) + 1


def signed_channels(x: NDArray[np.float32], bands: int) -> list[NDArray[np.float32]]:
    """The four signed channels of rows of one length, each (rows, bands, m)."""
    wide = x.astype(np.float64)
    rms = np.sqrt(np.mean(wide * wide, axis=1, keepdims=True))
    unit = wide / np.where(rms > 0, rms, 1.0)
    difference = np.diff(unit, axis=1) if unit.shape[1] > 1 else np.zeros_like(unit)
    out = []
    for series in (unit, difference):
        z = cwt(series.astype(np.float32), -(-bands // 2), 2)[:, :bands]
        out += [z.real, z.imag]
    return out


def signed_biases(
    groups: list[NDArray[np.float32]], bands: int, quantiles: tuple[float, ...]
) -> NDArray[np.float64]:
    """(4, bands, quantiles): the quantiles of each channel's values over the
    rows and samples of the groups (2-D arrays of one length each), from every
    k-th value where there are more than ``_BIAS_VALUES`` per band."""
    total = sum(x.shape[0] * x.shape[1] for x in groups)
    stride = max(1, -(-total // _BIAS_VALUES))
    pooled: list[list[NDArray[np.float32]]] = [[] for _ in PARTS]
    for x in groups:
        step = _rows_per_block(x.shape[1], bands)
        for first in range(0, len(x), step):
            for c, values in enumerate(signed_channels(x[first : first + step], bands)):
                pooled[c].append(values.transpose(1, 0, 2).reshape(bands, -1)[:, ::stride])
    return np.stack([np.quantile(np.concatenate(p, axis=1), quantiles, axis=1).T for p in pooled])


def signed_statistics(x: NDArray[np.float32], biases: NDArray[np.float64]) -> NDArray[np.float32]:
    """For rows of one length: per channel, band and bias b, the proportion of
    values above b and the mean of the positive part of (value - b), as
    MiniRocket pools its convolutions; (rows, 4 * bands * quantiles * 2)."""
    bands = biases.shape[1]
    result = []
    step = _rows_per_block(x.shape[1], bands * biases.shape[2])
    for first in range(0, len(x), step):
        block = x[first : first + step]
        columns = []
        for values, bias in zip(signed_channels(block, bands), biases):
            above = values[:, :, None, :].astype(np.float64) - bias[None, :, :, None]
            proportion = (above > 0).mean(axis=-1)
            positive = np.maximum(above, 0.0).mean(axis=-1)
            columns.append(np.stack([proportion, positive], axis=-1).reshape(len(block), -1))
        result.append(np.concatenate(columns, axis=1))
    out: NDArray[np.float32] = np.concatenate(result).astype(np.float32)
    return out


def signed_names(bands: int, quantiles: tuple[float, ...]) -> list[str]:
    """The columns of ``signed_statistics``, in order."""
    return [
        f"{part}_band_{0.5 * 2.0 ** (-j / 2):.4g}_q{q:g}_{stat}"
        for part in PARTS
        for j in range(bands)
        for q in quantiles
        for stat in ("ppv", "mpv")
    ]


def _rows_per_block(n: int, per_row: int) -> int:
    return max(1, _BLOCK_VALUES // max(1, n * per_row))
