"""What the command line's commands do: each reads its parsed arguments, calls
the library, prints what it did and returns the exit status of a finished run.

Failures are raised, in the library's own exceptions, and reported by
``quorvel.cli.main``.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import json
import logging
import os
import sys
from collections.abc import Callable
from typing import Any

from tqdm import tqdm

from quorvel.analysis.features import DEFAULT_SETTINGS
from quorvel.cli.parser import flag_spelling
from quorvel.errors import InputError, OutputError
from quorvel.extras import check_extra
from quorvel.feature_tables import feature_computation, feature_store
from quorvel.identify.building import DESCRIPTORS
from quorvel.identify.library import Library, index_collection
from quorvel.identify.storage import LibraryError
from quorvel.reading.collect import (
    STANDARD_INPUT,
    Collection,
    collect_inputs,
    is_url,
    spooled_standard_input,
)
from quorvel.reading.signals import CsvOptions
from quorvel.running.cluster import connect
from quorvel.running.driver import RunSummary, check_run, run
from quorvel.running.fingerprinting import shape_text
from quorvel.running.plan import RunOptions
from quorvel.stores import RunStore, open_store
from quorvel.stores.parquet import ERRORS_FILE, ParquetStore
from quorvel.stores.records import InputInfo, PartResult

EXIT_FAILED = 1  # the run failed: an input or the output cannot be used
EXIT_SOME_FAILED = 3  # with --keep-going: the run finished, but some inputs failed


def check_extras(args: argparse.Namespace) -> None:
    """Refuses a command line whose job needs an optional extra that is not
    installed (MissingExtraError), before any input is read or output written."""
    command = f"quorvel {args.command}"
    if args.command in ("index", "match", "list"):
        check_extra("identify", command)
    elif args.command == "features":
        check_extra("features", command)
    output = getattr(args, "output", None)
    if args.command == "fingerprint" and output is not None:
        if output.rstrip("/").endswith(".parquet"):
            check_extra("parquet", f"{command} -o NAME.parquet")
    if getattr(args, "scheduler", None) is not None:
        check_extra("dask", f"{command} --scheduler")
    if getattr(args, "sample_rate", None) is not None and args.command == "fingerprint":
        check_extra("resample", f"{command} --sample-rate")
    named = [*getattr(args, "inputs", []), *([output] if output is not None else [])]
    if any(is_url(name) for name in named):
        check_extra("urls", f"{command} with URLs")


def run_fingerprint(args: argparse.Namespace) -> int:
    return _with_inputs(args, _run_fingerprint)


def _with_inputs(
    args: argparse.Namespace, body: Callable[[argparse.Namespace, str | None], int]
) -> int:
    """Runs a command that reads INPUT... and --files-from, with standard input
    spooled to a file when it is an input."""
    if STANDARD_INPUT in args.inputs and args.files_from == STANDARD_INPUT:
        args.parser.error("standard input holds either the list of --files-from - or the input -")
    with spooled_standard_input(args.inputs) as standard_input:
        if not args.inputs and args.files_from is None:
            args.parser.error("give at least one INPUT or --files-from")
        return body(args, standard_input)


def _csv_options(args: argparse.Namespace) -> CsvOptions:
    """How tables are read, from the options of ``parser.add_tables``."""
    if args.decimal == "," and args.delimiter == ",":
        args.parser.error("--decimal , needs another --delimiter than ,")
    return CsvOptions(
        delimiter=args.delimiter,
        header=args.header,
        layout=args.layout,
        skip_columns=args.skip_columns,
        allow_nonfinite=args.allow_nonfinite,
        decimal=args.decimal,
        missing=args.missing,
    )


def _run_fingerprint(args: argparse.Namespace, standard_input: str | None) -> int:
    options = RunOptions(
        args.J,
        args.Q,
        args.depth,
        args.sample_rate,
        args.mono,
        _csv_options(args),
        args.keep_going,
        args.chunk_rows,
        frame=args.frame,
        hop=args.hop,
        pad=args.pad,
    )
    # Everything about the command line itself is checked before any input is read.
    options.check()
    store = open_store(args.output)
    summary, done = _execute(args, store, options, standard_input)
    say = _Messages(args.command, quiet=args.quiet, verbose=args.verbose)
    settings = options.settings
    if store.resumable:
        say.out(
            f"wrote {args.output}: {_count_of(summary.signals, 'signal')} from "
            f"{_count_of(summary.inputs, 'input')} in {summary.seconds:.1f} s "
            f"(J={settings.J}, Q={settings.Q}, depth={settings.depth})"
        )
        recorded = f"{args.output.rstrip('/')}/{ERRORS_FILE}"
    else:
        done.sort(key=lambda info: info.position)
        width = max((len(info.key) for info in done), default=0)
        for info in done:
            say.out(f"{info.key:<{width}}  {_describe(info)}")
        norm = "" if summary.l1_norm_psi is None else f", l1_norm_psi={summary.l1_norm_psi:.7g}"
        say.out(
            f"wrote {args.output} (J={settings.J}, Q={settings.Q}, depth={settings.depth}{norm})"
        )
        recorded = f"{args.output} as __quorvel__/failures"
    return _failed_inputs(args.command, summary, recorded)


Runner = Callable[..., RunSummary]
"""Runs a collection: called with it, the Dask client (or None) and the
callbacks ``on_start``, ``on_part`` and ``on_rows`` of ``run``."""


def _execute(
    args: argparse.Namespace,
    store: RunStore | None,
    options: RunOptions | None,
    standard_input: str | None,
    runner: Runner | None = None,
    *,
    rows: str = "signal",
) -> tuple[RunSummary, list[InputInfo]]:
    """Runs a command's inputs into ``store`` with ``options`` (or through
    ``runner``), showing progress and what the inputs said; returns the
    summary, and the inputs done when the store is not resumable (an archive
    lists them at the end). ``rows`` names what an engine call counts."""
    if store is not None:
        check_run(store, workers=args.workers, client=None, resume=args.resume)
    if runner is None:
        assert store is not None and options is not None

        def runner(collection: Collection, client: Any, **callbacks: Any) -> RunSummary:
            assert store is not None and options is not None
            return run(
                collection,
                store,
                options,
                workers=args.workers,
                client=client,
                resume=args.resume,
                **callbacks,
            )

    collection = collect_inputs(
        args.inputs, files_from=args.files_from, standard_input=standard_input
    )
    say = _Messages(
        args.command, quiet=args.quiet, verbose=args.verbose, standard_input=standard_input
    )
    # Parts written in this process report every engine call, and the bar
    # counts signals (or frames); parts written elsewhere report when done,
    # and the bar counts inputs.
    bar: tqdm[Any] | None = None
    inputs = 0
    current: str | None = None
    done: list[InputInfo] = []

    def start(total: int, present: int, rows_told: bool) -> None:
        nonlocal bar, inputs
        for repair in store.repairs if isinstance(store, ParquetStore) else ():
            say.warning(repair)
        if present:
            say.out(
                f"{present} input{'' if present == 1 else 's'} already in "
                f"{args.output}; "
                f"{'adding' if args.command == 'index' else 'resuming with'} the other {total}"
            )
        inputs = total
        if not rows_told:
            bar = say.progress(total, "input", shown=total > 1)

    # The rows each input still has to come: worker processes tell of their
    # inputs in turns, so an input is new when none of its rows are awaited.
    awaited: dict[str, int] = {}

    def rows_done(key: str, count: int, total: int) -> None:
        nonlocal bar, current
        if bar is None:
            # Worth a bar only for a run of more than one engine call.
            bar = say.progress(0, rows, shown=inputs > 1 or count < total)
        if awaited.get(key, 0) <= 0:
            awaited[key] = total
            bar.total = (bar.total or 0) + total
        awaited[key] -= count
        if key != current:
            current = key
            bar.set_description_str(os.path.basename(key))
        bar.update(count)

    def part_done(result: PartResult) -> None:
        for info in result.done:
            for warning in info.warnings:
                say.warning(warning)
            if say.verbose:
                rate = "" if info.sample_rate is None else f" at {info.sample_rate:g} Hz"
                # Written through tqdm so that a running bar is redrawn below it.
                tqdm.write(f"{info.key}: {_describe(info)}{rate}, {info.seconds:.3f} s", sys.stderr)
        if store is not None and not store.resumable:
            # An archive's inputs are listed at the end; a dataset's are not
            # kept, so that memory does not grow with the number of inputs.
            done.extend(result.done)
        if current is None and bar is not None:
            bar.update(len(result.done) + len(result.failures))

    client = connect(args.scheduler) if args.scheduler else None
    if client is not None:
        _quiet_cluster_log()
    try:
        summary = runner(collection, client, on_part=part_done, on_start=start, on_rows=rows_done)
    finally:
        if bar is not None:
            bar.close()
        if client is not None:
            client.close()
    for message in summary.warnings:
        say.warning(message)
    skipped = collection.skipped_text()
    if skipped:
        say.out(skipped)
    return summary, done


def _failed_inputs(command: str, summary: RunSummary, recorded: str) -> int:
    """Lists the inputs a run kept going past, on standard error; the exit status."""
    if not summary.failures:
        return 0
    count = len(summary.failures)
    print(
        f"quorvel {command}: {_count_of(count, 'input')} failed (also recorded in {recorded}):",
        file=sys.stderr,
    )
    for failure in summary.failures:
        print(f"  {failure.key}: {failure.reason}", file=sys.stderr)
    return EXIT_SOME_FAILED


def run_features(args: argparse.Namespace) -> int:
    return _with_inputs(args, _run_features)


def _run_features(args: argparse.Namespace, standard_input: str | None) -> int:
    computation = feature_computation(
        DEFAULT_SETTINGS if args.settings is None else args.settings,
        args.pool,
        args.segments,
        args.log,
    )
    options = RunOptions(
        sample_rate=args.sample_rate,
        mono=args.mono,
        csv=_csv_options(args),
        keep_going=args.keep_going,
        frame=args.frame,
        hop=args.hop,
        computation=computation,
    )
    # Everything about the command line itself is checked before any input is read.
    options.check()
    store = feature_store(args.output, computation)
    summary, _ = _execute(args, store, options, standard_input)
    rows = "frames of " if args.frame is not None else ""
    _Messages(args.command, quiet=args.quiet, verbose=args.verbose).out(
        f"wrote {args.output}: {len(computation.names)} features of each of the "
        f"{rows}{_count_of(summary.signals, 'signal')} from "
        f"{_count_of(summary.inputs, 'input')} in {summary.seconds:.1f} s"
    )
    return _failed_inputs(args.command, summary, f"{args.output.rstrip('/')}/{ERRORS_FILE}")


def run_index(args: argparse.Namespace) -> int:
    if args.remove and args.merge:
        args.parser.error("--remove and --merge are two runs")
    if args.remove or args.merge:
        flag = "--remove" if args.remove else "--merge"
        if args.inputs or args.files_from is not None:
            args.parser.error(f"{flag} takes no INPUT: change, then add, in two runs")
        return _change_library(args)
    return _with_inputs(args, _run_index)


def _change_library(args: argparse.Namespace) -> int:
    """Removes recordings from a library (--remove) or merges another into it
    (--merge), as a new generation."""
    from quorvel.identify.library import merge_libraries, remove_recordings

    try:
        if args.remove:
            library = remove_recordings(args.output, args.remove)
            done = f"{len(set(args.remove))} removed"
        else:
            library = merge_libraries(args.output, args.merge)
            done = f"merged from {args.merge}"
    except (LibraryError, ValueError) as err:
        raise OutputError(str(err)) from None
    _Messages(args.command, quiet=args.quiet, verbose=args.verbose).out(
        f"wrote {args.output}: {_count_of(len(library), 'recording')} "
        f"({library.hours:.2f} h of audio; {done})"
    )
    return 0


def run_list(args: argparse.Namespace) -> int:
    """Lists a library's recordings: key, seconds, frames."""
    try:
        entries = Library.open(args.library, verify=False).entries()
    except LibraryError as err:
        raise OutputError(str(err)) from None
    if args.format == "json":
        print(json.dumps([entry._asdict() for entry in entries], indent=1))
        return 0
    rows = [[e.key, f"{e.seconds:.3f}", str(e.frames)] for e in entries]
    names = ["key", "seconds", "frames"]
    if args.format == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(names)
        writer.writerows(rows)
        return 0
    widths = [max([len(n)] + [len(r[i]) for r in rows]) for i, n in enumerate(names)]
    for row in [names, *rows]:
        cells = [row[0].ljust(widths[0]), *(c.rjust(w) for c, w in zip(row[1:], widths[1:]))]
        print("  ".join(cells).rstrip())
    return 0


def _run_index(args: argparse.Namespace, standard_input: str | None) -> int:
    built: list[Library] = []

    def runner(collection: Collection, client: Any, **callbacks: Any) -> RunSummary:
        summary, library = index_collection(
            args.output,
            collection,
            workers=args.workers,
            client=client,
            keep_going=args.keep_going,
            resume=args.resume,
            **callbacks,
        )
        built.append(library)
        return summary

    try:
        summary, _ = _execute(args, None, None, standard_input, runner, rows="recording")
    except LibraryError as err:
        raise OutputError(str(err)) from None
    library = built[0]
    present = f", {summary.present} already there" if summary.present else ""
    _Messages(args.command, quiet=args.quiet, verbose=args.verbose).out(
        f"wrote {args.output}: {_count_of(len(library), 'recording')} "
        f"({library.hours:.2f} h of audio; {summary.inputs} added{present}) "
        f"in {summary.seconds:.1f} s"
    )
    recorded = os.path.join(args.output, DESCRIPTORS, ERRORS_FILE)
    return _failed_inputs(args.command, summary, recorded)


def _quiet_cluster_log() -> None:
    """Keeps Dask's own log off standard error: a cluster lost during the run is
    reported in the command's one line, not in Dask's tracebacks besides it."""
    # Dask gives several of its loggers (and those of the libraries it runs
    # on) handlers of their own that write to standard error.
    families = ("distributed", "tornado", "bokeh")
    names = [
        name
        for name in logging.Logger.manager.loggerDict
        if name in families or name.startswith(tuple(f"{family}." for family in families))
    ]
    for name in dict.fromkeys([*families, *names]):
        log = logging.getLogger(name)
        for handler in list(log.handlers):
            log.removeHandler(handler)
        log.addHandler(logging.NullHandler())
        log.propagate = False


def _describe(info: InputInfo) -> str:
    """The signals of an input, and its frames: ``2 signals of 4000 samples, 3 frames ...``."""
    text = shape_text(info.signal_shape or info.shape)
    if info.frame_length is not None:
        count = info.shape[-2]
        text += (
            f", {count} frame{'' if count == 1 else 's'} of {info.frame_length} "
            f"every {info.frame_hop}"
        )
    return text


def _count_of(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


class _Messages:
    """What a run prints besides errors, by --quiet and --verbose."""

    def __init__(
        self, command: str, *, quiet: bool, verbose: bool, standard_input: str | None = None
    ) -> None:
        self.command = command
        self.quiet = quiet
        self.verbose = verbose
        # The file that holds what standard input held, named as the user knows it.
        self._standard_input = standard_input

    def out(self, line: str) -> None:
        if not self.quiet:
            # Through tqdm, so that a running bar is redrawn below the line
            # instead of being broken into; without a bar it is a plain print.
            tqdm.write(line, sys.stdout)

    def warning(self, line: str) -> None:
        if not self.quiet:
            if self._standard_input is not None:
                line = line.replace(self._standard_input, "standard input")
            tqdm.write(f"quorvel {self.command}: warning: {line}", sys.stderr)

    def progress(self, total: int, unit: str, *, shown: bool) -> tqdm[Any]:
        # A bar only where someone watches it: on a terminal, and only for a
        # run long enough to take more than one step.
        return tqdm(
            total=total,
            unit=unit,
            file=sys.stderr,
            desc=f"{unit}s",
            dynamic_ncols=True,
            disable=self.quiet or not sys.stderr.isatty() or not shown,
        )


def run_match(args: argparse.Namespace) -> int:
    """Finds each query (or each of its segments) in an identification library."""
    from quorvel.identify import Library, LibraryError

    refusal = _not_a_library(args.against)
    if refusal is not None:
        raise OutputError(refusal)
    try:
        library = Library.open(args.against, verify=False)
    except LibraryError as err:
        raise OutputError(str(err)) from None
    results: list[_Result] = []
    failed: list[str] = []  # each message names its query
    for query in args.queries:
        try:
            signal = _read_query(query)
        except InputError as err:
            if not args.keep_going:
                raise
            failed.append(err.worded(flag_spelling))
            continue
        try:
            results.extend(
                _match_query(library, query, signal, args.top, args.segment, args.threshold)
            )
        except LibraryError as err:
            # Damage found as the query read the library's blocks.
            raise OutputError(str(err)) from None
    _print_results(results, args.format, segmented=args.segment is not None)
    if failed:
        print(
            f"quorvel match: {_count_of(len(failed), 'query')} could not be read:",
            file=sys.stderr,
        )
        for reason in failed:
            print(f"  {reason}", file=sys.stderr)
        return EXIT_SOME_FAILED
    return 0


@dataclasses.dataclass(frozen=True)
class _Result:
    """The matches of one query, or of one segment of it (``segment`` its start in s)."""

    query: str
    segment: float | None
    matches: list[Any]


def _not_a_library(path: str) -> str | None:
    """Why ``path`` is refused before it is opened as a library: a fingerprint
    archive or dataset, which holds no frame codes to identify with."""
    from quorvel.stores.parquet import MANIFEST_FILE, STATE_FILE

    fingerprints = (os.path.isfile(path) and path.endswith(".npz")) or (
        os.path.isdir(path)
        and any(os.path.exists(os.path.join(path, name)) for name in (STATE_FILE, MANIFEST_FILE))
    )
    if not fingerprints:
        return None
    return (
        f"{path}: fingerprints written by quorvel fingerprint, not an identification "
        "library; build a library from the recordings with quorvel index "
        "(quorvel index RECORDINGS... -o LIBRARY) and match against it"
    )


def _read_query(path: str) -> Any:
    """The query as the library describes it: mono, at the library's rate."""
    from quorvel.identify import descriptors as d
    from quorvel.reading.signals import read_signals

    signals = read_signals(path, sample_rate=d.RATE, mono=True)
    if signals.sample_rate is None:
        raise InputError(
            f"{path}: not a recording ({signals.source_format} has no sample rate); "
            "a query is an audio file"
        )
    data = signals.data
    return data[0] if data.ndim == 2 else data


def _match_query(
    library: Any,
    query: str,
    signal: Any,
    top: int,
    segment: float | None,
    threshold: float | None,
) -> list[_Result]:
    from quorvel.identify import THRESHOLD
    from quorvel.identify import descriptors as d

    bar = THRESHOLD if threshold is None else threshold
    if segment is None:
        return [_Result(query, None, library.match(signal, d.RATE, top, threshold=bar))]
    # Segments start every DURATION; the last one is what remains.
    length = max(1, round(segment * d.RATE))
    return [
        _Result(
            query,
            start / d.RATE,
            library.match(signal[start : start + length], d.RATE, top, threshold=bar),
        )
        for start in range(0, max(1, signal.shape[0]), length)
    ]


# The fields of a match as printed, after its key, each a number in the
# output (three decimals in the table and CSV).
_MATCH_FIELDS = ("score", "offset", "query_start", "query_end", "start", "end")


def _print_results(results: list[_Result], form: str, *, segmented: bool) -> None:
    if form == "json":
        out = []
        for result in results:
            item: dict[str, Any] = {"query": result.query}
            if segmented:
                item["segment"] = result.segment
            item["matches"] = [
                {"key": m.key, **{name: getattr(m, name) for name in _MATCH_FIELDS}}
                for m in result.matches
            ]
            out.append(item)
        print(json.dumps(out, indent=1))
        return
    names = ["query", *(["segment"] if segmented else []), "key", *_MATCH_FIELDS]
    rows = []
    for result in results:
        lead = [result.query, *([f"{result.segment:.3f}"] if segmented else [])]
        if not result.matches:
            rows.append([*lead, "", *("" for _ in _MATCH_FIELDS)])
        for m in result.matches:
            rows.append([*lead, m.key, *(f"{getattr(m, name):.3f}" for name in _MATCH_FIELDS)])
    if form == "csv":
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(names)
        writer.writerows(rows)
        return
    widths = [max([len(name)] + [len(row[i]) for row in rows]) for i, name in enumerate(names)]
    text_columns = {names.index("query"), names.index("key")}
    for row in [names, *rows]:
        print(
            "  ".join(
                cell.ljust(width) if i in text_columns else cell.rjust(width)
                for i, (cell, width) in enumerate(zip(row, widths))
            ).rstrip()
        )


def run_verify(args: argparse.Namespace) -> int:
    """Checks a store or a library in place: exit 0 when sound, 1 with one line per problem."""
    from quorvel.identify.verifying import verify

    report = verify(args.store)
    if report.problems:
        for found in report.problems:
            print(found.worded(flag_spelling))
        return EXIT_FAILED
    if report.kind == "library":
        print(
            f"{args.store}: sound ({_count_of(report.inputs, 'recording')}, "
            f"{_count_of(report.rows, 'frame')}; sizes and SHA-256 digests match)"
        )
        return 0
    what = (
        f"{_count_of(report.parts, 'part')}, " if report.kind == "parquet" else ""
    ) + f"{_count_of(report.inputs, 'input')}, {_count_of(report.rows, 'row')}"
    checks = "sizes, SHA-256 digests and page checksums" if report.kind == "parquet" else "CRCs"
    print(f"{args.store}: sound ({what}; {checks} match)")
    return 0


def run_demo(args: argparse.Namespace) -> int:
    from quorvel import demo

    try:
        demo.run(args.output)
    except OSError as err:
        raise OutputError(f"cannot write {args.output}: {err.strerror or err}") from None
    return 0
