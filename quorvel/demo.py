"""``quorvel demo``: fingerprints of labelled example signals and of their copies.

Eight original sounds (two tones, two chirps, two click trains, two kinds of
noise) each get a copy delayed by 50 ms and a copy with added noise. All 24 go
through the engine in one batch with the default configuration. A copy is
matched to the original whose fingerprint is most similar to its own.

Every signal lasts 256 ms: a sound of 206 ms that fades in and out over 10 ms,
and 50 ms of silence. An original is the sound, then the silence; its delayed
copy is the silence, then the sound: a real delay, which loses nothing of the
sound. The fingerprint of the delayed copy is the original's, moved along by
the same 50 ms. (The silence also makes this delay the same array as a
circular shift of the original by 50 ms, ``np.roll``; a delay of a signal that
does not end in silence would cut its end off.)

The engine's filters wrap around the ends of a signal, as if it repeated. A
signal whose last sample is far from its first jumps there, as a click would,
and its fingerprint shows peaks at both ends that belong to no sound. The
demonstration's sounds fade in and out over 10 ms beside their silence, so no
signal jumps: what the ends of its curves show is the sounds' own, the peaks
where each sound fades in and out (the second layer's response to a change of
level) and, within a few milliseconds of either end, a peak's tail wrapping
round from the other end.

Similarity compares the fingerprints' values sorted by size: sorting discards
where in time a value occurs, so a delay does not count, and keeps how large
the values are and how they are spread.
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
DELAY = 400  # samples of silence before a delayed copy's sound (after an original's), 50 ms
FADE = 80  # samples over which each sound fades in and out, 10 ms
SNR_DB = 20.0  # signal-to-noise ratio of a noisy copy
SEED = 1  # fixed, so that every run prints the same table
CONFIG = (8, 1, 2)  # J, Q, depth: the engine's default configuration
TABLE_WIDTH = 80  # characters per printed line


@dataclass(frozen=True)
class Batch:
    """The demo's signals: originals first, then a delayed and a noisy copy of each.

    Attributes
    ----------
    originals : list of str
        The names of the eight originals.
    labels : list of str
        The name of every signal, copies included (``"tone 440 Hz, noisy"``).
    source : list of int
        For each signal, the index of its original.
    signals : numpy.ndarray
        float32, one signal per row: the originals, then for each its delayed
        and its noisy copy.

    Examples
    --------
    >>> from quorvel import demo
    >>> batch = demo.make_batch()
    >>> batch.signals.shape, batch.originals[0], batch.labels[8], batch.source[8]
    ((24, 2048), 'tone 440 Hz', 'tone 440 Hz, delayed', 0)
    """

    originals: list[str]
    labels: list[str]
    source: list[int]  # for each signal, the index of its original
    signals: NDArray[np.float32]  # one signal per row


def make_batch() -> Batch:
    """The demonstration's 24 signals, the same on every call.

    Eight originals of ``LENGTH`` samples at ``SAMPLE_RATE`` (two tones, two
    chirps, two click trains, white and brown noise): each a sound that fades
    in and out over ``FADE`` samples, followed by ``DELAY`` samples of
    silence. Then for each a copy delayed by ``DELAY`` samples (the silence
    first, then the sound) and a copy with white noise at ``SNR_DB``.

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
    >>> original, delayed = batch.signals[0], batch.signals[8]  # and its delayed copy
    >>> bool((delayed[: demo.DELAY] == 0).all())  # silence first
    True
    >>> bool(np.array_equal(delayed[demo.DELAY :], original[: -demo.DELAY]))  # then the sound
    True
    """
    rng = np.random.default_rng(SEED)
    sound = LENGTH - DELAY
    t = np.arange(sound) / SAMPLE_RATE
    duration = sound / SAMPLE_RATE

    def tone(hz: float) -> NDArray[np.float64]:
        return np.sin(2 * np.pi * hz * t)

    def chirp(start_hz: float, end_hz: float) -> NDArray[np.float64]:
        sweep = (end_hz - start_hz) / duration
        return np.sin(2 * np.pi * (start_hz * t + sweep * t * t / 2))

    def clicks(per_second: float) -> NDArray[np.float64]:
        x = np.zeros(sound)
        # The first click after the fade-in, so that every click is whole.
        x[FADE + (np.arange(0, duration, 1 / per_second) * SAMPLE_RATE).astype(int)[:-1]] = 1.0
        return x

    # A raised cosine in and out, so that no sound starts or ends with a jump.
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(FADE) / FADE)
    envelope = np.ones(sound)
    envelope[:FADE], envelope[-FADE:] = ramp, ramp[::-1]
    silence = np.zeros(DELAY)

    originals = {
        "tone 440 Hz": tone(440),
        "tone 1 kHz": tone(1000),
        "chirp 100-600 Hz": chirp(100, 600),
        "chirp 0.5-3 kHz": chirp(500, 3000),
        "clicks 30/s": clicks(30),
        "clicks 125/s": clicks(125),
        "white noise": 0.5 * rng.standard_normal(sound),
        "brown noise": np.cumsum(rng.standard_normal(sound)) / np.sqrt(sound),
    }
    sounds = {name: x * envelope for name, x in originals.items()}
    labels = list(sounds)
    rows = [np.concatenate([x, silence]) for x in sounds.values()]
    source = list(range(len(rows)))
    for index, (name, x) in enumerate(sounds.items()):
        original = rows[index]
        noise_rms = np.sqrt(np.mean(original * original)) * 10 ** (-SNR_DB / 20)
        labels += [f"{name}, delayed", f"{name}, noisy"]
        rows += [
            np.concatenate([silence, x]),
            original + noise_rms * rng.standard_normal(LENGTH),
        ]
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
    Quorvel demo: 8 sounds, each with a copy delayed by 50 ms (silence, then the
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
    delay_ms = 1000 * DELAY // SAMPLE_RATE
    print(
        f"Quorvel demo: {count} sounds, each with a copy delayed by {delay_ms} ms "
        "(silence, then the"
    )
    print(
        f"sound) and a copy with noise at {SNR_DB:g} dB SNR; {rows} signals of {length} "
        f"samples at {SAMPLE_RATE // 1000} kHz,"
    )
    print(f"fingerprinted in one batch with J={cfg.J}, Q={cfg.Q}, depth={cfg.depth}.")
    print()
    moved = moved_difference(batch, fingerprints)
    print(f"Delaying a sound moves its fingerprint along by the same {delay_ms} ms: moved back,")
    print(f"the delayed copies' fingerprints differ from the originals' by at most {moved:.1e}")
    print(
        f"(the fingerprints' values reach {float(fingerprints.max()):.3f}). As every signal "
        f"starts or ends in"
    )
    print(f"{delay_ms} ms of silence, this delay is also a circular shift (np.roll).")
    print()
    print("Similarity of each copy's fingerprint to each original's, from 0 to 1 (equal).")
    print("It compares the fingerprints' values sorted by size, so a delay does not count.")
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


def moved_difference(batch: Batch, fingerprints: NDArray[np.float32]) -> float:
    """The largest difference between a delayed copy's fingerprint moved back
    by ``DELAY`` samples and its original's.

    Parameters
    ----------
    batch : Batch
        The demonstration's signals.
    fingerprints : numpy.ndarray
        Their fingerprints, one per row.

    Returns
    -------
    float
        0 when the fingerprints move exactly with the delay; float32 rounding
        leaves about 1e-7.

    Raises
    ------
    IndexError
        For fingerprints shorter than ``DELAY`` or fewer than the batch's rows.

    Examples
    --------
    >>> import quorvel
    >>> from quorvel import demo
    >>> batch = demo.make_batch()
    >>> fps = quorvel.fingerprint(batch.signals, quorvel.WSTConfig(*demo.CONFIG))
    >>> demo.moved_difference(batch, fps) < 1e-5
    True
    """
    count = len(batch.originals)
    delayed = [
        row for row in range(count, len(batch.labels)) if batch.labels[row].endswith("delayed")
    ]
    originals = [batch.source[row] for row in delayed]
    back = fingerprints[delayed, DELAY:].astype(np.float64)
    return float(np.abs(back - fingerprints[originals, :-DELAY]).max())


def draw(batch: Batch, fingerprints: NDArray[np.float32], scores: NDArray[np.float64]) -> Figure:
    """Signals on the left, fingerprints in the middle, sorted values on the right.

    Each sound fades in and out and sits beside silence, so the fingerprints
    have no peaks of a jump between a signal's last and first samples; their
    peaks are where the sounds fade in and out (see the module's notes).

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
    # The original thick and underneath, the copies thin and on top of it, so
    # that each stays visible where they coincide; the delayed copy dashed.
    styles = [
        ("original", "#1b1b1b", 2.4, "-"),
        ("noisy copy", "#3b8fe0", 1.0, "-"),
        ("delayed copy", "#e8870c", 1.4, "--"),
    ]
    delay_ms = 1000 * DELAY / SAMPLE_RATE

    for index, name in enumerate(batch.originals):
        delayed, noisy = [row for row, s in enumerate(batch.source) if s == index and row != index]
        signal_axes, print_axes, sorted_axes = axes[index]
        signal_axes.plot(time_ms, batch.signals[index], color="#1b1b1b", lw=0.5)
        signal_axes.set_ylabel("amplitude", fontsize=9)
        signal_axes.set_title(name, loc="left", fontsize=11)
        print_axes.set_ylabel("fingerprint", fontsize=9)
        sorted_axes.set_ylabel("value", fontsize=9)
        for row, (style, colour, width, line) in zip([index, noisy, delayed], styles):
            print_axes.plot(
                time_ms, fingerprints[row], color=colour, lw=width, ls=line, label=style
            )
            sorted_axes.plot(np.sort(fingerprints[row]), color=colour, lw=width, ls=line)
        print_axes.axvline(delay_ms, color="#e8870c", lw=0.6, alpha=0.6)
        sorted_axes.text(
            0.04,
            0.95,
            f"similarity to the original\n"
            f"delayed {scores[delayed - count, index]:.2f}   "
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

    axes[0, 0].set_title(
        f"signal: a sound, then {delay_ms:g} ms of silence\n\n" + batch.originals[0],
        loc="left",
        fontsize=11,
    )
    axes[0, 1].set_title(
        f"fingerprints over time: the delayed copy's is the\noriginal's moved by {delay_ms:g} ms "
        "(orange line: where its sound starts)",
        fontsize=11,
    )
    axes[0, 2].set_title("fingerprint values, sorted\n(what the table compares)", fontsize=11)
    handles, names = axes[0, 1].get_legend_handles_labels()
    figure.legend(handles, names, loc="outside lower center", ncols=3, fontsize=11, frameon=False)
    axes[-1, 0].set_xlabel("time (ms)")
    axes[-1, 1].set_xlabel("time (ms)")
    axes[-1, 2].set_xlabel("rank (smallest to largest)")
    figure.suptitle(
        f"quorvel demo: {count} sounds, a delayed and a noisy copy of each, and their fingerprints "
        f"(J={CONFIG[0]}, Q={CONFIG[1]}, depth={CONFIG[2]})",
        fontsize=15,
    )
    return figure
