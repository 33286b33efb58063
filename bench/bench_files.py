"""Folders of recordings into a Parquet dataset: serial, --workers 2, a Dask cluster,
and the machine's own ceiling for two processes, timed in one run.

The corpus: ``--files`` synthetic recordings of ``--seconds`` s at 16 kHz
(tones, chirps and noise), FLAC (16-bit) and float WAV alternating, or one
of them with ``--format``. Every run fingerprints the whole folder with the
default settings (J=8, Q=1, depth=2) into a fresh dataset:

- serial: ``quorvel fingerprint DIR -o OUT.parquet --workers 1``;
- ``--workers 2``: the same command with two worker processes;
- Dask: the same command with ``--scheduler`` on a local cluster of two
  worker processes of one thread each (started before the clock runs);
- ceiling, the peer: the inputs cut in two halves, each given to its own
  serial command, both started side by side with no coordination. On a
  machine whose second vCPU adds little, this is what two processes can do
  at all, and what the two parallel runs are measured against.

Every run is a separate process started by this script and timed from start
to exit, so the interpreter's start is in every figure alike. Printed: wall
time, files per second, hours of audio per hour, processor time (the
commands' own plus what their workers spent on parts) against the serial
run's, and the throughput of each parallel run as a share of the ceiling's.
Then the shares of the serial time spent reading (decoding to float32),
fingerprinting (the engine) and everything else (writing the parts,
scheduling), measured per file in this process for the whole corpus.

Run: .venv/bin/python bench/bench_files.py [--files 2000] [--seconds 5]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

import quorvel
from quorvel.reading.signals import open_input

RATE = 16_000

# Run in a child process: one command line run through the library, printing
# the processor time its own process and its parts took.
RUNNER = """
import json, resource, sys, time
from quorvel.reading.collect import collect_inputs
from quorvel.running.cluster import connect
from quorvel.running.driver import run
from quorvel.running.plan import RunOptions
from quorvel.stores import open_store
args = json.loads(sys.argv[1])
client = connect(args["scheduler"]) if args["scheduler"] else None
collection = collect_inputs([], files_from=args["list"])
summary = run(collection, open_store(args["output"]), RunOptions(), workers=args["workers"],
              client=client)
own = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"inputs": summary.inputs, "tasks_cpu": summary.cpu_seconds,
                  "own_cpu": own.ru_utime + own.ru_stime}))
"""


def make_corpus(folder: Path, files: int, seconds: float, kind: str) -> list[Path]:
    rng = np.random.default_rng(0)
    t = np.arange(int(seconds * RATE)) / RATE
    paths = []
    for index in range(files):
        tone = np.sin(2 * np.pi * rng.uniform(100, 4000) * t * (1 + rng.uniform(0, 0.5) * t))
        signal = (0.3 * tone + 0.05 * rng.standard_normal(t.size)).astype(np.float32)
        flac = kind == "flac" or (kind == "mixed" and index % 2 == 0)
        path = folder / f"{index:05d}.{'flac' if flac else 'wav'}"
        soundfile.write(path, signal, RATE, subtype="PCM_16" if flac else "FLOAT")
        paths.append(path)
    return paths


def run_commands(commands: list[dict[str, object]]) -> tuple[float, float]:
    """Starts the runs side by side; returns the wall time until all end and their CPU."""
    started = time.perf_counter()
    children = [
        subprocess.Popen(
            [sys.executable, "-c", RUNNER, json.dumps(command)], stdout=subprocess.PIPE, text=True
        )
        for command in commands
    ]
    outputs = [child.communicate()[0] for child in children]
    wall = time.perf_counter() - started
    cpu = 0.0
    for command, child, output in zip(commands, children, outputs):
        if child.returncode != 0:
            raise SystemExit(f"a run failed with status {child.returncode}")
        report = json.loads(output.splitlines()[-1])
        # Run in process, the parts' time is already the process's own.
        in_process = not command["scheduler"] and command["workers"] == 1
        cpu += report["own_cpu"] + (0.0 if in_process else report["tasks_cpu"])
    return wall, cpu


def stage_times(paths: list[Path]) -> tuple[float, float]:
    """Seconds spent reading all files to float32, and fingerprinting them."""
    cfg = quorvel.WSTConfig(8, 1, 2)
    reading = engine = 0.0
    for path in paths:
        started = time.perf_counter()
        source = open_input(str(path))
        blocks = [np.asarray(block, np.float32) for block in source.chunks(1 << 20)]
        read = time.perf_counter()
        for block in blocks:
            quorvel.fingerprint(block, cfg)
        reading += read - started
        engine += time.perf_counter() - read
    return reading, engine


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--format", choices=("mixed", "flac", "wav"), default="mixed")
    args = parser.parse_args()

    from distributed import LocalCluster

    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as work:
        root = Path(work)
        corpus = root / "corpus"
        corpus.mkdir()
        paths = make_corpus(corpus, args.files, args.seconds, args.format)
        # The corpus goes to disk now, not while the first run is timed.
        os.sync()
        lists = {}
        for name, chosen in (("all", paths), ("first", paths[0::2]), ("second", paths[1::2])):
            lists[name] = root / f"{name}.txt"
            lists[name].write_text("".join(f"{path}\n" for path in chosen))
        audio_hours = args.files * args.seconds / 3600

        def command(
            name: str, listed: str, workers: int = 1, scheduler: str | None = None
        ) -> dict[str, object]:
            return {
                "list": str(lists[listed]),
                "output": str(root / f"{name}.parquet"),
                "workers": workers,
                "scheduler": scheduler,
            }

        results: dict[str, tuple[float, float]] = {}
        results["serial"] = run_commands([command("serial", "all")])
        results["--workers 2"] = run_commands([command("workers", "all", workers=2)])
        with LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster:
            results["Dask, 2 workers"] = run_commands(
                [command("dask", "all", scheduler=cluster.scheduler_address)]
            )
        results["ceiling: 2 x serial"] = run_commands(
            [command("half1", "first"), command("half2", "second")]
        )
        reading, engine = stage_times(paths)

    print(
        f"quorvel {quorvel.__version__}; {args.files} files of {args.seconds:g} s at "
        f"{RATE} Hz ({args.format}), J=8 Q=1 depth=2, {os.process_cpu_count()} cores"
    )
    print(
        f"{'run':<22} {'wall s':>7} {'files/s':>8} {'audio h/h':>10} {'CPU s':>7} "
        f"{'CPU/serial':>10} {'of ceiling':>10}"
    )
    ceiling_wall = results["ceiling: 2 x serial"][0]
    serial_cpu = results["serial"][1]
    for name, (wall, cpu) in results.items():
        share = f"{ceiling_wall / wall:9.0%}" if name != "serial" else f"{'':>9}"
        print(
            f"{name:<22} {wall:7.2f} {args.files / wall:8.1f} {audio_hours * 3600 / wall:10.0f} "
            f"{cpu:7.2f} {cpu / serial_cpu:10.2f} {share:>10}"
        )
    serial_wall = results["serial"][0]
    rest = serial_wall - reading - engine
    print(
        f"serial time by stage: reading {reading:.2f} s ({reading / serial_wall:.0%}), "
        f"fingerprinting {engine:.2f} s ({engine / serial_wall:.0%}), writing, scheduling "
        f"and start-up {rest:.2f} s ({rest / serial_wall:.0%}); ours/engine "
        f"{rest / engine:.2f}"
    )


if __name__ == "__main__":
    main()
