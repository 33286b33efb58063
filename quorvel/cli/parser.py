"""The command line's parser: its commands, options, help texts, and the flags
by which it names the library's arguments."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import Any, NoReturn

from quorvel.errors import SettingsError
from quorvel.reading.framing import Span
from quorvel.reading.signals import CsvOptions
from quorvel.running.fingerprinting import CHUNK_BYTES
from quorvel.settings import MAX_SETTING, parse_rate
from quorvel.version import VERSION

EXIT_USAGE = 2  # the command line itself is malformed (argparse's convention)

# The flag of each library argument a message may name: the one place that
# knows both, so the library words its messages in Python's terms alone.
FLAGS = {
    "J": "--J",
    "Q": "--Q",
    "depth": "--depth",
    "frame": "--frame",
    "hop": "--hop",
    "sample_rate": "--sample-rate",
    "mono": "--mono",
    "chunk_rows": "--chunk-rows",
    "workers": "--workers",
    "resume": "--resume",
    "keep_going": "--keep-going",
    "output": "--output",
}

# Flags that take no value: named alone, whatever value the message gives.
_SWITCHES = frozenset({"mono", "resume", "keep_going"})


def flag_spelling(name: str, value: str | None) -> str:
    """How the command line writes an argument a message names: ``--depth 1``."""
    flag = FLAGS.get(name, "--" + name.replace("_", "-"))
    return flag if value is None or name in _SWITCHES else f"{flag} {value}"


def spelling_for(command: str) -> Callable[[str, str | None], str]:
    """How ``command`` writes the arguments a message names: ``flag_spelling``,
    except that quorvel features takes J, Q and depth inside ``--settings
    J,Q,DEPTH``, so it names them bare (``J 0``)."""
    if command != "features":
        return flag_spelling

    def spelling(name: str, value: str | None) -> str:
        if name in ("J", "Q", "depth"):
            return name if value is None else f"{name} {value}"
        return flag_spelling(name, value)

    return spelling


_MAIN_DESCRIPTION = """\
Wavelet-scattering fingerprints of signals. Each signal goes through a few
layers of band-pass filtering and envelope taking and comes out as a float32
array of its own length: an envelope that moves along when the signal is
shifted in time and changes little when the signal is lightly disturbed.
"""

_MAIN_EPILOG = """\
examples:
  quorvel demo                                   see what fingerprints do
  quorvel fingerprint rec.wav -o rec-fp.npz      fingerprint a recording
  quorvel features recs/ -o features.parquet     a table of features per recording
  quorvel index music/ -o library                a library for identifying recordings
  quorvel list library                           the recordings a library holds
  quorvel match clip.wav --against library       which recording a clip comes from
  quorvel verify fp.parquet                      check a dataset in place

Run a command with --help for its options; the guide's page "The command
line" (docs/guide/cli.md) gives the formats and layouts in full.
"""

# The one line of a command's --help that points to the rest of its
# explanation, which the guide prints from DETAILS.
_GUIDE = (
    'More (formats, layouts, exit status): the guide\'s page "The command line"\n'
    "(docs/guide/cli.md), section quorvel {command}."
)

_FINGERPRINT_DESCRIPTION = """\
Fingerprint the signals in files, folders and lists of files, and save all
fingerprints in one .npz archive (-o NAME.npz, for small jobs) or a Parquet
dataset (-o NAME.parquet, for collections, on every core or a Dask cluster).
Inputs are told apart by their contents: audio (every format libsndfile
reads, one signal per channel), .npy and .npz arrays, and .csv, .tsv and .txt
tables of numbers. Each signal is zero-padded to the next power of two and
its fingerprint cropped back to its length (--no-pad gives it as it is).
"""

_FINGERPRINT_DETAILS = """\
Inputs, recognised by their contents:
  audio  every format libsndfile reads: WAV (integer PCM, float, extensible,
         RF64, W64), FLAC, Ogg Vorbis and Opus, MP3, AIFF, CAF; each channel
         is a row (--mono mixes them into one). Integer PCM is scaled to
         [-1, 1) by its full scale 2^(bits-1); float samples are kept as they
         are. --sample-rate resamples every recording to one rate.
  .npy   a 1-D array (one signal) or a 2-D array (one signal per row) of
         integers or floats, cast to float32; a float64 value beyond the
         float32 range is refused
  .npz   each array is an input of its own, read as a .npy file and keyed
         NAME.npz/ARRAY; a fingerprint archive of quorvel is refused
  .csv, .tsv, .txt
         a table of numbers: one signal per line (--layout rows, the
         default) or per column (--layout columns). The delimiter (comma,
         semicolon, tab or spaces) is detected unless --delimiter is given;
         --decimal , reads decimal commas (0,5 is 0.5).
         A first line is a header, and skipped, only when none of its fields
         is a number (--header always skips it, --no-header never does).
         A header that names columns over lines of fewer than 8 samples is
         refused unless --layout is given: it is the shape of one series
         per column. Every other line must hold the same count of numbers:
         a non-numeric field is an error, and so is nan or inf unless
         --allow-nonfinite is given. A missing value (an empty field, NA,
         null, and nan unless allowed) is an error, or 0 with --missing
         zero, or with --missing interpolate the value on the straight line
         between its neighbours in the same signal (the nearest one at
         either end).

Each signal, or each frame with --frame, is zero-padded to the next power of
two before the engine and its fingerprint cropped back to its own length, so
that fingerprints of recordings of different lengths compare: the same sound
scores the same whatever the length of the file it is in. --no-pad gives the
engine's own result for each signal as it is. Inputs read at different
sample rates are fingerprinted with a warning naming the rates (their
fingerprints do not compare; --sample-rate resamples them to one).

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
  __quorvel__/labels        when tables name their signals (column names,
                            or each line's first field with --skip-columns):
                            JSON, each such key to its signals' names
  __quorvel__/failures      with --keep-going, when inputs failed: one JSON
                            line per failed input (key, location, reason)
A KEY is the input's path relative to the working directory, with / as
separator and no . or .. parts; inputs outside the working directory are
keyed by their path relative to the folder that holds all inputs. Two inputs
with one key are refused. The archive is written under a temporary name and
renamed into place when complete, so a failed or interrupted run never
leaves a partial file and leaves an existing one untouched. Its inputs are
fingerprinted in this process unless --workers or --scheduler say otherwise.

Many inputs: an INPUT may be a folder, walked recursively (files whose names
begin with . are skipped, and so are named pipes, sockets and devices, never
opened, and files that are neither audio nor .npy by their first bytes nor
text tables named .csv, .tsv or .txt; each kind is counted; a file named as
audio or a table that cannot be read fails as an input), a glob pattern
that quorvel expands itself (quote it: 'data/**/*.flac'), or an fsspec URL
(file://, memory://, s3://, ... when the protocol's package is installed).
--files-from reads one path per line from a file (- for standard input).
Inputs come in the order given; a folder's files and a pattern's matches
sorted by path.

Output NAME.parquet: a Parquet dataset, a folder of part files that pandas,
Polars, DuckDB, Spark and quorvel.load_fingerprints read, one row per signal
(per frame with --frame): key, row, start (a frame's first sample, 0 for
whole signals), sample_rate, channels, source_format, samples, J, Q, depth,
version, label (the signal's name where a table gives one, else null) and
fingerprint (a list of float32), in row groups of thousands of rows. Parts are written by --workers
processes (or on the Dask cluster of --scheduler) and each is renamed into
place when complete; an interrupted run keeps its finished parts, and
--resume completes it (an .npz archive is always written whole, so it
cannot be resumed). With --keep-going, inputs that cannot be read are
skipped and listed on standard error and in NAME.parquet/_errors (in an
archive, in __quorvel__/failures). A finished dataset lists every part with
its size and SHA-256 in NAME.parquet/_manifest.json, written last; reading
it, --resume and quorvel verify check every file against that list and name
any file missing, damaged, from another run or not the dataset's. --resume
writes damaged parts again and refuses files it did not write; it knows the
inputs done by where they are read, so it may run from another folder. One
run at a time writes an output: a second one refuses while the first holds
its lock (.quorvel.lock in a dataset, .NAME.npz.lock beside an archive).

Any other output name is refused.

Exit status: 0 on success, 1 when an input or the output cannot be used,
2 when the command line is malformed (settings no input can be fingerprinted
with included, such as --J 0 or --frame 0), 3 when --keep-going skipped inputs,
128 + the signal number when stopped by a signal (130 for Ctrl-C, 143 for
SIGTERM, 129 for SIGHUP; 141, quietly, when what reads the output stops, as
head does).
"""

_FINGERPRINT_EPILOG = """\
examples:
  quorvel fingerprint speech.wav -o speech-fp.npz
  quorvel fingerprint a.flac b.wav --sample-rate 16000 --mono -o fp.npz
  quorvel fingerprint table.csv --layout columns --skip-columns 1 -o fp.npz
  quorvel fingerprint a.npy b.csv -J 6 -Q 2 --depth 1 -o fp.npz
  python -c "import quorvel; print(quorvel.load_fingerprints('fp.npz'))"

  quorvel fingerprint recordings/ -o fp.parquet --keep-going
  quorvel fingerprint 'data/**/*.flac' -o fp.parquet --workers 2 --resume
  find data -name '*.wav' | quorvel fingerprint --files-from - -o fp.parquet
  sox in.wav -t flac - | quorvel fingerprint - -o fp.npz    (keyed -)
  quorvel fingerprint s3://bucket/audio/ -o s3://bucket/fp.parquet \\
      --scheduler tcp://scheduler:8786

Exit status: 0 done, 1 an input or the output cannot be used, 2 a malformed
command line, 3 --keep-going skipped inputs, 128 + N stopped by signal N.
"""

_MATCH_DESCRIPTION = """\
Find which recordings of an identification library each query comes from,
and where in them: a few seconds of a recording, quieter or louder, noisy,
re-encoded, band-limited or slightly faster or slower, is found at its offset.

The library is a folder written by quorvel index (or quorvel.Library.build).
Each QUERY is read as quorvel fingerprint reads audio (any format it reads),
mixed to mono and resampled to the library's rate ({rate} Hz); it is
described by the same frame codes as the recordings, looked up in the
library's index, and each candidate is verified along a consistent time
offset (at playback rates within 3% of the original).

Score and threshold: a query is compared with a recording frame by frame at
the best offset. Its score is -log10 of the chance that a passage from
outside the library agrees with some place of the library at least as well:
2 means one such passage in 100 would, 3 one in 1,000, 10 one in 10^10.
Chance is measured for each query against this library when it is matched:
its codes are compared at {placements} random places of the library, at
every shift within half a second of each, which gives the centre and spread
of its agreement with unrelated material here (a normal law, widened when
the upper tail is heavier); the best agreement is judged against every
place, playback rate and phase a search could try. So the number means the
same for any collection: a library of one instrument or of self-similar
music raises its own bar. A recording is reported only when its score
reaches --threshold ({threshold:g} unless told: a chance of one in
{odds:,}). How it was checked (bench/bench_identify.py, 400 outside
passages per split): on music of one instrument the model is optimistic
(2.5% of outside passages reached 2, which promises 1%), on real music and
on synthetic music and speech about right at 2 (up to 1.5%) and cautious
beyond; at the default, at most 0.5% of the outside passages of each kind
of material was reported, on the development and the evaluation splits.
A query whose recording is not in the library gets no match (an empty list),
and so does one shorter than a frame's span ({span:.3f} s).

Output, one row per match, best first, at most K per query (or per segment):
  query        the query as given
  segment      with --segment only: the segment's start within the query, in s
  key          the recording's key in the library (its path as it was indexed)
  score        see above; higher is surer
  offset       where the query's (or the segment's) start lies in the
               recording, in seconds (negative when it starts before it)
  query_start, query_end
               where the agreement starts and ends in the query (or the
               segment), in seconds from its start
  start, end   the same moments in the recording, in seconds
The table and CSV list a query without a match on one row with empty key,
score and times. JSON is one list with an object per query (or per
segment), in the order given:
  [{{"query": "clip.wav", "matches": [{{"key": "music/a.wav", "score": 61.2,
     "offset": 73.408, "query_start": 0.0, "query_end": 9.984,
     "start": 73.408, "end": 83.392}}]}}]
with "segment": START added to each object with --segment.
"""

_MATCH_EPILOG = """\
examples:
  quorvel index music/ -o library
  quorvel match clip.wav --against library
  quorvel match noisy.wav other.mp3 --against library --format json
  quorvel match radio-hour.flac --against library --segment 10s --format csv

Exit status: 0 when every query was matched (with or without a match), 1 when
a query or the library cannot be read (one line on standard error), 3 with
--keep-going when some queries could not be read (each named on standard
error; the others are printed), 2 for a malformed command line.
"""

_VERIFY_DESCRIPTION = """\
Check, in place, that a dataset or an archive written by quorvel fingerprint
holds what was written, and nothing else; or that a library written by
quorvel index does (every byte of the generation answering, against its
library.json, and its dataset of codes).

A dataset (NAME.parquet) lists in NAME.parquet/_manifest.json, written when
its run completed, every part with its rows, its size and its SHA-256, and
the settings and version of quorvel that wrote it. Every file is compared
with it: a part missing, cut short or changed, a part written with other
settings, a copy of a part, a file that is not the dataset's and a missing
manifest are each reported on a line that names the file and says what to
do. Every page of every part is also checked against its own checksum. The
same checks run whenever quorvel reads a dataset; fingerprint --resume
writes again the parts that lost or changed bytes and refuses the others.

An archive (NAME.npz) is checked by the CRC of every member, and every input
it lists must have its fingerprints.
"""

_VERIFY_EPILOG = """\
examples:
  quorvel verify fp.parquet
  quorvel verify fp.npz

Exit status: 0 when sound (one line says what was checked), 1 with one line
per problem on standard output otherwise, or one line on standard error when
there is nothing to check.
"""

_DEMO_DESCRIPTION = """\
Synthesise a small labelled set of sounds (tones, chirps, click trains and
noise, each with a copy delayed by 50 ms, silence first, and a noisy copy),
fingerprint all of them in one batch with the default configuration (J=8,
Q=1, depth=2), print how the delay moves the fingerprints and how similar
each copy's fingerprint is to each original's, and draw the signals and their
fingerprints side by side into a PNG file.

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
_count = _whole_number(0, MAX_SETTING)


def _rate(text: str) -> float:
    try:
        return parse_rate(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a sample rate: give a positive number of samples "
            "per second, such as 16000, 16k or 44.1k"
        ) from None


# Names a shell user can type for the delimiters that are awkward to quote.
_DELIMITER_NAMES = {
    "comma": ",",
    "semicolon": ";",
    "tab": "tab",
    "\\t": "tab",
    "space": "whitespace",
    "whitespace": "whitespace",
}


def _match_description() -> str:
    # The identification package is loaded only when the parser is built, so
    # that the constants shown are the ones matching uses.
    from quorvel.identify import THRESHOLD
    from quorvel.identify import descriptors as d
    from quorvel.identify.decision import PLACEMENTS

    return _MATCH_DESCRIPTION.format(
        rate=d.RATE,
        threshold=THRESHOLD,
        odds=round(10**THRESHOLD),
        placements=f"{PLACEMENTS:,}",
        span=d.SPAN * d.HOP / d.RATE,
    )


def _default_threshold() -> str:
    from quorvel.identify import THRESHOLD

    return f"{THRESHOLD:g}"


def _score(text: str) -> float:
    """A --threshold: a number, -log10 of a chance."""
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if value != value or value in (float("inf"), float("-inf")):
        raise argparse.ArgumentTypeError(
            f"--threshold is a number (-log10 of a chance, such as 3), not {text!r}"
        )
    return value


def _segment(text: str) -> float:
    """A --segment: a duration in seconds (``10s``, ``500ms``)."""
    try:
        span = Span.parse(text, "segment")
    except SettingsError as err:
        raise argparse.ArgumentTypeError(err.worded(flag_spelling)) from None
    if span.seconds is None:
        raise argparse.ArgumentTypeError(
            f"--segment is a duration, with its unit (10s, 500ms), not {text!r}"
        )
    return span.seconds


def _delimiter(text: str) -> str:
    value = _DELIMITER_NAMES.get(text.lower(), text)
    try:
        CsvOptions(delimiter=value)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a delimiter: give one character such as , or ;, or tab or whitespace"
        ) from None
    return value


def add_inputs(parser: argparse.ArgumentParser) -> None:
    """The inputs of a command that reads files: INPUT... and --files-from."""
    parser.add_argument(
        "inputs",
        nargs="*",
        metavar="INPUT",
        help="an audio, .npy, .npz or .csv file, a folder, a quoted glob pattern, "
        "a URL, or - for standard input (its kind told by its contents); each "
        "file may be given once",
    )
    parser.add_argument(
        "--files-from",
        metavar="FILE",
        help="also take the inputs listed in FILE, one per line (- reads standard input)",
    )


def add_frames(
    parser: argparse.ArgumentParser, each: str = "fingerprint each frame as a signal"
) -> None:
    """The options that cut signals into frames; ``each`` says what is done with a frame."""
    frames = parser.add_argument_group("frames")
    frames.add_argument(
        "--frame",
        metavar="LENGTH",
        help=f"cut every signal into frames of LENGTH and {each}: a count of "
        "samples (4096) or, for audio, a duration (2s, 2.5s, 500ms); the last "
        "frame is padded with zeros",
    )
    frames.add_argument(
        "--hop",
        metavar="STEP",
        help="start a frame every STEP, in the same units (default: the frame "
        "length, frames side by side)",
    )


def add_audio(parser: argparse.ArgumentParser, doing: str = "fingerprinting") -> None:
    """The options of audio inputs; ``doing`` is what resampling comes before."""
    audio = parser.add_argument_group("audio")
    audio.add_argument(
        "--sample-rate",
        type=_rate,
        metavar="HZ",
        help="resample every recording to HZ (16000, 16k, 44.1k) before "
        f"{doing} (needs pip install 'quorvel[resample]')",
    )
    audio.add_argument(
        "--mono", action="store_true", help="average the channels of each recording into one signal"
    )


def add_tables(parser: argparse.ArgumentParser) -> None:
    """The options of table inputs (.csv, .tsv, .txt)."""
    table = parser.add_argument_group("tables (.csv)")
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
        help="one signal per line (rows, the default) or per column; given, "
        "also a header over lines of fewer than 8 samples is read as rows",
    )
    table.add_argument(
        "--decimal",
        choices=(".", ","),
        default=".",
        help="the decimal mark: . (the default) or , (then 0,5 is 0.5, and "
        "the delimiter cannot be a comma)",
    )
    table.add_argument(
        "--missing",
        choices=("error", "zero", "interpolate"),
        default="error",
        help="a missing value (an empty field, NA, null, nan without "
        "--allow-nonfinite): an error (the default), 0, or interpolated "
        "between its neighbours in the same signal",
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


def add_running(
    parser: argparse.ArgumentParser,
    *,
    workers: str = (
        "worker processes (default: the cores this process may use for a "
        "dataset, 1 for an archive; 1 works in this process)"
    ),
    keep_going: str = (
        "skip inputs that cannot be read, list them at the end and in the "
        "output (NAME.parquet/_errors, or __quorvel__/failures in an archive), "
        "and exit with status 3"
    ),
    resume: str = (
        "complete an existing dataset (NAME.parquet only) of the same "
        "settings, skipping the inputs it already holds"
    ),
) -> None:
    """The options of how a run is carried out; the help of those whose
    meaning depends on the output is given."""
    scale = parser.add_argument_group("running")
    scale.add_argument(
        "--workers",
        type=_whole_number(1),
        metavar="N",
        help=workers,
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
        help=keep_going,
    )
    scale.add_argument(
        "--resume",
        action="store_true",
        help=resume,
    )


def add_messages(parser: argparse.ArgumentParser) -> None:
    """The options --quiet and --verbose."""
    talk = parser.add_argument_group("messages").add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    talk.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="print a line on standard error as each input is done",
    )


_FEATURES_DESCRIPTION = """\
Compute one fixed-length vector of features per signal of each input (each
channel of a recording, unless --mono mixes them; each row or column of a
table), or per frame with --frame, and write them as a table: a Parquet
dataset folder (-o NAME.parquet) that pandas.read_parquet, Polars, DuckDB and
Spark read. Inputs are named and read as for quorvel fingerprint.

The features are those of the Python function quorvel.features, bit for bit:
for each setting (J, Q, depth) the signal is zero-padded to the next power of
two and fingerprinted, and the fingerprint of its own samples is pooled by
each statistic of --pool over each of --segments equal parts of the signal,
as a natural logarithm unless --no-log.
"""

_FEATURES_DETAILS = """\
Defaults: the 13 settings of
quorvel.DEFAULT_SETTINGS (1,1,1 2,1,1 4,1,1 6,1,1 8,1,1 10,1,1 12,1,1 14,1,1:
the envelopes of eight bands an octave apart; 3,1,2 6,1,2 9,1,2 12,1,2
15,1,2: their slow modulations), the statistics mean, std and max, one
segment and logarithms: 39 columns, named as quorvel.feature_names names
them (J8_Q1_depth1_part0_log_mean, ...).

Columns: key, row (the signal's row in its input), start (a frame's first
sample, 0 for whole signals), sample_rate, channels, source_format, samples
(the length of the signal or frame), version, label (the signal's name where
a table gives one) and one float32 column per feature. A finished dataset
lists its parts with their sizes and SHA-256 in NAME.parquet/_manifest.json
(quorvel verify checks it); an interrupted run keeps its finished parts and
--resume completes it; one run at a time writes an output.
"""

_FEATURES_EPILOG = """\
examples:
  quorvel features recordings/ -o features.parquet
  quorvel features 'calls/**/*.wav' --mono --frame 2s --hop 1s -o frames.parquet
  quorvel features series.csv --segments 4 --pool mean max -o series.parquet
  python -c "import pandas; print(pandas.read_parquet('features.parquet'))"

Exit status: 0 on success, 1 when an input or the output cannot be used,
2 when the command line is malformed, 3 when --keep-going skipped inputs.
"""

_INDEX_DESCRIPTION = """\
Build a library for identifying recordings (quorvel match --against LIBRARY)
from recordings: files, folders, quoted glob patterns, URLs and --files-from
lists, as for quorvel fingerprint. Each recording is read mono and resampled
to the library's rate, and its frames are described by 32-bit codes, in
--workers processes or on the Dask cluster of --scheduler; the library's
index is then made from all codes in this process.

Run again on an existing LIBRARY, it adds the recordings it does not hold
yet and skips those it holds (known by their keys, and by where they were
read); the library is then the same as one built from all of them at once.
A recording's key is its path relative to the working directory (or to the
folder holding every input outside it), as quorvel fingerprint keys inputs.

The folder holds one generation of the library's files at a time, in
LIBRARY/generations/, listed with their sizes and SHA-256 in its
library.json (LIBRARY/current names it), and the codes of every recording in
the Parquet dataset LIBRARY/descriptors.parquet, with its own manifest. An
add writes a whole new generation and switches to it with one rename: a
quorvel match running meanwhile answers from the old one or the new, never
from a mix, and a killed add leaves the old one answering. Both are checked
before recordings are added: a file missing or damaged is refused, by name
(quorvel match, to open a large library at once, checks the small tables'
digests and each block of the large arrays as it reads it; quorvel verify
LIBRARY reads every byte). An interrupted run keeps the codes it finished;
--resume completes it. One run at a time writes a library.
"""

_INDEX_EPILOG = """\
examples:
  quorvel index recordings/ -o library
  quorvel index new/*.flac -o library              (adds them)
  find music -name '*.mp3' | quorvel index --files-from - -o library --keep-going

Exit status: 0 on success, 1 when an input or the library cannot be used,
2 when the command line is malformed, 3 when --keep-going skipped inputs.
"""


# What the guide's page on the command line prints after a command's options:
# the rest of what its --help used to say, kept here beside the parser.
DETAILS = {"fingerprint": _FINGERPRINT_DETAILS, "features": _FEATURES_DETAILS}


def _setting(text: str) -> tuple[int, int, int]:
    """One ``J,Q,DEPTH`` of --settings."""
    try:
        J, Q, depth = (int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a setting: give J,Q,DEPTH, such as 8,1,2"
        ) from None
    return J, Q, depth


def _add_features_command(commands: Any, raw: type[argparse.HelpFormatter]) -> None:
    table = commands.add_parser(
        "features",
        help="write a table of fixed-length features of recordings, .npy arrays and .csv tables",
        description=_FEATURES_DESCRIPTION + "\n" + _GUIDE.format(command="features"),
        epilog=_FEATURES_EPILOG,
        formatter_class=raw,
    )
    add_inputs(table)
    table.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="NAME.parquet: the dataset folder of the table",
    )
    chosen = table.add_argument_group("features")
    chosen.add_argument(
        "--settings",
        type=_setting,
        nargs="+",
        metavar="J,Q,DEPTH",
        help="the engine settings to pool (default: the 13 of quorvel.DEFAULT_SETTINGS)",
    )
    chosen.add_argument(
        "--pool",
        nargs="+",
        choices=("mean", "std", "max", "min"),
        default=["mean", "std", "max"],
        metavar="STATISTIC",
        help="statistics of each fingerprint, among mean, std, max and min (default: mean std max)",
    )
    chosen.add_argument(
        "--segments",
        type=_whole_number(1),
        default=1,
        metavar="K",
        help="pool each of K equal parts of a signal apart, which keeps coarse "
        "timing (default: %(default)s, the whole signal)",
    )
    chosen.add_argument(
        "--no-log",
        dest="log",
        action="store_false",
        help="the statistics as they are (default: their natural logarithm, "
        "which turns a change of level into the same offset on every feature)",
    )
    add_frames(table, "compute the features of each frame as a signal of its own")
    add_audio(table, "computing features")
    add_tables(table)
    add_running(
        table,
        workers="worker processes (default: the cores this process may use; 1 works "
        "in this process)",
        keep_going="skip inputs that cannot be read, list them at the end and in "
        "NAME.parquet/_errors, and exit with status 3",
        resume="complete an existing dataset of the same settings, skipping the "
        "inputs it already holds",
    )
    add_messages(table)
    table.set_defaults(parser=table)


def _add_index_command(commands: Any, raw: type[argparse.HelpFormatter]) -> None:
    index = commands.add_parser(
        "index",
        help="build (or add to) a library for identifying recordings",
        description=_INDEX_DESCRIPTION,
        epilog=_INDEX_EPILOG,
        formatter_class=raw,
    )
    add_inputs(index)
    index.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="LIBRARY",
        help="the library's folder: made when missing, added to when it holds a library",
    )
    add_running(
        index,
        workers="worker processes describing recordings (default: the cores this "
        "process may use; 1 works in this process)",
        keep_going="skip recordings that cannot be read, list them at the end and in "
        "LIBRARY/descriptors.parquet/_errors, and exit with status 3",
        resume="complete a run on LIBRARY that was interrupted, keeping the "
        "recordings it finished; without it, such a folder is refused",
    )
    index.add_argument(
        "--remove",
        nargs="+",
        metavar="KEY",
        help="remove the recordings of these keys from LIBRARY (a new generation, as an "
        "add makes); takes no INPUT",
    )
    index.add_argument(
        "--merge",
        metavar="OTHER",
        help="add the recordings of the library OTHER (made with the same settings) after "
        "LIBRARY's own, as a new generation; takes no INPUT",
    )
    add_messages(index)
    index.set_defaults(parser=index)

    listing = commands.add_parser(
        "list",
        help="list the recordings of a library: keys, seconds and frames",
        description="List the recordings of a library written by quorvel index, in the "
        "order they were added: each one's key, length in seconds and frames of codes.",
        formatter_class=raw,
    )
    listing.add_argument("library", metavar="LIBRARY", help="a library's folder")
    listing.add_argument(
        "--format",
        choices=("table", "csv", "json"),
        default="table",
        help="an aligned table (default), CSV, or JSON (a list of objects)",
    )
    listing.set_defaults(parser=listing)


def build_parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = _Parser(
        prog="quorvel", description=_MAIN_DESCRIPTION, epilog=_MAIN_EPILOG, formatter_class=raw
    )
    parser.add_argument("--version", action="version", version=f"quorvel {VERSION}")
    commands = parser.add_subparsers(
        dest="command", title="commands", metavar="COMMAND", help="one of"
    )

    fp = commands.add_parser(
        "fingerprint",
        help="fingerprint recordings, .npy arrays and .csv tables into "
        "an .npz archive or a Parquet dataset",
        description=_FINGERPRINT_DESCRIPTION + "\n" + _GUIDE.format(command="fingerprint"),
        epilog=_FINGERPRINT_EPILOG,
        formatter_class=raw,
    )
    add_inputs(fp)
    fp.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="OUT.npz: one archive (replaced if it exists); NAME.parquet: a "
        "dataset folder, for many inputs; no other form is taken",
    )
    settings = fp.add_argument_group("settings")
    settings.add_argument(
        "-J",
        "--J",
        type=_count,
        default=8,
        metavar="J",
        help="octaves of the filter bank (default: %(default)s)",
    )
    settings.add_argument(
        "-Q",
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
        "--no-pad",
        dest="pad",
        action="store_false",
        help="give the engine each signal (or frame) as it is; by default each "
        "is zero-padded to the next power of two and its fingerprint cropped "
        "back, so that the same sound scores the same in recordings of "
        "different lengths",
    )
    settings.add_argument(
        "--chunk-rows",
        type=_whole_number(1),
        metavar="ROWS",
        help="signals fingerprinted per engine call (default: as many as "
        f"fit in about {CHUNK_BYTES >> 20} MiB, at least one)",
    )
    add_frames(fp)
    add_audio(fp)
    add_tables(fp)
    add_running(fp)
    add_messages(fp)
    fp.set_defaults(parser=fp)

    # Listed in the order a user runs them: fingerprint or compute features,
    # build a library, match against it; verify and demo after.
    _add_features_command(commands, raw)
    _add_index_command(commands, raw)

    found = commands.add_parser(
        "match",
        help="find which recordings of a library some queries come from, and where",
        description=_match_description(),
        epilog=_MATCH_EPILOG,
        formatter_class=raw,
    )
    found.add_argument(
        "queries", nargs="+", metavar="QUERY", help="a recording (any audio file quorvel reads)"
    )
    found.add_argument(
        "--against",
        required=True,
        metavar="LIBRARY",
        help="an identification library: a folder written by quorvel index",
    )
    found.add_argument(
        "--top",
        type=_whole_number(1),
        default=5,
        metavar="K",
        help="matches shown per query, or per segment (default: %(default)s)",
    )
    found.add_argument(
        "--threshold",
        type=_score,
        default=None,
        metavar="SCORE",
        help="the score a match needs: -log10 of the chance that a passage from outside "
        f"the library does as well (2: one in 100, 3: one in 1,000; default "
        f"{_default_threshold()}; see above)",
    )
    found.add_argument(
        "--format",
        choices=("table", "csv", "json"),
        default="table",
        help="an aligned table (default), CSV, or JSON (see above)",
    )
    found.add_argument(
        "--segment",
        type=_segment,
        metavar="DURATION",
        help="match each segment of DURATION of the queries on its own, such as 10s or "
        "500ms: one result per segment, which says where the segment starts (for long "
        "recordings holding several pieces)",
    )
    found.add_argument(
        "--keep-going",
        action="store_true",
        help="go on past queries that cannot be read: report them and exit with 3",
    )
    found.set_defaults(parser=found)

    check = commands.add_parser(
        "verify",
        help="check that a dataset, an archive or a library holds what was written",
        description=_VERIFY_DESCRIPTION,
        epilog=_VERIFY_EPILOG,
        formatter_class=raw,
    )
    check.add_argument(
        "store",
        metavar="DATASET",
        help="a dataset folder (NAME.parquet, or an fsspec URL) or an archive (NAME.npz) "
        "written by quorvel fingerprint, or a library written by quorvel index",
    )
    check.set_defaults(parser=check)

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
    demo.set_defaults(parser=demo)
    return parser
