"""Fingerprint archives: the .npz layout, the keys of inputs, and its reader.

An archive is written under a temporary name in the target's own directory,
so that the final rename stays within one file system and is atomic: a reader
of the target sees either the previous file or the finished new one, never a
partial one. Arrays are streamed into it one block of rows at a time, so no
array has to be held whole in memory.

Layout (one uncompressed ``NAME.npy`` member per array, as ``numpy.savez``
writes them, so ``numpy.load`` reads the file as usual):

``KEY``
    The fingerprints of one input: a float32 array of the input's shape, under
    the input's key (see ``input_keys``).
``__quorvel__/J``, ``__quorvel__/Q``, ``__quorvel__/depth``
    The settings (int32 scalars).
``__quorvel__/l1_norm_psi``
    The normalisation the engine reported (a float32 scalar).
``__quorvel__/version``
    The version of quorvel that wrote the file (a string scalar).
``__quorvel__/keys``
    The input keys in the order the inputs were given (a string array); the
    arrays below hold one entry per key, in the same order.
``__quorvel__/source_format``
    How each input was stored: ``npy``, ``csv`` or the audio container and
    sample encoding (``WAV FLOAT``, ``FLAC PCM_16``, ...).
``__quorvel__/sample_rate``
    Each input's sample rate in Hz as fingerprinted (after any resampling);
    NaN for inputs that have none (.npy and .csv).
``__quorvel__/channels``
    Each audio input's channel count in the file; 0 for other inputs.
``__quorvel__/frame_length``, ``__quorvel__/frame_hop``
    For inputs cut into frames, the frame length and the hop in samples (the
    fingerprints then have one more axis: frame f starts at f * hop); 0 for
    inputs fingerprinted whole.

Keys are relative paths and never begin with ``__quorvel__/``, so no input can
shadow the metadata, and every member name is safe to extract with any zip
tool: no absolute paths, no ``.`` or ``..`` components.
"""

from __future__ import annotations

import math
import os
import tempfile
import zipfile
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import IO, Self

import numpy as np
import numpy.lib.format as npy_format
from numpy.typing import ArrayLike, NDArray

from quorvel.reading.signals import InputError

RESERVED_PREFIX = "__quorvel__/"


class OutputError(Exception):
    """The output file cannot be written; the message says which and why."""


@dataclass(frozen=True)
class FingerprintRecord:
    """The fingerprints of one input and what is known about them.

    ``fingerprint`` has the input's shape: (N,) for one signal, (B, N) for B
    signals (audio channels, table rows or columns). ``sample_rate`` is None
    and ``channels`` None for inputs that are not audio. Signals cut into
    frames of ``frame_length`` samples every ``frame_hop`` have one more
    axis: (F, frame_length) or (B, F, frame_length), frame f starting at
    sample f * frame_hop (``frame_starts``, ``start_times``).
    """

    fingerprint: NDArray[np.float32]
    source_format: str
    sample_rate: float | None
    channels: int | None
    J: int
    Q: int
    depth: int
    frame_length: int | None = None
    frame_hop: int | None = None

    @property
    def frame_starts(self) -> NDArray[np.int64] | None:
        """Where each frame starts, in samples of the rows as fingerprinted;
        None when the signals were fingerprinted whole."""
        if self.frame_hop is None:
            return None
        return np.arange(self.fingerprint.shape[-2], dtype=np.int64) * self.frame_hop

    @property
    def start_times(self) -> NDArray[np.float64] | None:
        """Where each frame starts, in seconds; None without frames or a sample rate."""
        starts = self.frame_starts
        if starts is None or self.sample_rate is None:
            return None
        return starts / self.sample_rate


# --- keys of inputs ----------------------------------------------------------


def input_keys(paths: Sequence[str]) -> list[str]:
    """The key under which each input is stored, in the order of ``paths``.

    A key is the input's path relative to the working directory, normalised:
    POSIX separators, no ``.`` or ``..`` components, never absolute. An input
    outside the working directory is keyed by its path relative to the common
    parent directory of all inputs. Paths are normalised as written, without
    following symbolic links. Two inputs with the same key, and a key that
    would fall among the archive's reserved names, raise InputError naming
    both inputs.
    """
    cwd = os.getcwd()
    absolute = [os.path.abspath(path) for path in paths]
    common = os.path.commonpath([os.path.dirname(path) for path in absolute]) if paths else cwd
    keys: list[str] = []
    owner: dict[str, str] = {}
    for path, full in zip(paths, absolute):
        inside = os.path.commonpath([cwd, full]) == cwd
        relative = os.path.relpath(full, cwd if inside else common)
        key = relative.replace(os.sep, "/")
        if key.startswith(RESERVED_PREFIX):
            raise InputError(
                f"{path}: its key {key} falls among the names the archive "
                f"reserves for its metadata ({RESERVED_PREFIX}...); "
                "move or rename the file"
            )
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


# --- writing -----------------------------------------------------------------


class AtomicNpzWriter:
    """Context manager building an .npz archive at ``path``.

    Entering creates the temporary file, so an unwritable target is found
    before any work is done. Leaving without an exception renames the
    finished file onto ``path`` (replacing what was there); leaving with one
    removes the temporary file and leaves ``path`` as it was. Every failure to
    write, a full disk included, is raised as OutputError naming ``path``.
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
            fd, self._tmp_path = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
        except OSError as err:
            raise self.error(err) from None
        self._file = os.fdopen(fd, "wb")
        self._zip = zipfile.ZipFile(self._file, "w", zipfile.ZIP_STORED, allowZip64=True)
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        assert self._zip is not None and self._file is not None
        if kind is not None:
            self._discard()
            return
        try:
            self._zip.close()
            self._file.flush()
            os.fsync(self._file.fileno())
            self._file.close()
            # mkstemp makes the file private; give it the mode any new file of
            # this user would get.
            os.chmod(self._tmp_path, 0o666 & ~_umask())
            os.replace(self._tmp_path, self.path)
        except OSError as err:
            self._discard()
            raise self.error(err) from None

    def error(self, err: OSError) -> OutputError:
        return OutputError(f"cannot write {self.path}: {err.strerror or err}")

    def _discard(self) -> None:
        # Closing may try to write again and fail again (a full disk stays
        # full); the temporary file goes whatever happens.
        assert self._zip is not None and self._file is not None
        for close in (self._zip.close, self._file.close):
            try:
                close()
            except (OSError, ValueError):
                pass
        try:
            os.unlink(self._tmp_path)
        except FileNotFoundError:
            pass

    def add(self, key: str, value: ArrayLike) -> None:
        """Stores a whole array (or a scalar, as a 0-d array) under ``key``."""
        assert self._zip is not None
        try:
            with self._zip.open(key + ".npy", "w", force_zip64=True) as member:
                npy_format.write_array(member, np.asanyarray(value), allow_pickle=False)
        except OSError as err:
            raise self.error(err) from None

    def stream(self, key: str, shape: tuple[int, ...]) -> ArrayStream:
        """Opens a float32 array of ``shape`` under ``key`` to be written row block by block."""
        assert self._zip is not None
        return ArrayStream(self, key, shape)


class ArrayStream:
    """One float32 array of an archive, written as consecutive C-order blocks."""

    def __init__(self, writer: AtomicNpzWriter, key: str, shape: tuple[int, ...]) -> None:
        assert writer._zip is not None
        self._writer = writer
        try:
            self._member = writer._zip.open(key + ".npy", "w", force_zip64=True)
            header = {
                "descr": npy_format.dtype_to_descr(np.dtype("<f4")),
                "fortran_order": False,
                "shape": shape,
            }
            npy_format.write_array_header_1_0(self._member, header)
        except OSError as err:
            raise writer.error(err) from None
        self._remaining = math.prod(shape) * 4

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        try:
            self._member.close()
        except OSError as err:
            if kind is None:
                raise self._writer.error(err) from None
            return
        if kind is None and self._remaining != 0:
            raise RuntimeError(f"array stream closed {self._remaining} bytes short")

    def write(self, block: NDArray[np.float32]) -> None:
        data = memoryview(np.ascontiguousarray(block, dtype="<f4").reshape(-1).view(np.uint8))
        if len(data) > self._remaining:
            raise RuntimeError("array stream written past its shape")
        try:
            self._member.write(data)
        except OSError as err:
            raise self._writer.error(err) from None
        self._remaining -= len(data)


@dataclass(frozen=True)
class InputInfo:
    """What the archive stores beside the fingerprints of one input."""

    key: str
    source_format: str
    sample_rate: float | None
    channels: int | None
    frame_length: int | None = None
    frame_hop: int | None = None


def write_metadata(
    archive: AtomicNpzWriter,
    inputs: Iterable[InputInfo],
    *,
    J: int,
    Q: int,
    depth: int,
    l1_norm_psi: float,
    version: str,
) -> None:
    """Stores the settings and the per-input table under the reserved names."""
    inputs = list(inputs)
    meta: dict[str, ArrayLike] = {
        "J": np.int32(J),
        "Q": np.int32(Q),
        "depth": np.int32(depth),
        "l1_norm_psi": np.float32(l1_norm_psi),
        "version": np.str_(version),
        "keys": _strings([info.key for info in inputs]),
        "source_format": _strings([info.source_format for info in inputs]),
        "sample_rate": np.array(
            [np.nan if info.sample_rate is None else info.sample_rate for info in inputs],
            dtype=np.float64,
        ),
        "channels": np.array([info.channels or 0 for info in inputs], dtype=np.int64),
        "frame_length": np.array([info.frame_length or 0 for info in inputs], dtype=np.int64),
        "frame_hop": np.array([info.frame_hop or 0 for info in inputs], dtype=np.int64),
    }
    for name, value in meta.items():
        archive.add(RESERVED_PREFIX + name, value)


def _strings(values: list[str]) -> NDArray[np.str_]:
    # An explicit width keeps an empty list a string array that loads
    # without pickling.
    return np.array(values, dtype=f"<U{max((len(v) for v in values), default=1)}")


# --- reading -----------------------------------------------------------------


def load_fingerprints(path: str | os.PathLike[str]) -> dict[str, FingerprintRecord]:
    """Reads an archive or a Parquet dataset written by ``quorvel fingerprint``.

    Returns a dict from input key to ``FingerprintRecord``, in the order the
    inputs were given. A dataset is a folder (or an fsspec URL) and needs
    pyarrow; the records of a dataset equal those of the archive of the same
    inputs. Raises ValueError when the file is not such an archive, or the
    dataset is unfinished, and OSError when it cannot be read.
    """
    text = os.fspath(path)
    if os.path.isdir(text) or "://" in text:
        from quorvel.stores.parquet import load_dataset

        return load_dataset(text)
    with np.load(path, allow_pickle=False) as archive:
        try:
            meta = {
                name: archive[RESERVED_PREFIX + name]
                for name in (
                    "J",
                    "Q",
                    "depth",
                    "keys",
                    "source_format",
                    "sample_rate",
                    "channels",
                    "frame_length",
                    "frame_hop",
                )
            }
        except KeyError as err:
            raise ValueError(
                f"{os.fspath(path)} is not a fingerprint archive of quorvel "
                f"(it has no {err.args[0]})"
            ) from None
        settings = {name: int(meta[name]) for name in ("J", "Q", "depth")}
        records = {}
        for key, source_format, rate, channels, length, hop in zip(
            meta["keys"].tolist(),
            meta["source_format"].tolist(),
            meta["sample_rate"].tolist(),
            meta["channels"].tolist(),
            meta["frame_length"].tolist(),
            meta["frame_hop"].tolist(),
        ):
            records[key] = FingerprintRecord(
                fingerprint=archive[key],
                source_format=source_format,
                sample_rate=None if math.isnan(rate) else rate,
                channels=channels or None,
                **settings,
                frame_length=length or None,
                frame_hop=hop or None,
            )
    return records


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask
