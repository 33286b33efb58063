"""The ``quorvel`` command line: ``quorvel fingerprint``, ``match``, ``verify`` and ``demo``.

A thin layer over the library: ``parser`` reads the command line,
``commands`` calls the library and prints what it did, and ``main`` maps
every way a run can end to one exit status and one line on standard error.
The library raises its errors in Python's terms; they are worded here with
the command line's flags (``depth`` becomes ``--depth``).

Exit statuses: 0 for success, 1 for a failed run (an input or the output
cannot be used), 2 for a malformed command line (settings no input can be
fingerprinted with included, found before any input is read), 3 for a run
that kept going past failed inputs, and 128 + the signal number for a run
stopped by a signal. Every failure is one line on standard error, never a
traceback: an I/O failure names the file and gives the system's reason.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from types import FrameType

from quorvel.cli.commands import (
    EXIT_FAILED,
    EXIT_SOME_FAILED,
    check_extras,
    run_demo,
    run_features,
    run_fingerprint,
    run_index,
    run_list,
    run_match,
    run_verify,
)
from quorvel.cli.parser import EXIT_USAGE, build_parser, spelling_for
from quorvel.errors import InputError, OutputError, SettingsError

__all__ = ["EXIT_FAILED", "EXIT_SOME_FAILED", "EXIT_USAGE", "build_parser", "main"]

COMMANDS: dict[str, Callable[[argparse.Namespace], int]] = {
    "fingerprint": run_fingerprint,
    "features": run_features,
    "index": run_index,
    "match": run_match,
    "list": run_list,
    "verify": run_verify,
    "demo": run_demo,
}

# Signals that end a run the way Ctrl-C does: the run stops between rows,
# nothing partial is left behind, and the exit status is 128 + the signal.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class _Stopped(BaseException):
    """A signal asked the run to end; raised where the run is, like KeyboardInterrupt."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _exit_stopped(command: str) -> Callable[[int, FrameType | None], None]:
    """A handler for the end of the program, once the run is over: what it
    wrote is flushed, the stop said in one line, and the process ends with
    128 + the signal, without the tracebacks a stop raised while the
    interpreter shuts down would print."""

    def exit_now(signum: int, frame: FrameType | None) -> None:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        said = (
            "interrupted"
            if signum == signal.SIGINT
            else f"stopped by {signal.Signals(signum).name}"
        )
        try:
            print(f"quorvel {command}: {said}", file=sys.stderr, flush=True)
        finally:
            os._exit(128 + signum)

    return exit_now


@contextmanager
def _stopped_by_signals(program: str | None = None) -> Iterator[None]:
    """Turns SIGTERM and SIGHUP into _Stopped for the duration of a run; for
    the program itself (``program`` its command), until it ends.

    The engine checks for signals between rows and between layers, so a long
    call ends promptly and the temporary output is removed on the way out.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(signum: int, frame: FrameType | None) -> None:
        raise _Stopped(signum)

    previous = {signum: signal.signal(signum, stop) for signum in STOP_SIGNALS}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler if program is None else _exit_stopped(program))
        if program is not None:
            signal.signal(signal.SIGINT, _exit_stopped(program))


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with ``argv`` (default: sys.argv[1:]); returns the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name.

    Returns
    -------
    int
        0 for success, 1 for a failed run, 2 for a malformed command line, 3
        for a run that kept going past failed inputs, 128 + the signal number
        for a run stopped by a signal.

    Raises
    ------
    SystemExit
        With status 2 from the parser for a malformed command line, and 0
        after ``--help`` or ``--version``.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel.cli import main
    >>> np.save("signal.npy", np.ones(64, np.float32))
    >>> main(["fingerprint", "signal.npy", "-o", "signal.npz", "-q"])
    0
    >>> main(["verify", "signal.npz"])  # doctest: +ELLIPSIS
    signal.npz: ...
    0
    """
    parser = build_parser()
    args, unknown = parser.parse_known_args(argv)
    if unknown:
        # Reported by the command's own parser, so the message points to its help.
        command_parser = getattr(args, "parser", parser)
        command_parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    try:
        check_extras(args)
        with _stopped_by_signals(args.command if argv is None else None):
            status: int = COMMANDS[args.command](args)
    except KeyboardInterrupt:
        print(f"quorvel {args.command}: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    except _Stopped as stop:
        print(
            f"quorvel {args.command}: stopped by {signal.Signals(stop.signum).name}",
            file=sys.stderr,
        )
        return 128 + stop.signum
    except SettingsError as err:
        # Found before any input was read: the command line itself is malformed.
        args.parser.error(err.worded(spelling_for(args.command)))
    except (InputError, OutputError) as err:
        return _error(args.command, err.worded(spelling_for(args.command)))
    except ImportError as err:  # an optional extra that the run needs
        return _error(args.command, str(err))
    except BrokenPipeError:
        # Whatever read the output has stopped reading it (quorvel match ...
        # | head): end quietly, as a command stopped by SIGPIPE does, with
        # what is still buffered sent nowhere.
        _discard_standard_output()
        return 128 + signal.SIGPIPE
    except OSError as err:
        # An I/O failure the library did not word itself: still one line,
        # with the file and the system's reason.
        return _error(args.command, _os_error_text(err))
    return status


def _discard_standard_output() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass  # no descriptor behind sys.stdout: nothing will be flushed to the pipe


def _os_error_text(err: OSError) -> str:
    reason = err.strerror or str(err) or type(err).__name__
    if err.filename is None:
        return reason
    if err.filename2 is not None:
        return f"{err.filename} -> {err.filename2}: {reason}"
    return f"{err.filename}: {reason}"


def _error(command: str, message: str) -> int:
    """Reports a failed run of ``command`` in one line; returns the exit status for it."""
    print(f"quorvel {command}: error: {message}", file=sys.stderr)
    return EXIT_FAILED
