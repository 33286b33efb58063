"""
What a fingerprint is
=====================

A fingerprint is a signal taken through ``depth`` layers, each a band-pass
filter followed by an envelope (the modulus). This example measures the
engine's band-pass responses, shows the layers of ``(8, 1, 2)`` one at a time,
and why signals are zero-padded to a power of two before they are compared.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvel

# %%
# The filter bank
# ---------------
# ``WSTConfig(J, Q, depth)`` has ``J*Q`` responses; response j is centred on
# ``pi * 2**(-j/Q)`` radians per sample, whatever ``J``. A layer with
# ``depth=1`` uses response ``J*Q // 2``, so ``(2j, 1, 1)`` measures response
# j alone. A steady tone on an FFT bin comes out of one layer as a constant
# envelope: half the response's gain at the tone's frequency (the other half
# of a real tone's energy lies at negative frequencies, which the response
# does not pass). Tones across the band measure each response.
n = 4096
bins = np.arange(1, n // 2)
tones = np.cos(2 * np.pi * np.outer(bins, np.arange(n)) / n).astype(np.float32)
figure, ax = plt.subplots(figsize=(8, 3.5), layout="constrained")
# (0, 1, 1) has no response at all, so response 0 comes from (1, 1, 1).
for j, setting in enumerate([(1, 1, 1)] + [(2 * j, 1, 1) for j in range(1, 8)]):
    envelope = quorvel.fingerprint(tones, quorvel.WSTConfig(*setting))
    ax.plot(bins / n, 2 * envelope.mean(axis=1), label=f"j={j}")
ax.set_xscale("log")
ax.set_xlabel("frequency (cycles per sample)")
ax.set_ylabel("gain")
ax.set_title("the responses of one octave each (Q=1), measured with tones")
ax.legend(ncols=4, fontsize=8)
plt.show()

# %%
# The layers
# ----------
# ``(8, 1, 2)`` takes responses 2 and 5 (counted from 0): the first layer's
# envelope is what ``(4, 1, 1)`` gives (response 2 alone), and the second
# layer filters that envelope with response 5 and takes its modulus again,
# which measures how the first envelope fluctuates at that slower rate.
rate = 8000
t = np.arange(8192) / rate
# A 1 kHz tone (a quarter of the Nyquist frequency, response 2's centre),
# switched on and off four times a second.
x = (np.sin(2 * np.pi * 1000 * t) * (np.sin(2 * np.pi * 4 * t) > 0)).astype(np.float32)
first = quorvel.fingerprint(x, quorvel.WSTConfig(4, 1, 1))
second = quorvel.fingerprint(x, quorvel.WSTConfig(8, 1, 2))
figure, axes = plt.subplots(3, 1, figsize=(8, 6), sharex=True, layout="constrained")
for ax, row, title in zip(
    axes,
    [x, first, second],
    ["the signal", "layer 1: |signal * response 2|", "layer 2: |layer 1 * response 5|"],
):
    ax.plot(t, row, lw=0.6)
    ax.set_title(title, fontsize=10)
axes[-1].set_xlabel("time (s)")
plt.show()

# %%
# The length-padding rule
# -----------------------
# The engine places its responses on the frequency grid of each row's own
# length. Fingerprints of the same tone in rows of different lengths then
# differ; zero-padding every row to the next power of two first, and
# cropping the fingerprint back, puts the responses at the same frequencies
# whatever the length. ``fingerprint_file``, ``fingerprint_files``,
# ``features`` and the command line pad this way.
rate = 16000
cfg = quorvel.WSTConfig(8, 1, 2)
figure, (raw_ax, padded_ax) = plt.subplots(
    1, 2, figsize=(9, 3.5), sharey=True, layout="constrained"
)
for length in (16384, 16385, 20000):
    tone = np.sin(2 * np.pi * 2000 * np.arange(length) / rate).astype(np.float32)
    padded = np.zeros(1 << (length - 1).bit_length(), np.float32)
    padded[:length] = tone
    middle = slice(length // 2 - 200, length // 2 + 200)
    as_is = quorvel.fingerprint(tone, cfg)[middle]
    cropped = quorvel.fingerprint(padded, cfg)[:length][middle]
    raw_ax.plot(as_is, label=f"{length} samples")
    padded_ax.plot(cropped, label=f"{length} samples")
    print(f"{length} samples: middle mean {as_is.mean():.2e} as it is, {cropped.mean():.2e} padded")
raw_ax.set_title("as it is", fontsize=10)
padded_ax.set_title("zero-padded to a power of two", fontsize=10)
raw_ax.set_yscale("log")
for ax in (raw_ax, padded_ax):
    ax.set_xlabel("sample (middle of the signal)")
padded_ax.legend(fontsize=8)
figure.suptitle("a 2 kHz tone at 16 kHz, J=8 Q=1 depth=2")
plt.show()
