"""A library of recordings described for identification, kept in a folder.

Its files and how they are written and opened are ``storage``'s: one
generation answers at a time, holding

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
``library.json``
    The format, the descriptor's settings (rate, hop, span, engine
    settings, patterns' digest), the totals, and the size and SHA-256 of
    every other file. ``Library.open`` refuses a generation whose files do
    not match it, naming the file, and one made with other settings.

Beside the generations, ``descriptors.parquet`` holds the codes of every
recording as the runner wrote them, one row per frame, with their own
manifest (see ``quorvel.identify.building``): each generation is made from
them, and adding recordings adds to them.

Arrays are memory-mapped when opened and their blocks checked as a query
reads them, so opening costs the same whatever the library's size, apart
from checking every byte (``verify=True``).
"""

from __future__ import annotations

import hashlib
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
from quorvel.identify import decision, storage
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
from quorvel.identify.storage import LibraryError
from quorvel.reading.collect import Collection, collect_inputs
from quorvel.reading.signals import read_signals
from quorvel.running.driver import RunSummary
from quorvel.running.parts import Progress
from quorvel.stores.base import VerifyReport, problem
from quorvel.stores.locking import OutputLock
from quorvel.stores.parquet import check_dataset
from quorvel.stores.records import PartResult

FORMAT = storage.FORMAT

THRESHOLD = 5.0
"""The score a match needs to be reported, by default: a chance of one in
100,000 (see ``quorvel.identify.decision``).

A match's score is ``-log10(p)``, where ``p`` is the probability that a
passage from outside the library agrees with some place of it at least as
well by chance; chance is measured for each query against its own library
(the query's agreement at random places of the library), so that a library
of one instrument or of self-similar music raises its own bar. The default
leaves a margin: on the benchmark's music of one instrument the model was
optimistic (2.5% of outside passages reached 2, where it promises 1%), so the
default asks for 5; at 5, no more than 0.5 % of the outside passages of any
collection tried (real music, synthetic music and speech, one
instrument) was reported. See ``bench/bench_identify.py``.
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

# A query frame agrees with the recording where the share of differing bits
# over the frames around it stays below this (chance gives a half); the
# first and last such frames bound a match's time range.
EXTENT_ERRORS = 0.35

# The bits a query and a recording are compared on: the 18 patterns that
# follow a change of the spectrum's shape along time (cosines 1 to 3 along
# time, across the bands; bits 5 to 22 of the code). The others are left out
# of the comparison, though they still find candidates in the index: the
# five constant along time say which notes sound, so that recordings of one
# instrument in one key agree on them wherever both hold a chord, and the
# loudness and fluctuation patterns follow the rhythm, so that pieces at
# nearly the same tempo agree on them wherever their beats fall together
# (measured on the benchmark's development splits of one timbre and of real
# music: outside passages reached scores of 10 with all 27 time-varying bits,
# 3.5 with these, members the same share found).
COMPARED = np.uint32(((1 << 23) - 1) & ~0x1F)
COMPARED_BITS = 18

# A verified place: (agreement, offset in seconds, playback rate, library
# frame of the query's frame 0, phase in samples).
_Placed = tuple[float, float, float, int, int]


class Match(NamedTuple):
    """One recording a query was found in: its key, the score (see
    ``THRESHOLD``), the offset in seconds of the query's start within it, and
    where the agreement starts and ends, in the query and in the recording.

    Attributes
    ----------
    key : str
        The recording's key.
    score : float
        ``-log10`` of the chance that a passage from outside the library
        agrees with it this well (3: one in 1,000); at least the threshold.
    offset : float
        Seconds from the recording's start to the passage's start.
    query_start, query_end : float
        Where the agreement starts and ends in the query, in seconds from its
        start.
    start, end : float
        The same moments in the recording, in seconds from its start.

    Examples
    --------
    >>> from quorvel.identify import Match
    >>> found = Match("song-1", 46.3, 12.504, 0.0, 9.6, 12.504, 22.104)
    >>> found.key, found.offset, found.end - found.start
    ('song-1', 12.504, 9.6)
    """

    key: str
    score: float
    offset: float
    query_start: float
    query_end: float
    start: float
    end: float


class Entry(NamedTuple):
    """One recording of a library (``Library.entries``).

    Attributes
    ----------
    key : str
        Its key.
    seconds : float
        Its length.
    frames : int
        Its frames of codes.

    Examples
    --------
    >>> from quorvel.identify import Entry
    >>> Entry("song-1", 12.5, 379).seconds
    12.5
    """

    key: str
    seconds: float
    frames: int


@dataclass(frozen=True)
class _Described:
    key: str
    codes: NDArray[np.uint32]
    silent: NDArray[np.bool_]
    samples: int


def _within(location: str, folder: Path) -> bool:
    """Whether the input at ``location`` lies inside the library's ``folder``."""
    if "://" in location:
        return False
    try:
        return Path(location).resolve().is_relative_to(folder.resolve())
    except (OSError, RuntimeError):
        return False


def _load_pyarrow() -> None:
    """Loads pyarrow and what it loads on its first conversion (pandas, when
    installed) with signals held: a stop raised in the middle of those
    imports leaves them half made, and every later use of pyarrow failing."""
    with storage.signals_held():
        _pyarrow().array([0])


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
            if not (overwrite and storage.is_library(target)):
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

    def remove(self, keys: Iterable[str]) -> None:
        """Remove the recordings ``keys`` from the library, as a new generation.

        The library's files end up as if it had been built from the others
        (in their order); their codes stay in ``descriptors.parquet``, so
        that adding one of them again reads nothing. A reader that opened
        the library before answers from what it opened.

        Parameters
        ----------
        keys : iterable of str
            Keys the library holds.

        Returns
        -------
        None

        Raises
        ------
        ValueError
            For a key the library does not hold.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> rng = np.random.default_rng(5)
        >>> items = [(k, rng.standard_normal(40000), 8000) for k in ("a", "b", "c")]
        >>> library = quorvel.Library.build("fewer.library", items)
        >>> library.remove(["b"])
        >>> library.keys
        ['a', 'c']
        """
        fresh = remove_recordings(self.path, keys)
        self.__dict__.update(fresh.__dict__)

    def merge(self, other: str | os.PathLike[str] | Library) -> None:
        """Add the recordings of the library ``other`` after this one's, as a
        new generation: the files a build of both (this one's recordings
        first) would give. Both must have been made with the same settings,
        and share no key.

        Parameters
        ----------
        other : str, os.PathLike or Library
            The other library (its folder, or it opened).

        Returns
        -------
        None

        Raises
        ------
        ValueError
            For a key both libraries hold.
        LibraryError
            For a library that is damaged or of other settings, naming the file.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> rng = np.random.default_rng(6)
        >>> one = quorvel.Library.build("one.library", [("a", rng.standard_normal(40000), 8000)])
        >>> two = quorvel.Library.build("two.more", [("b", rng.standard_normal(40000), 8000)])
        >>> one.merge(two)
        >>> one.keys
        ['a', 'b']
        """
        where = other.path if isinstance(other, Library) else other
        fresh = merge_libraries(self.path, where)
        self.__dict__.update(fresh.__dict__)

    def entries(self) -> list[Entry]:
        """The recordings, in the order added: key, seconds and frames of each.

        Returns
        -------
        list of Entry
            One per recording.

        Raises
        ------
        None
            It reads only what ``open`` checked.

        Examples
        --------
        >>> import numpy as np, quorvel
        >>> library = quorvel.Library.build("listed.library", [("tone", np.ones(80000), 8000)])
        >>> library.entries()
        [Entry(key='tone', seconds=10.0, frames=301)]
        """
        return [
            Entry(key, float(samples) / d.RATE, int(frames))
            for key, samples, frames in zip(self.keys, self._samples, self._frames)
        ]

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
        generation = storage.open_generation(folder, _settings(), every_byte=verify)
        keys, first, frames, samples = _recordings_of(generation)
        codes = generation.array("codes.npy")
        silent = np.asarray(generation.array("silent.npy"))
        tables = (
            Table(
                np.asarray(generation.array("low-starts.npy")),
                generation.array("low-frames.npy"),
                generation.array("low-rest.npy"),
            ),
            Table(
                np.asarray(generation.array("high-starts.npy")),
                generation.array("high-frames.npy"),
                generation.array("high-rest.npy"),
            ),
        )
        _check_shapes(generation, frames, codes, silent, tables)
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

    def match(
        self,
        signal: ArrayLike,
        sample_rate: float,
        top: int = 5,
        *,
        threshold: float = THRESHOLD,
    ) -> list[Match]:
        """Where in the library a passage comes from, best first.

        ``signal`` is a 1-D array (or 2-D, one channel per row, averaged) at
        ``sample_rate``. Each result is a recording whose best place scores at
        least ``threshold``: ``-log10`` of the chance that a passage from
        outside the library agrees with some place of it this well (see
        ``THRESHOLD``), with the offset in seconds of the passage's start
        within it (negative when the passage starts before the recording)
        and where the agreement starts and ends in the passage and in the
        recording; at most ``top`` of them, by decreasing score. An empty
        list means the passage was not found: a passage from outside the
        library gives one, and so does one shorter than a frame's span
        (``SPAN * HOP`` samples at ``RATE``, 0.384 s).

        Parameters
        ----------
        signal : array_like
            The passage: 1-D, or 2-D with one channel per row (averaged).
        sample_rate : float
            Its rate in Hz (resampled to the library's).
        top : int, default 5
            At most this many matches.
        threshold : float, default THRESHOLD (5.0)
            The score a match needs: 2 accepts what chance reaches once in
            100 passages from outside the library, 3 once in 1,000.

        Returns
        -------
        list of Match
            By decreasing score; empty when the passage was not found.

        Raises
        ------
        ValueError
            For a ``top`` below 1, or a threshold that is not a number.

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
        if not isinstance(threshold, (int, float)) or math.isnan(threshold):
            raise ValueError(f"threshold: must be a number, not {threshold!r}")
        x = to_library_rate(signal, sample_rate)
        return self._match(x, top, float(threshold))

    def _comparisons(self, phases: int) -> float:
        """How many places a search could compare a query at: every frame of
        the library, at every playback rate and phase."""
        return float(max(1, int(self._first[-1] + self._frames[-1]))) * len(RATES) * phases

    def _chance(self, codes: d.Codes, avoid: Sequence[int]) -> tuple[float, float]:
        """The centre and spread of the agreement of ``codes`` with the
        library at random places and shifts around them (see ``decision``),
        leaving out places that overlap the candidates, whose library frames
        (of the query's frame 0) are ``avoid``: the query may truly be there,
        and in a small library that would widen chance."""
        total = int(self._first[-1] + self._frames[-1])
        n = codes.codes.shape[0]
        reach = decision.REACH
        count = decision.placements(n)
        rng = np.random.default_rng(0)
        starts = rng.integers(-reach, max(1 - reach, total - n // 2), count)
        if len(avoid):
            near = np.asarray(avoid, np.int64)
            # Codes overlap over SPAN frames: a place agrees in part up to
            # that far from the query's true one, and a query played faster
            # or slower drifts by up to 3% of its length.
            margin = reach + 2 * d.SPAN + int(0.03 * n)
            clear = np.all(np.abs(starts[:, None] - near[None, :]) > margin, axis=1)
            if int(clear.sum()) >= count // 4:
                starts = starts[clear]
                count = starts.shape[0]
        # Library frames from reach before each place to reach after its end.
        index = starts[:, None] + np.arange(n + 2 * reach)[None, :]
        inside = (index >= 0) & (index < total)
        safe = np.where(inside, index, 0)
        gathered = np.asarray(self._codes[safe.ravel()]).reshape(safe.shape)
        usable = inside.copy()
        if self._silent.size:
            where = np.minimum(np.searchsorted(self._silent, safe), self._silent.size - 1)
            usable &= self._silent[where] != safe
        windows = np.lib.stride_tricks.sliding_window_view(gathered, n, axis=1)
        fits = np.lib.stride_tricks.sliding_window_view(usable, n, axis=1) & ~codes.silent
        differ = np.bitwise_count((windows ^ codes.codes) & COMPARED)  # places, shifts, frames
        compared = fits.sum(axis=2)
        enough = compared >= max(1, int(MIN_OVERLAP * n))
        wrong = np.where(fits, differ, 0).sum(axis=2)
        agreement = _agreement(compared * COMPARED_BITS - 2 * wrong, codes.silent)
        return decision.spread(agreement[enough])

    def _match(self, x: NDArray[np.float32], top: int, threshold: float) -> list[Match]:
        usable = tuple(p for p in PHASES if x.shape[0] - p >= d.SPAN * d.HOP)
        if not usable or len(self.keys) == 0 or int(self._frames.sum()) == 0:
            return []
        phases = list(zip(usable, d.describe_phases(x, usable)))
        candidates = self._candidates(phases)
        avoid = [int(self._first[r]) + f for r, f in candidates]
        centre, width = self._chance(phases[0][1], avoid)
        comparisons = self._comparisons(len(phases))
        # The agreement a match needs, in the units _verify measures.
        needed = centre + width * decision.needed(threshold, comparisons)
        # A first pass at the first phase over every rate and shift; then the
        # best few again at every phase near their best rate and shift.
        coarse = [
            (self._verify(phases[:1], r, f, RATES, SEARCH_FRAMES + VOTE_BIN), r)
            for r, f in candidates
        ]
        coarse.sort(key=lambda item: -item[0][0])
        found: dict[int, _Placed] = {}
        for (agreement, _, rate, start, _), recording in coarse[:REFINED]:
            if agreement < centre + REFINE_SHARE * (needed - centre):
                continue
            near = tuple(r for r in RATES if abs(r - rate) <= 0.011)
            placed = self._verify(phases, recording, start, near, 2)
            significance = decision.score((placed[0] - centre) / width, comparisons)
            if significance >= threshold and (
                recording not in found or placed[0] > found[recording][0]
            ):
                found[recording] = placed
        best = sorted(found.items(), key=lambda item: (-item[1][0], item[0]))[:top]
        matches = []
        for recording, (agreement, offset, rate, start, phase) in best:
            significance = decision.score((agreement - centre) / width, comparisons)
            codes = next(q for p, q in phases if p == phase)
            first, last = self._extent(codes, recording, start, rate)
            query_start = (first * d.HOP + phase) / d.RATE
            query_end = ((last + d.SPAN) * d.HOP + phase) / d.RATE
            query_end = min(query_end, x.shape[0] / d.RATE)
            matches.append(
                Match(
                    self.keys[recording],
                    round(significance, 3),
                    round(offset, 4),
                    round(query_start, 4),
                    round(query_end, 4),
                    round(offset + query_start * rate, 4),
                    round(offset + query_end * rate, 4),
                )
            )
        return matches

    def _extent(self, q: d.Codes, recording: int, start: int, rate: float) -> tuple[int, int]:
        """The first and last frames of the query that agree with the
        recording at ``start`` and ``rate``: those where the share of
        differing bits over ``d.SPAN`` frames around is below
        ``EXTENT_ERRORS`` (chance gives a half)."""
        n = q.codes.shape[0]
        first = int(self._first[recording])
        frames = int(self._frames[recording])
        index = start + np.rint(np.arange(n) * rate).astype(np.int64)
        inside = (index >= 0) & (index < frames)
        codes = np.asarray(self._codes[first : first + frames])
        differ = np.full(n, COMPARED_BITS / 2, np.float64)
        differ[inside] = np.bitwise_count((codes[index[inside]] ^ q.codes[inside]) & COMPARED)
        differ[q.silent] = COMPARED_BITS / 2
        # The mean over the frames around, fewer at the query's ends.
        window = np.ones(d.SPAN)
        around = np.convolve(np.ones(n), window, mode="same")
        local = np.convolve(differ, window, mode="same") / around / COMPARED_BITS
        agree = np.flatnonzero((local < EXTENT_ERRORS) & inside)
        if agree.size == 0:
            covered = np.flatnonzero(inside)
            return int(covered[0]), int(covered[-1])
        return int(agree[0]), int(agree[-1])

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
    ) -> _Placed:
        """The best agreement of the query within ``reach`` frames of ``frame``
        of ``recording`` at any of ``rates``: (agreement, offset in seconds of
        the query's start there, rate, library frame of the query's frame 0,
        phase)."""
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
        best: _Placed = (-np.inf, 0.0, 1.0, frame, phases[0][0])
        best_closeness = -np.inf
        for phase, q in phases:
            n = q.codes.shape[0]
            along = np.rint(np.arange(n)[None, :] * rate_array[:, None]).astype(np.int64)
            index = frame - low + shifts[None, :, None] + along[:, None, :]  # rates, shifts, n
            outside = (index < 0) | (index >= codes.shape[0])
            safe = np.where(outside, codes.shape[0], index)
            usable = ~quiet[safe] & ~q.silent
            padded = np.append(codes, np.uint32(0))
            # The place is the one where every bit agrees best; its score
            # counts only the bits compared (see COMPARED).
            both = padded[safe] ^ q.codes
            compared = usable.sum(axis=2)
            enough = compared >= max(1, int(MIN_OVERLAP * n))
            all_wrong = np.where(usable, np.bitwise_count(both), 0).sum(axis=2)
            closeness = np.where(enough, compared * d.BITS - 2 * all_wrong, -1 << 40)
            r, i = np.unravel_index(int(np.argmax(closeness)), closeness.shape)
            if closeness[r, i] > best_closeness and enough[r, i]:
                best_closeness = float(closeness[r, i])
                kept = usable[r, i]
                wrong = int(np.bitwise_count(both[r, i][kept] & COMPARED).sum())
                count = int(kept.sum())
                surplus = count * COMPARED_BITS - 2 * wrong
                start = frame + int(shifts[i])
                best = (
                    float(_agreement(np.asarray(surplus), q.silent)),
                    (start * d.HOP - phase) / d.RATE,
                    float(rate_array[r]),
                    start,
                    phase,
                )
        return best


def _agreement(surplus: NDArray[Any], silent: NDArray[np.bool_]) -> NDArray[np.float64]:
    """The agreement of a query with a place from the surplus of agreeing
    over differing compared bits there: in standard deviations of chance for
    the query's frames that are not silent, frames that fall outside the
    recording counting as chance (neither agreeing nor differing), so that
    a passage that only partly overlaps a recording carries less evidence."""
    frames = max(1, int((~silent).sum()))
    out: NDArray[np.float64] = np.asarray(surplus, np.float64) / math.sqrt(COMPARED_BITS * frames)
    return out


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
    _load_pyarrow()
    folder = Path(path)
    for name in (DESCRIPTORS, storage.CURRENT, storage.GENERATIONS):
        if (folder / name).is_symlink():
            # Followed, it would make a run write into what the link names.
            raise OutputError(
                f"cannot write {folder / name}: a symbolic link; a library's files are "
                "its own, never links"
            )
    check_codes(folder, workers, client, resume)
    # A library inside the folder it indexes is never one of its own inputs.
    inside = [item for item in collection.inputs if _within(item.location, folder)]
    for item in inside:
        collection.inputs.remove(item)
    made = not folder.exists()
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as err:
        raise OutputError(f"cannot write {folder}: {err.strerror or err}") from None
    lock = OutputLock(os.fspath(folder / LOCK), os.fspath(folder))
    lock.acquire()
    try:
        # What killed runs left (staging folders, generations never switched
        # to) goes first, under the lock, so that no run sees it.
        storage.remove_stale(folder)
        if overwrite:
            _clear(folder)
        old = _existing(folder, resume, overwrite)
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
        removed = () if overwrite else _removed_keys(folder)
        _assemble(folder, [*old, *(item.key for item in collection.inputs)], removed)
    finally:
        lock.release()
        if made and not any(folder.iterdir()):
            folder.rmdir()
    return summary, Library.open(folder, verify=False)


# Names a library folder holds besides its descriptors' dataset and its lock.
_OWN = {storage.CURRENT, storage.GENERATIONS, storage.MANIFEST, *storage.SMALL, *storage.LARGE}


def remove_recordings(path: str | os.PathLike[str], keys: Iterable[str]) -> Library:
    """Writes the library at ``path`` again without the recordings ``keys``
    (see ``Library.remove``), under its lock; returns it, opened."""
    folder = Path(path)
    unwanted = list(dict.fromkeys(keys))
    lock = OutputLock(os.fspath(folder / LOCK), os.fspath(folder))
    lock.acquire()
    try:
        storage.remove_stale(folder)
        library = Library.open(folder)
        held = set(library.keys)
        for key in unwanted:
            if key not in held:
                raise ValueError(f"key {key!r}: not in {folder}")
        if not (folder / DESCRIPTORS).is_dir():
            raise LibraryError(
                f"{folder / DESCRIPTORS}: missing: the library cannot change without it; "
                "build it again"
            )
        gone = set(unwanted)
        kept = [key for key in library.keys if key not in gone]
        removed = set(_removed_keys(folder)) | gone
        _assemble(folder, kept, removed)
    finally:
        lock.release()
    return Library.open(folder, verify=False)


def _existing(folder: Path, resume: bool, overwrite: bool = False) -> list[str]:
    """The keys of the library in ``folder``, in order; none for a new one
    (or one ``overwrite`` replaces). Refuses a folder that is neither, and an
    interrupted run without ``resume``."""
    names = {entry.name for entry in folder.iterdir()} - {LOCK}
    if not names:
        return []
    if storage.is_library(folder) and not overwrite:
        library = Library.open(folder)
        if not (folder / DESCRIPTORS).exists():
            raise LibraryError(
                f"{folder / DESCRIPTORS}: missing: the library cannot take more "
                "recordings without it; build it again"
            )
        return list(library.keys)
    if has_codes(folder):
        # Stopped before its first generation was made: it is made again.
        if not resume:
            raise OutputError.marked(
                f"{folder}: a run building this library was interrupted; complete it "
                "with {resume=True}, or remove the folder to start again"
            )
        return []
    if overwrite and names <= _OWN:
        return []
    raise OutputError(
        f"cannot write {folder}: the folder holds files that are not a library "
        f"({sorted(names - _OWN)[0] if names - _OWN else sorted(names)[0]}); "
        "choose another folder"
    )


def _clear(folder: Path) -> None:
    """Removes the codes of a library that ``overwrite`` replaces; the
    generation answering stays until the new one replaces it."""
    if not storage.is_library(folder):
        return
    shutil.rmtree(folder / DESCRIPTORS, ignore_errors=True)


def _assemble(folder: Path, order: Sequence[str], removed: Iterable[str] = ()) -> None:
    """Writes the library's files from its codes, recordings in ``order``
    first (those already in the library, then a run's inputs), then any
    other the dataset holds but those ``removed`` (and not given again)."""
    stored: dict[str, Any] = {item.key: item for item in read_codes(folder)}
    # Recordings merged in from another library have their codes in the
    # generation answering only.
    missing = [key for key in order if key not in stored]
    if missing and storage.is_library(folder):
        stored.update(_generation_codes(Library.open(folder, verify=False), missing))
    keys = [key for key in dict.fromkeys(order) if key in stored]
    chosen = set(keys)
    gone = set(removed) - chosen
    keys += [key for key in stored if key not in chosen and key not in gone]
    _write(
        folder,
        [
            _Described(key, stored[key].codes, stored[key].silent, stored[key].samples)
            for key in keys
        ],
        tuple(sorted(key for key in gone if key in stored)),
    )


def _generation_codes(library: Library, keys: Iterable[str]) -> dict[str, _Described]:
    """The codes of the recordings ``keys`` as ``library`` holds them (their
    blocks checked as they are read)."""
    index = {key: i for i, key in enumerate(library.keys)}
    found = {}
    for key in keys:
        if key not in index:
            continue
        i = index[key]
        first, count = int(library._first[i]), int(library._frames[i])
        codes = np.array(library._codes[first : first + count], np.uint32)
        silent = np.zeros(count, np.bool_)
        inside = library._silent[(library._silent >= first) & (library._silent < first + count)]
        silent[inside - first] = True
        found[key] = _Described(key, codes, silent, int(library._samples[i]))
    return found


def merge_libraries(path: str | os.PathLike[str], other: str | os.PathLike[str]) -> Library:
    """Writes the library at ``path`` again with the recordings of the
    library ``other`` after its own (see ``Library.merge``), under its lock;
    returns it, opened."""
    folder = Path(path)
    lock = OutputLock(os.fspath(folder / LOCK), os.fspath(folder))
    lock.acquire()
    try:
        storage.remove_stale(folder)
        ours = Library.open(folder)
        theirs = Library.open(other)
        held = set(ours.keys)
        for key in theirs.keys:
            if key in held:
                raise ValueError(f"key {key!r}: in both {folder} and {other}")
        merged = [*_generation_codes(ours, ours.keys).values()]
        merged += _generation_codes(theirs, theirs.keys).values()
        removed = tuple(key for key in _removed_keys(folder) if key not in set(theirs.keys))
        _write(folder, merged, removed)
    finally:
        lock.release()
    return Library.open(folder, verify=False)


def _removed_keys(folder: Path) -> tuple[str, ...]:
    """The keys removed from the library in ``folder`` (none for a new one)."""
    if not storage.is_library(folder):
        return ()
    return storage.open_generation(folder, _settings()).manifest.removed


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


def _write(folder: Path, recordings: list[_Described], removed: tuple[str, ...] = ()) -> None:
    """Writes a library of ``recordings`` as a new generation in ``folder``
    and makes it the one answering (see ``storage``); the caller holds the
    library's lock."""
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
    with storage.signals_held():  # pyarrow may import pandas here
        pa = _pyarrow()
        table = pa.table(
            {
                "key": pa.array(keys, pa.string()),
                "first_frame": pa.array(first, pa.int64()),
                "frames": pa.array(frames, pa.int64()),
                "samples": pa.array([r.samples for r in recordings], pa.int64()),
            }
        )
        sink = pa.BufferOutputStream()
        pa.parquet.write_table(table, sink)
    hours = float(sum(r.samples for r in recordings)) / d.RATE / 3600
    folder.mkdir(parents=True, exist_ok=True)
    storage.write_generation(
        folder,
        _settings(),
        (len(recordings), total, hours),
        arrays,
        sink.getvalue().to_pybytes(),
        removed,
    )
    storage.remove_stale(folder)


def _recordings_of(
    generation: storage.Generation,
) -> tuple[list[str], NDArray[np.int64], NDArray[np.int64], NDArray[np.int64]]:
    """The keys, first frames, frames and samples of ``recordings.parquet``,
    checked to be the table a library writes."""
    shown = generation.folder / "recordings.parquet"
    with storage.signals_held():  # pyarrow may import pandas here
        pa = _pyarrow()
        try:
            # ParquetFile reads the one file as it is; read_table would
            # first import pyarrow's dataset layer (and pandas with it),
            # most of the time a short query takes.
            source = pa.BufferReader(generation.small["recordings.parquet"])
            table = pa.parquet.ParquetFile(source).read()
            keys = table.column("key").to_pylist() if "key" in table.column_names else []
        except (OSError, ValueError, pa.lib.ArrowException) as err:
            raise LibraryError(f"{shown}: damaged: {str(err).splitlines()[0]}") from None
    wanted = {
        "key": pa.string(),
        "first_frame": pa.int64(),
        "frames": pa.int64(),
        "samples": pa.int64(),
    }
    if {f.name: f.type for f in table.schema} != wanted:
        raise LibraryError(f"{shown}: damaged: not the columns a library writes")
    if table.num_rows != generation.manifest.recordings or any(
        table.column(name).null_count for name in wanted
    ):
        raise LibraryError(
            f"{shown}: damaged: {table.num_rows} recordings where the library wrote "
            f"{generation.manifest.recordings}"
        )
    first, frames, samples = (
        _int64_values(table.column(name)) for name in ("first_frame", "frames", "samples")
    )
    expected_first = np.concatenate([[0], np.cumsum(frames)[:-1]]) if len(keys) else first
    if (
        len(set(keys)) != len(keys)
        or (frames < 0).any()
        or (samples < 0).any()
        or not np.array_equal(first, expected_first)
        or int(frames.sum()) != generation.manifest.frames
    ):
        raise LibraryError(f"{shown}: damaged: its recordings do not tie together")
    return keys, first, frames, samples


def _int64_values(column: Any) -> NDArray[np.int64]:
    """The values of an int64 column without nulls, read from its chunks'
    buffers: pyarrow's own conversion to NumPy imports pandas, which would be
    most of the time a short query takes."""
    parts = [
        np.frombuffer(chunk.buffers()[1], np.int64, len(chunk), chunk.offset * 8)
        for chunk in column.chunks
    ]
    return np.concatenate(parts) if parts else np.zeros(0, np.int64)


def _check_shapes(
    generation: storage.Generation,
    frames: NDArray[np.int64],
    codes: NDArray[np.uint32],
    silent: NDArray[np.int64],
    tables: tuple[Table, Table],
) -> None:
    """Refuses arrays whose lengths or tables do not fit the recordings:
    each lookup then reads only what lies inside them."""
    total = int(frames.sum())
    folder = generation.folder
    if codes.shape[0] != total:
        raise LibraryError(f"{folder / 'codes.npy'}: damaged: not the codes of its recordings")
    if silent.size and (
        silent[0] < 0 or silent[-1] >= total or (silent.size > 1 and (np.diff(silent) <= 0).any())
    ):
        raise LibraryError(f"{folder / 'silent.npy'}: damaged: not frames of the library")
    indexed = total - silent.shape[0]
    for half, table in zip(("low", "high"), tables):
        starts = table.starts
        if (
            starts.shape[0] != 65537
            or starts[0] != 0
            or (np.diff(starts) < 0).any()
            or starts[-1] != indexed
        ):
            name = f"{half}-starts.npy"
            raise LibraryError(f"{folder / name}: damaged: not a table of the codes")
        for name, array in ((f"{half}-frames.npy", table.frames), (f"{half}-rest.npy", table.rest)):
            if array.shape[0] != indexed:
                raise LibraryError(f"{folder / name}: damaged: not a table of the codes")


def verify_library(path: str | os.PathLike[str]) -> VerifyReport:
    """Checks every byte of the library at ``path`` (``quorvel.verify`` of a
    library): the generation answering against its manifest (sizes and
    SHA-256 of every file, the arrays' shapes, the recordings' table) and
    the dataset of codes later adds read. One problem per file at fault."""
    folder = Path(path)
    report = VerifyReport(os.fspath(folder), "library")
    try:
        library = Library.open(folder, verify=True)
    except LibraryError as err:
        text = str(err)
        report.problems.append(problem(text.split(": ", 1)[0], "altered", text))
        return report
    report.parts = 1
    report.inputs = len(library)
    report.rows = int(library._frames.sum())
    descriptors = folder / DESCRIPTORS
    if descriptors.is_dir() and not descriptors.is_symlink():
        report.problems.extend(check_dataset(os.fspath(descriptors)).problems)
    else:
        report.problems.append(
            problem(
                os.fspath(descriptors),
                "missing",
                f"{descriptors}: missing: the library answers, but cannot take more "
                "recordings without it",
            )
        )
    return report
