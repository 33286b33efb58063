"""What checking a library costs on open and as queries read it.

Writes a library of ``--hours`` of random codes (recordings of 30 s) through
the library's own writer, then times, against the same library in the same
run:

- opening it as ``quorvel match`` does (``verify=False``: the manifest and
  the small tables read and their SHA-256 compared, the large arrays mapped),
  against opening it with every byte's SHA-256 (``verify=True``, what
  earlier versions did to be sure of a library);
- a 10-s query right after opening (its blocks CRC-checked as the lookup
  reads them) against the same query with the block checks turned off
  (the peer: a query that trusts the bytes), and the same query again
  (blocks already checked).

Prints the figures and their ratios. Example::

    python bench/bench_library.py --hours 100 --folder /tmp/lib100
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import time
from pathlib import Path

import numpy as np

from quorvel.identify import Library, storage
from quorvel.identify import descriptors as d
from quorvel.identify import library as lib_module


def write_random_library(hours: float, folder: Path) -> float:
    """Writes to ``folder``, through the library's own writer, a library of
    ``hours`` of recordings of 30 s with random codes; returns the seconds taken."""
    rng = np.random.default_rng(0)
    frames_per = (30 * d.RATE) // d.HOP - d.SPAN + 1
    count = int(hours * 3600 / 30)
    recordings = [
        lib_module._Described(
            f"random-{i:07d}",
            rng.integers(0, 1 << 32, frames_per, dtype=np.uint32),
            np.zeros(frames_per, np.bool_),
            30 * d.RATE,
        )
        for i in range(count)
    ]
    t = time.perf_counter()
    lib_module._write(folder, recordings)
    return time.perf_counter() - t


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", type=float, default=100)
    parser.add_argument("--folder", type=Path, required=True)
    parser.add_argument("--queries", type=int, default=8)
    parser.add_argument("--block", type=int, default=storage.BLOCK_BYTES, help="bytes per block")
    args = parser.parse_args()
    storage.BLOCK_BYTES = args.block
    if args.folder.exists():
        shutil.rmtree(args.folder)
    written = write_random_library(args.hours, args.folder)
    here = storage.answering(args.folder)
    sizes = {p.name: p.stat().st_size for p in here.iterdir()}
    small = sum(sizes[n] for n in [*storage.SMALL, *map(storage.crc_name, storage.LARGE)])
    print(
        f"{args.hours:g} h, blocks of {args.block} bytes: "
        f"{sum(sizes.values()) / 1e9:.2f} GB written in {written:.1f} s; "
        f"read whole on open: {small / 1e6:.2f} MB "
        f"({sizes['low-starts.npy'] * 2 / 1e6:.2f} MB of bucket starts, "
        f"{sum(sizes[storage.crc_name(n)] for n in storage.LARGE) / 1e6:.2f} MB of block CRCs, "
        f"{sizes['recordings.parquet'] / 1e6:.2f} MB of recordings)"
    )
    opens = []
    for _ in range(5):
        t = time.perf_counter()
        Library.open(args.folder, verify=False)
        opens.append(time.perf_counter() - t)
    t = time.perf_counter()
    Library.open(args.folder, verify=True)
    every = time.perf_counter() - t
    rng = np.random.default_rng(1)
    queries = [rng.standard_normal(10 * d.RATE).astype(np.float32) for _ in range(args.queries)]
    first, again, trusting, checked = [], [], [], []
    cover = storage.BlockCheck.cover
    for q in queries:
        library = Library.open(args.folder, verify=False)
        t = time.perf_counter()
        library.match(q, d.RATE)
        first.append(time.perf_counter() - t)
        t = time.perf_counter()
        library.match(q, d.RATE)
        again.append(time.perf_counter() - t)
        checked.append(
            sum(
                int(a.check.checked.sum()) * storage.BLOCK_BYTES
                for a in (
                    library._codes,
                    *(x for t_ in library._tables for x in (t_.frames, t_.rest)),
                )
                if isinstance(a, storage.CheckedArray) and a.check is not None
            )
        )
        storage.BlockCheck.cover = lambda self, blocks: None  # type: ignore[method-assign]
        try:
            library = Library.open(args.folder, verify=False)
            t = time.perf_counter()
            library.match(q, d.RATE)
            trusting.append(time.perf_counter() - t)
        finally:
            storage.BlockCheck.cover = cover  # type: ignore[method-assign]
    med = statistics.median
    print(
        f"open (small tables' SHA-256, arrays mapped): {1000 * med(opens):.1f} ms (median of 5); "
        f"every byte's SHA-256: {every:.2f} s = {every / med(opens):.0f}x"
    )
    print(
        f"10-s query after opening: {1000 * med(first):.1f} ms with its blocks checked "
        f"({med(checked) / 1e6:.1f} MB of blocks, median of {len(queries)}), "
        f"{1000 * med(trusting):.1f} ms unchecked = {med(first) / med(trusting):.2f}x; "
        f"again: {1000 * med(again):.1f} ms"
    )


if __name__ == "__main__":
    main()
