"""The one driver of a run: inputs in, parts out, into whichever store.

``run`` checks everything that can be checked before any input is read,
readies the store, plans the parts once and has them written in this
process, in worker processes or on a Dask cluster, handing each finished part
to the store; the store completes the output at the end and removes what
the run left behind however it ends. ``fingerprint_files`` is the library's
way in; the command line ``quorvel fingerprint`` calls ``run`` itself.
"""

from __future__ import annotations

import os
import time
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from quorvel.errors import InputWarning, SettingsError
from quorvel.reading.collect import Collection, collect_inputs
from quorvel.reading.signals import CsvOptions, mixed_rate_warning
from quorvel.running.cluster import distributed_module, with_dask
from quorvel.running.parts import Progress
from quorvel.running.plan import RunOptions, plan_parts
from quorvel.running.pool import Results, in_process, with_pool
from quorvel.settings import check_count
from quorvel.stores import RunStore, open_store, store_kind
from quorvel.stores.base import match_stored
from quorvel.stores.records import Failure, PartResult


@dataclass
class RunSummary:
    """What a run of ``fingerprint_files`` did.

    ``signals`` and ``inputs`` count what this run fingerprinted; ``present``
    the inputs found already done (with ``resume``); ``failures`` the inputs
    skipped with ``keep_going`` (key, input, reason); ``hidden``,
    ``unknown`` and ``special`` (pipes, sockets and devices, never opened)
    the files that walking folders left out; ``seconds`` the
    wall-clock time of the run and ``cpu_seconds`` the processor time its
    parts took, in whichever processes wrote them; ``l1_norm_psi`` the
    normalisation the engine reported (None when no input was fingerprinted);
    ``warnings`` what the run as a whole gives to think about (inputs read at
    different sample rates), one line each; ``sample_rates`` the rates of the
    inputs this run fingerprinted (those that have one).

    Attributes
    ----------
    signals, inputs : int
        Signals (rows, or frames) and inputs this run fingerprinted.
    failures : list
        The inputs skipped with ``keep_going``: key, input and reason.
    seconds, cpu_seconds : float
        Wall-clock time of the run, and processor time of its parts.
    present : int
        Inputs found already done, with ``resume``.
    hidden, unknown, special : int
        Files that walking folders left out: hidden, of unknown type, and
        pipes, sockets or devices.
    l1_norm_psi : float or None
        The normalisation the engine reported.
    warnings : list of str
        What the run as a whole gives to think about, one line each.
    sample_rates : list of float
        The rates of the inputs fingerprinted, where they have one.

    Examples
    --------
    >>> import numpy as np, quorvel
    >>> np.save("good.npy", np.ones(128, np.float32))
    >>> with open("bad.csv", "w") as table:
    ...     _ = table.write("1,,3\\n4,5,6\\n")
    >>> summary = quorvel.fingerprint_files(["good.npy", "bad.csv"], "run.npz", keep_going=True)
    >>> summary.inputs, summary.signals, len(summary.failures)
    (1, 1, 1)
    """

    signals: int = 0
    inputs: int = 0
    failures: list[Failure] = field(default_factory=list)
    seconds: float = 0.0
    present: int = 0
    hidden: int = 0
    unknown: int = 0
    parts: int = 0
    cpu_seconds: float = 0.0
    l1_norm_psi: float | None = None
    special: int = 0
    warnings: list[str] = field(default_factory=list)
    sample_rates: set[float] = field(default_factory=set)


def check_run(store: RunStore, *, workers: int | None, client: Any, resume: bool) -> None:
    """Refuses, before any input is read, ways of running that this store cannot take."""
    check_count("workers", workers)
    if resume and not store.resumable:
        raise SettingsError(
            "resume",
            resume,
            "{resume=True} completes a Parquet dataset (NAME.parquet); an .npz "
            "archive is always written whole",
        )
    if client is not None:
        distributed_module()


def run(
    collection: Collection,
    store: RunStore,
    options: RunOptions,
    *,
    workers: int | None = None,
    client: Any = None,
    resume: bool = False,
    per_part: int | None = None,
    on_start: Callable[[int, int, bool], None] | None = None,
    on_part: Callable[[PartResult], None] | None = None,
    on_rows: Progress | None = None,
) -> RunSummary:
    """Fingerprints every input of ``collection`` into ``store``.

    ``workers`` processes write the parts (default: the cores this process
    may use for a resumable store, one otherwise; 1 works in this process),
    or the Dask cluster of ``client`` does. ``on_start(parts' inputs,
    inputs already present, whether on_rows is told)`` is called once the
    parts are planned, ``on_part`` with each finished part, and, when the
    parts are written in this process or its worker processes (not on a
    cluster), ``on_rows`` after each engine call.
    """
    started = time.perf_counter()
    options.check()
    check_run(store, workers=workers, client=client, resume=resume)
    store.check_inputs(collection.inputs)
    # Inside the try: a run stopped while it readies the store still lets go
    # of the store's lock and leaves nothing behind.
    try:
        present = store.begin(options.settings, options.identity(), resume)
        inputs = collection.inputs
        if present:
            # Inputs already done are known by where they are read as well as
            # by their keys, which depend on the working directory.
            inputs = match_stored(inputs, present, store.locations(), store.shown)
        store.start()
        tasks = plan_parts(store.target(), inputs, options, present, per_part)
        summary = RunSummary(
            present=sum(1 for item in inputs if item.key in present),
            hidden=collection.hidden,
            unknown=collection.unknown,
            special=collection.special,
        )
        if workers is None:
            workers = (os.process_cpu_count() or 1) if store.resumable else 1
        here = client is None and (workers <= 1 or len(tasks) <= 1)
        if on_start is not None:
            # Worker processes tell of their engine calls as this one does;
            # only a cluster's workers report each part when it is done.
            on_start(sum(len(task.jobs) for task in tasks), summary.present, client is None)
        results: Results
        if client is not None:
            results = with_dask(tasks, client)
        elif here:
            results = in_process(tasks, on_rows)
        else:
            results = with_pool(tasks, workers, on_rows)
        norms: list[float] = []
        # Closing the generator stops its workers whatever ends the loop.
        try:
            for result in results:
                store.accept(result)
                # An input written in ranges of frames counts once.
                summary.inputs += sum(1 for info in result.done if info.first)
                summary.signals += result.signals
                summary.failures.extend(result.failures)
                summary.parts += 1
                summary.cpu_seconds += result.cpu_seconds
                summary.sample_rates.update(
                    info.sample_rate for info in result.done if info.sample_rate is not None
                )
                if result.l1_norm_psi is not None:
                    norms.append(result.l1_norm_psi)
                if on_part is not None:
                    on_part(result)
        finally:
            results.close()
        order = {item.key: position for position, item in enumerate(inputs)}
        summary.failures.sort(key=lambda failure: order.get(failure.key, 0))
        summary.l1_norm_psi = norms[0] if norms else None
        mixed = mixed_rate_warning(summary.sample_rates)
        if mixed is not None:
            summary.warnings.append(mixed)
        store.finish(summary.failures, summary.l1_norm_psi)
    finally:
        store.close()
    summary.seconds = time.perf_counter() - started
    return summary


def fingerprint_files(
    inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    output: str | os.PathLike[str],
    *,
    J: int = 8,
    Q: int = 1,
    depth: int = 2,
    workers: int | None = None,
    client: Any = None,
    resume: bool = False,
    keep_going: bool = False,
    sample_rate: float | str | None = None,
    mono: bool = False,
    frame: int | str | None = None,
    hop: int | str | None = None,
    chunk_rows: int | None = None,
    part_inputs: int | None = None,
    pad: bool = True,
    **csv_options: Any,
) -> RunSummary:
    """Fingerprints many files into an .npz archive or a Parquet dataset at ``output``.

    ``output`` names the store: ``NAME.npz``, one archive written whole (as
    ``quorvel fingerprint`` writes it), or ``NAME.parquet``, a dataset folder
    of parts (a local folder or an fsspec URL); any other name is refused.

    ``inputs`` is a file, folder, glob pattern or fsspec URL, or a list of
    them, expanded as the command line expands them (folders walked, hidden
    files and unknown types skipped). Each input is read as ``read_signals``
    reads it (``sample_rate``, ``mono`` and the CSV options mean the same);
    ``frame`` and ``hop`` cut signals into frames as for ``fingerprint_file``
    (in a dataset, one table row per frame, with its first sample in the
    column ``start``).

    The work runs in ``workers`` processes (default: the cores this process
    may use for a dataset, 1 for an archive; 1 runs in this process), or on
    the Dask cluster of ``client`` (a ``distributed.Client``), whose workers
    must reach the inputs and ``output``. Every way gives the same output.
    ``keep_going`` skips inputs that cannot be read and lists them in the
    summary and in the output (the dataset's ``_errors`` file, the archive's
    ``__quorvel__/failures``). ``resume`` completes an interrupted dataset
    run with the same settings; it is for datasets only, since an archive is
    always written whole. ``part_inputs`` sets how many inputs go to one part.

    Each signal (or frame) is zero-padded to the next power of two before
    the engine and its fingerprint cropped back to its own length, so that
    fingerprints of recordings of different lengths compare; ``pad=False``
    gives the engine's own result for each signal as it is. Inputs read at
    different sample rates give an InputWarning naming the rates (their
    fingerprints do not compare); each input's rate is stored with it.

    Returns a ``RunSummary``. Raises SettingsError (a ValueError naming the
    argument in its ``field``) for arguments no input can be fingerprinted
    with, InputError for a bad input (without ``keep_going``), and
    OutputError when the output cannot be written.

    Parameters
    ----------
    inputs : str, os.PathLike or sequence of them
        Files, folders, glob patterns or fsspec URLs.
    output : str or os.PathLike
        ``NAME.npz`` (an archive) or ``NAME.parquet`` (a dataset folder or URL).
    J, Q, depth : int, default 8, 1, 2
        Octaves, responses per octave and layers.
    workers : int, optional
        Worker processes (default: the usable cores for a dataset, 1 for an
        archive; 1 works in this process).
    client : distributed.Client, optional
        Run on this Dask cluster instead (needs ``quorvel[dask]``).
    resume : bool, default False
        Complete an interrupted dataset, skipping the inputs it holds.
    keep_going : bool, default False
        Skip inputs that cannot be read, listing them, instead of stopping.
    sample_rate : float or str, optional
        Resample every recording to this rate.
    mono : bool, default False
        Average each recording's channels into one signal.
    frame, hop : int or str, optional
        Fingerprint in frames, as ``fingerprint_file`` does.
    chunk_rows : int, optional
        Signals per engine call (default: as many as fit in about 64 MiB).
    part_inputs : int, optional
        Inputs per part of a dataset.
    pad : bool, default True
        Zero-pad each signal (or frame) to the next power of two first.
    **csv_options
        For text tables, the fields of ``CsvOptions``.

    Returns
    -------
    RunSummary
        What the run did: signals and inputs fingerprinted, failures, time.

    Raises
    ------
    SettingsError
        For arguments no input can be fingerprinted with, or an output named
        neither ``NAME.npz`` nor ``NAME.parquet``.
    InputError
        For an input that cannot be used (without ``keep_going``).
    OutputError
        When the output cannot be written (``DatasetError`` when ``resume``
        finds a dataset that is not as written).

    Examples
    --------
    >>> import os
    >>> import numpy as np, quorvel
    >>> os.makedirs("arrays")
    >>> for name in ("a", "b", "c"):
    ...     np.save(f"arrays/{name}.npy", np.ones((2, 256), np.float32))
    >>> summary = quorvel.fingerprint_files("arrays", "arrays.npz", J=6, depth=1)
    >>> summary.inputs, summary.signals, summary.failures
    (3, 6, [])
    >>> sorted(quorvel.load_fingerprints("arrays.npz"))
    ['arrays/a.npy', 'arrays/b.npy', 'arrays/c.npy']
    >>> quorvel.fingerprint_files("arrays", "arrays.txt")
    Traceback (most recent call last):
      ...
    quorvel.errors.SettingsError: output arrays.txt is neither an .npz archive
    (NAME.npz) nor a Parquet dataset folder (NAME.parquet); name it as one of the two
    """
    target = os.fspath(output)
    store_kind(target)
    options = RunOptions(
        J,
        Q,
        depth,
        sample_rate,
        mono,
        CsvOptions(**csv_options),
        keep_going,
        chunk_rows,
        frame=frame,
        hop=hop,
        pad=bool(pad),
    )
    options.check()
    return run_named(
        inputs,
        open_store(target),
        options,
        workers=workers,
        client=client,
        resume=resume,
        part_inputs=part_inputs,
    )


def run_named(
    inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    store: RunStore,
    options: RunOptions,
    *,
    workers: int | None,
    client: Any,
    resume: bool,
    part_inputs: int | None,
) -> RunSummary:
    """The library's runs from named inputs (a path or a list of them) into
    ``store``: the ways of running checked, the inputs collected as the
    command line collects them, the run, and its warnings issued as
    InputWarning to the caller of the library's function."""
    check_run(store, workers=workers, client=client, resume=resume)
    check_count("part_inputs", part_inputs)
    named = (
        [os.fspath(inputs)]
        if isinstance(inputs, (str, os.PathLike))
        else [os.fspath(item) for item in inputs]
    )
    summary = run(
        collect_inputs(named),
        store,
        options,
        workers=workers,
        client=client,
        resume=resume,
        per_part=part_inputs,
    )
    for message in summary.warnings:
        warnings.warn(message, InputWarning, stacklevel=3)
    return summary
