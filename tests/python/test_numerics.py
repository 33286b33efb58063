"""The fingerprint's values: worked examples, the layer selection, a float64 model,
special values."""

import numpy as np
import pytest

import _quorvel_core as qc
import reference
from conftest import MARKER, REPORTED_L1_NORM, same_bits

RNG = np.random.default_rng(4242)


def fp(x, J, Q, depth):
    return qc.fingerprint(np.asarray(x, np.float32), qc.WSTConfig(J, Q, depth))


def test_impulse_of_four_samples():
    """With P = N = 4 every spectrum bin of [1, 0, 0, 0] is 1/2, and the inverse
    transform of (H0..H3)/2 has the moduli written out below."""
    H = reference.response(4, 0, 1)
    expected = [
        (H[0] + H[1] + H[2] + H[3]) / 4,
        np.hypot(H[0] - H[2], H[1] - H[3]) / 4,
        abs(H[0] - H[1] + H[2] - H[3]) / 4,
        np.hypot(H[0] - H[2], H[1] - H[3]) / 4,
    ]
    out = fp([1, 0, 0, 0], 1, 1, 1)
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    np.testing.assert_allclose(out, [0.367, 0.260, 0.144, 0.260], atol=1e-3)


def test_impulse_of_three_samples_padded_to_four():
    """Bins 0..2 of the 4-point spectrum get H0..H2 and bin 3 gets 0, so sample m
    is |H0 + H1 i^m + H2 (-1)^m| / 4."""
    H = reference.response(3, 0, 1)
    expected = [abs(H[0] + H[1] * 1j**m + H[2] * (-1) ** m) / 4 for m in range(3)]
    out = fp([1, 0, 0], 1, 1, 1)
    np.testing.assert_allclose(out, expected, rtol=1e-6)
    np.testing.assert_allclose(out, [0.260, 0.245, 0.230], atol=1e-3)


def test_padding_samples_carry_into_the_next_layer():
    x = np.array([1, 0, 0], np.float32)
    two_layers = fp(x, 1, 1, 2)
    one_layer_twice = fp(fp(x, 1, 1, 1), 1, 1, 1)
    np.testing.assert_allclose(two_layers, reference.fingerprint(x, 1, 1, 2), rtol=1e-5)
    assert np.abs(two_layers - one_layer_twice).max() > 1e-3


def test_single_sample_is_scaled_by_the_single_gain_per_layer():
    """N = P = 1: the transforms scale by exactly 1 and the one gain is 0.98."""
    once = np.float32(2.0) * np.float32(0.98)
    assert same_bits(fp([2.0], 1, 1, 1), np.array([once]))
    assert same_bits(fp([2.0], 1, 1, 2), np.array([once * np.float32(0.98)]))
    assert same_bits(fp([-2.0], 1, 1, 1), np.array([once]))


@pytest.mark.parametrize(
    "filters, depth, used",
    [
        (8, 1, [4]),
        (8, 2, [2, 5]),
        (8, 3, [2, 4, 6]),
        (12, 2, [4, 8]),
        (16, 2, [5, 10]),
        (4, 3, [1, 2, 3]),
        (8, 8, [0, 1, 2, 3, 4, 5, 6, 7]),
        (2, 5, [0, 0, 1, 1, 1]),
        (1, 3, [0, 0, 0]),
    ],
)
def test_layers_step_evenly_through_the_bank(filters, depth, used):
    x = RNG.standard_normal(64).astype(np.float32)
    out = fp(x, filters, 1, depth)
    expected = reference.fingerprint(x, filters, 1, depth, indices=used)
    np.testing.assert_allclose(
        out, expected, rtol=0, atol=reference.tolerance(64, depth, np.abs(expected).max())
    )


@pytest.mark.parametrize(
    "shape, J, Q, depth",
    [
        ((4, 256), 8, 1, 2),
        ((3, 100), 3, 2, 3),
        ((2, 1000), 4, 3, 1),
        ((1, 4096), 8, 1, 2),
        ((5, 33), 2, 1, 4),
        ((257,), 5, 2, 2),
        ((2, 2), 1, 1, 3),
        ((3, 5), -2, -1, 2),
    ],
)
def test_random_batches_match_the_float64_model(shape, J, Q, depth):
    x = RNG.standard_normal(shape).astype(np.float32)
    out = fp(x, J, Q, depth)
    expected = reference.fingerprint(x, J, Q, depth)
    assert out.shape == shape
    np.testing.assert_allclose(
        out, expected, rtol=0, atol=reference.tolerance(shape[-1], depth, np.abs(expected).max())
    )


def test_one_dimensional_input_equals_the_single_row_of_a_batch():
    x = RNG.standard_normal(300).astype(np.float32)
    assert same_bits(fp(x, 4, 2, 3), fp(x[None, :], 4, 2, 3)[0])


def test_each_row_of_a_batch_equals_that_row_alone():
    x = RNG.standard_normal((6, 100)).astype(np.float32)
    x[2, 50] = np.nan
    x[4, 3] = np.inf
    batch = fp(x, 4, 1, 2)
    for r in range(len(x)):
        assert same_bits(batch[r], fp(x[r], 4, 1, 2))


def test_nan_makes_its_whole_row_nan_and_leaves_other_rows_alone():
    x = RNG.standard_normal((3, 20)).astype(np.float32)
    x[1, 7] = np.nan
    out = fp(x, 4, 1, 1)
    assert np.isnan(out[1]).all()
    assert not np.isnan(out[[0, 2]]).any()
    assert (out[[0, 2]] >= 0).all()


@pytest.mark.parametrize("n", [1, 3, 4, 16])
def test_zero_rows_give_positive_zeros(n):
    x = np.zeros((2, n), np.float32)
    x[1] = -0.0
    out = fp(x, 2, 1, 2)
    assert same_bits(out, np.zeros((2, n), np.float32))


def test_results_with_layers_are_non_negative():
    x = RNG.standard_normal((4, 77)).astype(np.float32) * 1e3
    assert (fp(x, 3, 1, 3) >= 0).all()


def test_jtfs_has_no_influence():
    x = RNG.standard_normal((2, 50)).astype(np.float32)
    a = qc.fingerprint(x, qc.WSTConfig(4, 1, 2, False))
    b = qc.fingerprint(x, qc.WSTConfig(4, 1, 2, True))
    assert same_bits(a, b)


class TestReportedNorm:
    """l1_norm_psi is written once the filter bank and the result exist."""

    @pytest.mark.parametrize(
        "shape, J, Q, depth",
        [
            ((2, 8), 8, 1, 2),  # success
            ((0, 8), 8, 1, 2),  # no rows
            ((3, 0), 8, 1, 2),  # empty rows
            ((8,), 8, 1, 0),  # no layers
            ((8,), 8, 1, -5),
            ((0, 8), 0, 1, 2),  # empty bank, nothing to weight
            ((4, 0), 1, 0, 3),
            ((4,), 0, 0, 0),
        ],
    )
    def test_written_on_success(self, shape, J, Q, depth):
        cfg = qc.WSTConfig(J, Q, depth)
        cfg.l1_norm_psi = MARKER
        out = qc.fingerprint(np.ones(shape, np.float32), cfg)
        assert out.shape == shape
        assert cfg.l1_norm_psi == REPORTED_L1_NORM == 0.9800000190734863

    def test_written_before_an_empty_bank_is_refused(self, cfg):
        cfg.J, cfg.depth = 0, 1
        with pytest.raises(ValueError, match="filter bank is empty.*depth >= 1 needs at least one"):
            qc.fingerprint(np.ones((2, 8), np.float32), cfg)
        assert cfg.l1_norm_psi == REPORTED_L1_NORM

    def test_written_before_the_buffer_limit_is_refused(self, cfg):
        cfg.depth = 1
        x = np.broadcast_to(np.float32(1.0), (1, 2**27 + 1))
        cfg.J = 0  # keeps the filter bank small; the buffer limit comes first
        with pytest.raises(
            ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"
        ):
            qc.fingerprint(x, cfg)
        assert cfg.l1_norm_psi == REPORTED_L1_NORM

    @pytest.mark.parametrize(
        "n, J, Q, error, message",
        [
            (16, -1, 1, ValueError, r"^vector::_M_fill_insert$"),
            (16, 3, -2, ValueError, r"^vector::_M_fill_insert$"),
            (16, 65536, 65536, ValueError, r"^vector::_M_fill_insert$"),
            (16, 178956971, 1, ValueError, r"^vector::_M_fill_insert$"),
            (2**29, 1, 1, ValueError, r"^cannot create std::vector larger than max_size\(\)$"),
            (2**29, -1, 1, ValueError, r"^cannot create std::vector larger than max_size\(\)$"),
            (65536, 1000, 1000, MemoryError, None),
        ],
    )
    def test_kept_when_the_filter_bank_is_refused(self, cfg, n, J, Q, error, message):
        cfg.J, cfg.Q, cfg.depth = J, Q, 1
        x = np.broadcast_to(np.float32(1.0), (n,))
        with pytest.raises(error, match=message):
            qc.fingerprint(x, cfg)
        with pytest.raises(error, match=message):
            qc.scattering_paths(x, cfg)
        assert cfg.l1_norm_psi == MARKER

    def test_empty_bank_is_accepted_without_layers_or_samples(self, cfg):
        cfg.J = 0
        for depth, shape in [(0, (2, 8)), (-1, (2, 8)), (3, (0, 8)), (3, (2, 0))]:
            cfg.depth = depth
            x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
            out = qc.fingerprint(x, cfg)
            assert out.shape == shape
            if depth <= 0:
                assert same_bits(out, x)
