"""Fingerprint archives: the .npz store, its layout and its reader.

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
``__quorvel__/labels``
    Only when some input names its signals (a table's column names, or the
    first field of each of its lines): a JSON object from each such input's
    key to the list of its signals' names, in row order.
``__quorvel__/failures``
    Only when inputs failed in a run that kept going: one JSON line per
    failed input (its key, its location and the reason), so that none is left out silently.

While a run writes an archive it holds the lock of ``.NAME.npz.lock``
beside it (see ``quorvel.stores.locking``), so a second run on the same
archive refuses at once instead of racing the first to the rename.

A run writes its parts (groups of inputs, each written by whichever process
fingerprints them) as uncompressed archives of the same layout into a hidden
spool folder beside the target, made by the run and removed however it ends;
one that a killed run could not remove (and the temporary archive it may
have left) is removed by the next run on the same target, once it holds the
lock, which proves no run is using them. When every part is in, the archive
is assembled from them in the order of the inputs, each array copied as it
is, never held whole in memory.

Keys are relative paths and never begin with ``__quorvel__/``, so no input can
shadow the metadata, and every member name is safe to extract with any zip
tool: no absolute paths, no ``.`` or ``..`` components.
"""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import tokenize
import uuid
import zipfile
from collections.abc import Sequence
from dataclasses import dataclass, replace
from types import TracebackType
from typing import IO, Any, Self

import numpy as np
import numpy.lib.format as npy_format
from numpy.typing import ArrayLike, NDArray

from quorvel.errors import InputError, OutputError
from quorvel.reading.collect import InputFile, is_url
from quorvel.reading.files import RefusedFile, open_binary, system_reason
from quorvel.reading.signals import NPY_HEADER_ERRORS, header_problem
from quorvel.settings import Settings
from quorvel.stores.base import VerifyReport, part_metadata, part_name, problem, result_of
from quorvel.stores.locking import OutputLock
from quorvel.stores.records import Failure, FingerprintRecord, InputInfo, PartResult
from quorvel.version import VERSION

RESERVED_PREFIX = "__quorvel__/"


# --- writing -----------------------------------------------------------------


class AtomicNpzWriter:
    """Context manager building an .npz archive at ``path``.

    Entering creates the temporary file, so an unwritable target is found
    before any work is done. Leaving without an exception renames the
    finished file onto ``path`` (replacing what was there); leaving with one
    removes the temporary file and leaves ``path`` as it was. Every failure to
    write, a full disk included, is raised as OutputError naming ``path``.
    """

    def __init__(self, path: str, shown: str | None = None) -> None:
        self.path = path
        # What a failure names: the target, or the output this file is a part of.
        self.shown = path if shown is None else shown
        self._tmp_path = ""
        self._file: IO[bytes] | None = None
        self._zip: zipfile.ZipFile | None = None

    def __enter__(self) -> Self:
        if os.path.isdir(self.path):
            raise OutputError(f"cannot write {self.path}: it is a directory")
        directory, name = os.path.split(os.path.abspath(self.path))
        # Named before it is made, so that whatever interrupts from here on
        # (a signal included) finds the name to remove.
        self._tmp_path = os.path.join(directory, f".{name}.{uuid.uuid4().hex[:16]}.part")
        try:
            fd = os.open(self._tmp_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except OSError as err:
            raise self.error(err) from None
        try:
            self._file = os.fdopen(fd, "wb")
            self._zip = zipfile.ZipFile(self._file, "w", zipfile.ZIP_STORED, allowZip64=True)
        except BaseException:
            self.discard()
            raise
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if kind is not None:
            self.discard()
        else:
            self.commit()

    def commit(self) -> None:
        """Finishes the archive and renames it onto the target."""
        assert self._zip is not None and self._file is not None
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
            self.discard()
            raise self.error(err) from None

    def error(self, err: OSError) -> OutputError:
        return OutputError(f"cannot write {self.shown}: {err.strerror or err}")

    def discard(self) -> None:
        """Removes the temporary file; the target stays as it was."""
        # Closing may try to write again and fail again (a full disk stays
        # full); the temporary file goes whatever happens.
        for close in (self._zip, self._file):
            try:
                if close is not None:
                    close.close()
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

    def copy(self, source: zipfile.ZipFile, member: str) -> None:
        """Stores the member ``member`` of another archive as it is, a block at a time."""
        assert self._zip is not None
        try:
            with (
                source.open(member) as data,
                self._zip.open(member, "w", force_zip64=True) as copy,
            ):
                shutil.copyfileobj(data, copy, _COPY_BYTES)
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

    def abandon(self) -> None:
        """Closes the member half written, as the archive it is in is about to go."""
        try:
            self._member.close()
        except (OSError, ValueError):
            pass

    def write(self, block: NDArray[np.float32]) -> None:
        data = memoryview(np.ascontiguousarray(block, dtype="<f4").reshape(-1).view(np.uint8))
        if len(data) > self._remaining:
            raise RuntimeError("array stream written past its shape")
        try:
            self._member.write(data)
        except OSError as err:
            raise self._writer.error(err) from None
        self._remaining -= len(data)


def write_metadata(
    archive: AtomicNpzWriter,
    inputs: Sequence[InputInfo],
    settings: Settings,
    l1_norm_psi: float | None,
    failures: Sequence[Failure] = (),
) -> None:
    """Stores the settings and the per-input table under the reserved names."""
    meta: dict[str, ArrayLike] = {
        "J": np.int32(settings.J),
        "Q": np.int32(settings.Q),
        "depth": np.int32(settings.depth),
        # A run whose every input failed has no normalisation to report.
        "l1_norm_psi": np.float32(np.nan if l1_norm_psi is None else l1_norm_psi),
        "version": np.str_(VERSION),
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
    labelled = {info.key: list(info.labels) for info in inputs if info.labels is not None}
    if labelled:
        meta["labels"] = np.str_(json.dumps(labelled))
    if failures:
        meta["failures"] = np.str_("".join(json.dumps(_failure_item(f)) + "\n" for f in failures))
    for name, value in meta.items():
        archive.add(RESERVED_PREFIX + name, value)


def _failure_item(failure: Failure) -> dict[str, str]:
    return {"key": failure.key, "location": failure.location, "reason": failure.reason}


def _strings(values: list[str]) -> NDArray[np.str_]:
    # An explicit width keeps an empty list a string array that loads
    # without pickling.
    return np.array(values, dtype=f"<U{max((len(v) for v in values), default=1)}")


# --- reading -----------------------------------------------------------------


def load_archive(path: str | os.PathLike[str]) -> dict[str, FingerprintRecord]:
    """The records of an archive, in the order of its inputs (see ``load_fingerprints``)."""
    shown = os.fspath(path).removeprefix("file://")
    if is_url(shown):
        raise ValueError(
            f"{shown}: an .npz archive is read from a local path; a URL names a "
            "Parquet dataset (NAME.parquet)"
        )
    try:
        with open_binary(shown) as f:
            return _records(shown, f)
    except (SyntaxError, tokenize.TokenError) as err:
        # A member's .npy header that is not a literal (a NUL byte in it).
        raise ValueError(f"{shown}: a member is damaged ({header_problem(err)})") from None


def _records(path: str, file: IO[bytes]) -> dict[str, FingerprintRecord]:
    with np.load(file, allow_pickle=False) as archive:
        names = _ARCHIVE_MEMBERS
        missing = [name for name in names if RESERVED_PREFIX + name not in archive.files]
        if missing:
            raise ValueError(
                f"{path} is not a fingerprint archive of quorvel: "
                f"it has no member {RESERVED_PREFIX}{missing[0]}"
            )
        meta = {name: archive[RESERVED_PREFIX + name] for name in names}
        labels: dict[str, list[str]] = {}
        if RESERVED_PREFIX + "labels" in archive.files:
            labels = json.loads(archive[RESERVED_PREFIX + "labels"].item())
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
                labels=tuple(labels[key]) if key in labels else None,
            )
    return records


_ARCHIVE_MEMBERS = (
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


def check_archive(path: str) -> VerifyReport:
    """Checks an archive in place: the CRC of every member, and that every key
    it lists has its array. It has no manifest; the zip format's own CRCs
    cover every byte of every member."""
    report = VerifyReport(path, "npz")
    path = path.removeprefix("file://")
    if is_url(path):
        raise OutputError(
            f"{path}: an .npz archive is checked at a local path; a URL names a "
            "Parquet dataset (NAME.parquet)"
        )
    try:
        file = open_binary(path)
    except FileNotFoundError:
        raise OutputError(f"{path}: no such file") from None
    except OSError as err:
        raise OutputError(f"cannot read {path}: {system_reason(err)}") from None
    again = "write it again from its inputs"
    try:
        with file, zipfile.ZipFile(file) as archive:
            bad = archive.testzip()
            if bad is not None:
                report.problems.append(
                    problem(
                        f"{path}/{bad}",
                        "altered",
                        f"{path}: the member {bad} fails its CRC check, so the archive has "
                        f"changed since it was written; {again}",
                    )
                )
                return report
            members = set(archive.namelist())
            missing = [
                name for name in _ARCHIVE_MEMBERS if f"{RESERVED_PREFIX}{name}.npy" not in members
            ]
            if missing:
                report.problems.append(
                    problem(
                        path,
                        "state",
                        f"{path} is not a fingerprint archive of quorvel: it has no member "
                        f"{RESERVED_PREFIX}{missing[0]}",
                    )
                )
                return report
            with archive.open(f"{RESERVED_PREFIX}keys.npy") as f:
                keys = np.lib.format.read_array(f, allow_pickle=False).tolist()
            rows = 0
            for key in keys:
                member = f"{key}.npy"
                if member not in members:
                    report.problems.append(
                        problem(
                            f"{path}/{member}",
                            "missing",
                            f"{path}: the fingerprints of {key} are missing; {again}",
                        )
                    )
                    continue
                with archive.open(member) as f:
                    major, _ = npy_format.read_magic(f)
                    read_header = (
                        npy_format.read_array_header_1_0
                        if major == 1
                        else npy_format.read_array_header_2_0
                    )
                    shape = read_header(f)[0]
                rows += math.prod(shape[:-1]) if shape else 0
    except (zipfile.BadZipFile, OSError, *NPY_HEADER_ERRORS) as err:
        report.problems.append(
            problem(
                path,
                "truncated",
                f"{path} is damaged or cut short ({header_problem(err)}); {again}",
            )
        )
        return report
    report.parts = 1
    report.inputs = len(keys)
    report.rows = rows
    return report


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# Bytes copied at a time from a part into the archive.
_COPY_BYTES = 1 << 20

_PART_META = RESERVED_PREFIX + "part"


class NpzStore:
    """An .npz archive as the output of a run (see the module's text).

    Its parts go to a spool folder made beside the target when the run
    begins, so that an unwritable target is found before any work; the
    archive replaces the target only when the run finishes.
    """

    resumable = False

    def __init__(self, path: str) -> None:
        self.path = path
        self.shown = path
        self._spool: str | None = None
        self._settings: Settings | None = None
        self._identity: dict[str, Any] = {}
        self._results: list[PartResult] = []
        self._lock: OutputLock | None = None

    def check_inputs(self, inputs: Sequence[InputFile]) -> None:
        for item in inputs:
            if item.key.startswith(RESERVED_PREFIX):
                raise InputError(
                    f"{item.location}: its key {item.key} falls among the names the archive "
                    f"reserves for its metadata ({RESERVED_PREFIX}...); move or rename the file"
                )
            if (
                not is_url(item.location)
                and os.path.exists(item.location)
                and os.path.exists(self.path)
                and os.path.samefile(item.location, self.path)
            ):
                raise OutputError(
                    f"the output {self.path} is also an input; choose another output path"
                )

    def begin(self, settings: Settings, identity: dict[str, Any], resume: bool) -> set[str]:
        if resume:
            raise OutputError(
                f"{self.path}: an .npz archive is written whole; only a Parquet "
                "dataset (NAME.parquet) can be resumed"
            )
        if is_url(self.path):
            raise OutputError(
                f"cannot write {self.path}: an .npz archive is written to a local path; "
                "write a Parquet dataset (NAME.parquet) to a URL"
            )
        if os.path.isdir(self.path):
            raise OutputError(f"cannot write {self.path}: it is a directory")
        directory, name = os.path.split(os.path.abspath(self.path))
        self._lock = OutputLock(os.path.join(directory, f".{name}.lock"), self.path)
        self._lock.acquire()
        _remove_leftovers(directory, name)
        # Named before it is made, so that a run stopped right then still removes it.
        self._spool = os.path.join(directory, f".{name}.{uuid.uuid4().hex[:16]}.spool")
        try:
            os.mkdir(self._spool, 0o700)
        except OSError as err:
            self._spool = None
            self.close()
            raise OutputError(f"cannot write {self.path}: {err.strerror or err}") from None
        self._settings = settings
        self._identity = identity
        return set()

    def start(self) -> None:
        """Nothing to mark: the archive replaces its target only when complete."""

    def locations(self) -> dict[str, str]:
        return {}

    def target(self) -> NpzSpool:
        assert self._spool is not None and self._settings is not None
        return NpzSpool(self._spool, self.path, self._identity)

    def accept(self, result: PartResult) -> None:
        self._results.append(result)

    def finish(self, failures: Sequence[Failure], l1_norm_psi: float | None) -> None:
        assert self._spool is not None and self._settings is not None
        done: list[InputInfo] = []
        joining: ArrayStream | None = None
        with AtomicNpzWriter(self.path) as archive:
            # Parts hold consecutive inputs, so parts in the order of their
            # first input (and first frame) give every input in order.
            for result in sorted(self._results, key=_first_position):
                try:
                    spooled = os.path.join(self._spool, result.name)
                    with (
                        open_binary(spooled, follow_links=False) as file,
                        zipfile.ZipFile(file) as part,
                    ):
                        for info in result.done:
                            if info.frames is None:
                                archive.copy(part, info.key + ".npy")
                                done.append(info)
                                continue
                            # The ranges of one input's frames, joined into one array.
                            if info.first:
                                joining = archive.stream(info.key, info.shape)
                                done.append(replace(info, frames=None))
                            assert joining is not None
                            _copy_data(part, info.key + ".npy", joining)
                            if info.frames[1] == math.prod(info.shape[:-1]):
                                joining.__exit__(None, None, None)
                                joining = None
                except (OSError, zipfile.BadZipFile, ValueError) as err:
                    why = system_reason(err) if isinstance(err, OSError) else str(err)
                    raise OutputError(
                        f"cannot read back the part {result.name} of {self.path}: {why}"
                    ) from None
            write_metadata(archive, done, self._settings, l1_norm_psi, failures)

    def close(self) -> None:
        try:
            if self._spool is not None:
                shutil.rmtree(self._spool, ignore_errors=True)
                self._spool = None
        finally:
            lock, self._lock = self._lock, None
            if lock is not None:
                lock.release()


def _remove_leftovers(directory: str, name: str) -> None:
    """Removes the spool folders and temporary archives that runs on the
    archive ``name`` left in ``directory`` when they were killed.

    Only those runs make names of this form, and only while they hold the
    archive's lock, which the caller now holds: nothing removed here is in use.
    """
    made_by_a_run = re.compile(re.escape(f".{name}.") + r"[0-9a-f]{16}\.(spool|part)")
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for found in names:
        match = made_by_a_run.fullmatch(found)
        if match is None:
            continue
        path = os.path.join(directory, found)
        if match.group(1) == "spool":
            shutil.rmtree(path, ignore_errors=True)
        else:
            try:
                os.unlink(path)
            except OSError:
                pass


def _first_position(result: PartResult) -> tuple[int, int]:
    return min(
        ((info.position, 0 if info.frames is None else info.frames[0]) for info in result.done),
        default=(-1, 0),
    )


def _copy_data(part: zipfile.ZipFile, member: str, stream: ArrayStream) -> None:
    """Appends the values of a float32 member of ``part`` to ``stream``, a block at a time."""
    with part.open(member) as data:
        if npy_format.read_magic(data) == (1, 0):
            npy_format.read_array_header_1_0(data)
        else:
            npy_format.read_array_header_2_0(data)
        while block := data.read(_COPY_BYTES):
            stream.write(np.frombuffer(block, "<f4"))


@dataclass(frozen=True)
class NpzSpool:
    """The spool folder of a run, where each part is an archive of its own."""

    folder: str
    output: str
    identity: dict[str, Any]

    def part_name(self, first: int, keys: Sequence[str], frames: int | None = None) -> str:
        return part_name(first, keys, ".npz", frames)

    def open_part(self, name: str) -> NpzPartWriter:
        return NpzPartWriter(os.path.join(self.folder, name), self.output, self.identity)

    def published(self, name: str) -> PartResult | None:
        path = os.path.join(self.folder, name)
        if not os.path.lexists(path):
            return None
        try:
            with open_binary(path, follow_links=False) as file, np.load(file) as part:
                return result_of(name, json.loads(part[_PART_META].item()))
        except RefusedFile as err:
            raise OutputError(f"cannot read {path}: {system_reason(err)}") from None


class NpzPartWriter:
    """One part of a run: an archive of the inputs' arrays and what the part says of itself."""

    def __init__(self, path: str, output: str, identity: dict[str, Any]) -> None:
        self._identity = identity
        self._archive = AtomicNpzWriter(path, shown=output).__enter__()
        self._stream: ArrayStream | None = None

    def begin(self, info: InputInfo) -> None:
        # A range of an input's frames is stored as those frames, one row each.
        shape = info.shape if info.frames is None else (info.rows, info.shape[-1])
        self._stream = self._archive.stream(info.key, shape)

    def write(self, block: NDArray[np.float32]) -> None:
        assert self._stream is not None
        self._stream.write(block)

    def end(self) -> None:
        assert self._stream is not None
        stream, self._stream = self._stream, None
        stream.__exit__(None, None, None)

    def publish(
        self, done: Sequence[InputInfo], failures: Sequence[Failure], l1_norm_psi: float | None
    ) -> None:
        meta = part_metadata(self._identity, VERSION, l1_norm_psi, done, failures)
        self._archive.add(_PART_META, np.str_(json.dumps(meta)))
        self._archive.commit()
        return None

    def discard(self) -> None:
        stream, self._stream = self._stream, None
        if stream is not None:
            stream.abandon()
        self._archive.discard()
