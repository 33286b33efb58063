"""Turning what a user names into a list of input files, each with its key.

A user names inputs as files, folders, glob patterns, lists of paths in a file
(``--files-from``) or fsspec URLs. ``collect_inputs`` expands them, in this
stable order:

- the inputs in the order they are named (the lines of a ``--files-from``
  list come where the option's list is placed: after the named inputs);
- a folder's files sorted by their path below the folder, compared as
  strings of code points (so ``B.wav`` comes before ``a.wav``, and
  ``a/x.wav`` before ``a0.wav`` only when ``/`` sorts first, as it does);
- a glob pattern's matches sorted the same way.

Folders are walked recursively. Their hidden files and folders (names
beginning with ``.``) are skipped, and so are named pipes, sockets and
devices, which are never opened (a pipe would wait for a writer forever), and
files whose first bytes are neither a .npy header nor a zip archive of .npy
arrays (.npz) nor an audio container nor a table (text named .csv, .tsv or
.txt); each kind is counted. A file whose extension says audio or table is
taken whatever its first bytes: when it cannot be read (empty, cut short,
garbage) that is the input's failure, reported as any other.
An .npz archive, named or found, is one input per array, in the order the
archive stores them, read as ``ARCHIVE.npz/NAME`` and keyed so; a fingerprint
archive that quorvel wrote is refused rather than fingerprinted again. A
file named on its own, by a pattern or in a list is taken whatever it
holds: the reader then says what is wrong with it; a named pipe, a socket
or a device named so is an error, found before any input is read. A
pattern's matches that are folders are not walked (``**`` reaches into
them), and a pattern that matches no file is an error, as are a named input that
does not exist and a folder without input files.

``-`` stands for standard input, on the command line only: it is copied
into a temporary file first (``spooled_standard_input``), read by its
contents like any other input, and keyed ``-`` (``-/NAME`` for the arrays of
an .npz archive).

Keys. A local input is keyed as ``input_keys`` (below) keys paths:
relative to the working directory, or to the common parent of all inputs
when it lies outside. ``file://`` URLs are local paths. Any other URL is
keyed by its path without the protocol, relative to the deepest folder that
holds every such URL of the run (``memory://data/a/x.wav`` and
``memory://data/b/y.wav`` give ``a/x.wav`` and ``b/y.wav``); when URLs of
several protocols are given, the protocol is the first part of the path
(``s3/bucket/x.wav``).

A key is text, and every store keeps it as UTF-8. A file name that is not
valid UTF-8 is keyed reversibly: each byte that does not decode is written
``%XX`` (two upper-case hexadecimal digits), and a ``%`` of the name that is
followed by two hexadecimal digits is written ``%25``, so that it cannot be
taken for such a byte. Every other character, ``%`` included, stays as it
is, so the keys of names without such bytes and without ``%XX`` are their
paths unchanged. ``key_bytes`` turns a key back into the bytes of the path.
"""

from __future__ import annotations

import glob
import os
import posixpath
import re
import shutil
import stat
import sys
import tempfile
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import IO, Any

from quorvel.errors import InputError
from quorvel.extras import require
from quorvel.reading.files import open_binary
from quorvel.reading.kinds import ZIP_MAGIC, announces_signals, kind_of, suffix_of
from quorvel.reading.signals import is_fingerprint_archive, not_a_file, npz_members

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_GLOB_MAGIC = re.compile(r"[*?[]")

# How many leading bytes decide a file's type when a folder is walked.
_SNIFF_BYTES = 16


STANDARD_INPUT = "-"

# How much of standard input decides whether it is text (a table).
_TEXT_SNIFF_BYTES = 4096


@dataclass(frozen=True)
class InputFile:
    """One input: where it is read from (a local path or a URL) and its key.

    ``member`` is the name of the array when the input is one array of an .npz
    archive; ``location`` is then the archive's path, a slash and that name,
    which is how the readers open it.
    """

    location: str
    key: str
    member: str | None = None


@dataclass
class Collection:
    """The inputs of a run and what the walk of folders left out."""

    inputs: list[InputFile] = field(default_factory=list)
    hidden: int = 0
    unknown: int = 0
    special: int = 0
    """Named pipes, sockets and devices, which are never opened."""

    def skipped_text(self) -> str | None:
        parts = []
        if self.hidden:
            parts.append(f"{self.hidden} hidden file{'' if self.hidden == 1 else 's'}")
        if self.special:
            parts.append(
                f"{self.special} pipe{'' if self.special == 1 else 's'}, socket"
                f"{'' if self.special == 1 else 's'} or device{'' if self.special == 1 else 's'}"
            )
        if self.unknown:
            parts.append(f"{self.unknown} file{'' if self.unknown == 1 else 's'} of unknown type")
        if not parts:
            return None
        listed = ", ".join(parts[:-1]) + " and " + parts[-1] if len(parts) > 1 else parts[0]
        return f"skipped {listed} in folders"


def is_url(text: str) -> bool:
    return _URL.match(text) is not None


def filesystem(url: str) -> tuple[Any, str]:
    """The fsspec file system of ``url`` and the path within it."""
    fsspec: Any = require("fsspec", "urls", f"{url}: reading a URL")
    try:
        fs, path = fsspec.core.url_to_fs(url)
    except (ImportError, ValueError) as err:
        raise InputError(f"{url}: cannot open this kind of URL ({err})") from None
    return fs, path


def _local_path(text: str) -> str:
    """A ``file://`` URL as a local path; any other text unchanged."""
    if text.startswith("file://"):
        return text[len("file://") :] or "/"
    return text


def read_list(source: str) -> list[str]:
    """The paths listed one per line in the file ``source`` (``-``: standard input).

    Lines are taken as they are, spaces included; only the line ending is
    removed, and blank lines are skipped. A line is a path as the file system
    holds it, so bytes that are not UTF-8 name such a file (as ``find``
    lists it); a list holding NUL bytes is no list of paths.
    """
    try:
        if source == "-":
            stream = getattr(sys.stdin, "buffer", None)
            data = stream.read() if stream is not None else sys.stdin.read().encode()
        else:
            with open(source, "rb") as f:
                data = f.read()
    except FileNotFoundError:
        raise InputError(f"{source}: no such file (given to --files-from)") from None
    except UnicodeDecodeError:
        raise InputError(f"{source}: not a text file (it is not valid UTF-8)") from None
    except OSError as err:
        raise InputError(f"{source}: cannot read: {err.strerror or err}") from None
    if b"\0" in data:
        raise InputError(f"{source}: not a list of paths, one per line (it holds NUL bytes)")
    text = os.fsdecode(data)
    return [line for line in text.splitlines() if line.strip()]


def collect_inputs(
    named: Sequence[str],
    *,
    files_from: str | None = None,
    standard_input: str | None = None,
) -> Collection:
    """Expands named inputs and the list in ``files_from`` into keyed input files.

    ``standard_input`` is the file that holds what standard input held (see
    ``spooled_standard_input``); a named ``-`` stands for it, and only then.
    """
    collection = Collection()
    named_inputs = list(named) + (read_list(files_from) if files_from is not None else [])
    # (container, member): a file or URL, or an .npz archive and one of its arrays
    entries: list[tuple[str, str | None]] = []
    seen: set[str] = set()
    for item in named_inputs:
        if item == STANDARD_INPUT:
            if standard_input is None:
                raise InputError(
                    "-: standard input is read as an input only by the command line; name a file"
                )
            if standard_input in seen:
                raise InputError("- is given twice; standard input can be read once")
            seen.add(standard_input)
            entries.extend(_arrays_of(standard_input, STANDARD_INPUT))
            continue
        for location in _expand(_local_path(item), collection):
            # A file reached twice through patterns and folders is one input;
            # one named twice is refused when keys are given.
            identity = location if is_url(location) else os.path.abspath(location)
            if identity in seen and not _named(item, location):
                continue
            seen.add(identity)
            entries.extend(_arrays_of(location, location))
    if not entries:
        raise InputError(
            "no input files found"
            + (f" ({collection.skipped_text()})" if collection.skipped_text() else "")
        )
    # Every array of an archive shares the archive's key, so each archive is keyed once.
    files = [location for location, member in entries if member is None]
    archives = list(dict.fromkeys(location for location, member in entries if member is not None))
    keyed = [location for location in files + archives if location != standard_input]
    keys = dict(zip(keyed, keys_of(keyed)))
    if standard_input is not None:
        keys[standard_input] = STANDARD_INPUT
    collection.inputs = [
        InputFile(location, keys[location])
        if member is None
        else InputFile(f"{location}/{member}", f"{keys[location]}/{member}", member)
        for location, member in entries
    ]
    return collection


def _arrays_of(location: str, shown: str) -> list[tuple[str, str | None]]:
    """The input itself, or each array of it when it is an .npz archive.

    Only regular files are looked into: opening a named pipe here would wait
    for a writer, and a device is no archive."""
    if (
        is_url(location)
        # A name that says audio or a table is taken at its word here; the
        # reader still looks at what the file holds.
        or announces_signals(location)
        or not os.path.isfile(location)
        or not _head(location).startswith(ZIP_MAGIC)
    ):
        return [(location, None)]
    members = npz_members(location)
    if members is None:
        return [(location, None)]  # the reader says what is wrong with it
    if is_fingerprint_archive(members):
        raise InputError(
            f"{shown}: a fingerprint archive written by quorvel, not signals to "
            "fingerprint; leave it out of the inputs"
        )
    return [(location, member) for member in members]


@contextmanager
def spooled_standard_input(
    named: Sequence[str], stream: IO[bytes] | None = None
) -> Iterator[str | None]:
    """A temporary file holding all of standard input when ``named`` holds ``-``
    (None, and nothing read, otherwise); the file is removed afterwards.

    Its name ends as its contents say: ``.npy`` for an array, ``.npz`` for a
    zip archive, ``.txt`` for text (a table); audio needs no extension. An
    InputError raised inside names ``standard input`` instead of the file.
    """
    if STANDARD_INPUT not in named:
        yield None
        return
    source = stream if stream is not None else sys.stdin.buffer
    if stream is None and sys.stdin.isatty():
        raise InputError("-: standard input is a terminal; pipe or redirect the input into it")
    folder = tempfile.mkdtemp(prefix="quorvel-stdin-")
    try:
        spool = os.path.join(folder, "stdin")
        with open(spool, "wb") as f:
            shutil.copyfileobj(source, f)
        with open(spool, "rb") as f:
            head = f.read(_TEXT_SNIFF_BYTES)
        path = spool + suffix_of(head)
        os.rename(spool, path)
        try:
            yield path
        except InputError as err:
            raise InputError(str(err).replace(path, "standard input")) from None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _named(named: str, location: str) -> bool:
    return _local_path(named) == location


def keys_of(locations: Sequence[str]) -> list[str]:
    """The key of each input, local paths and URLs alike (see the module's text)."""
    local = [loc for loc in locations if not is_url(loc)]
    remote = [loc for loc in locations if is_url(loc)]
    keys = dict(zip(local, input_keys(local)))
    keys.update(zip(remote, _url_keys(remote)))
    owner: dict[str, str] = {}
    for location in locations:
        key = keys[location]
        if key in owner and owner[key] != location:
            raise InputError(
                f"{owner[key]} and {location} have the same key ({key}); give each input once"
            )
        owner[key] = location
    return [keys[location] for location in locations]


def input_keys(paths: Sequence[str]) -> list[str]:
    """The key under which each input is stored, in the order of ``paths``.

    A key is the input's path relative to the working directory, normalised:
    POSIX separators, no ``.`` or ``..`` components, never absolute. An input
    outside the working directory is keyed by its path relative to the common
    parent directory of all inputs. Paths are normalised as written, without
    following symbolic links. Two inputs with the same key raise InputError
    naming both inputs.
    """
    cwd = os.getcwd()
    absolute = [os.path.abspath(path) for path in paths]
    inside = [_within(full, cwd) for full in absolute]
    # Inputs outside the working directory are keyed below the common parent
    # of every input's directory.
    common = (
        cwd if all(inside) else os.path.commonpath([os.path.dirname(path) for path in absolute])
    )
    keys: list[str] = []
    owner: dict[str, str] = {}
    for path, full, within in zip(paths, absolute, inside):
        relative = _below(full, cwd) if within else os.path.relpath(full, common)
        key = escape_key(relative.replace(os.sep, "/"))
        if any(part in ("", ".", "..") for part in key.replace("\\", "/").split("/")):
            # Possible only for names holding a backslash, which some zip
            # tools read as a separator.
            raise InputError(
                f"{path}: its key {key} could be extracted outside the "
                "archive's folder by some zip tools; rename the file"
            )
        if key in owner and owner[key] == path:
            raise InputError(
                f"{path} is given twice; each input is stored under its key, "
                "so give each input once"
            )
        if key in owner:
            raise InputError(
                f"{owner[key]} and {path} are the same input ({key}); give each input once"
            )
        owner[key] = path
        keys.append(key)
    return keys


def _within(full: str, folder: str) -> bool:
    """Whether the normalised absolute path ``full`` lies inside ``folder``."""
    return full.startswith(folder.rstrip(os.sep) + os.sep) or full == folder


def _below(full: str, folder: str) -> str:
    """``full`` relative to ``folder``, which holds it (both normalised and absolute)."""
    return full[len(folder.rstrip(os.sep)) + 1 :] or "."


_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")

# The characters by which Python stands for the bytes of a file name that
# do not decode (the "surrogateescape" error handler): byte b is chr(0xDC00 + b).
_ESCAPED_BYTES = range(0xDC80, 0xDD00)


def _hex_pair(text: str, at: int) -> bool:
    return len(text) >= at + 2 and text[at] in _HEX_DIGITS and text[at + 1] in _HEX_DIGITS


def escape_key(path: str) -> str:
    """A path as a key every store can hold (see the module's text): each byte
    that is not UTF-8 as ``%XX``, a ``%`` before two hexadecimal digits as ``%25``."""
    if "%" not in path and not any(ord(char) in _ESCAPED_BYTES for char in path):
        return path
    out = []
    for at, char in enumerate(path):
        if ord(char) in _ESCAPED_BYTES:
            out.append(f"%{ord(char) - 0xDC00:02X}")
        elif char == "%" and _hex_pair(path, at + 1):
            out.append("%25")
        else:
            out.append(char)
    return "".join(out)


def key_bytes(key: str) -> bytes:
    """The bytes of the path a key stands for: ``%XX`` as the byte XX, every
    other character as UTF-8 (the reverse of how keys are made).

    Parameters
    ----------
    key : str
        An input's key, as an archive or a dataset stores it.

    Returns
    -------
    bytes
        The path's bytes.

    Raises
    ------
    UnicodeEncodeError
        Never for a key quorvel made; for a string holding a lone surrogate
        that is not an escaped byte.

    Examples
    --------
    >>> from quorvel.reading import key_bytes
    >>> key_bytes("caf%E9.wav")  # a Latin-1 file name
    b'caf\\xe9.wav'
    >>> key_bytes("100%2541.npy"), key_bytes("50% off.npy")
    (b'100%41.npy', b'50% off.npy')
    """
    out = bytearray()
    at = 0
    while at < len(key):
        if key[at] == "%" and _hex_pair(key, at + 1):
            out.append(int(key[at + 1 : at + 3], 16))
            at += 3
        else:
            out += key[at].encode("utf-8", "surrogateescape")
            at += 1
    return bytes(out)


def _url_keys(urls: Sequence[str]) -> list[str]:
    if not urls:
        return []
    protocols = {url.split("://", 1)[0] for url in urls}
    paths = []
    for url in urls:
        protocol, rest = url.split("://", 1)
        path = posixpath.normpath("/" + rest.split("?", 1)[0])
        paths.append(f"/{protocol}{path}" if len(protocols) > 1 else path)
    common = posixpath.commonpath([posixpath.dirname(path) for path in paths])
    keys = []
    for url, path in zip(urls, paths):
        key = escape_key(posixpath.relpath(path, common))
        if key.startswith("../") or key in (".", ".."):
            raise InputError(f"{url}: its key {key} cannot be stored; rename the file")
        keys.append(key)
    return keys


def _expand(named: str, collection: Collection) -> Iterator[str]:
    if is_url(named):
        yield from _expand_url(named, collection)
    elif _GLOB_MAGIC.search(named):
        matches = []
        for path in sorted(glob.glob(named, recursive=True)):
            kind = _stat_kind(path)
            if kind == stat.S_IFREG:
                matches.append(path)
            elif kind not in (stat.S_IFDIR, None):
                collection.special += 1
        if not matches:
            raise InputError(f"{named}: the pattern matches no file")
        yield from matches
    else:
        kind = _stat_kind(named)
        if kind == stat.S_IFDIR:
            yield from _walk(named, collection)
        elif kind is None:
            raise InputError(f"{named}: no such file")
        elif kind != stat.S_IFREG:
            raise InputError(not_a_file(named, kind))
        else:
            yield named


def _stat_kind(path: str) -> int | None:
    """The type of what ``path`` leads to (``stat.S_IFREG``, ...), symbolic links
    followed; None when it cannot be told (a dangling link, no permission)."""
    try:
        return stat.S_IFMT(os.stat(path).st_mode)
    except OSError:
        return None


def _walk(folder: str, collection: Collection) -> Iterator[str]:
    found = []
    for directory, subdirectories, names in os.walk(folder):
        hidden_dirs = [name for name in subdirectories if name.startswith(".")]
        collection.hidden += sum(
            _count_files(os.path.join(directory, name)) for name in hidden_dirs
        )
        subdirectories[:] = [name for name in subdirectories if not name.startswith(".")]
        for name in names:
            path = os.path.join(directory, name)
            if name.startswith("."):
                collection.hidden += 1
                continue
            file_type = _stat_kind(path)
            if file_type not in (stat.S_IFREG, None):
                # Not opened: a pipe would wait for a writer.
                collection.special += 1
            elif (kind := kind_of(path, _head(path))) is None and announces_signals(name):
                found.append(path)  # unreadable as it says it is: the reader says why
            elif kind is None or (kind == "npz" and npz_members(path) is None):
                collection.unknown += 1
            else:
                found.append(path)
    if not found:
        raise InputError(f"{folder}: a folder without input files (audio, .npy, .npz or tables)")
    return iter(sorted(found, key=lambda path: os.path.relpath(path, folder)))


def _count_files(folder: str) -> int:
    return sum(len(names) for _, _, names in os.walk(folder))


def _head(path: str) -> bytes:
    try:
        # Opened without waiting: what stands there may have changed since
        # it was found a regular file.
        with open_binary(path) as f:
            return f.read(_SNIFF_BYTES)
    except OSError:
        return b""


def _expand_url(url: str, collection: Collection) -> Iterator[str]:
    fs, path = filesystem(url)
    protocol = url.split("://", 1)[0]

    def as_url(found: str) -> str:
        return f"{protocol}://{found.lstrip('/')}"

    if _GLOB_MAGIC.search(path):
        matches = sorted(found for found in fs.glob(path) if fs.isfile(found))
        if not matches:
            raise InputError(f"{url}: the pattern matches no file")
        yield from (as_url(found) for found in matches)
    elif fs.isdir(path):
        found = []
        for file in sorted(fs.find(path)):
            relative = posixpath.relpath(file, path)
            if any(part.startswith(".") for part in relative.split("/")):
                collection.hidden += 1
                continue
            with fs.open(file, "rb") as f:
                head = f.read(_SNIFF_BYTES)
            if kind_of(file, head) in (None, "npz"):
                # An archive is not opened over a URL to find its arrays.
                collection.unknown += 1
            else:
                found.append(file)
        yield from (as_url(file) for file in found)
    elif not fs.exists(path):
        raise InputError(f"{url}: no such file or folder")
    else:
        yield url


@contextmanager
def local_copy(location: str) -> Iterator[str]:
    """A local path holding the input: the path itself, or a copy of a URL's file."""
    if not is_url(location) or location.startswith("file://"):
        yield location.removeprefix("file://")
        return
    fs, path = filesystem(location)
    suffix = posixpath.splitext(path)[1]
    fd, copy = tempfile.mkstemp(prefix="quorvel-input-", suffix=suffix)
    os.close(fd)
    try:
        try:
            fs.get_file(path, copy)
        except FileNotFoundError:
            raise InputError(f"{location}: no such file") from None
        except OSError as err:
            raise InputError(f"{location}: cannot read: {err.strerror or err}") from None
        yield copy
    finally:
        os.unlink(copy)
