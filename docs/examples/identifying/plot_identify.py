"""
Identifying an excerpt
======================

``quorvel.Library`` answers "which recording of my collection is this
passage, and where in it?". Here a library of four synthetic recordings is
built in a folder, and a noisy, quieter excerpt of one of them is found with
its offset (the extras ``quorvel[parquet]`` and ``quorvel[resample]``).
"""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np

import quorvel

rate = 8000
rng = np.random.default_rng(3)


def melody(seed, seconds=20):
    """Notes of random pitch and length over a soft noise floor."""
    notes = np.random.default_rng(seed)
    parts = []
    while sum(len(p) for p in parts) < seconds * rate:
        n = int(notes.uniform(0.1, 0.4) * rate)
        hz = 220 * 2 ** (notes.integers(0, 24) / 12)
        envelope = np.exp(-np.arange(n) / (0.3 * n))
        parts.append(envelope * np.sin(2 * np.pi * hz * np.arange(n) / rate))
    x = np.concatenate(parts)[: seconds * rate]
    return (0.5 * x + 0.01 * notes.standard_normal(x.size)).astype(np.float32)


recordings = [(f"piece-{i}", melody(i), rate) for i in range(4)]
folder = os.path.join(tempfile.mkdtemp(prefix="quorvel-gallery-"), "songs.library")
library = quorvel.Library.build(folder, recordings)
print(len(library), "recordings,", round(library.hours * 3600), "seconds")

# %%
# Five seconds of ``piece-2`` from 7.5 s on, 6 dB quieter with noise at
# 10 dB SNR: the match names the recording, where the passage starts in it
# (``offset``), and where the agreement starts and ends in the passage
# (``query_start``, ``query_end``) and in the recording (``start``, ``end``).
# Its score is ``-log10`` of the chance that a passage from outside the
# library agrees this well with some place of it: 8 means one in 10^8.
x = recordings[2][1]
excerpt = x[int(7.5 * rate) : int(12.5 * rate)]
noise = rng.standard_normal(excerpt.size).astype(np.float32)
noisy = 0.5 * (excerpt + 0.3 * np.sqrt(np.mean(excerpt**2)) * noise)
matches = quorvel.Library.open(folder).match(noisy, rate)
for found in matches:
    print(found)

# %%
# A passage from outside the collection: its best place in the library is
# no better than chance (a score below the default threshold of 5, one in
# 100,000), so nothing is reported; with ``threshold=0`` the best place is
# shown, at a score of 0: chance does as well.
print(library.match(melody(99, seconds=5), rate))
print(library.match(melody(99, seconds=5), rate, threshold=0.0)[:1])

# %%
# The excerpt in its recording.
figure, ax = plt.subplots(figsize=(8, 3), layout="constrained")
ax.plot(np.arange(x.size) / rate, x, lw=0.3, color="#777777", label="piece-2")
ax.axvspan(matches[0].start, matches[0].end, color="#d62728", alpha=0.25, label="found")
ax.set_xlabel("time (s)")
ax.legend(loc="upper right")
plt.show()
