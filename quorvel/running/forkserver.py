"""What the forkserver of a run's workers loads first (see ``quorvel.running.pool``).

A worker is forked by the forkserver and then reads, from the run's main
process, the pickled state of the pool it joins (its queues and their
locks). A run stopped early (SIGTERM, Ctrl-C) may stop while a worker is
being started: the pool is shut down and its locks released before the new
process has read them, and the reading fails. Python's forkserver then
prints the traceback of that failure, which says nothing the user needs:
the run has ended, and has said so itself. So, until a process has become
a worker (its initialiser puts Python's own hook back), such a failure
ends it quietly; once it is a worker, every traceback is printed as usual.
A failure while the run goes on is not hidden from the run: its pool sees
the process end, and says so.
"""

from __future__ import annotations

import os
import sys
from types import TracebackType

_MAIN = os.getppid()
"""The run's main process, which started the forkserver."""


def _main_gone() -> bool:
    try:
        os.kill(_MAIN, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass
    return os.getppid() != _MAIN and os.getppid() == 1


def _starting_failed(
    kind: type[BaseException], error: BaseException, trace: TracebackType | None
) -> None:
    # A lock of the pool already released (FileNotFoundError), or a main
    # process gone: the pool that asked for this process has ended.
    if isinstance(error, FileNotFoundError) or _main_gone():
        return
    sys.__excepthook__(kind, error, trace)


sys.excepthook = _starting_failed
