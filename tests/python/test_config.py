"""WSTConfig and JTFSConfig: construction, conversions and refusals of their properties."""

import copy
import pickle

import numpy as np
import pytest

import _quorvel_core as qc

INT_FIELDS = [(qc.WSTConfig, (8, 1, 2), name) for name in ("J", "Q", "depth")] + [
    (qc.JTFSConfig, (3, 2), name) for name in ("J_fr", "Q_fr")
]


def fields(cfg):
    return {name: getattr(cfg, name) for name in ("J", "Q", "depth", "jtfs", "l1_norm_psi")}


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((8, 1, 2), {}, dict(J=8, Q=1, depth=2, jtfs=False, l1_norm_psi=0.0)),
        (
            (),
            dict(depth=2, Q=1, J=8, jtfs=True),
            dict(J=8, Q=1, depth=2, jtfs=True, l1_norm_psi=0.0),
        ),
        ((np.int64(8), 1, 2), {}, dict(J=8, Q=1, depth=2, jtfs=False, l1_norm_psi=0.0)),
        ((True, 1, 2), {}, dict(J=1, Q=1, depth=2, jtfs=False, l1_norm_psi=0.0)),
        (
            (-(2**31), 2**31 - 1, -1, None),
            {},
            dict(J=-(2**31), Q=2**31 - 1, depth=-1, jtfs=False, l1_norm_psi=0.0),
        ),
    ],
)
def test_wstconfig_construction(args, kwargs, expected):
    cfg = qc.WSTConfig(*args, **kwargs)
    assert fields(cfg) == expected
    assert type(cfg.J) is int and type(cfg.jtfs) is bool and type(cfg.l1_norm_psi) is float


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((8, 1), {}),
        ((8, 1, 2, True, 0.5), {}),
        ((8, 1, 2), dict(l1_norm_psi=0.5)),
        ((8.0, 1, 2), {}),
        ((8, 1, 2**31), {}),
        ((8, 1, 2, "yes"), {}),
    ],
)
def test_wstconfig_constructor_refusals(args, kwargs):
    with pytest.raises(TypeError, match=r"__init__\(\).*\n.*J: .*jtfs: bool = False"):
        qc.WSTConfig(*args, **kwargs)


def test_jtfsconfig_construction_and_refusals():
    cfg = qc.JTFSConfig(3, 2)
    assert (cfg.J_fr, cfg.Q_fr) == (3, 2)
    assert (qc.JTFSConfig(Q_fr=5, J_fr=-4).J_fr, qc.JTFSConfig(Q_fr=5, J_fr=-4).Q_fr) == (-4, 5)
    for args in [(3,), (3, 2, 1), (3.0, 2)]:
        with pytest.raises(TypeError, match="__init__"):
            qc.JTFSConfig(*args)


@pytest.mark.parametrize("cls, args, name", INT_FIELDS)
@pytest.mark.parametrize(
    "value", [-(2**31), 2**31 - 1, 0, -1, True, np.int32(7), np.uint64(9)], ids=repr
)
def test_integer_properties_store_every_32_bit_value(cls, args, name, value):
    cfg = cls(*args)
    setattr(cfg, name, value)
    assert getattr(cfg, name) == int(value)
    assert type(getattr(cfg, name)) is int


class IntLike:
    def __int__(self):
        return 42


def test_integer_properties_take_objects_with_int():
    cfg = qc.WSTConfig(IntLike(), 1, 2)
    cfg.depth = IntLike()
    assert (cfg.J, cfg.depth) == (42, 42)


@pytest.mark.parametrize("cls, args, name", INT_FIELDS)
@pytest.mark.parametrize(
    "value", [2**31, -(2**31) - 1, 8.0, np.float64(3), "8", None, [1]], ids=repr
)
def test_integer_properties_refuse_and_keep_their_value(cls, args, name, value):
    cfg = cls(*args)
    before = getattr(cfg, name)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        setattr(cfg, name, value)
    assert getattr(cfg, name) == before


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (False, False),
        (None, False),
        (2, True),
        (0, False),
        (0.5, True),
        (0.0, False),
        (np.bool_(True), True),
        (np.bool_(False), False),
    ],
    ids=repr,
)
def test_jtfs_takes_truth_values(value, expected):
    cfg = qc.WSTConfig(8, 1, 2, not expected)
    cfg.jtfs = value
    assert cfg.jtfs is expected
    assert qc.WSTConfig(8, 1, 2, value).jtfs is expected


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


@pytest.mark.parametrize("value", ["yes", b"1", [1], (1,), {1: 1}, BadTruth()], ids=repr)
def test_jtfs_refuses_objects_without_a_numeric_truth(value):
    cfg = qc.WSTConfig(8, 1, 2, True)
    with pytest.raises(TypeError):
        cfg.jtfs = value
    assert cfg.jtfs is True


@pytest.mark.parametrize(
    "value, expected",
    [
        (3, 3.0),
        (0.1, float(np.float32(0.1))),
        (1e39, float("inf")),
        (-1e39, float("-inf")),
        (np.float64(2.5), 2.5),
        (np.int16(-4), -4.0),
        (2**70, float(np.float32(2.0**70))),
    ],
    ids=repr,
)
def test_l1_norm_psi_is_rounded_to_single_precision(value, expected):
    cfg = qc.WSTConfig(8, 1, 2)
    cfg.l1_norm_psi = value
    assert cfg.l1_norm_psi == expected
    assert cfg.l1_norm_psi != 0.1


def test_l1_norm_psi_keeps_nan():
    cfg = qc.WSTConfig(8, 1, 2)
    cfg.l1_norm_psi = float("nan")
    assert np.isnan(cfg.l1_norm_psi)


@pytest.mark.parametrize("value", ["0.5", None, [1.0], 10**400], ids=repr)
def test_l1_norm_psi_refuses_non_numbers(value):
    cfg = qc.WSTConfig(8, 1, 2)
    cfg.l1_norm_psi = 0.25
    with pytest.raises(TypeError):
        cfg.l1_norm_psi = value
    assert cfg.l1_norm_psi == 0.25


@pytest.mark.parametrize("obj, prop", [(qc.WSTConfig(8, 1, 2), "J"), (qc.JTFSConfig(3, 2), "Q_fr")])
def test_unknown_attributes_and_deleting_properties_raise_attribute_error(obj, prop):
    before = getattr(obj, prop)
    with pytest.raises(AttributeError):
        obj.foo = 1
    with pytest.raises(AttributeError):
        delattr(obj, prop)
    assert getattr(obj, prop) == before
    assert not hasattr(obj, "__dict__")


def test_second_init_changes_nothing():
    cfg = qc.WSTConfig(8, 1, 2)
    assert cfg.__init__(1, 2, 3, True) is None
    assert fields(cfg) == dict(J=8, Q=1, depth=2, jtfs=False, l1_norm_psi=0.0)


def test_identity_semantics_and_no_copying_or_pickling():
    a, b = qc.WSTConfig(8, 1, 2), qc.WSTConfig(8, 1, 2)
    assert a != b and a == a
    assert hash(a) != hash(b)
    assert repr(a).startswith("<_quorvel_core.WSTConfig object at 0x")
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            action(a)


def test_classes_are_unrelated_and_subclassable():
    assert not issubclass(qc.WSTConfig, qc.JTFSConfig)
    assert not issubclass(qc.JTFSConfig, qc.WSTConfig)

    class Mine(qc.JTFSConfig):
        pass

    assert Mine(1, 2).Q_fr == 2


def test_constructor_and_properties_help():
    init = qc.WSTConfig.__init__.__doc__
    assert (
        "__init__(self: _quorvel_core.WSTConfig, J: typing.SupportsInt | typing.SupportsIndex, "
        "Q: typing.SupportsInt | typing.SupportsIndex, depth: typing.SupportsInt | "
        "typing.SupportsIndex, jtfs: bool = False) -> None"
    ) in init
    assert qc.WSTConfig.J.fset.__doc__.strip().endswith(
        "arg0: typing.SupportsInt | typing.SupportsIndex) -> None"
    )
    assert qc.WSTConfig.l1_norm_psi.fset.__doc__.strip().endswith(
        "arg0: typing.SupportsFloat | typing.SupportsIndex) -> None"
    )
    assert qc.WSTConfig.jtfs.fset.__doc__.strip().endswith("arg0: bool) -> None")
    assert qc.WSTConfig.l1_norm_psi.fget.__doc__.strip().endswith("-> float")
