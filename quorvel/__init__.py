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

Files, with the same readers and checks as the command line:

``read_signals(path, *, sample_rate=None, mono=False, **csv_options)``
    The float32 signals stored in an audio, .npy or .csv file, or in one
    array of an .npz archive (``data.npz/NAME``), with their format, sample
    rate and channel count, and the names of table rows or columns where the
    table gives them (a ``Signals`` record, the array in its ``data``).
    ``sample_rate`` may be written ``"16k"`` or ``"44.1k"``.

``fingerprint_file(path, J=8, Q=1, depth=2, **read_options)``
    The fingerprints of the signals in a file as a ``FingerprintRecord``
    (``fingerprint``, ``source_format``, ``sample_rate``, ``channels``,
    ``J``, ``Q``, ``depth``).

``load_fingerprints(path)``
    The archive (.npz) or dataset (.parquet folder) written by ``quorvel
    fingerprint``: a dict from input key to ``FingerprintRecord``.

``fingerprint_files(inputs, output, *, J=8, Q=1, depth=2, workers=None, client=None, resume=False, keep_going=False, ...)``
    Fingerprints files, folders, glob patterns or fsspec URLs into an .npz
    archive (``NAME.npz``) or a Parquet dataset (``NAME.parquet``), in this
    process, in worker processes or on a Dask cluster; returns a
    ``RunSummary`` (signals, inputs, failures, seconds). A dataset needs the
    extra ``quorvel[parquet]``, a cluster ``quorvel[dask]``; ``resume`` is
    for datasets only.

``RunSummary``
    What a run of ``fingerprint_files`` did.

``verify(path)``
    Checks a library, an archive or a dataset in place: a library's every
    file against its manifest (``Library``), a dataset's every file against
    its manifest (size and SHA-256) and every page's checksum, an archive's
    every member against its CRC. Returns a ``VerifyReport`` whose
    ``problems`` name each file that is not as written (none when ``sound``).

``InputError``
    A file that cannot be used as input (a ``ValueError``); its message names
    the file.

``InputWarning``
    A file read as far as it goes, though its header announces more (a
    ``UserWarning``).

``SettingsError``
    An argument no input can be fingerprinted with (a ``ValueError``); its
    ``field`` names the argument (``"J"``, ``"depth"``, ``"frame"``, ...)
    and ``value`` holds the value refused.

``OutputError``
    The output cannot be written or read; the message says which and why.

``MissingExtraError``
    A job needs an optional extra that is not installed (an ``ImportError``);
    its message names the job, the extra and the command that installs it.

``DatasetError``
    A stored dataset that cannot be read as it is (an ``OutputError`` and a
    ``ValueError``): unfinished, or a file missing, cut short, changed,
    copied in from another run or twice; the message names the file and
    says what to do.

From fingerprints to features and matches (plain NumPy around ``fingerprint``;
NumPy and these functions load on first use):

``frames(x, length, hop, *, tail="pad")``
    Cut a 1-D signal or each row of a 2-D batch into frames of ``length``
    samples every ``hop`` samples, as a read-only view where it can; returns
    ``(frames, starts)``.

``features(x, *, settings=DEFAULT_SETTINGS, pool=("mean", "std", "max"), segments=1, frame=None, hop=None)``
    One float32 vector per signal, whatever its length: each fingerprint of
    each ``(J, Q, depth)`` in ``settings``, pooled over time by each statistic
    over ``segments`` equal parts of the signal. ``x`` may be a list of 1-D
    signals of different lengths.

``feature_names(*, settings=DEFAULT_SETTINGS, pool=("mean", "std", "max"), segments=1)``
    The names of those columns, in order.

``pool_fingerprints(fingerprints, *, pool=("mean", "std", "max"), segments=1)``
    The same pooling applied to fingerprints already computed (or stored).

``similarity(a, b)``
    How alike fingerprints are whatever their timing, from 0 to 1 (equal): it
    compares their values sorted by size. The measure ``quorvel demo`` prints.

``match(queries, stored, *, top=5)``
    The stored feature vectors most similar to each query, best first, by
    cosine similarity of standardised features (brute force, in blocks).

``DEFAULT_SETTINGS``
    The ``(J, Q, depth)`` configurations ``features`` uses unless told.

``cwt(x, J=8, Q=1)``
    The continuous wavelet transform with the engine's filter bank: every
    band's complex output (complex64, before the modulus) for one signal or
    a batch; the modulus of a band is its one-layer fingerprint, bit for bit.

The scikit-learn transformer ``quorvel.sklearn.FingerprintFeatures`` computes
the same features in a pipeline (optional extra ``quorvel[learn]``).

A call holds the interpreter lock from start to end and uses one core; to use
several cores, hand parts of a batch to worker processes (see "What a
fingerprint is" in the documentation, docs/guide/fingerprint.md).

The command line ``quorvel`` (also ``python -m quorvel``) fingerprints
recordings, .npy arrays and .csv tables into an .npz file or a Parquet
dataset and runs a demonstration; see ``quorvel --help``. The submodule
``quorvel.dask`` maps ``fingerprint`` over the rows of a ``dask.array``.
"""

import importlib
from typing import TYPE_CHECKING, Any

from _quorvel_core import (
    JTFSConfig,
    WSTConfig,
    cuda_available,
    fingerprint,
    scattering_paths,
)
from quorvel.version import VERSION

if TYPE_CHECKING:
    from quorvel.analysis.features import (
        DEFAULT_SETTINGS,
        feature_names,
        features,
        frames,
        match,
        pool_fingerprints,
        similarity,
    )
    from quorvel.analysis.wavelets import cwt
    from quorvel.errors import DatasetError, InputError, InputWarning, OutputError, SettingsError
    from quorvel.extras import MissingExtraError
    from quorvel.identify import Library as Library
    from quorvel.identify.verifying import verify
    from quorvel.reading.signals import Signals, read_signals
    from quorvel.running.computation import fingerprint_file
    from quorvel.running.driver import RunSummary, fingerprint_files
    from quorvel.stores import FingerprintRecord, VerifyReport, load_fingerprints

# The library's functions need NumPy; they are imported on first use, so that
# importing quorvel stays as light as importing the engine.
_SUBMODULE_OF = {
    "DEFAULT_SETTINGS": "quorvel.analysis.features",
    "feature_names": "quorvel.analysis.features",
    "features": "quorvel.analysis.features",
    "frames": "quorvel.analysis.features",
    "match": "quorvel.analysis.features",
    "pool_fingerprints": "quorvel.analysis.features",
    "similarity": "quorvel.analysis.features",
    "cwt": "quorvel.analysis.wavelets",
    "fingerprint_file": "quorvel.running.computation",
    "Library": "quorvel.identify",
    "fingerprint_files": "quorvel.running.driver",
    "RunSummary": "quorvel.running.driver",
    "DatasetError": "quorvel.errors",
    "InputError": "quorvel.errors",
    "InputWarning": "quorvel.errors",
    "OutputError": "quorvel.errors",
    "SettingsError": "quorvel.errors",
    "MissingExtraError": "quorvel.extras",
    "Signals": "quorvel.reading.signals",
    "read_signals": "quorvel.reading.signals",
    "FingerprintRecord": "quorvel.stores.records",
    "load_fingerprints": "quorvel.stores",
    "verify": "quorvel.identify.verifying",
    "VerifyReport": "quorvel.stores",
}


def __getattr__(name: str) -> Any:
    if name in _SUBMODULE_OF:
        value = getattr(importlib.import_module(_SUBMODULE_OF[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'quorvel' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_SUBMODULE_OF))


__all__ = [
    "DEFAULT_SETTINGS",
    "DatasetError",
    "FingerprintRecord",
    "InputError",
    "InputWarning",
    "JTFSConfig",
    "Library",
    "MissingExtraError",
    "OutputError",
    "RunSummary",
    "SettingsError",
    "Signals",
    "WSTConfig",
    "__version__",
    "cuda_available",
    "cwt",
    "feature_names",
    "features",
    "fingerprint",
    "fingerprint_file",
    "fingerprint_files",
    "frames",
    "load_fingerprints",
    "match",
    "pool_fingerprints",
    "read_signals",
    "scattering_paths",
    "similarity",
    "verify",
    "VerifyReport",
]

__version__: str = VERSION
