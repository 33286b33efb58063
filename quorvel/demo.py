"""``quorvel demo``: fingerprints of labelled example signals and of their copies.

Eight original signals (two tones, two chirps, two click trains, two kinds of
noise) each get a copy shifted in time and a copy with added noise. All 24 go
through the engine in one batch with the default configuration. A copy is
matched to the original whose fingerprint is most similar to its own.

Similarity compares the fingerprints' values sorted by size. A fingerprint is
an envelope over time, and shifting a signal moves that envelope without
changing the values in it; sorting discards where in time a value occurs and
keeps how large the values are and how they are spread.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

import quorvel
from quorvel import similarity

if TYPE_CHECKING:
    from matplotlib.figure import Figure

SAMPLE_RATE = 8000  # Hz; only used to give the signals familiar units
LENGTH = 2048  # samples per signal, 256 ms
SHIFT = 400  # samples a shifted copy is rotated by, 50 ms
SNR_DB = 20.0  # signal-to-noise ratio of a noisy copy
SEED = 1  # fixed, so that every run prints the same table
CONFIG = (8, 1, 2)  # J, Q, depth: the engine's default configuration
TABLE_WIDTH = 80  # characters per printed line


@dataclass(frozen=True)
class Batch:
    """The demo's signals: originals first, then a shifted and a noisy copy of each.

    Attributes
    ----------
    originals : list of str
        The names of the eight originals.
    labels : list of str
        The name of every signal, copies included (``"tone 440 Hz, noisy"``).
    source : list of int
        For each signal, the index of its original.
    signals : numpy.ndarray
        float32, one signal per row: the originals, then for each its shifted
        and its noisy copy.

    Examples
    --------
    >>> from quorvel import demo
    >>> batch = demo.make_batch()
    >>> batch.signals.shape, batch.originals[0], batch.labels[8], batch.source[8]
    ((24, 2048), 'tone 440 Hz', 'tone 440 Hz, shifted', 0)
    """

    originals: list[str]
    labels: list[str]
    source: list[int]  # for each signal, the index of its original
    signals: NDArray[np.float32]  # one signal per row


def make_batch() -> Batch:
    """The demonstration's 24 signals, the same on every call.

    Eight originals of ``LENGTH`` samples at ``SAMPLE_RATE`` (two tones, two
    chirps, two click trains, white and brown noise), then for each a copy
    rotated by ``SHIFT`` samples and a copy with white noise at ``SNR_DB``.

    Returns
    -------
    Batch
        The signals with their names and originals.

    Raises
    ------
    MemoryError
        Only when 200 kB cannot be had.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel import demo
    >>> batch = demo.make_batch()
    >>> shifted = batch.signals[8]  # the first original's shifted copy
    >>> bool(np.array_equal(shifted, np.roll(batch.signals[0], demo.SHIFT)))
    True
    """
    rng = np.random.default_rng(SEED)
    t = np.arange(LENGTH) / SAMPLE_RATE
    duration = LENGTH / SAMPLE_RATE

    def tone(hz: float) -> NDArray[np.float64]:
        return np.sin(2 * np.pi * hz * t)

    def chirp(start_hz: float, end_hz: float) -> NDArray[np.float64]:
        sweep = (end_hz - start_hz) / duration
        return np.sin(2 * np.pi * (start_hz * t + sweep * t * t / 2))

    def clicks(per_second: float) -> NDArray[np.float64]:
        x = np.zeros(LENGTH)
        x[(np.arange(0, duration, 1 / per_second) * SAMPLE_RATE).astype(int)] = 1.0
        return x

    originals = {
        "tone 440 Hz": tone(440),
        "tone 1 kHz": tone(1000),
        "chirp 100-600 Hz": chirp(100, 600),
        "chirp 0.5-3 kHz": chirp(500, 3000),
        "clicks 30/s": clicks(30),
        "clicks 125/s": clicks(125),
        "white noise": 0.5 * rng.standard_normal(LENGTH),
        "brown noise": np.cumsum(rng.standard_normal(LENGTH)) / np.sqrt(LENGTH),
    }
    labels = list(originals)
    rows = list(originals.values())
    source = list(range(len(rows)))
    for index, (name, x) in enumerate(originals.items()):
        noise_rms = np.sqrt(np.mean(x * x)) * 10 ** (-SNR_DB / 20)
        labels += [f"{name}, shifted", f"{name}, noisy"]
        rows += [np.roll(x, SHIFT), x + noise_rms * rng.standard_normal(LENGTH)]
        source += [index, index]
    return Batch(list(originals), labels, source, np.stack(rows).astype(np.float32))


def table(batch: Batch, scores: NDArray[np.float64]) -> list[str]:
    """The similarity table: one line per copy, one column per original.

    Parameters
    ----------
    batch : Batch
        The demonstration's signals.
    scores : numpy.ndarray
        The similarity of each copy (row) to each original (column).

    Returns
    -------
    list of str
        The lines ``quorvel demo`` prints, legend first.

    Raises
    ------
    IndexError
        For ``scores`` with fewer rows or columns than the batch has copies
        or originals.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel import demo
    >>> batch = demo.make_batch()
    >>> perfect = np.tile(np.eye(8), (1, 2)).reshape(16, 8)  # each copy equal to its own
    >>> demo.table(batch, perfect)[-1]
    '* marks the closest original: 16 of 16 copies are closest to their own.'
    """
    count = len(batch.originals)
    legend = [f"{i + 1} {name}" for i, name in enumerate(batch.originals)]
    item_width = max(map(len, legend)) + 3
    per_line = max(1, (TABLE_WIDTH - len("originals: ")) // item_width)
    lines = []
    for first in range(0, count, per_line):
        items = "".join(f"{item:<{item_width}}" for item in legend[first : first + per_line])
        lines.append(("originals: " if first == 0 else " " * 11) + items.rstrip())
    lines.append("")

    label_width = max(map(len, batch.labels)) + 1
    lines.append(
        f"{'copy':<{label_width}}" + "".join(f"{i + 1:>5} " for i in range(count)) + " best"
    )
    matched = 0
    for row, label in enumerate(batch.labels[count:], start=count):
        best = int(np.argmax(scores[row - count]))
        cells = "".join(
            f"{s:5.2f}" + ("*" if i == best else " ") for i, s in enumerate(scores[row - count])
        )
        right = best == batch.source[row]
        matched += right
        verdict = "ok" if right else "WRONG"
        lines.append(f"{label:<{label_width}}{cells}{best + 1:>3} {verdict}")
    lines += [
        "",
        f"* marks the closest original: {matched} of {len(batch.labels) - count} "
        "copies are closest to their own.",
    ]
    return lines


def run(png_path: str) -> None:
    """Print the demonstration's table and draw its picture into ``png_path``.

    What ``quorvel demo`` does: fingerprint the batch of ``make_batch`` with
    ``CONFIG``, print the similarity of each copy to each original, and
    save ``draw``'s figure (without matplotlib, print how to get it).

    Parameters
    ----------
    png_path : str
        Where the picture is written.

    Returns
    -------
    None

    Raises
    ------
    OSError
        When the picture cannot be written.

    Examples
    --------
    >>> import os
    >>> from quorvel import demo
    >>> demo.run("demo.png")  # doctest: +ELLIPSIS
    Quorvel demo: 8 signals, each with a copy shifted by 50 ms and a copy with
    ...
    Wrote demo.png: each signal beside its fingerprints.
    >>> os.path.getsize("demo.png") > 0
    True
    """
    batch = make_batch()
    cfg = quorvel.WSTConfig(*CONFIG)
    fingerprints = quorvel.fingerprint(batch.signals, cfg)

    count = len(batch.originals)
    rows, length = batch.signals.shape
    print(
        f"Quorvel demo: {count} signals, each with a copy shifted by "
        f"{1000 * SHIFT // SAMPLE_RATE} ms and a copy with"
    )
    print(
        f"noise at {SNR_DB:g} dB SNR; {rows} signals of {length} samples at "
        f"{SAMPLE_RATE // 1000} kHz, fingerprinted in one"
    )
    print(f"batch with J={cfg.J}, Q={cfg.Q}, depth={cfg.depth}.")
    print()
    print("Similarity of each copy's fingerprint to each original's, from 0 to 1 (equal).")
    print("It compares the fingerprints' values sorted by size, so a shift in time does")
    print("not count.")
    print()
    scores = similarity(fingerprints[count:], fingerprints[:count])
    print("\n".join(table(batch, scores)))
    print()

    try:
        import matplotlib  # noqa: F401  (only asked whether it is there)
    except ImportError:
        print(
            "No picture: matplotlib is not installed. Install the plot extra "
            "(pip install 'quorvel[plot]')"
        )
        print(f"to get {os.path.basename(png_path)}.")
        return
    draw(batch, fingerprints, scores).savefig(png_path, dpi=100)
    print(f"Wrote {png_path}: each signal beside its fingerprints.")


def draw(batch: Batch, fingerprints: NDArray[np.float32], scores: NDArray[np.float64]) -> Figure:
    """Signals on the left, fingerprints in the middle, sorted values on the right.

    Parameters
    ----------
    batch : Batch
        The demonstration's signals.
    fingerprints : numpy.ndarray
        Their fingerprints, one per row.
    scores : numpy.ndarray
        The similarity of each copy to each original.

    Returns
    -------
    matplotlib.figure.Figure
        One row per original; not attached to pyplot.

    Raises
    ------
    ImportError
        Without matplotlib (the extra ``quorvel[plot]``).

    Examples
    --------
    >>> import quorvel
    >>> from quorvel import demo
    >>> batch = demo.make_batch()
    >>> fps = quorvel.fingerprint(batch.signals, quorvel.WSTConfig(*demo.CONFIG))
    >>> figure = demo.draw(batch, fps, quorvel.similarity(fps[8:], fps[:8]))
    >>> len(figure.axes)  # 8 rows of 3 panels
    24
    """
    from matplotlib.figure import Figure

    count = len(batch.originals)
    time_ms = np.arange(LENGTH) * 1000 / SAMPLE_RATE
    figure = Figure(figsize=(15, 2.0 * count + 1.2), layout="constrained")
    axes = figure.subplots(count, 3, sharex="col", width_ratios=[1.0, 1.0, 0.55])
    # Copies first and thin, the original last and thick, so it stays visible.
    styles = [("noisy", "#3b8fe0", 0.9), ("shifted", "#e8870c", 0.9), ("original", "#1b1b1b", 1.8)]

    for index, name in enumerate(batch.originals):
        shifted, noisy = [row for row, s in enumerate(batch.source) if s == index and row != index]
        signal_axes, print_axes, sorted_axes = axes[index]
        signal_axes.plot(time_ms, batch.signals[index], color="#1b1b1b", lw=0.5)
        signal_axes.set_ylabel(name, rotation=0, ha="right", va="center", fontsize=12)
        for row, (style, colour, width) in zip([noisy, shifted, index], styles):
            print_axes.plot(time_ms, fingerprints[row], color=colour, lw=width, label=style)
            sorted_axes.plot(np.sort(fingerprints[row]), color=colour, lw=width)
        sorted_axes.text(
            0.04,
            0.95,
            f"similarity to the original\n"
            f"shifted {scores[shifted - count, index]:.2f}   "
            f"noisy {scores[noisy - count, index]:.2f}",
            transform=sorted_axes.transAxes,
            va="top",
            fontsize=9,
            bbox={"facecolor": "white", "edgecolor": "#bbbbbb", "alpha": 0.9},
        )
        for ax in axes[index]:
            ax.tick_params(labelsize=8)
            ax.grid(alpha=0.25)
        sorted_axes.set_xticks([])

    axes[0, 0].set_title("signal", fontsize=12)
    axes[0, 1].set_title(
        "fingerprints over time: original (black),\nshifted copy (orange), noisy copy (blue)",
        fontsize=12,
    )
    axes[0, 2].set_title("fingerprint values, sorted\n(what the table compares)", fontsize=12)
    handles, names = axes[0, 1].get_legend_handles_labels()
    figure.legend(
        handles[::-1], names[::-1], loc="outside lower center", ncols=3, fontsize=11, frameon=False
    )
    axes[-1, 0].set_xlabel("time (ms)")
    axes[-1, 1].set_xlabel("time (ms)")
    axes[-1, 2].set_xlabel("rank")
    figure.suptitle(
        f"quorvel demo: {count} signals and their fingerprints "
        f"(J={CONFIG[0]}, Q={CONFIG[1]}, depth={CONFIG[2]})",
        fontsize=15,
    )
    return figure
