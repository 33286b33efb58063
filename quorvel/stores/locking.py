"""One run at a time per output: a lock file held for the whole run.

The lock is ``fcntl.flock`` on a small file in the output's place (inside a
dataset's folder, beside an archive). The kernel drops the lock when the
process that holds it ends, however it ends, so the lock of a run that was
killed is never stale: the next run takes it as if it were free. A second
run on the same output while one is going finds the lock taken and refuses
at once, before it touches anything.

The lock file is removed by the run that created it, when it lets go of the
lock. A run that opened the file just before it was removed would hold a lock
on a file no longer in place; it sees that the name now leads elsewhere (or
nowhere) and tries again, so two runs never both believe they hold the lock.
"""

from __future__ import annotations

import fcntl
import os

from quorvel.errors import OutputError

# How many times taking a lock whose file was replaced under us is tried again.
_ATTEMPTS = 10


class OutputLock:
    """The lock of one output, in the file at ``path``; ``shown`` is the output as named."""

    def __init__(self, path: str, shown: str) -> None:
        self.path = path
        self.shown = shown
        self._fd: int | None = None
        self._created = False

    @property
    def held(self) -> bool:
        return self._fd is not None

    def acquire(self) -> None:
        """Takes the lock, or raises OutputError when another run holds it or the
        file cannot be made."""
        assert self._fd is None
        for _ in range(_ATTEMPTS):
            fd, created = self._open()
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                # Taken, even if this run made the file a moment ago: the
                # run that holds it now owns it.
                os.close(fd)
                raise OutputError(
                    f"cannot write {self.shown}: another run is writing it "
                    f"(it holds {self.path}); wait for that run to end, or choose "
                    "another output"
                ) from None
            except OSError as err:
                os.close(fd)
                raise self._error(err) from None
            if self._still_in_place(fd):
                self._fd = fd
                self._created = created
                return
            # Removed (and perhaps made again) by the run that held it: try the new one.
            os.close(fd)
        raise OutputError(f"cannot write {self.shown}: its lock file {self.path} keeps changing")

    def release(self) -> None:
        """Lets go of the lock, removing the file when this run made it."""
        fd, self._fd = self._fd, None
        if fd is None:
            return
        try:
            if self._created:
                # Removed while still held, so that no other run can take
                # the lock of a file that is about to go.
                self._unlink_if_same(fd)
        finally:
            os.close(fd)

    def _open(self) -> tuple[int, bool]:
        """The lock file, opened, and whether this call made it."""
        flags = os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW
        for _ in range(_ATTEMPTS):
            try:
                return os.open(self.path, flags | os.O_CREAT | os.O_EXCL, 0o666), True
            except FileExistsError:
                pass
            except OSError as err:
                raise self._error(err) from None
            try:
                return os.open(self.path, flags), False
            except FileNotFoundError:
                continue  # removed between the two calls by the run that held it
            except OSError as err:
                raise self._error(err) from None
        raise OutputError(f"cannot write {self.shown}: its lock file {self.path} keeps changing")

    def _still_in_place(self, fd: int) -> bool:
        try:
            found = os.stat(self.path, follow_symlinks=False)
        except FileNotFoundError:
            return False
        mine = os.fstat(fd)
        return (found.st_dev, found.st_ino) == (mine.st_dev, mine.st_ino)

    def _unlink_if_same(self, fd: int) -> None:
        if not self._still_in_place(fd):
            return
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        except OSError:
            # Not ours to insist on: a lock file left in place holds no lock.
            pass

    def _error(self, err: OSError) -> OutputError:
        return OutputError(f"cannot write {self.shown}: {err.strerror or err}")
