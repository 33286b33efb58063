"""Tables of fixed-length features of files, written through the runner.

``feature_table`` (and ``quorvel features``) reads inputs as ``quorvel
fingerprint`` does and writes, for every signal (or every frame), the
vector ``quorvel.features`` computes for it, one named column per feature,
into a Parquet dataset: in this process, worker processes or on a Dask
cluster, with ``keep_going``, ``resume``, the lock, the manifest and its
checks of fingerprint datasets.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Sequence
from typing import Any

from quorvel.analysis.features import (
    DEFAULT_POOL,
    DEFAULT_SETTINGS,
    Setting,
    _check_log,
    _check_pool,
    _check_settings,
    feature_names,
    features,
    positive_int,
)
from quorvel.errors import SettingsError, literal
from quorvel.reading.signals import CsvOptions
from quorvel.running.computation import VectorComputation
from quorvel.running.driver import RunSummary, run_named
from quorvel.running.plan import RunOptions
from quorvel.stores import store_kind
from quorvel.stores.parquet import VALUES, ParquetStore

__all__ = ["feature_computation", "feature_store", "feature_table"]


def feature_computation(
    settings: Sequence[Setting] = DEFAULT_SETTINGS,
    pool: Sequence[str] = DEFAULT_POOL,
    segments: int = 1,
    log: bool = True,
) -> VectorComputation:
    """What a run computes for each signal (or frame): ``quorvel.features``
    of it with these arguments, in the columns ``quorvel.feature_names`` names.

    Raises ValueError (SettingsError, naming the argument) for arguments
    ``features`` refuses.
    """
    try:
        checked = tuple(tuple(int(v) for v in setting) for setting in _check_settings(settings))
        statistics = tuple(_check_pool(pool))
        segments = positive_int("segments", segments)
        log = _check_log(log)
    except SettingsError:
        raise
    except ValueError as err:
        name, _, reason = str(err).partition(": ")
        raise SettingsError(name, None, f"{{{name}}}: {literal(reason)}") from None
    engine = tuple((J, Q, depth) for J, Q, depth in checked)
    return VectorComputation(
        functools.partial(features, settings=engine, pool=statistics, segments=segments, log=log),
        tuple(feature_names(settings=engine, pool=statistics, segments=segments, log=log)),
        {
            VALUES: "features",
            "settings": [list(setting) for setting in engine],
            "pool": list(statistics),
            "segments": segments,
            "log": log,
        },
        engine,
    )


def feature_store(output: str, computation: VectorComputation) -> ParquetStore:
    """The dataset a feature run writes: ``NAME.parquet`` only (SettingsError otherwise)."""
    if store_kind(output) != "parquet":
        raise SettingsError(
            "output",
            output,
            f"{{output}} {literal(output)}: features are written to a Parquet "
            "dataset folder (NAME.parquet)",
        )
    return ParquetStore(output, computation.columns)


def feature_table(
    inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    output: str | os.PathLike[str],
    *,
    settings: Sequence[Setting] = DEFAULT_SETTINGS,
    pool: Sequence[str] = DEFAULT_POOL,
    segments: int = 1,
    log: bool = True,
    frame: int | str | None = None,
    hop: int | str | None = None,
    workers: int | None = None,
    client: Any = None,
    resume: bool = False,
    keep_going: bool = False,
    sample_rate: float | str | None = None,
    mono: bool = False,
    part_inputs: int | None = None,
    **csv_options: Any,
) -> RunSummary:
    """Writes the features of every signal in ``inputs`` to the Parquet dataset ``output``.

    Inputs are named and read as for ``fingerprint_files``; each signal (a
    channel, a table's row or column), or with ``frame`` each frame of it,
    gets one table row: ``key``, ``row``, ``start`` (the frame's first
    sample, 0 for whole signals), ``sample_rate``, ``channels``,
    ``source_format``, ``samples`` (the length of the signal or frame),
    ``version``, ``label`` and one float32 column per feature, named as
    ``feature_names(settings=..., pool=..., segments=..., log=...)`` names
    them. The values are those of ``quorvel.features(signals, settings=...,
    pool=..., segments=..., log=...)``, bit for bit. ``workers``,
    ``client``, ``resume``, ``keep_going`` and ``part_inputs`` run as for
    ``fingerprint_files``. Returns a ``RunSummary``.

    Parameters
    ----------
    inputs : str, os.PathLike or sequence of them
        Files, folders, glob patterns or fsspec URLs.
    output : str or os.PathLike
        ``NAME.parquet``, the dataset folder (or URL) of the table.
    settings, pool, segments, log :
        As for ``quorvel.features`` (default: its 13 settings, mean, std and
        max, one segment, logarithms).
    frame, hop : int or str, optional
        One row per frame instead of per signal, as for ``fingerprint_file``.
    workers, client, resume, keep_going, part_inputs :
        As for ``fingerprint_files``.
    sample_rate : float or str, optional
        Resample every recording to this rate.
    mono : bool, default False
        Average each recording's channels into one signal.
    **csv_options
        For text tables, the fields of ``CsvOptions``.

    Returns
    -------
    RunSummary
        What the run did: signals and inputs done, failures, time.

    Raises
    ------
    SettingsError
        For arguments no input can be computed with, or an output not named
        ``NAME.parquet``.
    InputError
        For an input that cannot be used (without ``keep_going``).
    OutputError
        When the output cannot be written.

    Examples
    --------
    >>> import os
    >>> import numpy as np, pandas, quorvel
    >>> from quorvel.feature_tables import feature_table
    >>> os.makedirs("series")
    >>> rng = np.random.default_rng(0)
    >>> np.save("series/a.npy", rng.standard_normal((2, 512)).astype(np.float32))
    >>> summary = feature_table("series", "series.parquet", settings=[(4, 1, 1)], workers=1)
    >>> table = pandas.read_parquet("series.parquet")
    >>> list(table.columns[-3:])
    ['J4_Q1_depth1_part0_log_mean', 'J4_Q1_depth1_part0_log_std', 'J4_Q1_depth1_part0_log_max']
    >>> signals = np.load("series/a.npy")
    >>> expected = quorvel.features(signals, settings=[(4, 1, 1)])
    >>> bool((table.iloc[:, -3:].to_numpy() == expected).all())
    True
    """
    computation = feature_computation(settings, pool, segments, log)
    options = RunOptions(
        sample_rate=sample_rate,
        mono=mono,
        csv=CsvOptions(**csv_options),
        keep_going=keep_going,
        frame=frame,
        hop=hop,
        computation=computation,
    )
    options.check()
    return run_named(
        inputs,
        feature_store(os.fspath(output), computation),
        options,
        workers=workers,
        client=client,
        resume=resume,
        part_inputs=part_inputs,
    )
