"""Wavelet-scattering fingerprints of float32 signals.

This package is the public face of the extension module ``_quorvel_core``: the
names below are that module's own objects, so ``quorvel.fingerprint`` is
``_quorvel_core.fingerprint``, and importing either gives the same engine.

``WSTConfig(J, Q, depth, jtfs=False)``
    A transform's configuration: ``J`` octaves of ``Q`` band-pass responses
    each, ``depth`` layers per signal. ``fingerprint`` writes the normalisation
    it used (0.98) into the attribute ``l1_norm_psi``. ``jtfs`` is stored only.

``JTFSConfig(J_fr, Q_fr)``
    The frequency-axis companion of ``WSTConfig`` for the joint time-frequency
    variant; stored only, no function takes it.

``fingerprint(x, cfg)``
    Fingerprint one signal (a 1-D array-like) or a batch of signals (2-D, one
    per row) and return a new float32 array of the same shape. Anything NumPy
    can turn into an array is accepted and cast to float32; both arguments are
    positional. Refusals: a rank other than 1 or 2 (RuntimeError), ``J*Q = 0``
    with ``depth >= 1`` on non-empty rows and a filter bank beyond the engine's
    limits (ValueError), no memory (MemoryError).

``scattering_paths(x, cfg)``
    The same array as ``fingerprint(x, cfg)``, in a one-element list.

``cuda_available()``
    Always ``False``: this build computes on the CPU.

A call holds the interpreter lock from start to end and uses one core; to use
several cores, hand parts of a batch to worker processes (see the README).

The command line ``quorvel`` (also ``python -m quorvel``) fingerprints .npy,
.wav and .csv files into an .npz file and runs a demonstration; see
``quorvel --help``.
"""

from importlib.metadata import version as _distribution_version

from _quorvel_core import (
    JTFSConfig,
    WSTConfig,
    cuda_available,
    fingerprint,
    scattering_paths,
)

__all__ = [
    "JTFSConfig",
    "WSTConfig",
    "__version__",
    "cuda_available",
    "fingerprint",
    "scattering_paths",
]

# Read from the installed distribution so the version is stated once, in
# pyproject.toml.
__version__: str = _distribution_version("quorvel")
