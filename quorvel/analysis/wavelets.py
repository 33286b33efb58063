"""The continuous wavelet transform of the engine's filter bank: its complex band outputs.

``fingerprint`` with one layer returns the modulus of one band's output.
``cwt`` returns every band's output before the modulus, as complex values:
the signed oscillation of each band as well as its envelope. The module
that computes it, ``_quorvel_wavelets``, is built from the engine's own
transform and responses, so that the modulus of a band is the engine's
one-layer fingerprint with that band, bit for bit.
"""

from __future__ import annotations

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
