"""The module as Python sees it: attributes, docstrings, signatures, argument checks, import."""

import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorvel_core as qc
from conftest import MARKER


def run_python(code, executable=sys.executable):
    return subprocess.run(
        [executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_module_docstring_and_attributes():
    assert qc.__doc__ == "Quorvel C++/CUDA Mathematical Primitives \u2014 WST Engine"
    public = [name for name in vars(qc) if not name.startswith("__")]
    assert public == [
        "WSTConfig",
        "JTFSConfig",
        "fingerprint",
        "scattering_paths",
        "cuda_available",
    ]


@pytest.mark.parametrize(
    "func, doc",
    [
        (qc.fingerprint, "Compute WST/JTFS fingerprint"),
        (qc.scattering_paths, "Return scattering paths as a list of arrays"),
        (qc.cuda_available, "Return True if a CUDA device is accessible"),
    ],
)
def test_function_docstrings(func, doc):
    assert func.__doc__.rstrip("\n").endswith("\n\n" + doc)
    assert func.__doc__.startswith(func.__name__ + "(")


@pytest.mark.parametrize(
    "func, result",
    [(qc.fingerprint, "numpy.typing.NDArray[numpy.float32]"), (qc.scattering_paths, "list")],
)
def test_signal_function_signatures(func, result):
    signature = func.__doc__.split("\n")[0]
    assert signature == (
        f"{func.__name__}(arg0: typing.Annotated[numpy.typing.ArrayLike, "
        f"numpy.float32], arg1: _quorvel_core.WSTConfig) -> {result}"
    )


def test_cuda_available_is_false_and_takes_nothing():
    assert qc.cuda_available() is False
    assert qc.cuda_available.__doc__.startswith("cuda_available() -> bool")
    with pytest.raises(TypeError):
        qc.cuda_available(0)


@pytest.mark.parametrize("func", [qc.fingerprint, qc.scattering_paths])
@pytest.mark.parametrize(
    "call",
    [
        lambda f, x, cfg: f(x),
        lambda f, x, cfg: f(x, cfg, None),
        lambda f, x, cfg: f(arg0=x, arg1=cfg),
        lambda f, x, cfg: f(x, arg1=cfg),
    ],
    ids=["one", "three", "keywords", "second-as-keyword"],
)
def test_signal_functions_take_exactly_two_positional_arguments(func, call, cfg):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(func, np.zeros(4, np.float32), cfg)
    assert cfg.l1_norm_psi == MARKER


@pytest.mark.parametrize("func", [qc.fingerprint, qc.scattering_paths])
@pytest.mark.parametrize("bad", [None, 5, qc.JTFSConfig(3, 2), "cfg"], ids=repr)
def test_second_argument_must_be_a_wstconfig(func, bad):
    with pytest.raises(TypeError, match="_quorvel_core.WSTConfig"):
        func(np.zeros(4, np.float32), bad)


def test_config_is_not_modified_when_arguments_are_refused(cfg):
    with pytest.raises(TypeError):
        qc.fingerprint("letters", cfg)
    assert cfg.l1_norm_psi == MARKER


@pytest.mark.parametrize("func", [qc.fingerprint, qc.scattering_paths])
def test_string_of_letters_is_a_type_error_not_a_numpy_error(func, cfg):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        func("letters", cfg)


def test_subclass_of_wstconfig_is_accepted_and_written_through():
    class Mine(qc.WSTConfig):
        pass

    cfg = Mine(8, 1, 0)
    out = qc.fingerprint(np.ones(4, np.float32), cfg)
    assert np.array_equal(out, np.ones(4, np.float32))


def test_reimport_gives_the_same_module_object():
    fingerprint = qc.fingerprint
    del sys.modules["_quorvel_core"]
    try:
        import _quorvel_core as again

        assert again is qc
        assert again.fingerprint is fingerprint
    finally:
        sys.modules["_quorvel_core"] = qc


def test_import_does_not_import_numpy():
    result = run_python("""
        import sys
        import _quorvel_core as qc
        cfg = qc.WSTConfig(8, 1, 2)
        assert qc.cuda_available() is False
        try:
            qc.fingerprint([1.0])
        except TypeError:
            pass
        print("numpy" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def test_without_numpy_configs_work_and_signal_calls_raise_module_not_found():
    # A meta path finder that refuses numpy stands in for an environment without it.
    result = run_python("""
        import sys
        class NoNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ModuleNotFoundError("No module named 'numpy'", name="numpy")
        sys.meta_path.insert(0, NoNumpy())
        import _quorvel_core as qc
        cfg = qc.WSTConfig(8, 1, 2)
        assert qc.cuda_available() is False
        try:
            qc.fingerprint([1.0, 2.0], cfg)
        except ModuleNotFoundError:
            print("two arguments: ModuleNotFoundError")
        try:
            qc.fingerprint([1.0, 2.0])
        except TypeError:
            print("one argument: TypeError")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [
        "two arguments: ModuleNotFoundError",
        "one argument: TypeError",
    ]


def other_cpythons():
    """Interpreters of another minor version, found where pyenv keeps them."""
    import glob
    import os

    root = os.path.expanduser(os.environ.get("PYENV_ROOT", "~/.pyenv"))
    found = {}
    for path in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3.*"))):
        version = os.path.basename(path)[len("python") :]
        if version.count(".") == 1 and version[-1].isdigit():
            minor = int(version.split(".")[1])
            if minor >= 10 and minor != 13:
                found.setdefault(version, path)
    return list(found.values())


@pytest.mark.skipif(not other_cpythons(), reason="no CPython other than 3.13 on this machine")
@pytest.mark.parametrize("executable", other_cpythons())
def test_other_interpreter_versions_are_refused_at_import(executable):
    result = run_python(
        f"""
        import importlib.machinery, importlib.util, json, os, sys
        # Lazy binding lets the module's own version check run before any
        # symbol of the other interpreter's ABI is resolved.
        sys.setdlopenflags(os.RTLD_LAZY)
        path = {qc.__file__!r}
        loader = importlib.machinery.ExtensionFileLoader("_quorvel_core", path)
        found = importlib.util.spec_from_file_location("_quorvel_core", path, loader=loader)
        try:
            importlib.util.module_from_spec(found)
        except ImportError as error:
            print(json.dumps([str(error), sys.version]))
    """,
        executable=executable,
    )
    assert result.returncode == 0, result.stderr
    message, version = json.loads(result.stdout)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, but the "
        f"interpreter version is incompatible: {version}."
    )
