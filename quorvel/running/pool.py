"""Running the parts of a run in worker processes.

Workers are started by a forkserver that has the package loaded. Ctrl-C
reaches the whole process group, but only the main process decides: it stops
its workers with SIGTERM, which each turns into an orderly exit that removes
the part it was writing. A pool whose worker dies (killed by the system,
perhaps for memory) is replaced, and the parts it had not reported are run
again.

Nothing of a run outlives its main process, whatever ends it (SIGKILL
included, which leaves it no chance to stop anyone). Each worker watches the
main process and stops itself, the same orderly way, when it ends; on Linux
the kernel also sends it SIGTERM when the forkserver that forked it ends. The
forkserver ends once the main process and every worker have (they hold the
pipe it watches), and the resource tracker once the last process holding
its pipe has ended: so the workers ending is what ends them all.
"""

from __future__ import annotations

import concurrent.futures as cf
import ctypes
import gc
import multiprocessing
import os
import queue
import select
import signal
import sys
import threading
import time
from collections.abc import Generator
from concurrent.futures.process import BrokenProcessPool
from types import FrameType
from typing import Any

from quorvel.errors import OutputError
from quorvel.running.parts import Progress, write_part
from quorvel.running.plan import PartTask
from quorvel.stores.records import PartResult

# A pool whose workers keep dying without finishing anything is given up
# after this many restarts in a row.
MAX_FRUITLESS_RESTARTS = 3

Results = Generator[PartResult]


def in_process(tasks: list[PartTask], progress: Progress | None = None) -> Results:
    """Writes the parts one after another in this process, telling ``progress``
    of every engine call."""
    for task in tasks:
        yield write_part(task, progress)


class _WorkerStopped(BaseException):
    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# Whether this worker process is writing a part, which it must clean up.
_writing = False

# The signal that asked this worker to stop. The stop is raised wherever
# Python code happens to run, and where Python cannot pass an exception on
# (a finaliser, a call back from C) it is reported as unraisable and the
# part goes on: the worker then stops once the part has ended.
_stop_signal: int | None = None


def _worker_stop(signum: int, frame: FrameType | None) -> None:
    global _stop_signal
    _stop_signal = signum
    if not _writing:
        # Idle: nothing to remove, and no traceback for the user to read.
        os._exit(128 + signum)
    raise _WorkerStopped(signum)


def _unraisable(unraisable: sys.UnraisableHookArgs) -> None:
    if isinstance(unraisable.exc_value, _WorkerStopped):
        return  # a stop, not an error: no traceback for the user to read
    sys.__unraisablehook__(unraisable)


def _handle_stops() -> None:
    # Ctrl-C reaches the whole process group; the parent decides, and stops
    # its workers with SIGTERM, which each turns into an orderly exit that
    # removes its temporary file.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _worker_stop)
    sys.unraisablehook = _unraisable


def _init_worker(main: int, rows: Any = None) -> None:
    global _rows_queue
    # A worker now: its tracebacks are printed (see quorvel.running.forkserver).
    sys.excepthook = sys.__excepthook__
    _handle_stops()
    _stop_with_parent()
    _stop_with_main(main)
    if rows is not None:
        # What is still queued when the worker ends is dropped rather than
        # waited for: a worker must never wait on a main process that stopped
        # reading, and a lost count only leaves a bar short.
        rows.cancel_join_thread()
        _rows_queue = rows


# Where a worker tells the main process of each engine call (key, rows, total).
_rows_queue: Any = None


def _tell_rows(key: str, count: int, total: int) -> None:
    _rows_queue.put((key, count, total))


# prctl's option that names the signal a process receives when its parent ends.
_PR_SET_PDEATHSIG = 1


def _stop_with_parent() -> None:
    """Has the kernel send this process SIGTERM when the process that forked it
    (the forkserver) ends; Linux only."""
    if not sys.platform.startswith("linux"):
        return
    parent = os.getppid()
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:
        # The parent ended before the request was made: nobody will send it.
        os._exit(128 + signal.SIGTERM)


def _stop_with_main(main: int) -> None:
    """Stops this process, as SIGTERM does, once the run's main process has ended.

    A descriptor of the main process becomes readable when it ends; a
    thread waits for that, so a worker in the middle of a part notices at
    once, not when it next asks for work.
    """
    watched: int | None
    try:
        watched = os.pidfd_open(main)
    except ProcessLookupError:
        os._exit(128 + signal.SIGTERM)  # already gone
    except (AttributeError, OSError):
        watched = None  # no process descriptors here: ask every little while

    main_thread = threading.main_thread().ident
    assert main_thread is not None

    def watch() -> None:
        # Signals sent to the process are left to the main thread, the one
        # that runs the handlers: delivered here, they would not wake it.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGHUP})
        if watched is not None:
            select.select([watched], [], [])
        else:
            while _alive(main):
                time.sleep(_POLL_SECONDS)
        signal.pthread_kill(main_thread, signal.SIGTERM)

    threading.Thread(target=watch, name="quorvel-main-watch", daemon=True).start()


# How often a worker without process descriptors asks whether the main process lives.
_POLL_SECONDS = 0.5


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _pool_task(task: PartTask) -> PartResult:
    global _writing
    _writing = True
    try:
        result = write_part(task) if _rows_queue is None else write_part(task, _tell_rows)
    except _WorkerStopped as stop:
        os._exit(128 + stop.signum)
    except BaseException:
        _exit_if_stopped()
        raise
    finally:
        _writing = False
    _exit_if_stopped()
    return result


def _exit_if_stopped() -> None:
    """Ends the worker if a stop came while it wrote, though the part went on
    (the stop was lost where it landed); the part is published or discarded."""
    if _stop_signal is not None:
        os._exit(128 + _stop_signal)


def with_pool(tasks: list[PartTask], workers: int, progress: Progress | None = None) -> Results:
    """Runs the tasks on a pool of worker processes; a pool whose worker dies is replaced.

    A task that a dead worker had finished is known by its published part;
    every other task that had not reported is run again. ``progress`` is
    told of every engine call of the workers, from a thread of this process,
    so that a bar moves while the first parts are still being written.
    """
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["quorvel.running.parts", "quorvel.running.forkserver"])
    # Garbage collected first: a semaphore of another library (joblib's) whose
    # finaliser a collection ran inside the resource tracker's own call, made
    # as the queue and the pool register theirs, is refused by the tracker as
    # a re-entry and reported as an ignored exception.
    gc.collect()
    rows = None if progress is None else context.Queue()
    stop = threading.Event()
    passing = None
    if rows is not None:
        assert progress is not None
        passing = threading.Thread(
            target=_pass_on_rows, args=(rows, progress, stop), name="quorvel-rows", daemon=True
        )
        passing.start()
    try:
        yield from _pool_results(tasks, workers, context, rows)
    finally:
        stop.set()
        if passing is not None:
            passing.join()


def _pass_on_rows(rows: Any, progress: Progress, stop: threading.Event) -> None:
    """Tells ``progress`` what the workers queue, until ``stop`` is set (never
    waiting on the queue for long: a worker killed while it wrote to the
    queue may leave it silent)."""
    while not stop.is_set():
        try:
            told = rows.get(timeout=_ROWS_POLL_SECONDS)
        except queue.Empty:
            continue
        progress(*told)
    # What the last parts' workers told as they finished.
    while True:
        try:
            told = rows.get(timeout=_ROWS_POLL_SECONDS)
        except queue.Empty:
            return
        progress(*told)


_ROWS_POLL_SECONDS = 0.1


def _pool_results(tasks: list[PartTask], workers: int, context: Any, rows: Any) -> Results:
    pending = {task.name: task for task in tasks}
    fruitless = 0
    while pending:
        pool = cf.ProcessPoolExecutor(
            min(workers, len(pending)),
            mp_context=context,
            initializer=_init_worker,
            initargs=(os.getpid(), rows),
        )
        progress = False
        try:
            futures = {pool.submit(_pool_task, task): name for name, task in pending.items()}
            try:
                for future in cf.as_completed(futures):
                    result = future.result()
                    del pending[futures[future]]
                    progress = True
                    yield result
            except BrokenProcessPool:
                fruitless = 0 if progress else fruitless + 1
                if fruitless > MAX_FRUITLESS_RESTARTS:
                    raise OutputError.marked(
                        "worker processes keep dying before finishing a part "
                        "(killed by the system, perhaps out of memory); try "
                        "fewer {workers} or a smaller {chunk_rows}"
                    ) from None
                for name, task in list(pending.items()):
                    published = task.target.published(name)
                    if published is not None:
                        del pending[name]
                        yield published
                continue
        except BaseException:
            _stop_workers(pool)
            raise
        finally:
            pool.shutdown(wait=True, cancel_futures=True)


def _stop_workers(pool: cf.ProcessPoolExecutor) -> None:
    processes = list((pool._processes or {}).values())
    for process in processes:
        if process.is_alive():
            process.terminate()
    for process in processes:
        process.join(timeout=10)
        if process.is_alive():
            process.kill()
            process.join()
