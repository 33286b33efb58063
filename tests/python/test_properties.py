"""Properties of fingerprint and scattering_paths over generated signals and configurations.

Signals of every NumPy real and integer dtype, of any rank, from empty to a few
thousand samples, in every memory layout a caller can hand over (transposed,
strided, reversed, broadcast, read-only, misaligned), holding NaN payloads,
infinities, subnormals and the float32 extremes; J, Q and depth over the whole
32-bit range wherever the call stays cheap.  Whatever the engine is given, it
either returns a float32 array of the input's shape that obeys the properties
below, or refuses the call with one of its documented exceptions and leaves
l1_norm_psi as documented for that refusal.

Hypothesis profiles: "ci" (the default) keeps this module to a few minutes;
HYPOTHESIS_PROFILE=long runs twenty times as many examples.
"""

import contextlib
import os
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import _quorvel_core as qc
from conftest import MARKER, REPORTED_L1_NORM, misaligned, same_bits

# Timing never decides a test: no deadline and no health check about speed,
# which also keeps the sanitized run free of spurious failures.
settings.register_profile(
    "ci",
    max_examples=600,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("long", parent=settings.get_profile("ci"), max_examples=12000)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


# The engine's documented limits, those of its 32-bit origin.
MAX_RESPONSE_SAMPLES = 536870911
MAX_FILTERS = 178956970
MAX_BUFFER_SAMPLES = 268435455
MAX_BANK_BYTES = 2**31
RESPONSE_OVERHEAD_BYTES = 12

RANK = r"^Input signal must be 1D or 2D$"
TOO_LONG = r"^cannot create std::vector larger than max_size\(\)$"
TOO_MANY_FILTERS = r"^vector::_M_fill_insert$"
EMPTY_BANK = r"^the filter bank is empty \(J\*Q = 0\): depth >= 1 needs at least one filter$"

# Largest number of samples a generated signal holds, and of rows.
MAX_SAMPLES = 4096
MAX_ROWS = 6
# Largest bank of gains built for an accepted call.
MAX_BANK_GAINS = 2**16
MAX_LAYERS = 16


def padded_length(n):
    return 1 if n <= 1 else 1 << (n - 1).bit_length()


def rows_and_cols(shape):
    return (1, shape[0]) if len(shape) == 1 else shape


def bank_refusal(cols, count):
    """How the filter bank for rows of `cols` samples and `count` filters is
    refused, before anything is allocated; None when it is built."""
    if cols > MAX_RESPONSE_SAMPLES:
        return ValueError, TOO_LONG, MARKER
    if count < 0 or count > MAX_FILTERS:
        return ValueError, TOO_MANY_FILTERS, MARKER
    if count * (4 * cols + RESPONSE_OVERHEAD_BYTES) > MAX_BANK_BYTES:
        return MemoryError, None, MARKER
    return None


def expected_refusal(shape, J, Q, depth):
    """The exception, message pattern and l1_norm_psi afterwards of a refused
    call, in the order the engine checks them; None for an accepted call."""
    if len(shape) not in (1, 2):
        return RuntimeError, RANK, MARKER
    rows, cols = rows_and_cols(shape)
    count = J * Q
    refusal = bank_refusal(cols, count)
    if refusal is not None:
        return refusal
    if rows >= 1 and padded_length(cols) > MAX_BUFFER_SAMPLES:
        return ValueError, TOO_LONG, REPORTED_L1_NORM
    if rows >= 1 and cols >= 1 and count == 0 and depth >= 1:
        return ValueError, EMPTY_BANK, REPORTED_L1_NORM
    return None


def bank_is_cheap(cols, count):
    """Whether a call may ask for this bank: one the limits refuse, at most 64
    filters, or more on rows of at most 4 samples, as long as there are at
    most 2^16 gains in all (any number of empty responses)."""
    if bank_refusal(cols, count) is not None:
        return True
    return count <= 64 or (cols <= 4 and count * cols <= MAX_BANK_GAINS)


# ---------------------------------------------------------------- strategies

DTYPES = [
    np.bool_,
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint8,
    np.uint16,
    np.uint32,
    np.uint64,
    np.float16,
    np.float32,
    np.float64,
    np.longdouble,
]

# float32 bit patterns: NaN payloads (quiet, signalling with the sign set),
# +-inf, -0.0, the smallest and largest subnormals, the smallest normal, +-max.
FLOAT32_SPECIAL_BITS = [
    0x7FC01234,
    0xFFA00001,
    0x7F800000,
    0xFF800000,
    0x80000000,
    0x00000001,
    0x807FFFFF,
    0x00800000,
    0x7F7FFFFF,
    0xFF7FFFFF,
]
FLOAT32_MAX = float(np.finfo(np.float32).max)
# Wider values around float32's range: its extremes exactly, just beyond them
# (NumPy's cast overflows to inf and warns), its smallest subnormal, and values
# that underflow to zero.
WIDE_SPECIALS = [
    FLOAT32_MAX,
    -FLOAT32_MAX,
    3.5e38,
    -1e300,
    1.401298464324817e-45,
    5e-324,
    -1e-60,
    np.nan,
    -np.inf,
    np.inf,
    -0.0,
]

INT32 = st.integers(-(2**31), 2**31 - 1)
INT32_EDGES = st.sampled_from(
    [
        -(2**31),
        -(2**31) + 1,
        -65536,
        -1,
        0,
        1,
        2,
        46341,
        65536,
        MAX_FILTERS,
        MAX_FILTERS + 1,
        2**31 - 1,
    ]
)
SMALL = st.integers(-8, 8)


def special_values(dtype):
    """Single values worth placing anywhere in a signal of this dtype."""
    if dtype == np.bool_:
        return st.booleans()
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        edges = [info.min, info.max, 0, 2**24 + 1 if info.max > 2**24 else info.max]
        return st.one_of(
            st.integers(int(info.min), int(info.max)), st.sampled_from([int(v) for v in edges])
        )
    if dtype == np.float16:
        return st.floats(width=16)
    if dtype == np.float32:
        return st.one_of(
            st.floats(width=32),
            st.sampled_from(FLOAT32_SPECIAL_BITS).map(
                lambda b: np.array(b, np.uint32).view(np.float32)[()]
            ),
        )
    return st.one_of(st.floats(), st.sampled_from(WIDE_SPECIALS))


@st.composite
def contents(draw, dtype, shape):
    """A C-contiguous array: a random or zero background with special values
    placed at drawn positions."""
    size = int(np.prod(shape))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    background = draw(st.sampled_from(["zeros", "random"]))
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        if background == "zeros":
            values = np.zeros(size, dtype)
        elif dtype == np.bool_:
            values = rng.integers(0, 2, size).astype(np.bool_)
        elif np.issubdtype(dtype, np.integer):
            info = np.iinfo(dtype)
            values = rng.integers(info.min, info.max, size, dtype=dtype, endpoint=True)
        else:
            scale = 10.0 ** draw(st.integers(-45, 45))
            values = (rng.standard_normal(size) * scale).astype(dtype)
        if size:
            for index, value in draw(
                st.lists(st.tuples(st.integers(0, size - 1), special_values(dtype)), max_size=6)
            ):
                values[index] = value
    return values.reshape(shape)


def strided(values, steps, gap):
    """The same values as every steps[i]-th element of a larger array whose
    other elements hold `gap`: reading between them would show."""
    big = np.full(tuple(n * s for n, s in zip(values.shape, steps)), gap, values.dtype)
    window = tuple(slice(None, None, s) for s in steps)
    big[window] = values
    return big[window]


LAYOUTS = [
    "contiguous",
    "transposed",
    "strided",
    "reversed",
    "broadcast",
    "misaligned",
    "misaligned transposed",
]


@st.composite
def shapes(draw):
    rank = draw(st.sampled_from([1, 1, 1, 1, 2, 2, 2, 2, 0, 3]))
    sizes = st.one_of(st.integers(0, 17), st.integers(0, MAX_SAMPLES))
    if rank == 1:
        return (draw(sizes),)
    if rank == 2:
        rows = draw(st.integers(0, MAX_ROWS))
        return (rows, min(draw(sizes), MAX_SAMPLES // max(rows, 1)))
    if rank == 0:
        return ()
    return tuple(draw(st.integers(0, 4)) for _ in range(3))


@st.composite
def signals(draw):
    """A signal as a caller may pass it: any dtype, shape and layout."""
    dtype = draw(st.sampled_from(DTYPES))
    shape = draw(shapes())
    layout = draw(
        st.sampled_from(LAYOUTS if len(shape) in (1, 2) else ["contiguous", "misaligned"])
    )
    if layout == "broadcast":
        # Rows repeated (stride 0 across rows), one value per row repeated
        # along it, or one value everywhere.
        kind = draw(st.sampled_from(["row", "column", "scalar"]))
        base_shape = {"row": shape[-1:], "column": shape[:-1] + (1,), "scalar": ()}[kind]
        view = np.broadcast_to(draw(contents(dtype, base_shape)), shape)
    else:
        values = draw(contents(dtype, shape))
        if layout == "transposed":
            view = np.ascontiguousarray(values.T).T
        elif layout == "strided":
            steps = tuple(draw(st.integers(1, 3)) for _ in shape)
            gap = draw(special_values(dtype))
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                view = strided(values, steps, gap)
        elif layout == "reversed":
            axes = draw(st.sampled_from([(0,), (1,), (0, 1)] if values.ndim == 2 else [(0,)]))
            view = np.flip(np.flip(values, axes).copy(), axes)
        elif layout == "misaligned":
            view = misaligned(values)
        elif layout == "misaligned transposed":
            view = misaligned(np.ascontiguousarray(values.T)).T
        else:
            view = values
    if draw(st.booleans()):
        view.flags.writeable = False
    return view


@st.composite
def configs(draw, shape):
    """J, Q and depth over the 32-bit range, narrowed only where the call
    would be costly.  A filter count above 64 builds a bank only for rows of
    at most 4 samples (see bank_is_cheap); otherwise the limits refuse it.  depth
    above 16 only where no sample is computed: without rows, or on empty rows
    where the layers still run on each row's single padding sample, so there
    only up to 2^10."""
    rows, cols = rows_and_cols(shape) if len(shape) in (1, 2) else (0, 0)
    if draw(st.booleans()):
        # A bank that is built: both positive or both negative.
        sign = draw(st.sampled_from([1, 1, 1, -1]))
        J, Q = sign * draw(st.integers(1, 8)), sign * draw(st.integers(1, 8))
    else:
        J, Q = (
            draw(st.one_of(SMALL, INT32_EDGES, INT32)),
            draw(st.one_of(SMALL, INT32_EDGES, INT32)),
        )
        if not bank_is_cheap(cols, J * Q):
            Q = draw(SMALL)
        if not bank_is_cheap(cols, J * Q):
            J = draw(SMALL)
    if rows == 0:
        depth = draw(st.one_of(st.integers(-3, MAX_LAYERS), INT32_EDGES, INT32))
    elif cols == 0:
        depth = draw(st.one_of(st.integers(-3, MAX_LAYERS), st.integers(-(2**31), 2**10)))
    else:
        depth = draw(
            st.one_of(
                st.integers(1, MAX_LAYERS), st.integers(-3, MAX_LAYERS), st.integers(-(2**31), 0)
            )
        )
    return J, Q, depth


@st.composite
def calls(draw):
    x = draw(signals())
    return x, draw(configs(x.shape))


# ---------------------------------------------------------------- helpers


def overflows_float32(x):
    """Whether NumPy's cast to float32 turns a finite value into an infinity,
    which it reports with a RuntimeWarning."""
    if x.dtype.kind != "f" or x.dtype.itemsize <= 4:
        return False
    with np.errstate(all="ignore"):
        return bool(np.any(np.isfinite(x) & np.isinf(x.astype(np.float32))))


@contextlib.contextmanager
def cast_warnings(expected):
    """Records warnings instead of raising them and checks that the only one
    is NumPy's overflow warning, present exactly when expected."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    messages = {str(w.message) for w in caught}
    assert messages == ({"overflow encountered in cast"} if expected else set())


def as_float32(x):
    with np.errstate(all="ignore"):
        return np.asarray(x, np.float32)


def config(J, Q, depth):
    cfg = qc.WSTConfig(J, Q, depth)
    cfg.l1_norm_psi = MARKER
    return cfg


def check_refused(func, x, J, Q, depth, refusal):
    error, message, l1_after = refusal
    cfg = config(J, Q, depth)
    with pytest.raises(error, match=message):
        func(x, cfg)
    assert cfg.l1_norm_psi == l1_after


# ---------------------------------------------------------------- properties


@given(calls())
def test_every_call_returns_a_float32_result_with_the_properties_or_a_documented_refusal(call):
    x, (J, Q, depth) = call
    refusal = expected_refusal(x.shape, J, Q, depth)
    event(
        f"refused: {refusal[0].__name__} {refusal[1] or ''}"
        if refusal
        else "accepted, "
        + ("no layers" if depth <= 0 else "layers")
        + (", with samples" if x.size else ", empty")
    )
    # A fresh aligned C-ordered copy: numpy.ascontiguousarray of every
    # non-dense view.
    dense = np.array(x, order="C", copy=True)
    before = dense.copy()

    with cast_warnings(overflows_float32(x)):
        if refusal is not None:
            for func in (qc.fingerprint, qc.scattering_paths):
                check_refused(func, x, J, Q, depth, refusal)
            return

        cfg = config(J, Q, depth)
        out = qc.fingerprint(x, cfg)
        assert cfg.l1_norm_psi == REPORTED_L1_NORM
        assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == x.shape
        assert out.flags.c_contiguous and out.base is None

        assert same_bits(out, qc.fingerprint(dense, config(J, Q, depth)))
        paths = qc.scattering_paths(x, config(J, Q, depth))
        assert type(paths) is list and len(paths) == 1 and same_bits(paths[0], out)

        if depth <= 0:
            assert same_bits(out, as_float32(dense))
        else:
            # Every value is a modulus: NaN, or non-negative without a sign bit.
            assert not np.any(np.signbit(out) & ~np.isnan(out))

        if x.ndim == 2:
            for r in range(x.shape[0]):
                assert same_bits(out[r], qc.fingerprint(x[r], config(J, Q, depth)))

    assert same_bits(x, before), "the input was changed"


@given(
    rows=st.integers(0, 1),
    J=st.one_of(SMALL, INT32_EDGES, INT32),
    Q=st.one_of(SMALL, INT32_EDGES, INT32),
    depth=st.one_of(SMALL, INT32),
    cols=st.one_of(
        st.integers(2**27 + 1, 2**27 + 2**20), st.integers(MAX_RESPONSE_SAMPLES + 1, 2**61 - 1)
    ),
)
def test_rows_beyond_the_container_limits_are_refused_or_empty(rows, J, Q, depth, cols):
    """Rows longer than 2^27 samples, up to the largest float32 array NumPy can
    describe (2^61 - 1 elements), as broadcast views that cost no memory:
    refused before anything is allocated, refused once the (uninitialised)
    result exists, or, without rows, an empty result."""
    if bank_refusal(cols, J * Q) is None and J * Q != 0:
        J = 0  # a bank for such rows would be built, at great cost
    x = np.broadcast_to(np.float32(1.5), (rows, cols))
    for candidate in [x, x[0]] if rows else [x]:
        refusal = expected_refusal(candidate.shape, J, Q, depth)
        if refusal is not None:
            for func in (qc.fingerprint, qc.scattering_paths):
                check_refused(func, candidate, J, Q, depth, refusal)
        else:
            cfg = config(J, Q, depth)
            out = qc.fingerprint(candidate, cfg)
            assert out.shape == candidate.shape and out.dtype == np.float32
            assert cfg.l1_norm_psi == REPORTED_L1_NORM


@given(
    x=contents(np.float64, (7,)),
    where=st.integers(0, 6),
    beyond=st.floats(min_value=3.4028236e38, allow_infinity=False),
    sign=st.sampled_from([1, -1]),
)
def test_values_beyond_float32_are_refused_while_warnings_are_errors(x, where, beyond, sign):
    """NumPy warns when its cast turns a finite value into an infinity; with
    warnings as errors the conversion fails and pybind11 reports the argument
    as incompatible, before the engine sees it."""
    x[where] = sign * beyond
    cfg = config(4, 1, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="incompatible function arguments"):
            qc.fingerprint(x, cfg)
    assert cfg.l1_norm_psi == MARKER
