"""Type information: the checked-in stubs of the native modules and the inline types of quorvel.

The stubs are the output of pybind11-stubgen run on each built module:

    pybind11-stubgen _quorvel_core --root-suffix=-stubs -o .
    pybind11-stubgen _quorvel_wavelets --root-suffix=-stubs -o .

(from the repository root, with the project installed).
"""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
NATIVE_MODULES = ["_quorvel_core", "_quorvel_wavelets"]
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


def run(args, cwd):
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=300
    )


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    """Starts the two slow checks at once, so that they run on separate cores.

    Each test waits for its own; the mypy cache they leave serves the last test.
    """
    work = tmp_path_factory.mktemp("type-checks")
    commands = {
        "stubtest": ["mypy.stubtest", *NATIVE_MODULES, "--allowlist", str(ALLOWLIST)],
        "strict": ["mypy", "--strict", "--cache-dir", str(work / "cache"), "-p", "quorvel"],
    }
    started = {
        name: subprocess.Popen(
            [sys.executable, "-m", *command],
            cwd=work,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        for name, command in commands.items()
    }
    yield work, started
    for process in started.values():
        process.kill()
        process.wait()


def finish(process):
    """(exit status, output) of a started check; waits for it the first time."""
    if not hasattr(process, "output"):
        process.output, _ = process.communicate(timeout=300)
    return process.returncode, process.output


@pytest.mark.parametrize("module", NATIVE_MODULES)
def test_checked_in_stubs_are_what_the_generator_makes_of_the_module(tmp_path, module):
    """Catches what stubtest cannot see in a pybind11 module: function parameters."""
    result = run(
        [
            "pybind11_stubgen",
            module,
            "--root-suffix=-stubs",
            "--exit-code",
            "-o",
            str(tmp_path),
        ],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    generated = (tmp_path / f"{module}-stubs" / "__init__.pyi").read_text()
    assert generated == (REPO / f"{module}-stubs" / "__init__.pyi").read_text(), (
        "the stubs differ from the module; regenerate them with the command in this file"
    )


def test_stubtest_finds_no_drift_between_stubs_and_module(checks):
    status, output = finish(checks[1]["stubtest"])
    assert status == 0, output


def test_package_passes_strict_type_checking(checks):
    status, output = finish(checks[1]["strict"])
    assert status == 0, output


def test_type_checker_finds_the_installed_types(tmp_path, checks):
    """A user's code is checked against the installed stubs and package, with no setup."""
    user = tmp_path / "user.py"
    user.write_text(
        textwrap.dedent("""\
        import numpy as np
        import quorvel

        cfg = quorvel.WSTConfig(8, 1, 2)
        reveal_type(quorvel.fingerprint(np.zeros(4), cfg))
        reveal_type(cfg.l1_norm_psi)
        reveal_type(quorvel.__version__)
        quorvel.fingerprint(np.zeros(4), quorvel.JTFSConfig(1, 1))
        """)
    )
    finish(checks[1]["strict"])  # its cache holds NumPy's types, analysed once
    result = run(
        ["mypy", "--strict", "--cache-dir", str(checks[0] / "cache"), "user.py"], cwd=tmp_path
    )
    messages = {
        int(line.split(":")[1]): line.split(": ", 2)[2].replace("builtins.", "")
        for line in result.stdout.splitlines()
        if line.startswith("user.py:")
    }
    assert sorted(messages) == [5, 6, 7, 8], result.stdout
    # How NumPy spells float32 inside the type differs between its releases.
    assert messages[5].startswith('Revealed type is "numpy.ndarray[')
    assert "32Bit" in messages[5] or "float32" in messages[5]
    assert messages[6] == 'Revealed type is "float"'
    assert messages[7] == 'Revealed type is "str"'
    assert messages[8].startswith(
        'Argument 2 to "fingerprint" has incompatible type "JTFSConfig"; expected "WSTConfig"'
    )
