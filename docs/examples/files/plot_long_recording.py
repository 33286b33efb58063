"""
Frames of a long recording
==========================

A long recording is fingerprinted in frames: each frame is fingerprinted as
a signal of its own, which bounds the memory a recording needs whatever its
length. ``quorvel.frames`` cuts signals into frames, ``fingerprint_file(...,
frame=, hop=)`` does it while reading a file, and ``features(..., frame=,
hop=)`` pools frames into fixed-length features.
"""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np
import soundfile as sf

import quorvel

rate = 8000
t = np.arange(60 * rate) / rate  # one minute
# A tone that changes pitch every ten seconds, under a slow swell of noise.
pitch = 300 * 2 ** (np.floor(t / 10) / 2)
x = np.sin(2 * np.pi * np.cumsum(pitch) / rate) + 0.3 * np.sin(t / 3) ** 2 * (
    np.random.default_rng(0).standard_normal(t.size)
)
path = os.path.join(tempfile.mkdtemp(prefix="quorvel-gallery-"), "long.wav")
sf.write(path, (0.3 * x).astype(np.float32), rate, subtype="FLOAT")

# %%
# ``frames`` is a view where no padding is needed: frame f starts at
# ``f * hop``.
frames, starts = quorvel.frames(x.astype(np.float32), 4096, 2048)
print(frames.shape, starts[:4])

# %%
# While reading the file: one fingerprint per frame, as one more axis
# (channels, frames, length), with each frame's start in seconds.
record = quorvel.fingerprint_file(path, J=8, Q=1, depth=1, frame="0.5s", hop="0.25s")
print(record.fingerprint.shape, record.start_times[:4])

# %%
# Several bands at once: one fingerprint per setting, each frame summarised
# by its mean, shows the pitch steps and the swell over the minute.
bands = [(j, 1, 1) for j in range(2, 16, 2)]
image = np.stack(
    [
        quorvel.fingerprint_file(path, J, Q, depth, frame="0.5s", hop="0.25s")
        .fingerprint[0]
        .mean(axis=1)
        for J, Q, depth in bands
    ]
)
figure, ax = plt.subplots(figsize=(8, 3.5), layout="constrained")
ax.imshow(
    np.log(image + 1e-6),
    aspect="auto",
    origin="lower",
    extent=(0, record.start_times[-1] + 0.25, -0.5, len(bands) - 0.5),
)
ax.set_yticks(range(len(bands)), [f"J={J}" for J, _, _ in bands])
ax.set_xlabel("frame start (s)")
ax.set_title("log mean of each frame's fingerprint, one band per line")
plt.show()

# %%
# The same frames pooled into one fixed-length vector per recording.
vector = quorvel.features([x.astype(np.float32)], frame=4096, hop=4096)
print(vector.shape)
