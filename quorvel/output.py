"""An .npz file written in pieces and put in place only when it is complete.

The file is built under a temporary name in the target's own directory, so
that the final rename stays within one file system and is atomic: a reader of
the target sees either the previous file or the finished new one, never a
partial one. Arrays are streamed into the archive one block of rows at a time,
so no array has to be held whole in memory.

The archive is laid out as ``numpy.savez`` lays it out (one uncompressed
``KEY.npy`` member per array), and ``numpy.load`` reads it back as usual.
"""

from __future__ import annotations

import os
import tempfile
import zipfile
from types import TracebackType
from typing import IO, Self

import numpy as np
import numpy.lib.format as npy_format
from numpy.typing import ArrayLike, NDArray


class OutputError(Exception):
    """The output file cannot be written; the message says which and why."""


class AtomicNpzWriter:
    """Context manager building an .npz archive at ``path``.

    Entering creates the temporary file, so an unwritable target is found
    before any work is done. Leaving without an exception renames the
    finished file onto ``path`` (replacing what was there); leaving with one
    removes the temporary file and leaves ``path`` as it was.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self._tmp_path = ""
        self._file: IO[bytes] | None = None
        self._zip: zipfile.ZipFile | None = None

    def __enter__(self) -> Self:
        if os.path.isdir(self.path):
            raise OutputError(f"cannot write {self.path}: it is a directory")
        directory, name = os.path.split(os.path.abspath(self.path))
        try:
            fd, self._tmp_path = tempfile.mkstemp(prefix=f".{name}.", suffix=".part",
                                                  dir=directory)
        except OSError as err:
            raise OutputError(f"cannot write {self.path}: {err.strerror or err}") from None
        self._file = os.fdopen(fd, "wb")
        self._zip = zipfile.ZipFile(self._file, "w", zipfile.ZIP_STORED, allowZip64=True)
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        assert self._zip is not None and self._file is not None
        try:
            if kind is None:
                self._zip.close()
                self._file.flush()
                os.fsync(self._file.fileno())
                self._file.close()
                # mkstemp makes the file private; give it the mode any new
                # file of this user would get.
                os.chmod(self._tmp_path, 0o666 & ~_umask())
                os.replace(self._tmp_path, self.path)
                return
        except OSError as err:
            self._discard()
            raise OutputError(f"cannot write {self.path}: {err.strerror or err}") from None
        self._discard()

    def _discard(self) -> None:
        assert self._zip is not None and self._file is not None
        try:
            self._zip.close()
        except (OSError, ValueError):
            pass
        self._file.close()
        try:
            os.unlink(self._tmp_path)
        except FileNotFoundError:
            pass

    def add(self, key: str, value: ArrayLike) -> None:
        """Stores a whole array (or a scalar, as a 0-d array) under ``key``."""
        assert self._zip is not None
        with self._zip.open(key + ".npy", "w", force_zip64=True) as member:
            npy_format.write_array(member, np.asanyarray(value), allow_pickle=False)

    def stream(self, key: str, shape: tuple[int, ...]) -> ArrayStream:
        """Opens a float32 array of ``shape`` under ``key`` to be written row block by block."""
        assert self._zip is not None
        return ArrayStream(self._zip, key, shape)


class ArrayStream:
    """One float32 array of an archive, written as consecutive C-order blocks."""

    def __init__(self, archive: zipfile.ZipFile, key: str, shape: tuple[int, ...]) -> None:
        self._member = archive.open(key + ".npy", "w", force_zip64=True)
        header = {"descr": npy_format.dtype_to_descr(np.dtype("<f4")),
                  "fortran_order": False, "shape": shape}
        npy_format.write_array_header_1_0(self._member, header)
        self._remaining = int(np.prod(shape)) * 4

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self._member.close()
        if kind is None and self._remaining != 0:
            raise RuntimeError(f"array stream closed {self._remaining} bytes short")

    def write(self, block: NDArray[np.float32]) -> None:
        data = memoryview(np.ascontiguousarray(block, dtype="<f4").reshape(-1).view(np.uint8))
        if len(data) > self._remaining:
            raise RuntimeError("array stream written past its shape")
        self._member.write(data)
        self._remaining -= len(data)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
