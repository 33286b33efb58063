"""The inverted file over frame codes, and the lookup a query starts with.

Each 32-bit code is split into two 16-bit halves, and each half is a key of
its own table: the frames whose code has that half, in frame order. A table
is three arrays: ``starts`` (65,537 positions: the frames with key ``k`` are
entries ``starts[k]`` to ``starts[k + 1] - 1``), ``frames`` (uint32 global
frame numbers) and ``rest`` (uint16, the other half of each frame's code).

A frame of a degraded query whose code differs from the recording's in a few
bits still has one half intact more often than the whole code; trying, in
addition, each half with its least reliable bit flipped finds more. The
other half, stored beside each entry, lets the lookup drop entries that are
far from the query's code without touching the codes themselves.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

KEY_BITS = 16
_KEYS = 1 << KEY_BITS
_MASK = np.uint32(_KEYS - 1)


@dataclass(frozen=True)
class Table:
    """One half's table: see the module's description."""

    starts: NDArray[np.int64]
    frames: NDArray[np.uint32]
    rest: NDArray[np.uint16]


def halves(codes: NDArray[np.uint32]) -> tuple[NDArray[np.uint32], NDArray[np.uint32]]:
    """The low and high 16 bits of each code."""
    return codes & _MASK, codes >> np.uint32(KEY_BITS)


def build_tables(codes: NDArray[np.uint32], indexed: NDArray[np.bool_]) -> tuple[Table, Table]:
    """The two tables over the frames where ``indexed`` is true.

    Entries of one key are in increasing frame order (a stable sort), so
    the tables depend only on the codes: building them over a library at
    once and over one that grew by ``add`` gives the same arrays.
    """
    frames = np.flatnonzero(indexed).astype(np.uint32)
    low, high = halves(codes[frames])
    tables = []
    for key, rest in ((low, high), (high, low)):
        order = np.argsort(key, kind="stable")
        counts = np.bincount(key, minlength=_KEYS)
        starts = np.zeros(_KEYS + 1, np.int64)
        np.cumsum(counts, out=starts[1:])
        tables.append(Table(starts, frames[order], rest[order].astype(np.uint16)))
    return tables[0], tables[1]


def lookup(
    tables: tuple[Table, Table],
    codes: NDArray[np.uint32],
    reliability: NDArray[np.float32],
    usable: NDArray[np.bool_],
    max_distance: int,
    flips: int = 1,
) -> tuple[NDArray[np.intp], NDArray[np.int64]]:
    """The library frames whose code is within ``max_distance`` bits of a
    query frame's and that share one of its halves, exactly or with that
    half's ``flips`` least reliable bits flipped in every combination.

    Returns ``(query_frames, library_frames)``, one pair per hit (a pair found
    through both halves counts once per half: agreeing on more counts more).
    """
    query = np.flatnonzero(usable)
    if query.size == 0:
        return np.empty(0, np.intp), np.empty(0, np.int64)
    q_codes = codes[query]
    low, high = halves(q_codes)
    hits_q: list[NDArray[np.intp]] = []
    hits_f: list[NDArray[np.int64]] = []
    for table, key, other, bit_range in (
        (tables[0], low, high, slice(0, KEY_BITS)),
        (tables[1], high, low, slice(KEY_BITS, 2 * KEY_BITS)),
    ):
        weakest = np.argsort(reliability[query][:, bit_range], axis=1, kind="stable")[:, :flips]
        masks = np.uint32(1) << weakest.astype(np.uint32)
        for subset in range(1 << flips):
            chosen = [bit for bit in range(flips) if subset >> bit & 1]
            flipped = len(chosen)
            keys = key.copy()
            for bit in chosen:
                keys ^= masks[:, bit]
            begin = table.starts[keys]
            end = table.starts[keys + 1]
            lengths = end - begin
            if int(lengths.sum()) == 0:
                continue
            # Each bucket is a contiguous run of the table: the positions of
            # all of them, run after run, read in one gather.
            full = np.flatnonzero(lengths)
            counts = lengths[full]
            first_out = np.cumsum(counts) - counts
            positions = np.repeat(begin[full] - first_out, counts) + np.arange(int(counts.sum()))
            frames = np.asarray(table.frames[positions])
            rest = np.asarray(table.rest[positions])
            owner = np.repeat(full, counts)
            distance = np.bitwise_count(rest.astype(np.uint32) ^ other[owner]) + flipped
            keep = distance <= max_distance
            hits_q.append(query[owner[keep]])
            hits_f.append(frames[keep].astype(np.int64))
    if not hits_q:
        return np.empty(0, np.intp), np.empty(0, np.int64)
    return np.concatenate(hits_q), np.concatenate(hits_f)
