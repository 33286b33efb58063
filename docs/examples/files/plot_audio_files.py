"""
Fingerprints of audio files
===========================

Recordings in real formats, read with the same readers as the command line:
a stereo WAV at 44.1 kHz and a mono FLAC at 48 kHz, written here with
soundfile, fingerprinted at one sample rate into an ``.npz`` archive and
read back.
"""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np
import soundfile as sf

import quorvel

folder = tempfile.mkdtemp(prefix="quorvel-gallery-")
t = np.arange(44100) / 44100
left, right = np.sin(2 * np.pi * 440 * t), np.sin(2 * np.pi * 660 * t) * (t > 0.5)
sf.write(os.path.join(folder, "take.wav"), 0.5 * np.stack([left, right], 1), 44100, subtype="FLOAT")
u = np.arange(48000) / 48000
sweep = np.sin(2 * np.pi * (200 * u + 1400 * u * u))
sf.write(os.path.join(folder, "sweep.flac"), 0.3 * sweep, 48000)

# %%
# ``read_signals`` gives a file's float32 signals, one row per channel, with
# its format and rate; ``sample_rate=`` resamples (the extra
# ``quorvel[resample]``), so that recordings made at different rates give
# comparable fingerprints.
signals = quorvel.read_signals(os.path.join(folder, "take.wav"), sample_rate=16000)
print(signals.source_format, signals.sample_rate, signals.data.shape)

# %%
# ``fingerprint_files`` fingerprints a collection into an archive (or, named
# ``NAME.parquet``, a dataset); ``load_fingerprints`` reads it back as one
# ``FingerprintRecord`` per input, keyed by the input's path.
summary = quorvel.fingerprint_files(
    [os.path.join(folder, "take.wav"), os.path.join(folder, "sweep.flac")],
    os.path.join(folder, "rec.npz"),
    sample_rate=16000,
    J=8,
    Q=1,
    depth=1,
)
print(summary.signals, "signals from", summary.inputs, "inputs")
records = quorvel.load_fingerprints(os.path.join(folder, "rec.npz"))
for key, record in records.items():
    print(os.path.basename(key), record.source_format, record.sample_rate, record.fingerprint.shape)

# %%
# Each row's fingerprint over time: the 660 Hz channel of the WAV starts
# half way through; the sweep crosses the band the one layer measures.
figure, axes = plt.subplots(3, 1, figsize=(8, 6), sharex=True, layout="constrained")
rows = [(key, row) for key, record in records.items() for row in record.fingerprint]
for ax, (key, row) in zip(axes, rows):
    seconds = np.arange(row.size) / 16000
    ax.plot(seconds, row, lw=0.8)
    ax.set_ylabel(os.path.basename(key))
axes[-1].set_xlabel("time (s)")
figure.suptitle("fingerprints (J=8, Q=1, depth=1) at 16 kHz")
plt.show()
