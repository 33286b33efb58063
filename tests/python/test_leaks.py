"""Leak and reference checks: a hundred thousand calls of every entry point, on
success and on each error path, then of the constructors and the setters.

After a warm-up, resident memory may grow by less than 10 MiB over the calls
and the reference counts of the arguments must be exactly where they were.
Each test prints its memory figures.

Under AddressSanitizer (the sanitized run of the same suite) resident memory
says nothing about leaks: freed blocks wait in a quarantine and every
allocation has shadow memory.  There the calls still run, fewer of them, with
the reference checks, while the sanitizer watches every access.
"""

import gc
import sys

import numpy as np
import pytest

import _quorvel_core as qc
from conftest import resident_bytes, under_address_sanitizer

SANITIZED = under_address_sanitizer()
CALLS = 1_000 if SANITIZED else 100_000
WARM_UP = 200 if SANITIZED else 2_000
# Under ASan each call that allocates (and frees) a 512 MiB result also writes
# 64 MiB of shadow memory; a few such calls are enough there.
HEAVY_CALLS = 20 if SANITIZED else CALLS
MAX_GROWTH = 10 * 2**20

RNG = np.random.default_rng(77)


def calls_of(action, times):
    for _ in range(times):
        action()


def check_no_growth(name, action, watched, capsys, calls=CALLS):
    calls_of(action, min(WARM_UP, calls))
    gc.collect()
    references = [sys.getrefcount(obj) for obj in watched]
    before = resident_bytes()
    calls_of(action, calls)
    gc.collect()
    after = resident_bytes()
    with capsys.disabled():
        print(
            f"\n  {name}: {calls} calls, resident {before / 2**20:.1f} MiB -> "
            f"{after / 2**20:.1f} MiB ({(after - before) / 2**20:+.2f} MiB)",
            end="",
        )
    assert [sys.getrefcount(obj) for obj in watched] == references
    if not SANITIZED:
        assert after - before < MAX_GROWTH


def raising(error, func, *args):
    """A call that must fail with `error`."""

    def action():
        try:
            func(*args)
        except error:
            return
        raise AssertionError(f"{func.__name__} did not raise {error.__name__}")

    return action


def cfg(J=4, Q=2, depth=2):
    return qc.WSTConfig(J, Q, depth)


SIGNAL_2D = RNG.standard_normal((3, 40)).astype(np.float32)
SIGNAL_1D = RNG.standard_normal(50).astype(np.float32)
WIDE = RNG.standard_normal((2, 30))  # float64: converted by the binding
BEYOND_FLOAT32 = np.array([1.0, 1e300])  # its cast warns, and warnings are errors here

BUFFER_BEYOND_LIMIT = np.broadcast_to(np.float32(1), (1, 2**27 + 1))

# (name, signal, configuration, expected exception or None)
SIGNAL_CASES = [
    ("1-D with layers", SIGNAL_1D, cfg(), None),
    ("2-D with layers", SIGNAL_2D, cfg(), None),
    ("2-D without layers", SIGNAL_2D, cfg(depth=0), None),
    ("strided view", SIGNAL_2D[:, ::3], cfg(), None),
    ("float64, converted", WIDE, cfg(), None),
    ("no rows", np.zeros((0, 8), np.float32), cfg(), None),
    ("rank refused", np.zeros((2, 2, 2), np.float32), cfg(), RuntimeError),
    (
        "row beyond the response limit",
        np.broadcast_to(np.float32(1), (2**29 + 1,)),
        cfg(),
        ValueError,
    ),
    ("filter count refused", SIGNAL_1D, cfg(J=-1), ValueError),
    ("bank above 2 GiB", np.broadcast_to(np.float32(1), (65536,)), cfg(1000, 1000), MemoryError),
    ("buffer beyond its limit, after the result", BUFFER_BEYOND_LIMIT, cfg(J=0), ValueError),
    ("empty bank with layers, after the result", SIGNAL_2D, cfg(J=0), ValueError),
    ("cast refused", BEYOND_FLOAT32, cfg(), TypeError),
    # The list is converted to an array before the configuration is refused.
    ("configuration of the wrong type", [1.0, 2.0, 3.0], qc.JTFSConfig(1, 2), TypeError),
]


@pytest.mark.parametrize("func", [qc.fingerprint, qc.scattering_paths])
@pytest.mark.parametrize(
    "name, x, config, error", SIGNAL_CASES, ids=[case[0] for case in SIGNAL_CASES]
)
def test_signal_calls_leak_nothing(func, name, x, config, error, capsys):
    action = (lambda: func(x, config)) if error is None else raising(error, func, x, config)
    base = getattr(x, "base", None)
    watched = [x, config] if base is None else [x, base, config]
    calls = HEAVY_CALLS if x is BUFFER_BEYOND_LIMIT else CALLS
    check_no_growth(f"{func.__name__}, {name}", action, watched, capsys, calls)


J_VALUE = 1000  # above the interpreter's cached small ints, so its count is real
BIG = 2**40
FRACTION = 0.375
TRUTH = 2.5  # a true value whose reference count is its own


def construct_wst():
    qc.WSTConfig(J_VALUE, 3, -J_VALUE, TRUTH)


def construct_wst_by_keyword():
    qc.WSTConfig(depth=J_VALUE, Q=1, J=J_VALUE)


def construct_jtfs():
    qc.JTFSConfig(J_VALUE, -J_VALUE)


WST = qc.WSTConfig(1, 1, 1)
JTFS = qc.JTFSConfig(1, 1)


def set_every_property():
    WST.J = J_VALUE
    WST.Q = -J_VALUE
    WST.depth = J_VALUE
    WST.jtfs = TRUTH
    WST.l1_norm_psi = FRACTION
    JTFS.J_fr = J_VALUE
    JTFS.Q_fr = J_VALUE
    assert WST.J == J_VALUE and WST.l1_norm_psi == FRACTION and JTFS.Q_fr == J_VALUE


def set_out_of_range():
    WST.depth = BIG


def set_wrong_type():
    JTFS.J_fr = FRACTION


CONFIG_CASES = [
    ("WSTConfig(...)", construct_wst),
    ("WSTConfig by keyword", construct_wst_by_keyword),
    ("JTFSConfig(...)", construct_jtfs),
    ("WSTConfig refused", raising(TypeError, qc.WSTConfig, FRACTION, 1, 1)),
    ("JTFSConfig refused", raising(TypeError, qc.JTFSConfig, BIG, 1)),
    ("setters and getters", set_every_property),
    ("setter refused: out of range", raising(TypeError, set_out_of_range)),
    ("setter refused: wrong type", raising(TypeError, set_wrong_type)),
]


@pytest.mark.parametrize("name, action", CONFIG_CASES, ids=[case[0] for case in CONFIG_CASES])
def test_configuration_calls_leak_nothing(name, action, capsys):
    check_no_growth(name, action, [J_VALUE, BIG, FRACTION, TRUTH, WST, JTFS], capsys)
