"""
The demonstration
=================

``quorvel demo`` (and ``./scripts/demo``) synthesises eight labelled signals,
makes a copy of each shifted in time by 50 ms and a copy with noise added at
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
# A shift in time moves a fingerprint without changing its values, so the
# demonstration compares values sorted by size: ``quorvel.similarity``, from 0
# to 1 (equal). Each copy's best original is its own.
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
# original and its two copies over time, and their sorted values.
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
