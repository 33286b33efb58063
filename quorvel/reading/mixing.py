"""The one mono mix and the one resampler of the package.

Audio is mixed to mono by the mean of its channels, taken in float64 and
rounded once to float32, so that the mix does not depend on how many
channels are summed in single precision first; it is resampled by soxr
(``quorvel[resample]``), the resampler of the field, whole or as a stream.
"""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quorvel.extras import require


def mono_mix(samples: NDArray[Any], axis: int) -> NDArray[np.float32]:
    """The mean of ``samples`` over its channel ``axis``, in float64, rounded once to float32.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel.reading.mixing import mono_mix
    >>> mono_mix(np.array([[1.0, 2.0], [3.0, 5.0]], np.float32), axis=0)
    array([2. , 3.5], dtype=float32)
    """
    return np.mean(samples, axis=axis, dtype=np.float64).astype(np.float32)


def resampler(extra: str = "resample", job: str = "resampling") -> Any:
    """The soxr module, or MissingExtraError naming ``extra`` and ``job``.

    Examples
    --------
    >>> from quorvel.reading.mixing import resampler
    >>> resampler().__name__
    'soxr'
    """
    return require("soxr", extra, job)


def resampled_length(frames: int, rate: float, new_rate: float) -> int:
    """The samples a resampler gives for ``frames`` at the new rate: the scaled
    length rounded to nearest, halves up (computed exactly, as rates are exact).

    Examples
    --------
    >>> from quorvel.reading.mixing import resampled_length
    >>> resampled_length(44100, 44100, 16000), resampled_length(3, 2, 1)
    (16000, 2)
    """
    return math.floor(frames * Fraction(new_rate) / Fraction(rate) + Fraction(1, 2))


def resample(
    signal: NDArray[Any],
    rate: float,
    new_rate: float,
    *,
    extra: str = "resample",
    job: str = "resampling",
) -> NDArray[np.float32]:
    """A whole 1-D signal at ``rate`` resampled to ``new_rate``, as float32.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel.reading.mixing import resample
    >>> resample(np.zeros(44100, np.float32), 44100, 16000).shape
    (16000,)
    """
    found = resampler(extra, job).resample(np.asarray(signal, np.float32), rate, new_rate)
    return np.ascontiguousarray(found, dtype=np.float32)
