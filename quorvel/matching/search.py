"""Finding the stored signals most like a recording: what ``quorvel match`` does.

A dataset written by ``quorvel fingerprint`` holds fingerprints as long as
their signals. Each stored signal (or each stored frame) becomes one pooled
feature vector: the mean, standard deviation and maximum of its fingerprint
over time, without logarithm, so that vectors of recordings of any length
compare. Queries are fingerprinted with the dataset's own settings and pooled
the same way; the similarity of a query and a stored vector is the cosine
similarity of both after standardising every feature by the stored vectors'
mean and standard deviation (``quorvel.match``).

The stored vectors are computed once and cached beside the dataset, in
``DATASET.features.npz``, which is used again as long as the dataset is
unchanged (same files, sizes and modification times) and the same version of
quorvel reads it.
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np
from numpy.typing import NDArray

from quorvel.analysis.features import DEFAULT_POOL, match, pool_fingerprints
from quorvel.errors import OutputError
from quorvel.running.fingerprinting import ReadOptions, fingerprint_record, open_checked
from quorvel.settings import Settings
from quorvel.stores import FingerprintRecord, load_fingerprints
from quorvel.stores.npz import AtomicNpzWriter
from quorvel.version import VERSION

# How stored and query fingerprints are pooled into vectors: without the
# logarithm, copies of a sound (shifted, lightly disturbed) stay closest to
# their original; in logarithms a faint added noise would lift the bands the
# sound leaves empty by orders of magnitude.
POOL = DEFAULT_POOL
LOG = False

CACHE_SUFFIX = ".features.npz"


@dataclass(frozen=True)
class Vectors:
    """Pooled feature vectors and where each comes from.

    Row i of ``vectors`` is signal ``rows[i]`` of input ``keys[i]``, from
    sample ``starts[i]`` on (0 for signals pooled whole), which is
    ``start_times[i]`` seconds (NaN where the input has no sample rate).
    """

    vectors: NDArray[np.float32]
    keys: list[str]
    rows: NDArray[np.int64]
    starts: NDArray[np.int64]
    start_times: NDArray[np.float64]


@dataclass(frozen=True)
class Found:
    """One match: the ``rank``-th most similar stored signal to one query signal."""

    query: str
    query_row: int
    query_start: int  # in samples of the query as fingerprinted
    query_time: float | None  # the same in seconds; None without a sample rate
    rank: int  # 1 for the most similar
    key: str
    row: int
    start: int
    time: float | None
    similarity: float


@dataclass(frozen=True)
class Library:
    """What matching needs of a dataset: its pooled vectors, its settings, and
    the one sample rate of its recordings (None if it has none, or several)."""

    vectors: Vectors
    J: int
    Q: int
    depth: int
    sample_rate: float | None


def vectors_of(records: dict[str, FingerprintRecord]) -> Vectors:
    """Pools every signal (or frame) of every record into one vector."""
    blocks: list[NDArray[np.float32]] = []
    keys: list[str] = []
    rows: list[NDArray[np.int64]] = []
    starts: list[NDArray[np.int64]] = []
    times: list[NDArray[np.float64]] = []
    for key, record in records.items():
        fp = record.fingerprint
        signals = fp.reshape(-1, fp.shape[-1])
        if signals.shape[0] == 0:
            continue
        per_row = 1 if record.frame_hop is None else fp.shape[-2]
        frame_starts = (
            np.zeros(1, np.int64)
            if record.frame_hop is None
            else np.arange(per_row, dtype=np.int64) * record.frame_hop
        )
        count = signals.shape[0] // per_row
        blocks.append(pool_fingerprints(signals, pool=POOL, log=LOG))
        keys += [key] * signals.shape[0]
        rows.append(np.repeat(np.arange(count, dtype=np.int64), per_row))
        starts.append(np.tile(frame_starts, count))
        rate = np.nan if record.sample_rate is None else record.sample_rate
        times.append(starts[-1] / rate)
    if not blocks:
        return Vectors(
            np.empty((0, len(POOL)), np.float32),
            [],
            np.empty(0, np.int64),
            np.empty(0, np.int64),
            np.empty(0, np.float64),
        )
    return Vectors(
        np.concatenate(blocks),
        keys,
        np.concatenate(rows),
        np.concatenate(starts),
        np.concatenate(times),
    )


def _stamp(path: str) -> str:
    """What identifies a dataset's contents cheaply: names, sizes, modification times."""
    if os.path.isdir(path):
        entries = sorted(
            (os.path.relpath(os.path.join(folder, name), path), os.stat(os.path.join(folder, name)))
            for folder, _, names in os.walk(path)
            for name in names
        )
    else:
        entries = [("", os.stat(path))]
    text = "\n".join(f"{name}\t{info.st_size}\t{info.st_mtime_ns}" for name, info in entries)
    return hashlib.sha256(f"{VERSION}\n{POOL}\n{LOG}\n{text}".encode()).hexdigest()


def load_library(path: str, *, cache: bool = True) -> Library:
    """The pooled vectors of a dataset, from the cache beside it when that is current.

    Raises ValueError when ``path`` is not a dataset of quorvel or mixes
    settings, OSError when it cannot be read.
    """
    cache_path = path.rstrip("/" + os.sep) + CACHE_SUFFIX
    stamp = _stamp(path)
    if cache and os.path.exists(cache_path):
        try:
            with np.load(cache_path, allow_pickle=False) as saved:
                if saved["stamp"].item() == stamp:
                    rate = float(saved["sample_rate"])
                    return Library(
                        Vectors(
                            saved["vectors"],
                            saved["keys"].tolist(),
                            saved["rows"],
                            saved["starts"],
                            saved["start_times"],
                        ),
                        int(saved["J"]),
                        int(saved["Q"]),
                        int(saved["depth"]),
                        None if np.isnan(rate) else rate,
                    )
        except (OSError, ValueError, KeyError):
            pass  # a damaged or foreign cache is made again
    records = load_fingerprints(path)
    if not records:
        raise ValueError(f"{path} holds no fingerprints")
    settings = {(record.J, record.Q, record.depth) for record in records.values()}
    if len(settings) > 1:
        raise ValueError(
            f"{path} mixes settings {sorted(settings)}; its fingerprints cannot be compared"
        )
    ((J, Q, depth),) = settings
    rates = {record.sample_rate for record in records.values() if record.sample_rate}
    dataset = Library(vectors_of(records), J, Q, depth, rates.pop() if len(rates) == 1 else None)
    if cache:
        _save(cache_path, stamp, dataset)
    return dataset


def _save(cache_path: str, stamp: str, dataset: Library) -> None:
    vectors = dataset.vectors
    width = max((len(key) for key in vectors.keys), default=1)
    try:
        with AtomicNpzWriter(cache_path) as archive:
            archive.add("stamp", np.str_(stamp))
            for name in ("J", "Q", "depth"):
                archive.add(name, np.int64(getattr(dataset, name)))
            archive.add("sample_rate", np.float64(dataset.sample_rate or np.nan))
            archive.add("vectors", vectors.vectors)
            archive.add("keys", np.array(vectors.keys, dtype=f"<U{width}"))
            archive.add("rows", vectors.rows)
            archive.add("starts", vectors.starts)
            archive.add("start_times", vectors.start_times)
    except OutputError:
        pass  # a dataset in a folder we cannot write to is matched without a cache


def query_vectors(path: str, dataset: Library, read: ReadOptions) -> Vectors:
    """Fingerprints a query file with the dataset's settings and pools it.

    Recordings are resampled to ``read.sample_rate``, by default to the
    dataset's own rate when all its recordings share one, so that both are
    compared at the same rate.
    """
    settings = Settings(dataset.J, dataset.Q, dataset.depth)
    if read.sample_rate is None:
        read = replace(read, sample_rate=dataset.sample_rate)
    return vectors_of({path: fingerprint_record(open_checked(path, settings, read), settings)})


def match_files(
    queries: Sequence[str],
    against: str,
    *,
    top: int = 5,
    frame: int | str | None = None,
    hop: int | str | None = None,
    sample_rate: float | None = None,
    mono: bool = False,
    cache: bool = True,
) -> list[Found]:
    """The ``top`` stored signals most like each query signal, best first.

    ``against`` is a dataset written by ``quorvel fingerprint``. Every query
    file is read as ``read_signals`` reads it and fingerprinted with the
    dataset's settings; each of its signals (each of its frames with
    ``frame`` and ``hop``, as for ``fingerprint_file``) is one query. Returns
    one ``Found`` per query signal and rank, queries in order.

    Parameters
    ----------
    queries : sequence of str
        Query files, read as ``read_signals`` reads them.
    against : str
        An archive or dataset written by ``quorvel fingerprint``.
    top : int, default 5
        Stored signals (or frames) returned per query signal.
    frame, hop : int or str, optional
        Cut the queries into frames, as ``fingerprint_file`` does.
    sample_rate : float, optional
        The rate to resample the queries to (default: the rate the stored
        recordings share).
    mono : bool, default False
        Average each query's channels into one signal.
    cache : bool, default True
        Keep the stored vectors beside ``against`` (``NAME.features.npz``).

    Returns
    -------
    list of Found
        One per query signal (or frame) and rank, queries in order.

    Raises
    ------
    InputError
        For a query that cannot be used.
    OutputError
        For a store that cannot be read.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> from quorvel.matching.search import match_files
    >>> t = np.arange(4096)
    >>> np.save("tone.npy", np.sin(0.3 * t).astype(np.float32))
    >>> np.save("noise.npy", np.random.default_rng(0).standard_normal(4096).astype(np.float32))
    >>> summary = quorvel.fingerprint_files(["tone.npy", "noise.npy"], "stored.npz")
    >>> np.save("query.npy", np.sin(0.3 * t + 1).astype(np.float32))  # the tone, shifted
    >>> [(found.rank, found.key) for found in match_files(["query.npy"], "stored.npz", top=2)]
    [(1, 'tone.npy'), (2, 'noise.npy')]
    """
    read = ReadOptions.checked(sample_rate=sample_rate, mono=mono, frame=frame, hop=hop)
    dataset = load_library(against, cache=cache)
    stored = dataset.vectors
    if not stored.keys:
        raise ValueError(f"{against} holds no signals to match against")
    found: list[Found] = []
    for path in queries:
        query = query_vectors(path, dataset, read)
        if not query.keys:
            continue
        best = match(query.vectors, stored.vectors, top=top)
        for q in range(len(query.keys)):
            for rank, (index, score) in enumerate(
                zip(best.rows[q].tolist(), best.similarity[q].tolist()), start=1
            ):
                found.append(
                    Found(
                        path,
                        int(query.rows[q]),
                        int(query.starts[q]),
                        _seconds(query.start_times[q]),
                        rank,
                        stored.keys[index],
                        int(stored.rows[index]),
                        int(stored.starts[index]),
                        _seconds(stored.start_times[index]),
                        score,
                    )
                )
    return found


def _seconds(value: float) -> float | None:
    return None if np.isnan(value) else float(value)
