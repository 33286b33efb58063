"""The public package: its names are the module's objects, its version is the project's."""

import doctest
import importlib.metadata
import importlib.resources
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import _quorvel_core
import quorvel

REPO = Path(__file__).resolve().parents[2]
MODULE_NAMES = ["WSTConfig", "JTFSConfig", "fingerprint", "scattering_paths", "cuda_available"]
# Loaded from their modules on first use, so that the package alone needs no NumPy.
LIBRARY_NAMES = [
    "read_signals",
    "fingerprint_file",
    "load_fingerprints",
    "InputError",
    "InputWarning",
    "Signals",
    "FingerprintRecord",
    "fingerprint_files",
    "RunSummary",
    "SettingsError",
    "OutputError",
    "DatasetError",
    "MissingExtraError",
    "verify",
    "VerifyReport",
    "Library",
]
FEATURE_FUNCTIONS = [
    "frames",
    "features",
    "feature_names",
    "pool_fingerprints",
    "similarity",
    "match",
]
WAVELET_FUNCTIONS = ["cwt"]


@pytest.mark.parametrize("name", MODULE_NAMES)
def test_public_names_are_the_module_objects(name):
    assert getattr(quorvel, name) is getattr(_quorvel_core, name)


def test_all_lists_exactly_the_public_names():
    assert sorted(quorvel.__all__) == sorted(
        MODULE_NAMES
        + LIBRARY_NAMES
        + FEATURE_FUNCTIONS
        + WAVELET_FUNCTIONS
        + ["DEFAULT_SETTINGS", "__version__"]
    )
    namespace: dict[str, object] = {}
    exec("from quorvel import *", namespace)
    assert namespace["fingerprint"] is _quorvel_core.fingerprint
    assert namespace["features"] is quorvel.analysis.features.features


@pytest.mark.parametrize("name", FEATURE_FUNCTIONS + ["DEFAULT_SETTINGS"])
def test_feature_names_are_the_feature_module_objects(name):
    import quorvel.analysis.features

    assert getattr(quorvel, name) is getattr(quorvel.analysis.features, name)


def test_unknown_attribute_is_an_attribute_error():
    with pytest.raises(AttributeError, match="no attribute 'fingerprints'"):
        quorvel.fingerprints  # noqa: B018


def test_version_is_the_project_version():
    with open(REPO / "pyproject.toml", "rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    assert quorvel.__version__ == declared
    run = subprocess.run(
        [sys.executable, "-m", "quorvel", "--version"], capture_output=True, text=True, timeout=60
    )
    assert (run.returncode, run.stdout) == (0, f"quorvel {declared}\n")


def test_package_documents_every_public_name():
    for name in (
        MODULE_NAMES
        + FEATURE_FUNCTIONS
        + WAVELET_FUNCTIONS
        + ["read_signals", "fingerprint_file", "load_fingerprints", "verify"]
    ):
        assert f"``{name}(" in quorvel.__doc__, name
    for name in [
        "DEFAULT_SETTINGS",
        "InputError",
        "InputWarning",
        "SettingsError",
        "OutputError",
        "DatasetError",
    ]:
        assert f"``{name}``" in quorvel.__doc__, name


def test_installed_distribution_ships_the_package_and_the_stubs():
    """The in-process tests may import the package from the source tree; this
    checks that the installed copy is complete and current."""
    sources = [
        path
        for directory in ("quorvel", "_quorvel_core-stubs", "_quorvel_wavelets-stubs")
        for path in sorted((REPO / directory).rglob("*"))
        if path.is_file() and "__pycache__" not in path.parts
    ]
    distribution = importlib.metadata.distribution("quorvel")
    shipped = {str(f): f for f in distribution.files}
    for path in sources:
        relative = str(path.relative_to(REPO))
        assert relative in shipped, f"{relative} is not installed"
        assert distribution.locate_file(shipped[relative]).read_bytes() == path.read_bytes(), (
            f"the installed {relative} differs from the source; reinstall"
        )


def test_engine_sources_include_nothing_of_python_or_the_bindings():
    """The numeric core builds and is tested without Python: only bindings/ may
    include pybind11 or the interpreter's headers, and the engine includes none
    of the bindings' own."""
    offending = [
        f"{path.relative_to(REPO)}: {line.strip()}"
        for path in sorted((REPO / "engine").rglob("*.[ch]pp"))
        for line in path.read_text().splitlines()
        if line.lstrip().startswith("#include")
        and any(name in line for name in ("pybind11", "Python.h", '"bindings/'))
    ]
    assert offending == []


def test_package_is_marked_typed():
    assert importlib.resources.files("quorvel").joinpath("py.typed").is_file()


def test_importing_the_package_leaves_numpy_unloaded():
    """Like the module, the package costs no NumPy import until an array is handled."""
    code = "import sys, quorvel; quorvel.WSTConfig(8, 1, 2); print('numpy' in sys.modules)"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "False\n")


def test_readme_library_example_gives_its_printed_output():
    readme = (REPO / "README.md").read_text()
    sessions = [
        block.split("```", 1)[0]
        for block in readme.split("```python\n")[1:]
        if block.startswith(">>>")
    ]
    assert sessions
    for number, session in enumerate(sessions):
        test = doctest.DocTestParser().get_doctest(
            session, {}, f"README session {number}", "README.md", 0
        )
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test)
        assert runner.summarize(verbose=False).failed == 0
