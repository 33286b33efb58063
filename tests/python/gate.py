"""Holding a run midway: the opens of one file by other processes wait until
the test lets them through.

The kernel's file-access permission events (fanotify) make every open of a
marked file wait for this process's answer, however long it takes; the
process waiting is known by its id. A run is held this way at exactly one
input, for as long as a test likes, whatever reads it (the main process or a
worker), without a named pipe: a run refuses those. Needs CAP_SYS_ADMIN
(root, as the test machines run); tests skip without it.

A process held in an open notices only SIGKILL; any other signal waits, as
pending, until the open is let through.
"""

import ctypes
import os
import select
import struct
import threading

import pytest

_FAN_CLASS_CONTENT = 0x4
_FAN_CLOEXEC = 0x1
_FAN_MARK_ADD = 0x1
_FAN_OPEN_PERM = 0x10000
_FAN_ALLOW = 0x1
_AT_FDCWD = -100
_EVENT = struct.Struct("=IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid
_RESPONSE = struct.Struct("=iI")  # fd, response

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_mark.argtypes = [
    ctypes.c_int,
    ctypes.c_uint,
    ctypes.c_uint64,
    ctypes.c_int,
    ctypes.c_char_p,
]


class OpenGate:
    """Opens of ``path`` by processes for which ``hold(pid)`` is true wait until
    ``release``; every other open goes through at once."""

    def __init__(self, path, hold):
        self._hold = hold
        self._fd = _libc.fanotify_init(_FAN_CLASS_CONTENT | _FAN_CLOEXEC, os.O_RDONLY)
        if self._fd < 0:
            pytest.skip(f"holding opens needs fanotify: {os.strerror(ctypes.get_errno())}")
        marked = _libc.fanotify_mark(
            self._fd, _FAN_MARK_ADD, _FAN_OPEN_PERM, _AT_FDCWD, os.fsencode(path)
        )
        if marked != 0:
            error = ctypes.get_errno()
            os.close(self._fd)
            pytest.skip(f"holding opens needs fanotify: {os.strerror(error)}")
        self._lock = threading.Lock()
        self._waiting = []  # (event descriptor, pid)
        self._released = False
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def held(self):
        """The processes waiting in an open of the file now."""
        with self._lock:
            return [pid for _, pid in self._waiting]

    def release(self):
        """Lets every waiting open through, and every later one."""
        with self._lock:
            self._released = True
            waiting, self._waiting = self._waiting, []
        for event_fd, _ in waiting:
            self._allow(event_fd)

    def close(self):
        self.release()
        self._stop = True
        self._thread.join()
        os.close(self._fd)  # any open still waiting goes through

    def _serve(self):
        while not self._stop:
            ready, _, _ = select.select([self._fd], [], [], 0.05)
            if not ready:
                continue
            data = os.read(self._fd, 4096)
            for offset in range(0, len(data), _EVENT.size):
                _, _, _, _, _, event_fd, pid = _EVENT.unpack_from(data, offset)
                with self._lock:
                    if not self._released and self._hold(pid):
                        self._waiting.append((event_fd, pid))
                        continue
                self._allow(event_fd)

    def _allow(self, event_fd):
        try:
            os.write(self._fd, _RESPONSE.pack(event_fd, _FAN_ALLOW))
        except OSError:
            pass  # the process waiting was killed meanwhile
        os.close(event_fd)


def pending_signals(pid):
    """The signal numbers pending for the process ``pid`` (for the process or its main thread)."""
    pending = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(("SigPnd:", "ShdPnd:")):
                pending |= int(line.split()[1], 16)
    return {number for number in range(1, 65) if pending >> (number - 1) & 1}
