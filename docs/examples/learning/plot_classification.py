"""
A classification pipeline
=========================

``quorvel.sklearn.FingerprintFeatures`` turns signals of any length into one
row of features each, inside a scikit-learn pipeline (the extra
``quorvel[learn]``). Here: steady tones against pulsing noise, at random
lengths and levels.
"""

import matplotlib.pyplot as plt
import numpy as np
from sklearn.linear_model import RidgeClassifierCV
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel.sklearn import FingerprintFeatures

rng = np.random.default_rng(0)


def tone(n):  # a steady tone at a random pitch
    return np.sin(rng.uniform(0.2, 1.0) * np.arange(n) + rng.uniform(0, 6))


def pulsing(n):  # noise pulsing at a random rate
    return np.sin(rng.uniform(0.005, 0.02) * np.arange(n)) ** 2 * rng.standard_normal(n)


signals, labels = [], []
for i in range(80):
    n = int(rng.integers(1000, 4000))  # each signal its own length
    x = (tone, pulsing)[i % 2](n) * rng.uniform(0.1, 10) + 0.1 * rng.standard_normal(n)
    signals.append(x.astype(np.float32))
    labels.append(i % 2)

# %%
# The features go through a scaler to a ridge classifier; five-fold
# cross-validation scores the whole pipeline.
model = make_pipeline(FingerprintFeatures(), StandardScaler(), RidgeClassifierCV())
print("accuracy per fold:", cross_val_score(model, signals, labels, cv=5))

# %%
# Every column has a name; the first is the signal's level, which the others
# do not depend on.
features = model.fit(signals, labels)[0]
names = features.get_feature_names_out()
print(len(names), "features:", ", ".join(names[:4]), "...")

# %%
# The two classes on the two columns the classifier weighs most.
table = features.transform(signals)
weights = np.abs(model[-1].coef_[0] / model[1].scale_)
first, second = np.argsort(weights)[-2:]
figure, ax = plt.subplots(figsize=(6, 5), layout="constrained")
labels = np.array(labels)
for label, name, colour in [(0, "tone", "#1f77b4"), (1, "pulsing noise", "#d62728")]:
    ax.scatter(table[labels == label, first], table[labels == label, second], label=name, c=colour)
ax.set_xlabel(names[first])
ax.set_ylabel(names[second])
ax.legend()
plt.show()
