"""The ``quorvel`` command line: ``quorvel fingerprint`` and ``quorvel demo``."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from typing import NoReturn

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm

import quorvel
from quorvel.inputs import InputError, Source, open_input
from quorvel.output import AtomicNpzWriter, OutputError

# Each chunk of rows, as read and as fingerprinted, is kept under this size.
CHUNK_BYTES = 64 << 20

EXIT_INPUT = 1   # an input file or the output cannot be used
EXIT_USAGE = 2   # the command line itself is malformed (argparse's convention)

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
Fingerprint the signals in one or more files and save all fingerprints in
one .npz file.

Inputs, by extension:
  .npy  a 1-D array (one signal) or a 2-D array (one signal per row) of
        integers or floats; values are cast to float32 as they are
  .wav  uncompressed integer PCM (8, 16, 24 or 32 bit); each channel is a
        row, samples are scaled to [-1, 1)
  .csv  comma-separated numbers, one signal per line, all lines of the same
        length; a first line that is not numeric is a header and is skipped

The .npz file holds, for each input, a float32 array of the input's shape
(2-D for .wav and .csv) stored under the input's path exactly as typed, and
the configuration used: J, Q, depth and l1_norm_psi (the normalisation the
engine reports). It is written under a temporary name and renamed into
place only when complete, so a failed run never leaves a partial file and
leaves an existing one untouched.
"""

_FINGERPRINT_EPILOG = """\
examples:
  quorvel fingerprint speech.wav -o speech-fp.npz
  quorvel fingerprint a.npy b.csv --J 6 --Q 2 --depth 1 -o fp.npz
  python -c "import numpy as np; f = np.load('fp.npz'); print(f['a.npy'].shape, f['J'])"

Exit status: 0 on success, 1 when an input or the output cannot be used,
2 when the command line is malformed.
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


def build_parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = _Parser(prog="quorvel", description=_MAIN_DESCRIPTION, epilog=_MAIN_EPILOG,
                     formatter_class=raw)
    parser.add_argument("--version", action="version",
                        version=f"quorvel {quorvel.__version__}")
    commands = parser.add_subparsers(dest="command", title="commands", metavar="COMMAND",
                                     help="one of")

    fp = commands.add_parser(
        "fingerprint", help="fingerprint .npy, .wav and .csv files into one .npz file",
        description=_FINGERPRINT_DESCRIPTION, epilog=_FINGERPRINT_EPILOG,
        formatter_class=raw)
    fp.add_argument("inputs", nargs="+", metavar="INPUT",
                    help="a .npy, .wav or .csv file; each may be given once")
    fp.add_argument("-o", "--output", required=True, metavar="OUT.npz",
                    help="the .npz file to write (replaced if it exists)")
    fp.add_argument("--J", type=_count, default=8, metavar="J",
                    help="octaves of the filter bank (default: %(default)s)")
    fp.add_argument("--Q", type=_count, default=1, metavar="Q",
                    help="band-pass responses per octave (default: %(default)s)")
    fp.add_argument("--depth", type=_count, default=2, metavar="DEPTH",
                    help="filter-and-envelope layers per signal; 0 returns the "
                         "signals unchanged (default: %(default)s)")
    fp.add_argument("--chunk-rows", type=_whole_number(1), metavar="ROWS",
                    help="signals fingerprinted per engine call (default: as many as "
                         f"fit in about {CHUNK_BYTES >> 20} MiB, at least one)")
    fp.set_defaults(run=run_fingerprint, parser=fp)

    demo = commands.add_parser(
        "demo", help="fingerprint built-in example signals and show how copies match",
        description=_DEMO_DESCRIPTION, epilog=_DEMO_EPILOG, formatter_class=raw)
    demo.add_argument("-o", "--output", default="quorvel-demo.png", metavar="PNG",
                      help="where to draw the picture (default: %(default)s)")
    demo.set_defaults(run=run_demo, parser=demo)
    return parser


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
        status: int = args.run(args)
    except KeyboardInterrupt:
        print(f"quorvel {args.command}: interrupted", file=sys.stderr)
        return 130
    return status


def _fail(message: str) -> int:
    print(f"quorvel fingerprint: error: {message}", file=sys.stderr)
    return EXIT_INPUT


def run_fingerprint(args: argparse.Namespace) -> int:
    seen: set[str] = set()
    for path in args.inputs:
        if path in seen:
            return _fail(f"{path} is given twice; each input is stored under its path, "
                         "so a path may appear only once")
        seen.add(path)
    if args.depth >= 1 and args.J * args.Q == 0:
        return _fail(f"--J {args.J} --Q {args.Q} gives an empty filter bank (J*Q = 0); "
                     "with --depth 1 or more, J and Q must both be at least 1")
    for path in args.inputs:
        if os.path.exists(path) and os.path.exists(args.output) \
                and os.path.samefile(path, args.output):
            return _fail(f"the output {args.output} is also an input; "
                         "choose another output path")

    cfg = quorvel.WSTConfig(args.J, args.Q, args.depth)
    try:
        with AtomicNpzWriter(args.output) as archive:
            sources = [open_input(path) for path in args.inputs]
            _fingerprint_all(sources, cfg, args.chunk_rows, archive)
            archive.add("J", np.int32(cfg.J))
            archive.add("Q", np.int32(cfg.Q))
            archive.add("depth", np.int32(cfg.depth))
            archive.add("l1_norm_psi", np.float32(cfg.l1_norm_psi))
    except (InputError, OutputError) as err:
        return _fail(str(err))

    width = max(len(source.path) for source in sources)
    for source in sources:
        print(f"{source.path:<{width}}  {_shape_text(source.shape)}")
    print(f"wrote {args.output} (J={cfg.J}, Q={cfg.Q}, depth={cfg.depth}, "
          f"l1_norm_psi={cfg.l1_norm_psi:.7g})")
    return 0


def _chunk_rows(source: Source, requested: int | None) -> int:
    if requested is not None:
        return requested
    # Besides the rows as read, a chunk costs a float32 copy for the engine
    # and the float32 result.
    per_row = source.row_bytes + 8 * source.row_length
    return max(1, CHUNK_BYTES // max(1, per_row))


def _fingerprint_all(sources: list[Source], cfg: quorvel.WSTConfig, requested: int | None,
                     archive: AtomicNpzWriter) -> None:
    plans = [(source, _chunk_rows(source, requested)) for source in sources]
    chunks = sum(max(1, -(-source.rows // rows)) for source, rows in plans)
    with tqdm(total=sum(source.rows for source in sources), unit="row", file=sys.stderr,
              desc=os.path.basename(sources[0].path), dynamic_ncols=True,
              disable=len(sources) == 1 and chunks == 1) as bar:
        for source, rows in plans:
            bar.set_description_str(os.path.basename(source.path))
            with archive.stream(source.path, source.shape) as stream:
                for chunk in _read(source, rows):
                    stream.write(_engine(source, chunk, cfg))
                    bar.update(chunk.shape[0] if chunk.ndim == 2 else 1)


def _read(source: Source, rows: int) -> Iterator[NDArray[np.generic]]:
    try:
        yield from source.chunks(rows)
    except OSError as err:
        raise InputError(f"{source.path}: cannot read: {err.strerror or err}") from None


def _engine(source: Source, chunk: NDArray[np.generic],
            cfg: quorvel.WSTConfig) -> NDArray[np.float32]:
    try:
        return quorvel.fingerprint(chunk, cfg)
    except (ValueError, RuntimeError, MemoryError) as err:
        raise InputError(f"{source.path}: the engine refused the signals "
                         f"({type(err).__name__}: {err})") from None


def _shape_text(shape: tuple[int, ...]) -> str:
    if len(shape) == 1:
        return f"1 signal of {shape[0]} samples"
    rows, length = shape
    return f"{rows} signal{'' if rows == 1 else 's'} of {length} samples"


def run_demo(args: argparse.Namespace) -> int:
    from quorvel import demo

    try:
        demo.run(args.output)
    except OSError as err:
        print(f"quorvel demo: error: cannot write {args.output}: {err.strerror or err}",
              file=sys.stderr)
        return EXIT_INPUT
    return 0
