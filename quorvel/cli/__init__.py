"""The ``quorvel`` command line: ``quorvel fingerprint`` and ``quorvel demo``.

A thin layer over the library: the readers of ``quorvel.reading.signals``, the checks
and engine calls of ``quorvel.running.fingerprinting`` and the archive of ``quorvel.stores.npz``.
Every failure is reported through ``_error`` in one line, and every way a run
can end maps to one exit status.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import json
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from types import FrameType
from typing import Any, NoReturn

from tqdm import tqdm

import quorvel
from quorvel.matching.search import Found, match_files
from quorvel.reading.collect import collect_inputs, is_url
from quorvel.reading.signals import CsvOptions, InputError, Source, open_input
from quorvel.running import fingerprinting as files
from quorvel.running.fingerprinting import (
    Framing,
    Settings,
    check_settings,
    engine_shape,
    fingerprint_frames,
    fingerprint_source,
    frame_spans,
    framing_of,
    limit_problem,
    shape_text,
)
from quorvel.stores.npz import AtomicNpzWriter, InputInfo, OutputError, write_metadata

EXIT_INPUT = 1  # an input file or the output cannot be used
EXIT_USAGE = 2  # the command line itself is malformed (argparse's convention)
EXIT_SOME_FAILED = 3  # with --keep-going: the run finished, but some inputs failed

# Signals that end a run the way Ctrl-C does: the run stops between rows,
# nothing partial is left behind, and the exit status is 128 + the signal.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)

_MAIN_DESCRIPTION = """\
Wavelet-scattering fingerprints of signals. Each signal goes through a few
layers of band-pass filtering and envelope taking and comes out as a float32
array of its own length: an envelope that moves along when the signal is
shifted in time and changes little when the signal is lightly disturbed.
"""

_MAIN_EPILOG = """\
examples:
  quorvel demo                                  see what fingerprints do
  quorvel fingerprint rec.wav -o rec-fp.npz     fingerprint a recording
  quorvel fingerprint --help                    formats, options and output

Run a command with --help for its details.
"""

_FINGERPRINT_DESCRIPTION = """\
Fingerprint the signals in files, folders and lists of files, and save all
fingerprints in one .npz archive (-o NAME.npz, for small jobs) or a Parquet
dataset (-o NAME.parquet, for collections, on every core or a Dask cluster).

Inputs, recognised by their contents:
  audio  every format libsndfile reads: WAV (integer PCM, float, extensible,
         RF64, W64), FLAC, Ogg Vorbis and Opus, MP3, AIFF, CAF; each channel
         is a row (--mono mixes them into one). Integer PCM is scaled to
         [-1, 1) by its full scale 2^(bits-1); float samples are kept as they
         are. --sample-rate resamples every recording to one rate.
  .npy   a 1-D array (one signal) or a 2-D array (one signal per row) of
         integers or floats, cast to float32; a float64 value beyond the
         float32 range is refused
  .csv, .tsv, .txt
         a table of numbers: one signal per line (--layout rows, the
         default) or per column (--layout columns). The delimiter (comma,
         semicolon, tab or spaces) is detected unless --delimiter is given.
         A first line is a header, and skipped, only when none of its fields
         is a number (--header always skips it, --no-header never does).
         Every other line must hold the same count of numbers: an empty or
         non-numeric field is an error, and so is nan or inf unless
         --allow-nonfinite is given.

Output: an .npz archive that numpy.load reads, or quorvel.load_fingerprints,
which returns each input's fingerprints with its metadata. It holds:
  KEY                       the fingerprints of one input, a float32 array
                            of the input's shape (2-D for audio and tables)
  __quorvel__/J, Q, depth   the settings used
  __quorvel__/l1_norm_psi   the normalisation the engine reports
  __quorvel__/version       the quorvel version that wrote the file
  __quorvel__/keys          the keys, in the order of the inputs, and beside
  __quorvel__/source_format   each: its format (npy, csv, WAV PCM_16, ...),
  __quorvel__/sample_rate     its sample rate in Hz (NaN if none) and
  __quorvel__/channels        its channel count in the file (0 if not audio),
  __quorvel__/frame_length    and with --frame its frame length and hop in
  __quorvel__/frame_hop       samples (0 without); frames add an axis
A KEY is the input's path relative to the working directory, with / as
separator and no . or .. parts; inputs outside the working directory are
keyed by their path relative to the folder that holds all inputs. Two inputs
with one key are refused. The archive is written under a temporary name and
renamed into place when complete, so a failed or interrupted run never
leaves a partial file and leaves an existing one untouched.

Many inputs: an INPUT may be a folder, walked recursively (files whose names
begin with . are skipped, and so are files that are neither audio nor .npy
by their first bytes nor text tables named .csv, .tsv or .txt; both are
counted), a glob pattern that quorvel expands itself (quote it:
'data/**/*.flac'), or an fsspec URL (file://, memory://, s3://, ... when
the protocol's package is installed). --files-from reads one path per line
from a file (- for standard input). Inputs come in the order given; a
folder's files and a pattern's matches sorted by path.

Output NAME.parquet: a Parquet dataset, a folder of part files that pandas,
Polars, DuckDB, Spark and quorvel.load_fingerprints read, one row per signal
(per frame with --frame): key, row, start (a frame's first sample, 0 for
whole signals), sample_rate, channels, source_format, samples, J, Q, depth,
version and fingerprint (a list of float32). Parts are written by --workers
processes (or on the Dask cluster of --scheduler) and each is renamed into
place when complete; an interrupted run keeps its finished parts, and
--resume completes it. With --keep-going, inputs that cannot be read are
skipped and listed on standard error and in NAME.parquet/_errors.
"""

_FINGERPRINT_EPILOG = """\
examples:
  quorvel fingerprint speech.wav -o speech-fp.npz
  quorvel fingerprint a.flac b.wav --sample-rate 16000 --mono -o fp.npz
  quorvel fingerprint table.csv --layout columns --skip-columns 1 -o fp.npz
  quorvel fingerprint a.npy b.csv --J 6 --Q 2 --depth 1 -o fp.npz
  python -c "import quorvel; print(quorvel.load_fingerprints('fp.npz'))"

  quorvel fingerprint recordings/ -o fp.parquet --keep-going
  quorvel fingerprint 'data/**/*.flac' -o fp.parquet --workers 2 --resume
  find data -name '*.wav' | quorvel fingerprint --files-from - -o fp.parquet
  quorvel fingerprint s3://bucket/audio/ -o s3://bucket/fp.parquet \\
      --scheduler tcp://scheduler:8786

Exit status: 0 on success, 1 when an input or the output cannot be used,
2 when the command line is malformed, 3 when --keep-going skipped inputs,
128 + the signal number when stopped by a signal (130 for Ctrl-C, 143 for
SIGTERM, 129 for SIGHUP).
"""

_MATCH_DESCRIPTION = """\
Find, for each signal of each query file (or each frame of it with --frame),
the stored signals of a dataset most like it, best first.

The dataset is one written by quorvel fingerprint; the queries are read as
that command reads its inputs and fingerprinted with the dataset's settings.
Every stored signal or frame, and every query signal or frame, is pooled into
a vector (the mean, standard deviation and maximum of its fingerprint over
time), so signals of any length compare; the similarity is the cosine of two
vectors after every feature is standardised by the stored vectors' mean and
standard deviation: 1 for the same direction, 0 for none in common. The
stored vectors are cached beside the dataset in DATASET.features.npz and made
again when the dataset changes.

Columns: the query file, its row (channel) and start, the rank, the stored
key, row and start, and the similarity. Starts are in seconds for recordings
and in samples otherwise.
"""

_MATCH_EPILOG = """\
examples:
  quorvel fingerprint library/*.wav -o library.npz
  quorvel match clip.wav --against library.npz --top 3
  quorvel match long.flac --frame 2s --hop 1s --against library.npz --format csv
"""

_DEMO_DESCRIPTION = """\
Synthesise a small labelled set of signals (tones, chirps, click trains and
noise, each with a time-shifted and a noisy copy), fingerprint all of them in
one batch with the default configuration (J=8, Q=1, depth=2), print how
similar each copy's fingerprint is to each original's, and draw the signals
and their fingerprints side by side into a PNG file.

Drawing needs matplotlib, which comes with the optional extra:
pip install 'quorvel[plot]' (from a source checkout: pip install '.[plot]').
Without it the demo prints the table and says so.
"""

_DEMO_EPILOG = """\
examples:
  quorvel demo
  quorvel demo -o /tmp/fingerprints.png
"""


class _Parser(argparse.ArgumentParser):
    """Reports a malformed command line in one line instead of usage plus message."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _whole_number(low: int, high: int | None = None) -> Callable[[str], int]:
    """An argument type for integers from ``low`` to ``high`` (no bound when None)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if high is None and value < low:
            raise argparse.ArgumentTypeError(f"{value} is not at least {low}")
        if high is not None and not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is outside {low} to {high}")
        return value

    return parse


# J, Q and depth are signed 32-bit fields of the configuration; negative
# counts mean nothing to a user.
_count = _whole_number(0, 2**31 - 1)


def _positive_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


# Names a shell user can type for the delimiters that are awkward to quote.
_DELIMITER_NAMES = {
    "comma": ",",
    "semicolon": ";",
    "tab": "tab",
    "\\t": "tab",
    "space": "whitespace",
    "whitespace": "whitespace",
}


def _delimiter(text: str) -> str:
    value = _DELIMITER_NAMES.get(text.lower(), text)
    try:
        CsvOptions(delimiter=value)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a delimiter: give one character such as , or ;, or tab or whitespace"
        ) from None
    return value


def build_parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = _Parser(
        prog="quorvel", description=_MAIN_DESCRIPTION, epilog=_MAIN_EPILOG, formatter_class=raw
    )
    parser.add_argument("--version", action="version", version=f"quorvel {quorvel.__version__}")
    commands = parser.add_subparsers(
        dest="command", title="commands", metavar="COMMAND", help="one of"
    )

    fp = commands.add_parser(
        "fingerprint",
        help="fingerprint recordings, .npy arrays and .csv tables into "
        "an .npz archive or a Parquet dataset",
        description=_FINGERPRINT_DESCRIPTION,
        epilog=_FINGERPRINT_EPILOG,
        formatter_class=raw,
    )
    fp.add_argument(
        "inputs",
        nargs="*",
        metavar="INPUT",
        help="an audio, .npy or .csv file, a folder, a quoted glob pattern or "
        "a URL; each file may be given once",
    )
    fp.add_argument(
        "--files-from",
        metavar="FILE",
        help="also take the inputs listed in FILE, one per line (- reads standard input)",
    )
    fp.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="OUT.npz: one archive (replaced if it exists); NAME.parquet: a "
        "dataset folder, for many inputs",
    )
    settings = fp.add_argument_group("settings")
    settings.add_argument(
        "--J",
        type=_count,
        default=8,
        metavar="J",
        help="octaves of the filter bank (default: %(default)s)",
    )
    settings.add_argument(
        "--Q",
        type=_count,
        default=1,
        metavar="Q",
        help="band-pass responses per octave (default: %(default)s)",
    )
    settings.add_argument(
        "--depth",
        type=_count,
        default=2,
        metavar="DEPTH",
        help="filter-and-envelope layers per signal; 0 returns the "
        "signals unchanged (default: %(default)s)",
    )
    settings.add_argument(
        "--chunk-rows",
        type=_whole_number(1),
        metavar="ROWS",
        help="signals fingerprinted per engine call (default: as many as "
        f"fit in about {files.CHUNK_BYTES >> 20} MiB, at least one)",
    )
    frames = fp.add_argument_group("frames")
    frames.add_argument(
        "--frame",
        metavar="LENGTH",
        help="cut every signal into frames of LENGTH and fingerprint each "
        "frame as a signal: a count of samples (4096) or, for audio, a "
        "duration (2s, 2.5s, 500ms); the last frame is padded with zeros",
    )
    frames.add_argument(
        "--hop",
        metavar="STEP",
        help="start a frame every STEP, in the same units (default: the frame "
        "length, frames side by side)",
    )
    audio = fp.add_argument_group("audio")
    audio.add_argument(
        "--sample-rate",
        type=_positive_number,
        metavar="HZ",
        help="resample every recording to HZ before fingerprinting (needs "
        "pip install 'quorvel[resample]')",
    )
    audio.add_argument(
        "--mono", action="store_true", help="average the channels of each recording into one signal"
    )
    table = fp.add_argument_group("tables (.csv)")
    table.add_argument(
        "--delimiter",
        type=_delimiter,
        metavar="D",
        help="one character (such as , or ;), tab or whitespace "
        "(default: detected from the first line)",
    )
    header = table.add_mutually_exclusive_group()
    header.add_argument(
        "--header",
        dest="header",
        action="store_const",
        const=True,
        help="the first line is a header: skip it whatever it holds",
    )
    header.add_argument(
        "--no-header",
        dest="header",
        action="store_const",
        const=False,
        help="every line is data, even a first line without numbers",
    )
    table.add_argument(
        "--layout",
        choices=("rows", "columns"),
        default="rows",
        help="one signal per line (rows, the default) or per column",
    )
    table.add_argument(
        "--skip-columns",
        type=_count,
        default=0,
        metavar="K",
        help="drop the first K columns, such as an index or a time column (default: 0)",
    )
    table.add_argument(
        "--allow-nonfinite",
        action="store_true",
        help="accept nan and inf (one of them makes its whole fingerprint nan)",
    )
    scale = fp.add_argument_group("datasets (-o NAME.parquet)")
    scale.add_argument(
        "--workers",
        type=_whole_number(1),
        metavar="N",
        help="worker processes (default: the cores this process may use; 1 works in this process)",
    )
    scale.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler (tcp://host:8786 or "
        "a scheduler file; needs pip install 'quorvel[dask]')",
    )
    scale.add_argument(
        "--keep-going",
        action="store_true",
        help="skip inputs that cannot be read, list them at the end and in "
        "NAME.parquet/_errors, and exit with status 3",
    )
    scale.add_argument(
        "--resume",
        action="store_true",
        help="complete an existing dataset of the same settings, skipping "
        "the inputs it already holds",
    )
    talk = fp.add_argument_group("messages").add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    talk.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="print a line on standard error as each input is done",
    )
    fp.set_defaults(run=run_fingerprint, parser=fp)

    found = commands.add_parser(
        "match",
        help="find the stored signals most like some recordings",
        description=_MATCH_DESCRIPTION,
        epilog=_MATCH_EPILOG,
        formatter_class=raw,
    )
    found.add_argument(
        "queries", nargs="+", metavar="QUERY", help="an audio, .npy or .csv file to look for"
    )
    found.add_argument(
        "--against",
        required=True,
        metavar="DATASET",
        help="a dataset written by quorvel fingerprint",
    )
    found.add_argument(
        "--top",
        type=_whole_number(1),
        default=5,
        metavar="K",
        help="matches shown per query signal (default: %(default)s)",
    )
    found.add_argument(
        "--frame",
        metavar="LENGTH",
        help="match each frame of LENGTH of the queries (samples, or a "
        "duration such as 2s or 500ms)",
    )
    found.add_argument(
        "--hop", metavar="STEP", help="start a query frame every STEP (default: the frame length)"
    )
    found.add_argument(
        "--sample-rate",
        type=_positive_number,
        metavar="HZ",
        help="resample query recordings to HZ (default: the rate of the "
        "dataset's recordings, when they share one)",
    )
    found.add_argument(
        "--mono", action="store_true", help="average the channels of each query recording"
    )
    found.add_argument(
        "--format",
        choices=("table", "csv", "json"),
        default="table",
        help="an aligned table (default), CSV or JSON lines",
    )
    found.add_argument(
        "--no-cache",
        dest="cache",
        action="store_false",
        help="neither read nor write DATASET.features.npz",
    )
    found.set_defaults(run=run_match, parser=found)

    demo = commands.add_parser(
        "demo",
        help="fingerprint built-in example signals and show how copies match",
        description=_DEMO_DESCRIPTION,
        epilog=_DEMO_EPILOG,
        formatter_class=raw,
    )
    demo.add_argument(
        "-o",
        "--output",
        default="quorvel-demo.png",
        metavar="PNG",
        help="where to draw the picture (default: %(default)s)",
    )
    demo.set_defaults(run=run_demo, parser=demo)
    return parser


class _Stopped(BaseException):
    """A signal asked the run to end; raised where the run is, like KeyboardInterrupt."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


@contextmanager
def _stopped_by_signals() -> Iterator[None]:
    """Turns SIGTERM and SIGHUP into _Stopped for the duration of a run.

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
            signal.signal(signum, handler)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with ``argv`` (default: sys.argv[1:]); returns the exit status."""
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
        with _stopped_by_signals():
            status: int = args.run(args)
    except KeyboardInterrupt:
        print(f"quorvel {args.command}: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    except _Stopped as stop:
        print(
            f"quorvel {args.command}: stopped by {signal.Signals(stop.signum).name}",
            file=sys.stderr,
        )
        return 128 + stop.signum
    except (InputError, OutputError) as err:
        return _error(args.command, str(err))
    except ImportError as err:  # an optional extra that the run needs
        return _error(args.command, str(err))
    return status


def _error(command: str, message: str) -> int:
    """Reports a failure of ``command`` in one line; returns the exit status for it."""
    print(f"quorvel {command}: error: {message}", file=sys.stderr)
    return EXIT_INPUT


def _is_dataset(output: str) -> bool:
    return output.rstrip("/").endswith(".parquet")


_DATASET_OPTIONS = ("workers", "scheduler", "keep_going", "resume")


@dataclass(frozen=True)
class _Job:
    """One input of a run: its key, its signals, and how they are cut."""

    key: str
    source: Source
    framing: Framing | None

    @property
    def shape(self) -> tuple[int, ...]:
        """The shape of its fingerprints in the archive."""
        if self.framing is None:
            return self.source.shape
        return self.framing.shape(self.source.shape)

    @property
    def engine_rows(self) -> int:
        """The rows the engine fingerprints: signals, or frames."""
        if self.framing is None:
            return self.source.rows
        return self.source.rows * self.framing.count(self.source.row_length)

    def frame_sizes(self) -> tuple[int | None, int | None]:
        """The frame length and hop in samples, or (None, None) for whole signals."""
        if self.framing is None:
            return None, None
        return self.framing.length, self.framing.hop

    def steps(self, rows: int) -> int:
        """The engine calls it takes, given ``rows`` whole signals per call."""
        if self.framing is None:
            return max(1, -(-self.source.rows // rows))
        batch = max(1, files.FRAME_BATCH_SAMPLES // self.framing.length)
        return max(1, self.source.rows * -(-self.framing.count(self.source.row_length) // batch))

    def describe(self) -> str:
        text = shape_text(self.source.shape)
        if self.framing is not None:
            count = self.framing.count(self.source.row_length)
            text += (
                f", {count} frame{'' if count == 1 else 's'} of {self.framing.length} "
                f"every {self.framing.hop}"
            )
        return text


def run_fingerprint(args: argparse.Namespace) -> int:
    settings = Settings(args.J, args.Q, args.depth, flags=True)
    if not args.inputs and args.files_from is None:
        args.parser.error("give at least one INPUT or --files-from")
    try:
        check_settings(settings)
        frame, hop = frame_spans(args.frame, args.hop, flags=True)
    except ValueError as err:
        return _error("fingerprint", str(err))
    dataset = _is_dataset(args.output)
    if not dataset:
        used = [name for name in _DATASET_OPTIONS if getattr(args, name) not in (None, False)]
        if used:
            args.parser.error(
                f"--{used[0].replace('_', '-')} writes a Parquet dataset: "
                "name the output NAME.parquet"
            )
    collection = collect_inputs(args.inputs, files_from=args.files_from)
    if dataset:
        return _run_dataset(args, collection)
    remote = [item.location for item in collection.inputs if is_url(item.location)]
    if remote:
        return _error(
            "fingerprint",
            f"{remote[0]}: URL inputs are read into a Parquet "
            "dataset; name the output NAME.parquet",
        )
    args.inputs = [item.location for item in collection.inputs]
    keys = [item.key for item in collection.inputs]
    for path in args.inputs:
        if (
            os.path.exists(path)
            and os.path.exists(args.output)
            and os.path.samefile(path, args.output)
        ):
            return _error(
                "fingerprint",
                f"the output {args.output} is also an input; choose another output path",
            )
    table = CsvOptions(
        delimiter=args.delimiter,
        header=args.header,
        layout=args.layout,
        skip_columns=args.skip_columns,
        allow_nonfinite=args.allow_nonfinite,
    )
    say = _Messages(quiet=args.quiet, verbose=args.verbose)

    with AtomicNpzWriter(args.output) as archive:
        # Every input is opened and checked before any is fingerprinted, so a
        # bad one costs no work.
        jobs = []
        for key, path in zip(keys, args.inputs):
            source = open_input(path, sample_rate=args.sample_rate, mono=args.mono, csv=table)
            job = _Job(key, source, framing_of(source, frame, hop, flags=True))
            problem = limit_problem(settings, engine_shape(source, job.framing))
            if problem is not None:
                raise InputError(f"{source.path}: {problem}")
            for warning in source.warnings:
                say.warning(warning)
            jobs.append(job)
        l1_norm_psi = _fingerprint_all(jobs, settings, args.chunk_rows, archive, say)
        write_metadata(
            archive,
            [
                InputInfo(
                    job.key,
                    job.source.source_format,
                    job.source.sample_rate,
                    job.source.channels,
                    *job.frame_sizes(),
                )
                for job in jobs
            ],
            J=settings.J,
            Q=settings.Q,
            depth=settings.depth,
            l1_norm_psi=l1_norm_psi,
            version=quorvel.__version__,
        )

    width = max(len(key) for key in keys)
    for job in jobs:
        say.out(f"{job.key:<{width}}  {job.describe()}")
    say.out(
        f"wrote {args.output} (J={settings.J}, Q={settings.Q}, depth={settings.depth}, "
        f"l1_norm_psi={l1_norm_psi:.7g})"
    )
    return 0


def _count_of(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def _run_dataset(args: argparse.Namespace, collection: Any) -> int:
    from quorvel.stores import parquet as dataset

    options = dataset.RunOptions(
        args.J,
        args.Q,
        args.depth,
        args.sample_rate,
        args.mono,
        CsvOptions(
            delimiter=args.delimiter,
            header=args.header,
            layout=args.layout,
            skip_columns=args.skip_columns,
            allow_nonfinite=args.allow_nonfinite,
        ),
        args.keep_going,
        args.chunk_rows,
        flags=True,
        frame=args.frame,
        hop=args.hop,
    )
    say = _Messages(quiet=args.quiet, verbose=args.verbose)
    bar: tqdm[Any] | None = None

    def start(total: int, present: int) -> None:
        nonlocal bar
        if present:
            say.out(
                f"{present} input{'' if present == 1 else 's'} already in "
                f"{args.output}; resuming with the other {total}"
            )
        bar = say.progress(total, total, "inputs")
        bar.unit = "input"

    def part_done(result: Any) -> None:
        assert bar is not None
        for info in result.done:
            for warning in info.warnings:
                say.warning(warning)
            if say.verbose:
                rate = "" if info.sample_rate is None else f" at {info.sample_rate:g} Hz"
                bar.write(
                    f"{info.key}: {shape_text(info.shape)}{rate}, {info.seconds:.3f} s",
                    file=sys.stderr,
                )
        bar.update(len(result.done) + len(result.failures))

    client = dataset.connect(args.scheduler) if args.scheduler else None
    try:
        summary = dataset.run_dataset(
            collection,
            args.output,
            options,
            workers=args.workers,
            client=client,
            resume=args.resume,
            on_part=part_done,
            on_start=start,
        )
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            client.close()
    skipped = collection.skipped_text()
    if skipped:
        say.out(skipped)
    say.out(
        f"wrote {args.output}: {_count_of(summary.signals, 'signal')} from "
        f"{_count_of(summary.inputs, 'input')} "
        f"in {summary.seconds:.1f} s (J={options.J}, Q={options.Q}, depth={options.depth})"
    )
    if summary.failures:
        count = len(summary.failures)
        print(
            f"quorvel fingerprint: {count} input{'' if count == 1 else 's'} failed "
            f"(also listed in {args.output.rstrip('/')}/{dataset.ERRORS_FILE}):",
            file=sys.stderr,
        )
        for failure in summary.failures:
            print(f"  {failure.key}: {failure.reason}", file=sys.stderr)
        return EXIT_SOME_FAILED
    return 0


class _Messages:
    """What a run prints besides errors, by --quiet and --verbose."""

    def __init__(self, *, quiet: bool, verbose: bool) -> None:
        self.quiet = quiet
        self.verbose = verbose

    def out(self, line: str) -> None:
        if not self.quiet:
            print(line)

    def warning(self, line: str) -> None:
        if not self.quiet:
            print(f"quorvel fingerprint: warning: {line}", file=sys.stderr)

    def progress(self, total: int, chunks: int, description: str) -> tqdm[Any]:
        # A bar only where someone watches it: on a terminal, and only for a
        # run long enough to take more than one step.
        shown = not self.quiet and sys.stderr.isatty() and chunks > 1
        return tqdm(
            total=total,
            unit="signal",
            file=sys.stderr,
            desc=description,
            dynamic_ncols=True,
            disable=not shown,
        )

    def done(self, bar: tqdm[Any], job: _Job, seconds: float) -> None:
        if self.verbose:
            rate = job.source.sample_rate
            line = (
                f"{job.key}: {job.describe()}{'' if rate is None else f' at {rate:g} Hz'}, "
                f"{seconds:.3f} s"
            )
            # Written through the bar so that a running bar is redrawn below it.
            bar.write(line, file=sys.stderr)


def _fingerprint_all(
    jobs: list[_Job],
    settings: Settings,
    requested: int | None,
    archive: AtomicNpzWriter,
    say: _Messages,
) -> float:
    rows = [files.chunk_rows(job.source, requested) for job in jobs]
    steps = sum(job.steps(count) for job, count in zip(jobs, rows))
    l1_norm_psi = 0.0
    with say.progress(
        sum(job.engine_rows for job in jobs), steps, os.path.basename(jobs[0].key)
    ) as bar:
        for job, count in zip(jobs, rows):
            bar.set_description_str(os.path.basename(job.key))
            started = time.perf_counter()
            with archive.stream(job.key, job.shape) as stream:
                if job.framing is None:
                    l1_norm_psi = fingerprint_source(
                        job.source, settings, stream.write, rows=count, progress=bar.update
                    )
                else:
                    l1_norm_psi = fingerprint_frames(
                        job.source, settings, job.framing, stream.write, progress=bar.update
                    )
            say.done(bar, job, time.perf_counter() - started)
    return l1_norm_psi


def run_match(args: argparse.Namespace) -> int:
    try:
        frame_spans(args.frame, args.hop, flags=True)
    except ValueError as err:
        return _error("match", str(err))
    try:
        found = match_files(
            args.queries,
            args.against,
            top=args.top,
            frame=args.frame,
            hop=args.hop,
            sample_rate=args.sample_rate,
            mono=args.mono,
            cache=args.cache,
        )
    except InputError:
        raise  # names its file; reported by main
    except OSError as err:
        return _error("match", f"cannot read {err.filename or args.against}: {err.strerror or err}")
    except ValueError as err:  # not a dataset of quorvel, or one of mixed settings
        return _error("match", str(err))
    _print_matches(found, args.format)
    return 0


_MATCH_FIELDS = ("query", "query_row", "query_start", "rank", "key", "row", "start", "similarity")


def _print_matches(found: list[Found], form: str) -> None:
    if form == "json":
        for item in found:
            print(json.dumps(dataclasses.asdict(item)))
        return
    rows = [
        [
            item.query,
            str(item.query_row),
            _start(item.query_start, item.query_time),
            str(item.rank),
            item.key,
            str(item.row),
            _start(item.start, item.time),
            f"{item.similarity:.4f}",
        ]
        for item in found
    ]
    if form == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(_MATCH_FIELDS)
        writer.writerows(rows)
        return
    widths = [
        max([len(name)] + [len(row[i]) for row in rows]) for i, name in enumerate(_MATCH_FIELDS)
    ]
    for row in [list(_MATCH_FIELDS)] + rows:
        print(
            "  ".join(
                cell.ljust(width) if i in (0, 4) else cell.rjust(width)
                for i, (cell, width) in enumerate(zip(row, widths))
            ).rstrip()
        )


def _start(samples: int, seconds: float | None) -> str:
    return str(samples) if seconds is None else f"{seconds:.3f}"


def run_demo(args: argparse.Namespace) -> int:
    from quorvel import demo

    try:
        demo.run(args.output)
    except OSError as err:
        return _error("demo", f"cannot write {args.output}: {err.strerror or err}")
    return 0
