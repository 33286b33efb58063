"""
The demonstration
=================

``quorvel demo`` (and ``./scripts/demo``) synthesises eight labelled sounds,
each fading in and out and followed by 50 ms of silence, makes a copy of each
delayed by 50 ms (the silence, then the sound) and a copy with noise added at
20 dB SNR, fingerprints all 24 in one batch and shows that every copy is
closest to its own original. The same steps, from Python.
"""

import numpy as np

import quorvel
from quorvel import demo

batch = demo.make_batch()
print(batch.signals.shape, "signals:", ", ".join(batch.originals))

# %%
# One engine call fingerprints the whole batch, one signal per row.
cfg = quorvel.WSTConfig(*demo.CONFIG)
fingerprints = quorvel.fingerprint(batch.signals, cfg)

# %%
# The delay moves each fingerprint along by the same 50 ms: moved back, a
# delayed copy's fingerprint is its original's, to float32 rounding. (As each
# original ends in silence, this delay is also the circular shift ``np.roll``;
# the engine's filters wrap around a signal's ends.)
print("largest difference, moved back:", demo.moved_difference(batch, fingerprints))

# %%
# Its values do not change, so the demonstration compares values sorted by
# size: ``quorvel.similarity``, from 0 to 1 (equal). Each copy's best original
# is its own.
count = len(batch.originals)
scores = quorvel.similarity(fingerprints[count:], fingerprints[:count])
best = scores.argmax(axis=1)
print(
    "copies closest to their own original:",
    int((best == batch.source[count:]).sum()),
    "of",
    len(best),
)
print("\n".join(demo.table(batch, scores)))

# %%
# The picture ``quorvel demo`` writes: each signal, the fingerprints of the
# original and its two copies over time (the delayed copy's dashed), and their
# sorted values. The peaks are where each sound fades in and out; a signal
# that jumped from its last sample to its first would have peaks at both ends
# as well, since the filters wrap around, which the fades and silence avoid.
# ``demo.draw`` returns a plain matplotlib ``Figure``; it is drawn to pixels
# and placed on a pyplot figure, which the gallery shows.
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402

figure = demo.draw(batch, fingerprints, scores)
canvas = FigureCanvasAgg(figure)
canvas.draw()
pixels = np.asarray(canvas.buffer_rgba())
shown = plt.figure(figsize=figure.get_size_inches(), dpi=figure.dpi)
shown.figimage(pixels)
plt.show()
