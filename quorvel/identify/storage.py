"""The files of an identification library: where they lie, how they are
written, and how they are opened so that a query never reads a byte the
library did not write.

A library folder holds::

    LIBRARY/
      current                  the generation that answers: "g-000003 SHA256\\n"
      generations/g-000003/    one generation: the files a query reads
        library.json           the manifest (format, settings, totals, files)
        recordings.parquet     key, first_frame, frames, samples per recording
        codes.npy              the 32-bit code of every frame (uint32)
        silent.npy             frames of digital silence (int64)
        low-starts.npy, low-frames.npy, low-rest.npy      the inverted file
        high-starts.npy, high-frames.npy, high-rest.npy   over each half
        *.crc                  per-block CRC-32 of each large array
      descriptors.parquet/     the runner's dataset of codes (see ``building``)
      .quorvel.lock            held by the run that changes the library

A change (a build, an add) writes a whole new generation into a staging
folder ``generations/.staging-*``, renames it to its generation's name and
then replaces ``current`` by one atomic rename: a reader that read
``current`` before the rename answers from the old generation, one that read
it after from the new, and none sees a mix. The run then removes the other
generations and the staging folders that killed runs left, under the lock.

``current`` holds the SHA-256 of its generation's ``library.json``, and
``library.json`` the size and SHA-256 of every other file, so the files of a
generation tie together: a file copied in from another library is refused.
Every file is opened through the folder's descriptor with ``O_NOFOLLOW`` (a
symbolic link is refused), checked with ``fstat`` to be a regular file of
the manifest's size (a FIFO or a device is refused without being read), and
only names of the manifest's fixed vocabulary are opened.

Checking on open costs the same whatever the library's size for the large
arrays: the small tables (the manifest, ``recordings.parquet``,
``silent.npy``, the ``*-starts.npy`` tables and the ``*.crc`` files) are read
whole and their SHA-256 compared; each large array (the codes, and each
half's frames and rest) is memory-mapped and its blocks of ``BLOCK_BYTES``
are compared with their CRC-32 the first time a query reads them. ``verify``
reads every byte.

A stored file added in a later version is one more name in
``OPTIONAL_SMALL``, passed to ``write_generation`` as ``extra``: it is listed
in the manifest, read whole and checked on open, and found in
``Generation.small`` (generations written before it open without it). A
file every generation must hold goes in ``SMALL`` or ``LARGE`` with a new
``FORMAT``.
"""

from __future__ import annotations

import errno
import hashlib
import io
import json
import mmap
import os
import re
import secrets
import signal
import stat
import threading
import zlib
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from shutil import rmtree
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quorvel.errors import OutputError
from quorvel.reading.files import system_reason

FORMAT = "quorvel-identify-library 2"
"""The format of a generation's manifest."""

LEGACY_FORMAT = "quorvel-identify-library 1"
"""The format of a library written by earlier versions: its files beside its
manifest in the library's folder, with no blocks' checksums. It is opened
by checking every byte, and the next add writes it as a generation."""

CURRENT = "current"
GENERATIONS = "generations"
MANIFEST = "library.json"
STAGING_PREFIX = ".staging-"
LEGACY_STAGING_PREFIX = ".writing-"  # left by a killed build of an earlier version

BLOCK_BYTES = 1 << 14
"""The large arrays are checked in blocks of this many bytes, as they are read."""

SMALL = ("recordings.parquet", "silent.npy", "low-starts.npy", "high-starts.npy")
"""Files read whole and checked against their SHA-256 on every open."""

LARGE = ("codes.npy", "low-frames.npy", "low-rest.npy", "high-frames.npy", "high-rest.npy")
"""Arrays memory-mapped and checked block by block as a query reads them."""

OPTIONAL_SMALL: tuple[str, ...] = ()
"""Small files a generation may hold, each read whole and checked like
``SMALL`` when its manifest lists it: a file added by a later change (a
table of the decision rule's, say) goes here, so that generations written
before it still open; ``Generation.small`` then lacks it."""

ARRAYS = {
    "codes.npy": "<u4",
    "silent.npy": "<i8",
    "low-starts.npy": "<i8",
    "low-frames.npy": "<u4",
    "low-rest.npy": "<u2",
    "high-starts.npy": "<i8",
    "high-frames.npy": "<u4",
    "high-rest.npy": "<u2",
}

# The largest manifest and pointer read (a manifest lists a few files, and
# the keys of recordings removed).
MAX_MANIFEST = 1 << 24
MAX_CURRENT = 256
# The largest small table read whole: far above what 100,000 hours needs.
MAX_SMALL = 1 << 32

_NAME = re.compile(r"[a-z0-9][a-z0-9.-]{0,63}")
_GENERATION = re.compile(r"g-([0-9]{6,12})")
_SHA = re.compile(r"[0-9a-f]{64}")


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


def crc_name(name: str) -> str:
    """The file of the blocks' checksums of the large array ``name``."""
    return name.removesuffix(".npy") + ".crc"


def expected_names() -> list[str]:
    """Every file a generation's manifest lists."""
    return [*SMALL, *LARGE, *(crc_name(name) for name in LARGE)]


def npy_header(dtype: str, length: int) -> bytes:
    """The header ``numpy.save`` writes for a 1-D array of ``length`` items."""
    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        out, {"descr": dtype, "fortran_order": False, "shape": (length,)}
    )
    return out.getvalue()


def block_checksums(data: bytes | memoryview | mmap.mmap, size: int) -> NDArray[np.uint32]:
    """The CRC-32 of each ``BLOCK_BYTES`` of ``data`` (the last block shorter)."""
    view = memoryview(data)
    count = -(-size // BLOCK_BYTES)
    return np.fromiter(
        (zlib.crc32(view[i * BLOCK_BYTES : (i + 1) * BLOCK_BYTES]) for i in range(count)),
        np.uint32,
        count,
    )


# --------------------------------------------------------------------- signals

_HELD = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextmanager
def signals_held() -> Iterator[None]:
    """Holds SIGINT, SIGTERM and SIGHUP until the block ends, then delivers the
    first that came to the handler that was there.

    An exception raised by a handler in the middle of a module that native
    code imports (pyarrow loads pandas on first use) leaves that module half
    made and ends in a traceback; held, the signal stops the run just after.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {signum: signal.getsignal(signum) for signum in _HELD}
    if any(handler is None for handler in previous.values()):
        yield  # a handler not set from Python cannot be put back
        return
    caught: list[int] = []

    def hold(signum: int, frame: object) -> None:
        caught.append(signum)

    for signum in _HELD:
        signal.signal(signum, hold)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if caught:
            signal.raise_signal(caught[0])


# --------------------------------------------------------------------- opening files


def _open_regular(directory: int, name: str, shown: Path) -> tuple[int, os.stat_result]:
    """A descriptor of the regular file ``name`` in the folder ``directory``,
    never through a link nor blocking on a FIFO; LibraryError otherwise."""
    try:
        fd = os.open(
            name,
            os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
            dir_fd=directory,
        )
    except FileNotFoundError:
        raise LibraryError(f"{shown}: missing from the library") from None
    except OSError as err:
        if err.errno == errno.ELOOP:  # O_NOFOLLOW met a symbolic link
            raise LibraryError(
                f"{shown}: a symbolic link; a library's files are its own, never links"
            ) from None
        raise LibraryError(f"{shown}: cannot be read: {err.strerror or err}") from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise LibraryError(f"{shown}: not a regular file; a library's files are regular files")
    return fd, info


def _read_whole(fd: int, size: int, shown: Path) -> bytes:
    chunks = []
    left = size
    while left > 0:
        chunk = os.read(fd, min(left, 1 << 24))
        if not chunk:
            raise LibraryError(f"{shown}: damaged: shorter than its size while read")
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def read_small(directory: int, name: str, shown: Path, limit: int) -> bytes:
    """The whole of the regular file ``name``, at most ``limit`` bytes."""
    fd, info = _open_regular(directory, name, shown)
    try:
        if info.st_size > limit:
            raise LibraryError(
                f"{shown}: damaged: {info.st_size} bytes, more than a library writes"
            )
        return _read_whole(fd, info.st_size, shown)
    finally:
        os.close(fd)


def open_folder(
    path: str | os.PathLike[str], *, directory: int | None = None, shown: Path | None = None
) -> int:
    """A descriptor of the folder ``path``; below the library's own folder
    (``directory`` given), a link is refused."""
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
    if directory is not None:
        flags |= os.O_NOFOLLOW
    named = shown if shown is not None else path
    try:
        return os.open(path, flags, dir_fd=directory)
    except FileNotFoundError:
        raise
    except NotADirectoryError:
        if directory is not None and stat.S_ISLNK(
            os.stat(path, dir_fd=directory, follow_symlinks=False).st_mode
        ):
            raise LibraryError(
                f"{named}: a symbolic link; a library's folders are its own"
            ) from None
        raise LibraryError(f"{named}: not a folder") from None
    except OSError as err:
        if err.errno == errno.ELOOP:
            raise LibraryError(
                f"{named}: a symbolic link; a library's folders are its own"
            ) from None
        raise LibraryError(f"{named}: cannot be read: {err.strerror or err}") from None


# --------------------------------------------------------------------- the manifest


def _kind(value: Any) -> str:
    names = {dict: "an object", list: "a list", str: "a string", bool: "true or false"}
    if value is None:
        return "null"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return "a number"
    return names.get(type(value), type(value).__name__)


def _need(shown: Path, where: str, value: Any, kind: type | tuple[type, ...], what: str) -> Any:
    ok = isinstance(value, kind) and not (isinstance(value, bool) and bool not in _tuple(kind))
    if not ok:
        raise LibraryError(f"{shown}: damaged: {where} must be {what}, not {_kind(value)}")
    return value


def _tuple(kind: type | tuple[type, ...]) -> tuple[type, ...]:
    return kind if isinstance(kind, tuple) else (kind,)


def _count(shown: Path, where: str, value: Any) -> int:
    _need(shown, where, value, int, "a whole number")
    if value < 0:
        raise LibraryError(f"{shown}: damaged: {where} must not be negative")
    return int(value)


def parse_json(data: bytes, shown: Path) -> Any:
    """The JSON document ``data``; one line for any way it is malformed."""
    try:
        return json.loads(data.decode("utf-8"))
    except (json.JSONDecodeError, UnicodeDecodeError) as err:
        raise LibraryError(f"{shown}: damaged: {err}") from None
    except RecursionError:
        raise LibraryError(f"{shown}: damaged: nested too deeply to be a manifest") from None


@dataclass(frozen=True)
class FileEntry:
    """What the manifest says of one file."""

    name: str
    size: int
    sha256: str


@dataclass(frozen=True)
class Manifest:
    """A generation's ``library.json``, checked for shape."""

    format: str
    settings: dict[str, Any]
    recordings: int
    frames: int
    hours: float
    block_bytes: int
    files: dict[str, FileEntry]
    text: bytes
    removed: tuple[str, ...] = ()
    """Keys removed from the library whose codes its dataset still holds."""


def check_manifest(
    data: bytes, shown: Path, settings: Mapping[str, Any], formats: tuple[str, ...]
) -> Manifest:
    """``library.json`` as read, validated: each way it is not what a library
    writes is one LibraryError naming it."""
    document = parse_json(data, shown)
    _need(shown, "the manifest", document, dict, "an object")
    form = document.get("format")
    if form not in formats:
        raise LibraryError(f"{shown}: not a library of this version ({FORMAT})")
    if document.get("settings") != settings:
        raise LibraryError(f"{shown}: made with other descriptor settings; build it again")
    recordings = _count(shown, "'recordings'", document.get("recordings"))
    frames = _count(shown, "'frames'", document.get("frames"))
    hours = _need(shown, "'hours'", document.get("hours"), (int, float), "a number")
    if not 0 <= hours < 1e9:
        raise LibraryError(f"{shown}: damaged: 'hours' must be a number of hours")
    block = BLOCK_BYTES
    if form == FORMAT:
        block = _count(shown, "'block_bytes'", document.get("block_bytes"))
        if block != BLOCK_BYTES:
            raise LibraryError(f"{shown}: damaged: 'block_bytes' must be {BLOCK_BYTES}")
    files = _need(shown, "'files'", document.get("files"), dict, "an object")
    entries: dict[str, FileEntry] = {}
    for name, entry in files.items():
        if not _NAME.fullmatch(name):
            raise LibraryError(
                f"{shown}: damaged: lists {name!r}, not the name of a file of the library"
                " (its files lie in its folder, named without '/' or '..')"
            )
        where = f"the entry of {name}"
        _need(shown, where, entry, dict, "an object")
        size = _count(shown, f"{where}: 'bytes'", entry.get("bytes"))
        digest = _need(shown, f"{where}: 'sha256'", entry.get("sha256"), str, "a string")
        if not _SHA.fullmatch(digest):
            raise LibraryError(f"{shown}: damaged: {where}: 'sha256' must be 64 hex digits")
        entries[name] = FileEntry(name, size, digest)
    wanted = expected_names() if form == FORMAT else [*SMALL, *LARGE]
    for name in wanted:
        if name not in entries:
            raise LibraryError(f"{shown}: damaged: lists no {name}")
    for name in entries:
        if name not in wanted and not (form == FORMAT and name in OPTIONAL_SMALL):
            raise LibraryError(f"{shown}: damaged: lists {name!r}, not a file of this format")
    removed = _need(shown, "'removed'", document.get("removed", []), list, "a list")
    for key in removed:
        _need(shown, "each of 'removed'", key, str, "a string")
    return Manifest(
        form, dict(settings), recordings, frames, float(hours), block, entries, data, tuple(removed)
    )


def manifest_text(
    settings: Mapping[str, Any],
    recordings: int,
    frames: int,
    hours: float,
    files: Mapping[str, FileEntry],
    removed: tuple[str, ...] = (),
) -> bytes:
    """The bytes of ``library.json`` for these totals and files."""
    document: dict[str, Any] = {
        "format": FORMAT,
        "settings": dict(settings),
        "recordings": recordings,
        "frames": frames,
        "hours": hours,
        "block_bytes": BLOCK_BYTES,
        "files": {e.name: {"bytes": e.size, "sha256": e.sha256} for e in files.values()},
    }
    if removed:
        document["removed"] = sorted(removed)
    return (json.dumps(document, indent=1, sort_keys=True) + "\n").encode("utf-8")


# --------------------------------------------------------------------- checked arrays


class BlockCheck:
    """Compares the blocks of one memory-mapped file with their CRC-32 the
    first time they are read; a block that differs is a LibraryError naming
    the file."""

    def __init__(
        self, shown: Path, buffer: mmap.mmap, checksums: NDArray[np.uint32], offset: int, item: int
    ) -> None:
        self.shown = shown
        self.buffer = buffer
        self.view = memoryview(buffer)
        self.checksums = checksums
        self.offset = offset
        self.item = item
        self.checked = np.zeros(checksums.shape[0], np.bool_)

    def blocks_of(self, index: Any, length: int) -> NDArray[np.int64]:
        """The blocks holding the items ``index`` selects of ``length``."""
        if isinstance(index, slice):
            start, stop, step = index.indices(length)
            if (step > 0 and start >= stop) or (step < 0 and start <= stop):
                return np.empty(0, np.int64)
            low, high = (start, stop - 1) if step > 0 else (stop + 1, start)
            first = (self.offset + low * self.item) // BLOCK_BYTES
            last = (self.offset + high * self.item) // BLOCK_BYTES
            return np.arange(first, last + 1, dtype=np.int64)
        if isinstance(index, (int, np.integer)):
            position = int(index) % max(length, 1)
            return np.array([(self.offset + position * self.item) // BLOCK_BYTES], np.int64)
        positions = np.asarray(index)
        if positions.dtype.kind in "iu":
            positions = positions.astype(np.int64, copy=False) % max(length, 1)
            touched = np.zeros(self.checksums.shape[0], np.bool_)
            touched[(self.offset + positions * self.item) // BLOCK_BYTES] = True
            return np.flatnonzero(touched & ~self.checked)
        return np.arange(self.checksums.shape[0], dtype=np.int64)

    def cover(self, blocks: NDArray[np.int64]) -> None:
        for block in blocks[~self.checked[blocks]]:
            b = int(block)
            crc = zlib.crc32(self.view[b * BLOCK_BYTES : (b + 1) * BLOCK_BYTES])
            if crc != int(self.checksums[b]):
                raise LibraryError(
                    f"{self.shown}: damaged: bytes {b * BLOCK_BYTES} to "
                    f"{min(len(self.buffer), (b + 1) * BLOCK_BYTES) - 1} differ from the "
                    "library's checksum of them; build the library again"
                )
            self.checked[b] = True


class CheckedArray(np.ndarray[Any, Any]):
    """A memory-mapped array whose blocks are checked as they are indexed
    (see ``BlockCheck``); indexing gives plain arrays."""

    check: BlockCheck | None

    def __array_finalize__(self, obj: Any) -> None:
        self.check = getattr(obj, "check", None)

    def __getitem__(self, index: Any) -> Any:
        plain = self.view(np.ndarray)
        if self.check is not None:
            self.check.cover(self.check.blocks_of(index, plain.shape[0]))
        return plain[index]

    def checked_all(self) -> NDArray[Any]:
        """The whole array, every block checked."""
        return self[:]  # type: ignore[no-any-return]


# --------------------------------------------------------------------- a generation


@dataclass
class Generation:
    """The opened files of one generation: small ones read and checked,
    large ones memory-mapped and checked as read."""

    folder: Path
    name: str
    manifest: Manifest
    small: dict[str, bytes]
    large: dict[str, NDArray[Any]]

    def array(self, name: str) -> NDArray[Any]:
        """The array ``name``: a small one decoded, a large one checked as read."""
        if name in self.large:
            return self.large[name]
        data = self.small[name]
        header = _header_length(data, self.folder / name)
        dtype = np.dtype(ARRAYS[name])
        if (len(data) - header) % dtype.itemsize:
            raise LibraryError(f"{self.folder / name}: damaged: not a whole number of items")
        length = (len(data) - header) // dtype.itemsize
        if data[:header] != npy_header(ARRAYS[name], length):
            raise LibraryError(f"{self.folder / name}: damaged: not the array a library writes")
        return np.frombuffer(data, dtype, length, header)


def _header_length(data: bytes, shown: Path) -> int:
    """The length of the ``.npy`` header at the start of ``data`` (version 1.0)."""
    if len(data) < 10 or data[:8] != b"\x93NUMPY\x01\x00":
        raise LibraryError(f"{shown}: damaged: not the array a library writes")
    return 10 + int.from_bytes(data[8:10], "little")


def read_current(folder: Path, directory: int) -> tuple[str, str] | None:
    """The generation ``current`` names and the SHA-256 of its manifest; None
    when there is no ``current`` (a library of the earlier format, or none)."""
    shown = folder / CURRENT
    try:
        data = read_small(directory, CURRENT, shown, MAX_CURRENT)
    except LibraryError:
        if not _exists(directory, CURRENT):
            return None
        raise
    parts = data.decode("ascii", errors="replace").split()
    if len(parts) != 2 or not _GENERATION.fullmatch(parts[0]) or not _SHA.fullmatch(parts[1]):
        raise LibraryError(f"{shown}: damaged: not the name of a generation and its digest")
    return parts[0], parts[1]


def _exists(directory: int, name: str) -> bool:
    try:
        os.stat(name, dir_fd=directory, follow_symlinks=False)
    except FileNotFoundError:
        return False
    return True


def open_generation(
    folder: Path, settings: Mapping[str, Any], *, every_byte: bool = False
) -> Generation:
    """Opens the generation that ``current`` names (or a library of the earlier
    format), checking what a query reads; with ``every_byte``, every byte.

    A generation replaced while it is opened is opened again from the new
    ``current``: what is returned is one whole generation.
    """
    for _ in range(20):
        try:
            return _open_once(folder, settings, every_byte)
        except _Replaced:
            continue
    raise LibraryError(f"{folder}: changes faster than it can be opened; try again")


class _Replaced(Exception):
    """The generation being opened was replaced meanwhile."""


def _open_once(folder: Path, settings: Mapping[str, Any], every_byte: bool) -> Generation:
    try:
        top = open_folder(folder)
    except FileNotFoundError:
        raise LibraryError(f"{folder / MANIFEST}: missing: {folder} is not a library") from None
    try:
        pointer = read_current(folder, top)
        if pointer is None:
            if not _exists(top, MANIFEST):
                raise LibraryError(f"{folder / MANIFEST}: missing: {folder} is not a library")
            return _open_files(folder, top, "", None, settings, every_byte=True, legacy=True)
        name, digest = pointer
        try:
            generations = open_folder(GENERATIONS, directory=top, shown=folder / GENERATIONS)
            try:
                here = open_folder(name, directory=generations, shown=folder / GENERATIONS / name)
            finally:
                os.close(generations)
        except FileNotFoundError:
            if read_current(folder, top) != pointer:
                raise _Replaced from None
            raise LibraryError(
                f"{folder / GENERATIONS / name}: missing from the library, which "
                f"{folder / CURRENT} names"
            ) from None
        try:
            return _open_files(
                folder / GENERATIONS / name, here, name, digest, settings, every_byte, legacy=False
            )
        except LibraryError:
            if read_current(folder, top) != pointer:
                raise _Replaced from None
            raise
        finally:
            os.close(here)
    finally:
        os.close(top)


def _open_files(
    shown: Path,
    directory: int,
    name: str,
    digest: str | None,
    settings: Mapping[str, Any],
    every_byte: bool,
    legacy: bool,
) -> Generation:
    text = read_small(directory, MANIFEST, shown / MANIFEST, MAX_MANIFEST)
    formats = (LEGACY_FORMAT,) if legacy else (FORMAT,)
    # Its shape first, so that a library of other settings is told so.
    manifest = check_manifest(text, shown / MANIFEST, settings, formats)
    if digest is not None and hashlib.sha256(text).hexdigest() != digest:
        raise LibraryError(
            f"{shown / MANIFEST}: damaged: its SHA-256 differs from the one "
            f"{shown.parent.parent / CURRENT} holds"
        )
    small: dict[str, bytes] = {}
    large: dict[str, NDArray[Any]] = {}
    whole = [*SMALL, *(crc_name(n) for n in LARGE)] if not legacy else [*SMALL, *LARGE]
    whole += [name for name in OPTIONAL_SMALL if name in manifest.files and not legacy]
    for file in whole:
        entry = manifest.files[file]
        data = read_small(directory, file, shown / file, MAX_SMALL)
        _check_size(shown / file, len(data), entry.size)
        if hashlib.sha256(data).hexdigest() != entry.sha256:
            raise LibraryError(f"{shown / file}: damaged: its SHA-256 differs from the library's")
        small[file] = data
    if not legacy:
        for file in LARGE:
            large[file] = _map_large(shown, directory, manifest, small, file, every_byte)
    return Generation(shown, name, manifest, small, large)


def _check_size(shown: Path, size: int, expected: int) -> None:
    if size != expected:
        raise LibraryError(f"{shown}: damaged: {size} bytes where the library wrote {expected}")


def _map_large(
    shown: Path,
    directory: int,
    manifest: Manifest,
    small: dict[str, bytes],
    name: str,
    every_byte: bool,
) -> NDArray[Any]:
    entry = manifest.files[name]
    fd, info = _open_regular(directory, name, shown / name)
    try:
        _check_size(shown / name, info.st_size, entry.size)
        if info.st_size == 0:
            raise LibraryError(f"{shown / name}: damaged: empty")
        buffer = mmap.mmap(fd, info.st_size, access=mmap.ACCESS_READ)
    finally:
        os.close(fd)
    crcs = small[crc_name(name)]
    if len(crcs) % 4:
        raise LibraryError(f"{shown / crc_name(name)}: damaged: not whole checksums")
    checksums = np.frombuffer(crcs, "<u4")
    if checksums.shape[0] != -(-entry.size // BLOCK_BYTES):
        raise LibraryError(
            f"{shown / crc_name(name)}: damaged: holds {checksums.shape[0]} checksums for "
            f"{entry.size} bytes of {name}"
        )
    dtype = np.dtype(ARRAYS[name])
    head = bytes(buffer[: min(len(buffer), 128)])
    header = _header_length(head, shown / name)
    length = (entry.size - header) // dtype.itemsize
    check = BlockCheck(shown / name, buffer, checksums, header, dtype.itemsize)
    if every_byte:
        digest = hashlib.sha256(memoryview(buffer)).hexdigest()
        if digest != entry.sha256:
            raise LibraryError(f"{shown / name}: damaged: its SHA-256 differs from the library's")
        check.cover(np.arange(checksums.shape[0], dtype=np.int64))
    check.cover(np.array([0], np.int64))  # the header, and the first items
    if head[:header] != npy_header(ARRAYS[name], length) or (
        header + length * dtype.itemsize != entry.size
    ):
        raise LibraryError(f"{shown / name}: damaged: not the array a library writes")
    array = np.frombuffer(buffer, dtype, length, header).view(CheckedArray)
    array.check = check
    return array


# --------------------------------------------------------------------- writing


def _fsync_folder(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_file(path: Path, chunks: list[bytes | memoryview]) -> FileEntry:
    digest = hashlib.sha256()
    size = 0
    try:
        with open(path, "xb") as f:
            for chunk in chunks:
                f.write(chunk)
                digest.update(chunk)
                size += len(chunk)
            f.flush()
            os.fsync(f.fileno())
    except OSError as err:
        # A full disk is said with the file and the reason, not as the count
        # of bytes that reached it.
        raise OutputError(f"cannot write {path}: {system_reason(err)}") from None
    return FileEntry(path.name, size, digest.hexdigest())


def write_generation(
    folder: Path,
    settings: Mapping[str, Any],
    totals: tuple[int, int, float],
    arrays: Mapping[str, NDArray[Any]],
    recordings: bytes,
    removed: tuple[str, ...] = (),
    extra: Mapping[str, bytes] | None = None,
) -> str:
    """Writes a new generation of the library in ``folder`` and makes it the
    one that answers; returns its name. The caller holds the library's lock.

    ``arrays`` holds every ``.npy`` of the format, ``recordings`` the bytes of
    ``recordings.parquet``; ``totals`` is (recordings, frames, hours).
    """
    generations = folder / GENERATIONS
    generations.mkdir(parents=True, exist_ok=True)
    staging = generations / f"{STAGING_PREFIX}{secrets.token_hex(6)}"
    staging.mkdir()
    try:
        entries: dict[str, FileEntry] = {}
        entries["recordings.parquet"] = _write_file(staging / "recordings.parquet", [recordings])
        for name, dtype in ARRAYS.items():
            array = np.ascontiguousarray(arrays[name], dtype=dtype)
            head = npy_header(dtype, int(array.shape[0]))
            body = memoryview(array).cast("B")
            entries[name] = _write_file(staging / name, [head, body])
            if name in LARGE:
                with (
                    open(staging / name, "rb") as f,
                    mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as written,
                ):
                    crcs = block_checksums(written, entries[name].size).astype("<u4")
                crc_file = crc_name(name)
                entries[crc_file] = _write_file(staging / crc_file, [crcs.tobytes()])
        for name, data in (extra or {}).items():
            if name not in OPTIONAL_SMALL:
                raise ValueError(f"{name}: not a file of this format (see OPTIONAL_SMALL)")
            entries[name] = _write_file(staging / name, [data])
        ordered = {name: entries[name] for name in [*expected_names(), *sorted(extra or {})]}
        text = manifest_text(settings, *totals, ordered, removed)
        _write_file(staging / MANIFEST, [text])
        _fsync_folder(staging)
        top = open_folder(folder)
        try:
            previous = read_current(folder, top)
        finally:
            os.close(top)
        number = 1 if previous is None else int(previous[0][2:]) + 1
        name = f"g-{number:06d}"
        target = generations / name
        if target.exists():
            rmtree(target)  # left by a run killed before it switched
        os.rename(staging, target)
        _fsync_folder(generations)
        pointer = folder / f".{CURRENT}-{secrets.token_hex(6)}"
        _write_file(pointer, [f"{name} {hashlib.sha256(text).hexdigest()}\n".encode()])
        os.replace(pointer, folder / CURRENT)
        _fsync_folder(folder)
    finally:
        rmtree(staging, ignore_errors=True)
    return name


def remove_stale(folder: Path) -> None:
    """Removes what runs left that is not the generation answering: other
    generations, staging folders of killed runs, pointers not yet renamed,
    and the files of a library of the earlier format once it is a
    generation. The caller holds the library's lock."""
    try:
        top = open_folder(folder)
    except FileNotFoundError:
        return
    try:
        pointer = read_current(folder, top)
    except LibraryError:
        pointer = None
    finally:
        os.close(top)
    for entry in _entries(folder):
        if entry.name.startswith((f".{CURRENT}-", LEGACY_STAGING_PREFIX)):
            _remove(entry)
    generations = folder / GENERATIONS
    for entry in _entries(generations):
        if entry.name.startswith(STAGING_PREFIX) or (
            pointer is not None and _GENERATION.fullmatch(entry.name) and entry.name != pointer[0]
        ):
            _remove(entry)
    if pointer is not None:
        # The earlier format's files, now that a generation answers instead.
        for name in (MANIFEST, *SMALL, *LARGE):
            entry = folder / name
            if entry.is_file() and not entry.is_symlink():
                entry.unlink()


def _entries(folder: Path) -> Iterator[Path]:
    try:
        yield from sorted(folder.iterdir())
    except (FileNotFoundError, NotADirectoryError):
        return


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)


def is_library(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` is a library's folder (of this format or the earlier one)."""
    folder = Path(path)
    return (folder / CURRENT).is_file() or (folder / MANIFEST).is_file()


def answering(path: str | os.PathLike[str]) -> Path:
    """The folder of the generation answering in the library ``path`` (for
    tools and tests that look at its files); the library's own folder for one
    of the earlier format."""
    folder = Path(path)
    top = open_folder(folder)
    try:
        pointer = read_current(folder, top)
    finally:
        os.close(top)
    return folder if pointer is None else folder / GENERATIONS / pointer[0]
