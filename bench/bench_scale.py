"""Many small recordings into one dataset, against the ceiling of reading and
fingerprinting them one by one in a plain loop; reading the dataset back.

The corpus: ``--files`` synthetic recordings of ``--seconds`` s at 16 kHz
(tones and noise), 16-bit WAV. Timed in one run, each in a process of its own
from start to exit:

- ceiling, the peer: one process that reads each file with
  ``soundfile.read(dtype="float32")`` and makes one engine call per file
  (``quorvel.fingerprint`` with the default settings, on the signal as the
  command line hands it to the engine), keeping nothing. No checks, no
  output: what any pipeline over these files must at least spend;
- ``quorvel fingerprint --files-from LIST -o OUT.parquet --workers 1``, the
  same work plus collecting, checking and writing the dataset; the goal is at
  least 60% of the ceiling's rate;
- the same command with ``--workers 2``.

Then the dataset is read back with ``pandas.read_parquet`` and compared with
the same rows written as one Parquet file by pyarrow's defaults (time and
peak memory, each read in a process of its own), and the main process's
peak memory is printed for runs over a tenth, a third and all of the corpus,
which should stay flat as the number of inputs grows.

Run: .venv/bin/python bench/bench_scale.py [--files 100000] [--seconds 0.1]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

import quorvel

RATE = 16_000

# One process reading and fingerprinting every listed file, keeping nothing.
CEILING = """
import sys
import numpy as np, soundfile, quorvel
cfg = quorvel.WSTConfig(8, 1, 2)
pad = sys.argv[2] == "pad"
for line in open(sys.argv[1], encoding="utf-8"):
    signal, _ = soundfile.read(line.rstrip("\\n"), dtype="float32")
    if pad:
        # Zero-padded to the next power of two and cropped back, as the
        # command line does by default.
        n = signal.shape[-1]
        padded = np.zeros(1 << max(0, (n - 1).bit_length()), np.float32)
        padded[:n] = signal
        quorvel.fingerprint(padded, cfg)[:n]
    else:
        quorvel.fingerprint(signal, cfg)
"""

# Reads a Parquet file or dataset with pandas, as a user would.
READER = """
import sys, pandas
frame = pandas.read_parquet(sys.argv[1])
print(len(frame))
"""

# Writes the rows of a dataset again as one file with pyarrow's defaults.
REWRITE = """
import sys, pyarrow.parquet as pq, pyarrow.dataset as ds
table = ds.dataset(sys.argv[1], format="parquet").to_table()
pq.write_table(table, sys.argv[2])
"""


def make_corpus(folder: Path, files: int, seconds: float) -> list[Path]:
    rng = np.random.default_rng(0)
    t = np.arange(int(round(seconds * RATE))) / RATE
    paths = []
    for index in range(files):
        sub = folder / f"{index // 1000:03d}"
        if index % 1000 == 0:
            sub.mkdir()
        tone = np.sin(2 * np.pi * rng.uniform(100, 4000) * t)
        signal = (0.3 * tone + 0.05 * rng.standard_normal(t.size)).astype(np.float32)
        path = sub / f"{index:06d}.wav"
        soundfile.write(path, signal, RATE, subtype="PCM_16")
        paths.append(path)
    return paths


def timed(command: list[str]) -> tuple[float, float, str]:
    """Runs ``command``; returns its wall time, its peak resident memory in MiB
    (its own process, not its children's) and what it printed."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    assert child.stdout is not None and child.stderr is not None
    out, err = child.stdout.read(), child.stderr.read()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({child.returncode}):\n{err}")
    # With --workers 1 the run has no children, so the figure is its own;
    # with workers, ru_maxrss is the largest of the process and its children.
    return wall, usage.ru_maxrss / 1024, out


def pads_by_default() -> bool:
    """Whether the command line pads signals to a power of two before the engine."""
    shown = subprocess.run(
        [sys.executable, "-m", "quorvel", "fingerprint", "--help"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return "--no-pad" in shown


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--seconds", type=float, default=0.1)
    parser.add_argument("--work", help="folder for the corpus (default: a temporary one)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quorvel-scale-", dir=args.work) as work:
        root = Path(work)
        corpus = root / "corpus"
        corpus.mkdir()
        started = time.perf_counter()
        paths = make_corpus(corpus, args.files, args.seconds)
        os.sync()
        made = time.perf_counter() - started
        lists: dict[int, Path] = {}
        for count in sorted({max(1, args.files // 10), max(1, args.files // 3), args.files}):
            lists[count] = root / f"list-{count}.txt"
            lists[count].write_text("".join(f"{path}\n" for path in paths[:count]))
        everything = lists[args.files]
        pad = pads_by_default()

        def fingerprint(listed: Path, name: str, workers: int) -> tuple[float, float, str]:
            output = root / f"{name}.parquet"
            return timed(
                [
                    sys.executable,
                    "-m",
                    "quorvel",
                    "fingerprint",
                    "--quiet",
                    "--files-from",
                    str(listed),
                    "-o",
                    str(output),
                    "--workers",
                    str(workers),
                ]
            )

        ceiling = timed([sys.executable, "-c", CEILING, str(everything), "pad" if pad else "plain"])
        one = fingerprint(everything, "one", 1)
        two = fingerprint(everything, "two", 2)
        dataset = root / "one.parquet"
        single = root / "single.parquet"
        timed([sys.executable, "-c", REWRITE, str(dataset), str(single)])
        read_dataset = timed([sys.executable, "-c", READER, str(dataset)])
        read_single = timed([sys.executable, "-c", READER, str(single)])
        growth = {
            count: fingerprint(listed, f"grow-{count}", 1)
            for count, listed in lists.items()
            if count != args.files
        }
        growth[args.files] = one

    hours = args.files * args.seconds / 3600
    print(
        f"quorvel {quorvel.__version__}; {args.files} files of {args.seconds:g} s at {RATE} Hz "
        f"(16-bit WAV), J=8 Q=1 depth=2, {os.process_cpu_count()} cores; corpus made in "
        f"{made:.0f} s; signals {'padded to a power of two' if pad else 'as read'}"
    )
    print(f"{'run':<34} {'wall s':>8} {'files/s':>9} {'audio h/h':>10} {'of ceiling':>10}")
    for name, (wall, _, _) in (
        ("ceiling: soundfile + engine loop", ceiling),
        ("quorvel fingerprint --workers 1", one),
        ("quorvel fingerprint --workers 2", two),
    ):
        print(
            f"{name:<34} {wall:8.2f} {args.files / wall:9.0f} {hours * 3600 / wall:10.0f} "
            f"{ceiling[0] / wall:10.0%}"
        )
    rows = int(read_single[2].strip())
    print(
        f"pandas.read_parquet of {rows} rows: the dataset {read_dataset[0]:.2f} s, "
        f"{read_dataset[1]:.0f} MiB peak; one pyarrow file {read_single[0]:.2f} s, "
        f"{read_single[1]:.0f} MiB peak; ratio {read_dataset[0] / read_single[0]:.2f}x time, "
        f"{read_dataset[1] / read_single[1]:.2f}x memory"
    )
    print(
        "peak memory of the main process (--workers 1): "
        + ", ".join(f"{count} inputs {growth[count][1]:.0f} MiB" for count in sorted(growth))
    )


if __name__ == "__main__":
    main()
