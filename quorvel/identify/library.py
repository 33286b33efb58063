"""A library of recordings described for identification, kept in a folder.

The folder holds:

``recordings.parquet``
    One row per recording, in the order they were added: ``key`` (string),
    ``first_frame`` (int64, where its codes start in ``codes.npy``),
    ``frames`` (int64) and ``samples`` (int64, its length at the library's
    rate).
``codes.npy``
    The 32-bit code of every frame of every recording, one after another
    (uint32).
``silent.npy``
    The global numbers of frames of digital silence (int64), which are
    neither indexed nor compared.
``low-*.npy``, ``high-*.npy``
    The inverted file over the codes' two halves (see ``index``).
``descriptors.parquet``
    The codes of every recording as the runner wrote them, one row per
    frame, with their own manifest (see ``quorvel.identify.building``): the
    files above are made from them, and adding recordings adds to them.
``library.json``
    Written last: the format, the descriptor's settings (rate, hop, span,
    engine settings, patterns' digest), the totals, and the size and SHA-256
    of every other file. ``Library.open`` refuses a folder whose files do not
    match it, naming the file, and one made with other settings.

Arrays are memory-mapped when opened, so opening costs the same whatever the
library's size, apart from checking the files' digests (``verify=True``).
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import shutil
import tempfile
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quorvel.errors import OutputError
from quorvel.extras import check_extra, require
from quorvel.identify import descriptors as d
from quorvel.identify.building import (
    DESCRIPTORS,
    LOCK,
    check_codes,
    has_codes,
    read_codes,
    run_codes,
    spooled,
)
from quorvel.identify.index import Table, build_tables, lookup
from quorvel.reading.collect import Collection, collect_inputs
from quorvel.reading.files import save_array
from quorvel.reading.signals import read_signals
from quorvel.running.driver import RunSummary
from quorvel.running.parts import Progress
from quorvel.stores.locking import OutputLock
from quorvel.stores.records import PartResult

FORMAT = "quorvel-identify-library 1"

THRESHOLD = 25.0
"""The score a match needs to be reported.

The score of a query against a place in a recording is
``(1 - 2 * BER) * sqrt(32 * F)``: the fraction of the query's code bits that
agree there beyond chance, in standard deviations of chance for F frames of
32 independent bits (BER is the fraction of bits that differ, over the F
frames compared). Codes of neighbouring frames overlap, so chance spreads
wider than that, and a query is compared at many places. The threshold was
set on 400 queries from 60 recordings outside a development collection of
160 (5 s and 10 s, each under one of the degradations the benchmark
applies): the highest score any of them reached was 24.4. On the
evaluation split (other recordings, 400 such queries) none reached it. See
``bench/bench_identify.py``.
"""

# Query phases: the query is described from each of these sample offsets, so
# that one of them falls within an eighth of a hop of the library's frame grid.
PHASES = (0, d.HOP // 4, d.HOP // 2, 3 * d.HOP // 4)

# A library frame is a candidate when its code is within this many bits of
# the query frame's (one of the halves being exact or differing only in the
# query's least reliable bits).
MAX_DISTANCE = 9

# Each half of a query frame's code is looked up as it is and with its
# FLIPS least reliable bits flipped, in every combination.
FLIPS = 2

# Candidates: votes are counted per recording and offset in bins of this many
# frames, and each bin is taken with its neighbour so that a query played a
# few percent faster or slower still gathers its votes.
VOTE_BIN = 4
CANDIDATES = 12

# Verification: each candidate is compared at offsets this many frames
# around its vote, and at these playback rates.
SEARCH_FRAMES = 6
RATES = (0.97, 0.98, 0.99, 1.0, 1.01, 1.02, 1.03)

# The candidates verified again at every phase, if their first score reached
# this share of the threshold.
REFINED = 5
REFINE_SHARE = 0.6

# Entries of the index a query reads at most, and unrelated entries it keeps
# for the vote at most (in expectation): a large library is looked up at
# fewer phases, without flipped halves and with a stricter distance.
LOOKUP_BUDGET = 1_500_000
VOTE_BUDGET = 100_000

# At least this share of the query's frames must fall within the recording.
MIN_OVERLAP = 0.5


class Match(NamedTuple):
    """One recording a query was found in: its key, the score (see
    ``THRESHOLD``) and the offset in seconds of the query's start within it.

    Attributes
    ----------
    key : str
        The recording's key.
    score : float
        How far the agreement lies beyond chance; at least ``THRESHOLD``.
    offset : float
        Seconds from the recording's start to the passage's start.

    Examples
    --------
    >>> from quorvel.identify import Match
    >>> found = Match("song-1", 46.3, 12.504)
    >>> found.key, found.offset
    ('song-1', 12.504)
    """

    key: str
    score: float
    offset: float


@dataclass(frozen=True)
class _Described:
    key: str
    codes: NDArray[np.uint32]
    silent: NDArray[np.bool_]
    samples: int


def _pyarrow() -> Any:
    pyarrow = require("pyarrow", "identify", "an identification library")
    require("pyarrow.parquet", "identify", "an identification library")
    return pyarrow


def to_library_rate(signal: ArrayLike, sample_rate: float) -> NDArray[np.float32]:
    """A signal as the library describes it: mono (channels averaged, for a
    2-D array of one channel per row) and resampled to ``descriptors.RATE``."""
    x = np.asarray(signal, dtype=np.float32)
    if x.ndim == 2:
        x = np.mean(x, axis=0, dtype=np.float64).astype(np.float32)
    if x.ndim != 1:
        raise ValueError(f"signal: needs a 1-D array or a 2-D array of channels, not {x.ndim}-D")
    if not sample_rate > 0:
        raise ValueError(f"sample_rate: must be positive, not {sample_rate!r}")
    if sample_rate != d.RATE:
        x = _soxr().resample(x, float(sample_rate), d.RATE).astype(np.float32)
    return np.ascontiguousarray(x)


def _describe(key: str, signal: NDArray[np.float32]) -> _Described:
    codes = d.describe(signal)
    return _Described(key, codes.codes, codes.silent, int(signal.shape[0]))


def _soxr() -> Any:
    return require("soxr", "identify", "resampling to the library's rate")


def _read(path: str | os.PathLike[str]) -> NDArray[np.float32]:
    signals = read_signals(os.fspath(path), sample_rate=d.RATE, mono=True)
    data = signals.data
    if data.ndim == 2:
        if data.shape[0] != 1:
            raise ValueError(f"{os.fspath(path)}: holds {data.shape[0]} signals, not one recording")
        data = data[0]
    if signals.sample_rate is None:
        raise ValueError(f"{os.fspath(path)}: not a recording (it has no sample rate)")
    return data


Recording = str | os.PathLike[str] | tuple[str, ArrayLike, float]
"""A recording to add: a path (a file, a folder or a pattern, read as
``quorvel index`` reads it: mono, at the library's rate, keyed as it keys
it), or ``(key, signal, sample_rate)`` for a signal in memory."""


def _settings() -> dict[str, Any]:
    return {
        "rate": d.RATE,
        "hop": d.HOP,
        "span": d.SPAN,
        "bits": d.BITS,
        "settings": [list(s) for s in d.SETTINGS],
        "block": d.BLOCK,
        "margin": d.MARGIN,
        "floor_db": d.FLOOR_DB,
        "silence": [d.SILENT_SHARE, d.SILENCE_FRAMES],
        "patterns": hashlib.sha256(d.PATTERNS.tobytes()).hexdigest(),
    }


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            digest.update(block)
    return digest.hexdigest()


class LibraryError(ValueError):
    """A folder that is not a usable library; the message names the file.

    Examples
    --------
    >>> import os
    >>> from quorvel.identify import Library, LibraryError
    >>> os.makedirs("not-a.library")
    >>> try:
    ...     Library.open("not-a.library")
    ... except LibraryError as error:
    ...     print("refused")
    refused
    """


class Library:
    """Recordings described for identification, in a folder (see the module).

    ``Library.build(path, recordings)`` makes one, ``Library.open(path)``
    opens it, ``library.add(recordings)`` adds recordings (the same files as
    building with all of them at once), and ``library.match(signal,
    sample_rate)`` finds where a passage comes from.

    Needs the extra ``quorvel[identify]``.

    Attributes
    ----------
    path : pathlib.Path
        The library's folder.
    keys : list of str
        The recordings' keys, in the order added.
    hours : float
        Hours of audio described.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> rng = np.random.default_rng(0)
    >>> songs = [(f"song-{i}", rng.standard_normal(80000).astype(np.float32), 8000)
    ...          for i in range(3)]  # (key, signal, sample rate): 10 s each
    >>> library = quorvel.Library.build("songs.library", songs)
    >>> len(library), round(library.hours * 3600)
    (3, 30)
    >>> [found] = library.match(songs[1][1][32000:72000], 8000)  # 5 s from 4 s on
    >>> found.key, round(found.offset, 1)
    ('song-1', 4.0)
    """

    def __init__(
        self,
        path: Path,
        keys: list[str],
        first_frame: NDArray[np.int64],
        frames: NDArray[np.int64],
        samples: NDArray[np.int64],
        codes: NDArray[np.uint32],
        silent: NDArray[np.int64],
        tables: tuple[Table, Table],
    ) -> None:
        self.path = path
        self.keys = keys
        self._first = first_frame
        self._frames = frames
        self._samples = samples
        self._codes = codes
        self._silent = silent
        self._tables = tables

    # ---------------------------------------------------------------- making

    @classmethod
    def build(
        cls,
        path: str | os.PathLike[str],
        recordings: Iterable[Recording],
        *,
        overwrite: bool = False,
        workers: int | None = 1,
        client: Any = None,
        keep_going: bool = False,
    ) -> Library:
        """Describe ``recordings`` and write a new library to the folder ``path``.

        An existing library there is replaced only with ``overwrite=True``;
        any other existing non-empty folder is refused. Keys must be unique:
        a file's key is its path as ``quorvel index`` keys it (relative to the
        working directory, or to the folder holding every input outside it).
        The recordings are described as ``quorvel index`` describes them,
        through the same runner.

        Parameters
        ----------
        path : str or os.PathLike
            The folder to write.
        recordings : iterable
            Paths of audio files, folders or patterns (read as ``quorvel
            index`` reads them: mixed to mono and resampled), or ``(key,
            signal, sample_rate)`` items; paths first, then the items.
        overwrite : bool, default False
            Replace a library already at ``path``.
        workers : int or None, default 1
            Processes describing the recordings (None: the cores this
            process may use; 1: this process).
        client : distributed.Client or None, default None
            Describe them on this Dask cluster instead, whose workers must
            reach the files (and this machine's temporary folder, for
            recordings in memory).
        keep_going : bool, default False
            Leave out files that cannot be read, listing them in
            ``descriptors.parquet/_errors``, rather than failing.

        Returns
        -------
        Library
            The library, opened.

        Raises
        ------
        FileExistsError
            For a non-empty folder at ``path`` (unless it is a library and
            ``overwrite`` is given).
        ValueError
            For keys that are not unique.
        InputError
            For a recording file that cannot be read.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> rng = np.random.default_rng(0)
        >>> items = [("a", rng.standard_normal(40000), 8000),
        ...          ("b", rng.standard_normal(60000), 16000)]
        >>> library = quorvel.Library.build("two.library", items)
        >>> library.keys, round(library.hours * 3600, 2)
        (['a', 'b'], 8.75)
        """
        target = Path(path)
        if target.exists() and any(target.iterdir()):
            if not (overwrite and (target / "library.json").exists()):
                raise FileExistsError(
                    f"{target}: exists and is not empty"
                    + ("" if overwrite else " (overwrite=True replaces a library)")
                )
        _, library = index_recordings(
            target,
            recordings,
            workers=workers,
            client=client,
            keep_going=keep_going,
            overwrite=overwrite,
        )
        return library

    def add(
        self,
        recordings: Iterable[Recording],
        *,
        workers: int | None = 1,
        client: Any = None,
        keep_going: bool = False,
    ) -> None:
        """Describe ``recordings`` and add them after those already here;
        recordings whose keys the library holds are skipped.

        The library's files end up the same as if it had been built with all
        its recordings at once; the index is rebuilt over all of them.

        Parameters
        ----------
        recordings : iterable
            Paths or ``(key, signal, sample_rate)`` items, as for ``build``.
        workers, client, keep_going :
            As for ``build``.

        Returns
        -------
        None

        Raises
        ------
        ValueError
            For keys repeated among ``recordings``.
        InputError
            For a recording file that cannot be read.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> rng = np.random.default_rng(1)
        >>> first = [("a", rng.standard_normal(40000), 8000)]
        >>> library = quorvel.Library.build("grow.library", first)
        >>> library.add([("b", rng.standard_normal(40000), 8000)])
        >>> library.keys
        ['a', 'b']
        """
        _, fresh = index_recordings(
            self.path, recordings, workers=workers, client=client, keep_going=keep_going
        )
        self.__dict__.update(fresh.__dict__)

    # --------------------------------------------------------------- opening

    @classmethod
    def open(cls, path: str | os.PathLike[str], *, verify: bool = True) -> Library:
        """Open the library in the folder ``path``.

        Every file the manifest ``library.json`` lists must be there with its
        size; with ``verify`` (the default) its SHA-256 must match too, which
        reads every byte (about 0.5 GB a second on one core). A library made
        with other descriptor settings is refused. Raises ``LibraryError``
        naming the file at fault.

        Parameters
        ----------
        path : str or os.PathLike
            The library's folder.
        verify : bool, default True
            Check every file's SHA-256 as well as its size.

        Returns
        -------
        Library
            The library, its arrays memory-mapped.

        Raises
        ------
        LibraryError
            For a folder that is not a library as written, naming the file.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> noise = np.random.default_rng(2).standard_normal(40000)
        >>> _ = quorvel.Library.build("kept.library", [("noise", noise, 8000)])
        >>> quorvel.Library.open("kept.library", verify=False).keys
        ['noise']
        """
        folder = Path(path)
        manifest_path = folder / "library.json"
        try:
            manifest = json.loads(manifest_path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            raise LibraryError(f"{manifest_path}: missing: {folder} is not a library") from None
        except (json.JSONDecodeError, UnicodeDecodeError) as err:
            raise LibraryError(f"{manifest_path}: damaged: {err}") from None
        if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
            raise LibraryError(f"{manifest_path}: not a library of this version ({FORMAT})")
        if manifest.get("settings") != _settings():
            raise LibraryError(
                f"{manifest_path}: made with other descriptor settings; build it again"
            )
        for name, entry in manifest["files"].items():
            file = folder / name
            try:
                size = file.stat().st_size
            except FileNotFoundError:
                raise LibraryError(f"{file}: missing from the library") from None
            if size != entry["bytes"]:
                raise LibraryError(
                    f"{file}: damaged: {size} bytes where the library wrote {entry['bytes']}"
                )
            if verify and _sha256(file) != entry["sha256"]:
                raise LibraryError(f"{file}: damaged: its SHA-256 differs from the library's")
        try:
            pa = _pyarrow()
            table = pa.parquet.read_table(folder / "recordings.parquet")
            keys = table.column("key").to_pylist()
            first = table.column("first_frame").to_numpy().astype(np.int64)
            frames = table.column("frames").to_numpy().astype(np.int64)
            samples = table.column("samples").to_numpy().astype(np.int64)

            def load(name: str) -> Any:
                return np.load(folder / name, mmap_mode="r", allow_pickle=False)

            codes = load("codes.npy")
            silent = np.asarray(load("silent.npy"))
            tables = (
                Table(
                    np.asarray(load("low-starts.npy")), load("low-frames.npy"), load("low-rest.npy")
                ),
                Table(
                    np.asarray(load("high-starts.npy")),
                    load("high-frames.npy"),
                    load("high-rest.npy"),
                ),
            )
        except (OSError, ValueError) as err:
            raise LibraryError(f"{folder}: damaged: {err}") from None
        return cls(folder, keys, first, frames, samples, codes, silent, tables)

    # -------------------------------------------------------------- querying

    def __len__(self) -> int:
        return len(self.keys)

    @property
    def hours(self) -> float:
        """Hours of audio the library describes.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> library = quorvel.Library.build("short.library", [("s", np.ones(288000), 8000)])
        >>> library.hours  # 36 s
        0.01
        """
        return float(self._samples.sum()) / d.RATE / 3600

    def match(self, signal: ArrayLike, sample_rate: float, top: int = 5) -> list[Match]:
        """Where in the library a passage comes from, best first.

        ``signal`` is a 1-D array (or 2-D, one channel per row, averaged) at
        ``sample_rate``. Each result is a recording whose best place scores at
        least ``THRESHOLD`` (see there), with the offset in seconds of the
        passage's start within it (negative when the passage starts before
        the recording); at most ``top`` of them, by decreasing score. An
        empty list means the passage was not found: a passage from outside
        the library gives one, and so does one shorter than a frame's span
        (``SPAN * HOP`` samples at ``RATE``, 0.384 s).

        Parameters
        ----------
        signal : array_like
            The passage: 1-D, or 2-D with one channel per row (averaged).
        sample_rate : float
            Its rate in Hz (resampled to the library's).
        top : int, default 5
            At most this many matches.

        Returns
        -------
        list of Match
            By decreasing score; empty when the passage was not found.

        Raises
        ------
        ValueError
            For a ``top`` below 1.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> rng = np.random.default_rng(3)
        >>> songs = [(f"song-{i}", rng.standard_normal(80000), 8000) for i in range(2)]
        >>> library = quorvel.Library.build("match.library", songs)
        >>> passage = 0.1 * songs[0][1][24000:64000]  # 5 s from 3 s on, 20 dB quieter
        >>> [(found.key, round(found.offset, 1)) for found in library.match(passage, 8000)]
        [('song-0', 3.0)]
        >>> library.match(rng.standard_normal(40000), 8000)  # not in the library
        []
        """
        if top < 1:
            raise ValueError(f"top: must be at least 1, not {top}")
        x = to_library_rate(signal, sample_rate)
        return self._match(x, top, THRESHOLD)

    def _match(self, x: NDArray[np.float32], top: int, threshold: float) -> list[Match]:
        usable = tuple(p for p in PHASES if x.shape[0] - p >= d.SPAN * d.HOP)
        if not usable or len(self.keys) == 0:
            return []
        phases = list(zip(usable, d.describe_phases(x, usable)))
        candidates = self._candidates(phases)
        # A first pass at the first phase over every rate and shift; then the
        # best few again at every phase near their best rate and shift.
        coarse = [
            (self._verify(phases[:1], r, f, RATES, SEARCH_FRAMES + VOTE_BIN), r)
            for r, f in candidates
        ]
        coarse.sort(key=lambda item: -item[0][0])
        found: dict[int, tuple[float, float]] = {}
        for (score, offset, rate, start), recording in coarse[:REFINED]:
            if score < threshold * REFINE_SHARE:
                continue
            near = tuple(r for r in RATES if abs(r - rate) <= 0.011)
            score, offset, _, _ = self._verify(phases, recording, start, near, 2)
            if score >= threshold and score > found.get(recording, (-np.inf, 0.0))[0]:
                found[recording] = (score, offset)
        best = sorted(found.items(), key=lambda item: (-item[1][0], item[0]))[:top]
        return [Match(self.keys[r], round(s, 3), round(o, 4)) for r, (s, o) in best]

    def _plan(self, query_frames: int, phases: int) -> tuple[int, int, int]:
        """How to look a query up: at how many phases, with how many weak bits
        of each half flipped, keeping entries within how many bits. The most
        thorough plan whose expected work fits ``LOOKUP_BUDGET`` entries read
        and ``VOTE_BUDGET`` unrelated entries kept; in a small library that is
        every phase, ``FLIPS`` flips and ``MAX_DISTANCE`` bits."""
        per_key = max(1.0, float(len(self._tables[0].frames)) / 65536)
        plans = [(phases, FLIPS), (phases, 1), (phases, 0), (2, 0), (1, 0)]
        for count, flips in plans:
            count = min(count, phases)
            read = query_frames * count * 2 * (1 << flips) * per_key
            if read > LOOKUP_BUDGET:
                continue
            for distance in range(MAX_DISTANCE, 2, -1):
                # The share of unrelated entries whose other half lies within
                # the distance left after the flips (at most `flips`).
                kept = _binomial_share(16, distance - flips)
                if read * kept <= VOTE_BUDGET:
                    return count, flips, distance
        return 1, 0, 3

    def _candidates(self, phases: Sequence[tuple[int, d.Codes]]) -> list[tuple[int, int]]:
        """(recording, library frame where the query's frame 0 falls), by votes."""
        count, flips, distance = self._plan(phases[0][1].codes.shape[0], len(phases))
        keys_all: list[NDArray[np.int64]] = []
        for _, codes in phases[:: max(1, len(phases) // count)][:count]:
            q, f = lookup(
                self._tables, codes.codes, codes.reliability, ~codes.silent, distance, flips
            )
            owner = np.searchsorted(self._first, f, side="right") - 1
            local = f - self._first[owner] - q
            keys_all.append(owner * (1 << 32) + (local + (1 << 30)) // VOTE_BIN)
        keys = np.concatenate(keys_all)
        if keys.size == 0:
            return []
        bins, votes = np.unique(keys, return_counts=True)
        # Each bin with its next one, so that a drifting query is not split.
        pair = votes.copy()
        follows = np.flatnonzero(bins[1:] == bins[:-1] + 1)
        pair[follows] += votes[follows + 1]
        order = np.argsort(-pair, kind="stable")
        chosen: list[tuple[int, int]] = []
        per_recording: dict[int, int] = {}
        for i in order:
            recording = int(bins[i] >> 32)
            if per_recording.get(recording, 0) >= 2:
                continue
            per_recording[recording] = per_recording.get(recording, 0) + 1
            start = int(bins[i] & ((1 << 32) - 1)) * VOTE_BIN - (1 << 30) + VOTE_BIN
            chosen.append((recording, start))
            if len(chosen) >= CANDIDATES:
                break
        return chosen

    def _verify(
        self,
        phases: Sequence[tuple[int, d.Codes]],
        recording: int,
        frame: int,
        rates: Sequence[float],
        reach: int,
    ) -> tuple[float, float, float, int]:
        """The best score of the query within ``reach`` frames of ``frame`` of
        ``recording`` at any of ``rates``: (score, offset in seconds of the
        query's start there, rate, library frame of the query's frame 0)."""
        first = int(self._first[recording])
        n_frames = int(self._frames[recording])
        # Only the part of the recording the query can reach is read.
        longest = max(q.codes.shape[0] for _, q in phases)
        low = max(0, frame - reach)
        high = min(n_frames, frame + reach + int(np.ceil(longest * max(rates))) + 1)
        codes = np.asarray(self._codes[first + low : first + max(low, high)])
        silent = self._silent[
            (self._silent >= first + low) & (self._silent < first + max(low, high))
        ]
        quiet = np.zeros(codes.shape[0] + 1, np.bool_)
        quiet[silent - first - low] = True
        quiet[-1] = True  # where indices outside the part are sent
        shifts = np.arange(-reach, reach + 1)
        rate_array = np.asarray(rates)
        best = (-np.inf, 0.0, 1.0, frame)
        for phase, q in phases:
            n = q.codes.shape[0]
            along = np.rint(np.arange(n)[None, :] * rate_array[:, None]).astype(np.int64)
            index = frame - low + shifts[None, :, None] + along[:, None, :]  # rates, shifts, n
            outside = (index < 0) | (index >= codes.shape[0])
            safe = np.where(outside, codes.shape[0], index)
            usable = ~quiet[safe] & ~q.silent
            padded = np.append(codes, np.uint32(0))
            differ = np.bitwise_count(padded[safe] ^ q.codes)
            compared = usable.sum(axis=2)
            wrong = np.where(usable, differ, 0).sum(axis=2)
            enough = compared >= max(1, int(MIN_OVERLAP * n))
            ber = wrong / np.maximum(compared * d.BITS, 1)
            score = np.where(enough, (1 - 2 * ber) * np.sqrt(d.BITS * compared), -np.inf)
            r, i = np.unravel_index(int(np.argmax(score)), score.shape)
            if score[r, i] > best[0]:
                start = frame + int(shifts[i])
                best = (
                    float(score[r, i]),
                    (start * d.HOP - phase) / d.RATE,
                    float(rate_array[r]),
                    start,
                )
        return best


# --- building through the runner ------------------------------------------------------


def index_collection(
    path: str | os.PathLike[str],
    collection: Collection,
    *,
    workers: int | None = None,
    client: Any = None,
    keep_going: bool = False,
    resume: bool = False,
    overwrite: bool = False,
    on_start: Callable[[int, int, bool], None] | None = None,
    on_part: Callable[[PartResult], None] | None = None,
    on_rows: Progress | None = None,
) -> tuple[RunSummary, Library]:
    """Adds the recordings of ``collection`` to the library at ``path`` (made
    when missing), skipping the keys it holds; returns the run's summary and
    the library.

    The codes are computed by the runner (``quorvel.identify.building``) in
    ``workers`` processes or on the Dask cluster of ``client``, and the
    library's files made from all of them here. An existing library is
    checked first: its files against its manifest (``Library.open``,
    LibraryError) and its codes against theirs (DatasetError), naming the
    file at fault. A folder left by a run that was interrupted is completed
    with ``resume``, and refused without; ``overwrite`` replaces an existing
    library.
    """
    # Both packages are asked for before the folder is made, so that a missing
    # one never leaves a library half written.
    check_extra("identify", "building an identification library")
    folder = Path(path)
    check_codes(folder, workers, client, resume)
    made = not folder.exists()
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as err:
        raise OutputError(f"cannot write {folder}: {err.strerror or err}") from None
    lock = OutputLock(os.fspath(folder / LOCK), os.fspath(folder))
    lock.acquire()
    try:
        if overwrite:
            _clear(folder)
        old = _existing(folder, resume)
        summary = run_codes(
            folder,
            collection,
            _settings(),
            workers=workers,
            client=client,
            keep_going=keep_going,
            on_start=on_start,
            on_part=on_part,
            on_rows=on_rows,
        )
        _assemble(folder, [*old, *(item.key for item in collection.inputs)])
    finally:
        lock.release()
        if made and not any(folder.iterdir()):
            folder.rmdir()
    return summary, Library.open(folder, verify=False)


def _existing(folder: Path, resume: bool) -> list[str]:
    """The keys of the library in ``folder``, in order; none for a new one.
    Refuses a folder that is neither, and an interrupted run without ``resume``."""
    names = {entry.name for entry in folder.iterdir()} - {LOCK}
    if not names:
        return []
    if "library.json" in names:
        library = Library.open(folder)
        if not (folder / DESCRIPTORS).exists():
            raise LibraryError(
                f"{folder / DESCRIPTORS}: missing: the library cannot take more "
                "recordings without it; build it again"
            )
        return list(library.keys)
    if has_codes(folder):
        # Stopped before its library's files were all made: they are made again.
        if not resume:
            raise OutputError.marked(
                f"{folder}: a run building this library was interrupted; complete it "
                "with {resume=True}, or remove the folder to start again"
            )
        return []
    raise OutputError(
        f"cannot write {folder}: the folder holds files that are not a library "
        f"({sorted(names)[0]}); choose another folder"
    )


def _clear(folder: Path) -> None:
    """Removes a library's files (``overwrite``); a folder that is not one is left."""
    if not (folder / "library.json").exists():
        return
    for entry in folder.iterdir():
        if entry.name == LOCK:
            continue
        if entry.is_dir():
            shutil.rmtree(entry)
        else:
            entry.unlink()


def _assemble(folder: Path, order: Sequence[str]) -> None:
    """Writes the library's files from its codes, recordings in ``order``
    first (those already in the library, then a run's inputs), then any
    other the dataset holds."""
    stored = {item.key: item for item in read_codes(folder)}
    keys = [key for key in dict.fromkeys(order) if key in stored]
    chosen = set(keys)
    keys += [key for key in stored if key not in chosen]
    _write(
        folder,
        [
            _Described(key, stored[key].codes, stored[key].silent, stored[key].samples)
            for key in keys
        ],
    )


def index_recordings(
    path: str | os.PathLike[str],
    recordings: Iterable[Recording],
    *,
    workers: int | None = 1,
    client: Any = None,
    keep_going: bool = False,
    overwrite: bool = False,
) -> tuple[RunSummary, Library]:
    """``index_collection`` of recordings given as ``Library.build`` takes them:
    paths (files, folders, patterns, keyed as the command line keys them) and
    ``(key, signal, sample_rate)`` in memory, which are resampled and mixed
    here and handed to the run as float WAV files at the library's rate, in
    a temporary folder (workers must share this machine's files). Paths come
    first, then the recordings in memory, each in the order given."""
    paths: list[str] = []
    signals: list[tuple[str, NDArray[np.float32]]] = []
    for item in recordings:
        if isinstance(item, tuple):
            key, signal, rate = item
            signals.append((str(key), to_library_rate(signal, rate)))
        else:
            paths.append(os.fspath(item))
    collection = collect_inputs(paths) if paths else Collection()
    keys = [item.key for item in collection.inputs] + [key for key, _ in signals]
    seen: set[str] = set()
    for key in keys:
        if key in seen:
            raise ValueError(f"key {key!r}: given twice; keys of a library are unique")
        seen.add(key)
    with tempfile.TemporaryDirectory(prefix="quorvel-library-") as spool:
        collection.inputs.extend(spooled(spool, signals))
        return index_collection(
            path,
            collection,
            workers=workers,
            client=client,
            keep_going=keep_going,
            overwrite=overwrite,
        )


def _binomial_share(bits: int, within: int) -> float:
    """The share of random ``bits``-bit values within ``within`` bits of a given one."""
    return float(sum(math.comb(bits, k) for k in range(max(0, within) + 1))) / (1 << bits)


def _write(folder: Path, recordings: list[_Described]) -> None:
    """Writes a library of ``recordings`` into ``folder``, the manifest last."""
    pa = _pyarrow()
    keys = [r.key for r in recordings]
    if len(set(keys)) != len(keys):
        seen: set[str] = set()
        twice = next(k for k in keys if k in seen or seen.add(k))  # type: ignore[func-returns-value]
        raise ValueError(f"key {twice!r}: given twice; keys of a library are unique")
    frames = np.array([r.codes.shape[0] for r in recordings], np.int64)
    first = np.zeros(len(recordings), np.int64)
    if len(recordings):
        np.cumsum(frames[:-1], out=first[1:])
    total = int(frames.sum())
    if total >= 1 << 32:
        raise ValueError("a library holds at most 2**32 frames (about 38,000 hours)")
    codes = np.concatenate([r.codes for r in recordings] or [np.empty(0, np.uint32)])
    silent_mask = np.concatenate([r.silent for r in recordings] or [np.empty(0, np.bool_)])
    low, high = build_tables(codes, ~silent_mask)
    arrays: dict[str, NDArray[Any]] = {
        "codes.npy": codes.astype(np.uint32),
        "silent.npy": np.flatnonzero(silent_mask).astype(np.int64),
        "low-starts.npy": low.starts,
        "low-frames.npy": low.frames,
        "low-rest.npy": low.rest,
        "high-starts.npy": high.starts,
        "high-frames.npy": high.frames,
        "high-rest.npy": high.rest,
    }
    folder.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=".writing-", dir=folder))
    try:
        for name, array in arrays.items():
            save_array(staging / name, array)
        table = pa.table(
            {
                "key": pa.array(keys, pa.string()),
                "first_frame": pa.array(first, pa.int64()),
                "frames": pa.array(frames, pa.int64()),
                "samples": pa.array([r.samples for r in recordings], pa.int64()),
            }
        )
        pa.parquet.write_table(table, staging / "recordings.parquet")
        names = ["recordings.parquet", *arrays]
        manifest = {
            "format": FORMAT,
            "settings": _settings(),
            "recordings": len(recordings),
            "frames": total,
            "hours": float(sum(r.samples for r in recordings)) / d.RATE / 3600,
            "files": {
                name: {"bytes": (staging / name).stat().st_size, "sha256": _sha256(staging / name)}
                for name in names
            },
        }
        old_manifest = folder / "library.json"
        if old_manifest.exists():
            old_manifest.unlink()  # the folder is not a library while it changes
        for name in names:
            os.replace(staging / name, folder / name)
        text = json.dumps(manifest, indent=1, sort_keys=True) + "\n"
        (staging / "library.json").write_text(text, encoding="utf-8")
        os.replace(staging / "library.json", old_manifest)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
