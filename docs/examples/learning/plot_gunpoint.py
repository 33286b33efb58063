"""
A confusion matrix on GunPoint
==============================

GunPoint, a data set aeon ships with its package (no download), holds the
horizontal position of an actor's hand over 150 samples: drawing a gun from a
holster (class 1) or pointing a finger (class 2). ``FingerprintFeatures``,
a scaler and a ridge classifier are fitted on its 50 training series and
scored on its 150 test series; the confusion matrix shows which were
mistaken for which (the extras ``quorvel[learn]`` and aeon).
"""

import matplotlib.pyplot as plt
import numpy as np
from aeon.datasets import load_gunpoint
from sklearn.linear_model import RidgeClassifierCV
from sklearn.metrics import ConfusionMatrixDisplay
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel.sklearn import FingerprintFeatures

X_train, y_train = load_gunpoint(split="train")  # (50, 1, 150): one channel each
X_test, y_test = load_gunpoint(split="test")
X_train, X_test = X_train[:, 0].astype(np.float32), X_test[:, 0].astype(np.float32)

# %%
# Five-fold cross-validation on the training series says what to expect
# before the test series are looked at.
model = make_pipeline(
    FingerprintFeatures(), StandardScaler(), RidgeClassifierCV(np.logspace(-3, 3, 13))
)
scores = cross_val_score(model, X_train, y_train, cv=5)
print("cross-validated accuracy:", scores.round(3), "mean", round(scores.mean(), 3))

# %%
# Fitted on all 50 and scored on the 150 test series; each row of the matrix
# is a true class, each column the class predicted.
model.fit(X_train, y_train)
print("test accuracy:", round(model.score(X_test, y_test), 3))
figure, ax = plt.subplots(figsize=(4.5, 4))
ConfusionMatrixDisplay.from_estimator(
    model, X_test, y_test, display_labels=["gun (1)", "point (2)"], ax=ax, colorbar=False
)
ax.set_title("GunPoint, 150 test series")
plt.show()
