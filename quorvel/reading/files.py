"""The one way the package opens a file it reads or checks: inputs and stored files alike.

Only regular files are read. A named pipe, a socket or a device is refused
from its descriptor before anything is read, and the file is opened without
waiting, so that a pipe with no writer cannot hold a run or a check up.
Inside a store (a dataset's folder, a run's spool) a symbolic link is not
followed: a store holds only what its writers made, and a link there could
lead anywhere, ``/dev/zero`` included. A file read whole is read up to the
size its descriptor says, checked first against what its kind may hold, so
that no file can make a reader take more memory than it allows.

Every refusal is an ``OSError`` (``RefusedFile``) whose ``strerror`` is the
reason in a few words and whose ``filename`` is the path, so that callers
word it like the system's own errors: one line, the path and the reason
(see ``system_reason``).
"""

from __future__ import annotations

import errno
import os
import stat
from typing import IO, Any

import numpy as np
from numpy.lib import format as npy_format

from quorvel.errors import OutputError

FILE_KINDS = {
    stat.S_IFIFO: "a named pipe",
    stat.S_IFSOCK: "a socket",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFDIR: "a folder",
    stat.S_IFLNK: "a symbolic link",
}
"""What a file that is not a regular file is, by its type (``stat.S_IF...``)."""


class RefusedFile(OSError):
    """A file the package does not read: not a regular file, a link inside a
    store, or larger than its kind may be. ``strerror`` says why."""

    def __init__(self, path: str, why: str, mode: int | None = None) -> None:
        super().__init__(errno.EINVAL, why, path)
        self.mode = mode
        """The file's ``st_mode``, where it is refused for its type."""


def kind_of(mode: int) -> str:
    """What a file of ``mode`` (``os.stat``'s ``st_mode``) is, in a few words."""
    return FILE_KINDS.get(stat.S_IFMT(mode), "not a regular file")


def system_reason(err: OSError) -> str:
    """The system's reason for ``err``, in its own words and without the path."""
    return err.strerror or str(err) or type(err).__name__


def open_regular(path: str, *, follow_links: bool = True, dirs: bool = False) -> int:
    """A read-only descriptor of the regular file at ``path``.

    Opened without waiting (a named pipe is refused, not waited on) and told
    from other kinds of file by its descriptor; ``follow_links=False``, for
    the files inside a store, refuses a symbolic link instead of following
    it. ``dirs`` lets a folder through, for callers that say themselves
    what a folder is to them. Raises RefusedFile, or the system's OSError.
    """
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC
    if not follow_links:
        flags |= os.O_NOFOLLOW
    try:
        fd = os.open(path, flags)
    except OSError as err:
        # A link not followed (ELOOP), or a socket, which cannot be opened at
        # all (ENXIO): say what it is rather than the system's riddle.
        if err.errno in (errno.ELOOP, errno.ENXIO, errno.EOPNOTSUPP):
            try:
                mode = os.lstat(path).st_mode if not follow_links else os.stat(path).st_mode
            except OSError:
                raise err from None
            if not stat.S_ISREG(mode):
                raise refusal(path, mode, follow_links=follow_links) from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not (stat.S_ISREG(mode) or (dirs and stat.S_ISDIR(mode))):
            raise refusal(path, mode, follow_links=follow_links)
    except BaseException:
        os.close(fd)
        raise
    return fd


def refusal(path: str, mode: int, *, follow_links: bool) -> OSError:
    """The refusal of the file at ``path``, of ``st_mode`` ``mode``, that is not a
    regular file: a folder is the system's own IsADirectoryError."""
    if stat.S_ISDIR(mode):
        return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if stat.S_ISLNK(mode) and not follow_links:
        return RefusedFile(path, "a symbolic link, which is not followed inside a store", mode)
    return RefusedFile(path, f"{kind_of(mode)}, not a regular file", mode)


def open_binary(path: str, *, follow_links: bool = True) -> IO[bytes]:
    """The regular file at ``path`` opened for reading in binary (see ``open_regular``)."""
    return os.fdopen(open_regular(path, follow_links=follow_links), "rb")


def read_whole(path: str, *, most: int | None = None, follow_links: bool = True) -> bytes:
    """Every byte of the regular file at ``path`` (see ``open_regular``).

    The size comes from the file's descriptor before any read: a file larger
    than ``most`` bytes is refused unread, and bytes added while it is read
    are not taken, so the reader holds at most what the size said.
    """
    with os.fdopen(open_regular(path, follow_links=follow_links), "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if most is not None and size > most:
            raise RefusedFile(
                path, f"it holds {size} bytes, more than the {most} that a file of its kind may"
            )
        # At most ``size`` bytes: a file cut short while read gives what it holds.
        return f.read(size)


def save_array(path: str | os.PathLike[str], array: Any) -> None:
    """Writes ``array`` as a .npy file at ``path``, as ``numpy.save`` does.

    Written through Python's file object rather than numpy's own writer, so
    that a full disk, or any other failure, is an OutputError that names the
    file and gives the system's reason (``numpy.save`` says only how many
    bytes it wrote).
    """
    values = np.asanyarray(array)
    try:
        with open(path, "wb") as f:
            npy_format.write_array(_Unbuffered(f), values, allow_pickle=False)
    except OSError as err:
        raise OutputError(f"cannot write {os.fspath(path)}: {system_reason(err)}") from None


class _Unbuffered:
    """A file that numpy does not take for one, so that it writes with ``write``."""

    def __init__(self, file: IO[bytes]) -> None:
        self._file = file

    def write(self, data: Any) -> int:
        return self._file.write(data)
