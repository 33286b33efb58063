"""An independent float64 model of the fingerprint, written with numpy.fft.

Each layer maps the zero-padded row z to |IDFT(G * DFT(z))|, where G is the
selected response followed by zeros up to the padded length, and the responses
are Gaussians in angular frequency: centre pi * 2^(-j/Q), inverse width
0.8 * 2^(j/Q), sampled at 2*pi*k/N folded into (-pi, pi], peak scaled to 0.98.
"""

import numpy as np


def padded_length(n):
    p = 1
    while p < n:
        p *= 2
    return p


def response(n, j, Q):
    t = j / Q
    omega = 2 * np.pi * np.arange(n) / n
    omega = np.where(omega > np.pi * (1 + 1e-12), omega - 2 * np.pi, omega)
    x = (omega - np.pi * 2.0**-t) * (0.8 * 2.0**t)
    g = np.exp(-0.5 * x * x)
    return 0.98 * g / g.max()


def selection(filters, depth):
    return [min((i + 1) * filters // (depth + 1), filters - 1) for i in range(depth)]


def fingerprint_row(row, J, Q, depth, indices=None):
    n = len(row)
    p = padded_length(n)
    z = np.zeros(p, np.complex128)
    z[:n] = row
    if indices is None:
        indices = selection(J * Q, depth)
    for j in indices:
        gains = np.zeros(p)
        gains[:n] = response(n, j, Q)
        z = np.abs(np.fft.ifft(gains * np.fft.fft(z)))
    return z[:n].real


def fingerprint(x, J, Q, depth, indices=None):
    x = np.asarray(x, np.float64)
    rows = np.atleast_2d(x)
    out = np.stack([fingerprint_row(r, J, Q, depth, indices) for r in rows])
    return out.reshape(x.shape)


def tolerance(n, depth, scale):
    """Float32 budget of the engine against this model.

    The engine's transform advances its twiddles by recurrence, which drifts
    about linearly with the transform length, so the budget grows with P as
    well as with the number of stages and layers.
    """
    p = padded_length(n)
    steps = 4 * np.log2(max(p, 2)) + p / 8 + 16
    return 2 * max(depth, 1) * steps * np.finfo(np.float32).eps * scale
