"""How signals cross into fingerprint: conversion, rank, shapes, layouts and the result array."""

import numpy as np
import pytest

import _quorvel_core as qc
from conftest import MARKER, misaligned, same_bits

RNG = np.random.default_rng(20261215)


def special_values(n):
    """Random float32 values with NaN payloads, infinities, -0.0 and subnormals mixed in."""
    x = RNG.standard_normal(n).astype(np.float32)
    bits = x.view(np.uint32)
    bits[::7] = 0x7FC01234  # quiet NaN with a payload
    bits[1::7] = 0xFFA00001  # signalling NaN, sign set
    bits[2::7] = 0x80000000  # -0.0
    bits[3::7] = 0x00000003  # subnormal
    bits[4::7] = 0xFF800000  # -inf
    return x


@pytest.mark.parametrize("depth", [0, -1, -(2**31)])
@pytest.mark.parametrize("shape", [(17,), (1, 8), (3, 5), (4, 16)])
def test_depth_zero_or_below_returns_the_input_bit_for_bit(shape, depth):
    x = special_values(int(np.prod(shape))).reshape(shape)
    out = qc.fingerprint(x, qc.WSTConfig(8, 1, depth))
    assert same_bits(out, x)


@pytest.mark.parametrize(
    "value",
    [
        [1.0, 2.0, 3.0],
        np.arange(5, dtype=np.float64),
        np.arange(6, dtype=np.int32).reshape(2, 3),
        np.array([True, False]),
        [[1, 2], [3, 4]],
    ],
    ids=repr,
)
def test_array_likes_are_converted_to_float32(value):
    out = qc.fingerprint(value, qc.WSTConfig(8, 1, 0))
    assert same_bits(out, np.asarray(value, dtype=np.float32))


def test_ndarray_subclass_arrives_as_base_ndarray():
    class Tagged(np.ndarray):
        pass

    x = np.arange(4, dtype=np.float32).view(Tagged)
    out = qc.fingerprint(x, qc.WSTConfig(8, 1, 0))
    assert type(out) is np.ndarray
    assert same_bits(out, np.arange(4, dtype=np.float32))


@pytest.mark.parametrize(
    "value",
    [
        3.0,
        np.float32(2.0),
        np.zeros((2, 3, 4), np.float32),
        np.zeros((1, 1, 1, 1), np.float32),
        np.zeros((0, 0, 0)),
    ],
    ids=["python float", "numpy scalar", "3-D", "4-D", "empty 3-D"],
)
@pytest.mark.parametrize("func", [qc.fingerprint, qc.scattering_paths])
def test_rank_other_than_one_or_two_is_refused(func, value, cfg):
    with pytest.raises(RuntimeError, match=r"^Input signal must be 1D or 2D$"):
        func(value, cfg)
    assert cfg.l1_norm_psi == MARKER


@pytest.mark.parametrize("shape", [(0,), (0, 5), (3, 0), (0, 0), (1, 1), (1,), (2, 3)])
@pytest.mark.parametrize("depth", [0, 2])
def test_result_has_the_input_shape_including_empty_ones(shape, depth):
    x = np.ones(shape, np.float32) if depth == 0 else np.zeros(shape, np.float32)
    out = qc.fingerprint(x, qc.WSTConfig(8, 1, depth))
    assert out.shape == shape and out.dtype == np.float32
    assert np.array_equal(out, x)


@pytest.mark.parametrize("shape", [(6,), (3, 4), (0, 4), (5, 0)])
def test_result_is_a_new_owning_c_contiguous_array(shape):
    x = np.ones(shape, np.float32)
    out = qc.fingerprint(x, qc.WSTConfig(8, 1, 0))
    assert out is not x
    assert out.base is None and out.flags.owndata
    assert out.flags.c_contiguous and out.flags.writeable
    assert not np.shares_memory(out, x)


def test_read_only_input_is_accepted_and_left_unchanged():
    x = special_values(12).reshape(3, 4)
    before = x.copy()
    x.flags.writeable = False
    out = qc.fingerprint(x, qc.WSTConfig(8, 1, 0))
    assert same_bits(out, before) and same_bits(x, before)


BASE = special_values(7 * 12).reshape(7, 12)
VIEWS = {
    "transposed": lambda: BASE.T,
    "column slice": lambda: BASE[:, ::3],
    "row slice": lambda: BASE[::2],
    "reversed rows": lambda: BASE[::-1],
    "reversed 1-D": lambda: BASE[2, ::-1],
    "strided 1-D": lambda: BASE.ravel()[::5],
    "column": lambda: BASE[:, 4],
    "broadcast rows": lambda: np.broadcast_to(BASE[3], (5, 12)),
    "broadcast scalar": lambda: np.broadcast_to(np.float32(-0.0), (3, 4)),
    "fortran order": lambda: np.asfortranarray(BASE),
    "misaligned 2-D": lambda: misaligned(BASE),
    "misaligned 1-D": lambda: misaligned(BASE[1]),
    "misaligned transposed": lambda: misaligned(BASE).T,
}


@pytest.mark.parametrize("depth", [0, 1, 3])
@pytest.mark.parametrize("make", VIEWS.values(), ids=VIEWS.keys())
def test_non_dense_views_give_the_result_of_their_contiguous_copy(make, depth):
    view = make()
    expected_input = np.ascontiguousarray(view)
    before = view.copy()
    cfg = qc.WSTConfig(2, 1, depth)
    out = qc.fingerprint(view, cfg)
    assert same_bits(out, qc.fingerprint(expected_input, qc.WSTConfig(2, 1, depth)))
    assert same_bits(view, before)
    if depth <= 0:
        assert same_bits(out, expected_input)


def test_misaligned_helper_really_is_misaligned():
    view = misaligned(BASE)
    assert not view.flags.aligned and view.flags.c_contiguous


@pytest.mark.parametrize("depth", [0, 2])
def test_scattering_paths_wraps_the_fingerprint_in_a_list(depth):
    x = RNG.standard_normal((3, 10)).astype(np.float32)
    paths = qc.scattering_paths(x, qc.WSTConfig(4, 2, depth))
    assert type(paths) is list and len(paths) == 1
    assert same_bits(paths[0], qc.fingerprint(x, qc.WSTConfig(4, 2, depth)))
    assert paths[0].base is None


def test_buffer_longer_than_the_container_limit_is_refused_for_nonempty_batches(cfg):
    # 2**27 + 1 samples need a padded buffer of 2**28 complex values, above the
    # 2**28 - 1 the working-buffer container accepts.  A broadcast view keeps
    # the input itself small.
    cfg.J = 0
    x = np.broadcast_to(np.float32(1.0), (2**27 + 1,))
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        qc.fingerprint(x, cfg)


def test_buffer_limit_is_not_tested_without_rows(cfg):
    cfg.J = 0
    x = np.broadcast_to(np.float32(1.0), (0, 2**27 + 1))
    out = qc.fingerprint(x, cfg)
    assert out.shape == (0, 2**27 + 1)
