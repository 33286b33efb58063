"""The continuous wavelet transform: the complex band outputs of the engine's filter bank."""

import math

import numpy as np
import pytest

import _quorvel_wavelets
import quorvel
from conftest import band_outputs_float64
from quorvel import SettingsError, WSTConfig, fingerprint


def signals(rows, n, seed=0):
    """Rows of noise whose levels differ by many orders of magnitude."""
    rng = np.random.default_rng(seed)
    levels = 10.0 ** rng.integers(-20, 20, (rows, 1))
    return (rng.standard_normal((rows, n)) * levels).astype(np.float32)


def same_bits(a, b):
    """Equal bit for bit, any NaN matching any NaN."""
    return bool(((a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))).all())


@pytest.mark.parametrize(
    ("n", "J", "Q", "rows"),
    [(1000, 6, 2, 3), (1024, 8, 1, 4), (37, 3, 3, 2), (4096, 10, 2, 2), (1, 1, 1, 1), (3, 2, 1, 5)],
)
def test_modulus_of_each_band_is_the_engines_one_layer_fingerprint(n, J, Q, rows):
    """Every band the engine's one layer can select (response J'*Q // 2 of the
    setting (J', Q, 1)), NaN and infinite samples included."""
    x = signals(rows, n)
    x[0, n // 2] = np.nan
    if rows > 2:
        x[1, 0] = np.inf
    z = quorvel.cwt(x, J, Q)
    assert (z.shape, z.dtype) == ((rows, J * Q, n), np.complex64)
    compared = 0
    for J_one in range(1, 2 * J + 2):
        band = J_one * Q // 2
        if band < J * Q:
            modulus = np.hypot(z[:, band].real, z[:, band].imag)
            assert same_bits(modulus, fingerprint(x, WSTConfig(J_one, Q, 1))), (J_one, band)
            compared += 1
    assert compared >= min(J * Q, 3)


def test_one_signal_and_strided_rows_give_the_batch_rows():
    x = signals(4, 300)
    z = quorvel.cwt(x, 5, 2)
    assert same_bits(quorvel.cwt(x[2], 5, 2).view(np.float32), z[2].view(np.float32))
    strided = np.asfortranarray(x)[::-2, ::1]
    assert same_bits(quorvel.cwt(strided, 5, 2).view(np.float32), z[::-2].view(np.float32))
    wide = quorvel.cwt(x.astype(np.float64), 5, 2)  # cast to float32 as fingerprint casts
    assert same_bits(wide.view(np.float32), z.view(np.float32))


@pytest.mark.parametrize(("n", "J", "Q"), [(4, 1, 1), (256, 5, 1), (1000, 4, 3), (777, 7, 2)])
def test_band_outputs_are_the_signal_convolved_with_each_wavelet(n, J, Q):
    x = np.random.default_rng(n).standard_normal((3, n)).astype(np.float32)
    expected = band_outputs_float64(x, J, Q)
    # float32 transforms whose twiddles come by recurrence: a few 1e-6 of the peak
    scale = np.abs(expected).max()
    np.testing.assert_allclose(quorvel.cwt(x, J, Q), expected, rtol=0, atol=1e-5 * scale)


def test_impulse_of_four_samples_gives_the_worked_values():
    """J = Q = 1 on [1, 0, 0, 0]: a quarter of the response's gains summed with
    the four fourth roots of unity (the modulus 0.367, 0.260, 0.144, 0.260)."""
    h = 0.98 * np.exp(-0.5 * ((np.array([0, 0.5, 1.0, -0.5]) - 1) * np.pi * 0.8) ** 2)
    expected = [h.sum() / 4] + [
        sum(h[k] * np.exp(2j * np.pi * k * m / 4) for k in range(4)) / 4 for m in (1, 2, 3)
    ]
    z = quorvel.cwt(np.array([1, 0, 0, 0], np.float32), 1, 1)
    np.testing.assert_allclose(z[0], expected, rtol=0, atol=1e-6)
    np.testing.assert_allclose(np.abs(z[0]), [0.367, 0.260, 0.144, 0.260], atol=5e-4)


@pytest.mark.parametrize(
    ("shape", "expected"), [((0, 16), (0, 6, 16)), ((3, 0), (3, 6, 0)), ((0,), (6, 0))]
)
def test_empty_batches_and_rows_give_empty_outputs(shape, expected):
    z = quorvel.cwt(np.zeros(shape, np.float32), 3, 2)
    assert (z.shape, z.dtype) == (expected, np.complex64)


@pytest.mark.parametrize(
    ("x", "settings", "error", "field", "message"),
    [
        (np.zeros((2, 2, 2)), {}, ValueError, None, r"x: must be one signal \(1-D\) or a batch"),
        (3.0, {}, ValueError, None, r"not an array of shape \(\)"),
        ([[1.0, 2.0], [1.0]], {}, ValueError, None, "x: the signals differ in length"),
        (np.zeros(8, np.complex64), {}, TypeError, None, "x: must hold real numbers"),
        (["a", "b"], {}, TypeError, None, "not values of type <U1"),
        (np.zeros(8, bool), {}, TypeError, None, "not values of type bool"),
        (np.zeros(8), {"J": 0}, SettingsError, "J", "J must be a whole number of at least 1"),
        (np.zeros(8), {"Q": -1}, SettingsError, "Q", "not -1"),
        (np.zeros(8), {"J": 1.5}, SettingsError, "J", "not 1.5"),
        (np.zeros(8), {"Q": True}, SettingsError, "Q", "not True"),
        (np.zeros(8), {"J": 2**31}, SettingsError, "J", "must be from 1 to 2147483647"),
        (np.zeros(8), {"J": 2**20, "Q": 2**10}, ValueError, None, "filters"),
    ],
)
def test_refusals_name_the_argument(x, settings, error, field, message):
    with pytest.raises(error, match=message) as raised:
        quorvel.cwt(x, **settings)
    if field is not None:
        assert raised.value.field == field


@pytest.mark.parametrize(
    ("x", "J", "Q", "message"),
    [
        (np.zeros((1, 1, 4), np.float32), 1, 1, "not 3-D"),
        (np.zeros(4, np.float32), 0, 5, r"J\*Q must be at least 1"),
        (np.zeros(4, np.float32), 2, -3, r"J\*Q must be at least 1"),
    ],
)
def test_native_function_refuses_what_it_cannot_transform(x, J, Q, message):
    with pytest.raises(ValueError, match=message):
        _quorvel_wavelets.band_outputs(x, J, Q)


def test_bands_step_down_by_octaves():
    """A tone at pi 2^-t lands in the band of centre pi 2^-t, Q bands per octave."""
    n = 4096
    for t in (0.5, 2.0, 3.5):
        x = np.cos(math.pi * 2.0**-t * np.arange(n)).astype(np.float32)
        z = quorvel.cwt(x, J=5, Q=2)
        assert np.abs(z[:, 1000:3000]).mean(axis=1).argmax() == round(2 * t)
