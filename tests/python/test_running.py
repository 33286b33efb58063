"""One pipeline from inputs to any store: the package's layers, the archive
written by the driver, the arguments it refuses and the command line's exit
statuses."""

import ast
import os
from pathlib import Path

import numpy as np
import pytest
import soundfile

import _quorvel_core as qc
import quorvel
import quorvel.dask
from conftest import padded_engine, same_bits
from quorvel.cli import main
from quorvel.cli.parser import flag_spelling

PACKAGE = Path(quorvel.__file__).parent

# --- the layers ---------------------------------------------------------------------

# Each module's layer, by the longest prefix of its name.
LAYER_OF = {
    "quorvel.errors": "base",
    "quorvel.extras": "base",
    "quorvel.settings": "base",
    "quorvel.version": "base",
    "quorvel.reading": "reading",
    "quorvel.stores": "stores",
    "quorvel.running": "running",
    "quorvel.analysis": "analysis",
    "quorvel.identify": "matching",
    "quorvel.cli": "front",
    "quorvel.dask": "front",
    "quorvel.sklearn": "front",
    "quorvel.feature_tables": "front",
    "quorvel.demo": "front",
    "quorvel.__main__": "front",
    "quorvel": "package",
}

# The layers each layer may import: its own and those below it, never one above.
ALLOWED = {
    "base": {"base"},
    "reading": {"base", "reading"},
    "stores": {"base", "reading", "stores"},
    "running": {"base", "reading", "stores", "running"},
    "analysis": {"base", "analysis"},
    "matching": {"base", "reading", "stores", "running", "analysis", "matching"},
    "package": {"base"},
    "front": {"base", "reading", "stores", "running", "analysis", "matching", "front", "package"},
}


def module_files():
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        yield ".".join(parts), path


MODULES = dict(module_files())


def layer_of(module):
    prefixes = [p for p in LAYER_OF if module == p or module.startswith(p + ".")]
    return LAYER_OF[max(prefixes, key=len)] if prefixes else None


def imports_of(path):
    """The package's modules a file imports, anywhere but under ``if TYPE_CHECKING``."""
    found = set()

    def visit(node):
        if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING":
            return
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            for alias in node.names:
                name = f"{node.module}.{alias.name}"
                found.add(name if name in MODULES else node.module)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(ast.parse(path.read_text(), str(path)))
    return {name for name in found if name == "quorvel" or name.startswith("quorvel.")}


def test_every_module_has_a_layer():
    assert [name for name in MODULES if layer_of(name) is None] == []


@pytest.mark.parametrize("module", sorted(MODULES))
def test_imports_run_down_the_layers(module):
    layer = layer_of(module)
    upward = sorted(
        name for name in imports_of(MODULES[module]) if layer_of(name) not in ALLOWED[layer]
    )
    assert upward == [], f"{module} ({layer}) imports {upward}"


# Private names still imported across modules, until their module gives them
# public names: the argument checks of the feature functions, which their
# scikit-learn estimator and the feature tables check their arguments with.
PRIVATE_IMPORTS_TO_RENAME = {
    ("quorvel.analysis.features", name) for name in ("_check_log", "_check_pool", "_check_settings")
}


def private_imports(path):
    """The names beginning with one underscore that a file takes from another module
    of the package: by ``from ... import`` or as an attribute of a module it imports."""
    tree = ast.parse(path.read_text(), str(path))
    modules, found = {}, set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.startswith("quorvel"):
            for alias in node.names:
                name = f"{node.module}.{alias.name}"
                if name in MODULES:
                    modules[alias.asname or alias.name] = name
                elif alias.name.startswith("_") and not alias.name.startswith("__"):
                    found.add((node.module, alias.name))
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith("quorvel") and alias.asname:
                    modules[alias.asname] = alias.name
    for node in ast.walk(tree):
        if (
            isinstance(node, ast.Attribute)
            and isinstance(node.value, ast.Name)
            and node.value.id in modules
            and node.attr.startswith("_")
            and not node.attr.startswith("__")
        ):
            found.add((modules[node.value.id], node.attr))
    return found


@pytest.mark.parametrize("module", sorted(MODULES))
def test_no_private_name_is_imported_across_modules(module):
    """A helper another module needs has a public name: a private one may change
    with its own module, and whoever changes it cannot see that others use it."""
    taken = private_imports(MODULES[module]) - PRIVATE_IMPORTS_TO_RENAME
    assert sorted(taken) == [], f"{module} takes private names of other modules"


def test_no_module_imports_itself_through_others():
    graph = {name: imports_of(path) & set(MODULES) - {name} for name, path in MODULES.items()}
    done, path = set(), []

    def visit(name):
        if name in path:
            raise AssertionError("import circle: " + " -> ".join(path[path.index(name) :] + [name]))
        if name in done:
            return
        path.append(name)
        for target in sorted(graph[name]):
            visit(target)
        path.pop()
        done.add(name)

    for name in sorted(graph):
        visit(name)


# --- the archive through the driver -------------------------------------------------


@pytest.fixture
def recordings(tmp_path, monkeypatch):
    """Inputs of every kind an archive holds: rows, one signal, no rows, stereo audio."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(17)
    Path("in").mkdir()
    np.save("in/a.npy", rng.standard_normal((3, 300)))
    np.save("in/b.npy", rng.standard_normal(257).astype(np.float32))
    np.save("in/c.npy", np.zeros((0, 16), np.float32))
    soundfile.write("in/d.wav", rng.uniform(-0.5, 0.5, (500, 2)), 8000, subtype="FLOAT")
    return ["in/a.npy", "in/b.npy", "in/c.npy", "in/d.wav"]


@pytest.mark.parametrize("workers", [1, 2])
def test_an_archive_holds_the_engine_results_however_it_is_run(workers, recordings):
    summary = quorvel.fingerprint_files(
        "in", "out.npz", J=4, Q=2, depth=2, workers=workers, part_inputs=1
    )
    assert (summary.inputs, summary.signals, summary.parts) == (4, 3 + 1 + 0 + 2, 4)
    assert summary.failures == [] and sorted(os.listdir()) == ["in", "out.npz"]
    cfg = qc.WSTConfig(4, 2, 2)
    with np.load("out.npz") as archive:
        assert archive["__quorvel__/keys"].tolist() == recordings
        assert archive["__quorvel__/source_format"].tolist() == ["npy"] * 3 + ["WAV FLOAT"]
        assert archive["__quorvel__/channels"].tolist() == [0, 0, 0, 2]
        assert "__quorvel__/failures" not in archive.files
        for key in recordings:
            signals = quorvel.read_signals(key).data
            assert same_bits(archive[key], padded_engine(signals, cfg)), key


def test_an_archive_is_the_same_from_one_process_or_two(recordings):
    for workers in (1, 2):
        quorvel.fingerprint_files("in", f"w{workers}.npz", workers=workers, part_inputs=2)
    with np.load("w1.npz") as one, np.load("w2.npz") as two:
        assert one.files == two.files
        for name in one.files:
            assert same_bits(one[name], two[name]), name


@pytest.mark.parametrize("output", ["out.h5", "out", "out.npz.tmp", "out.parquet.zip"])
def test_an_unknown_output_form_is_refused_before_any_input_is_read(output, tmp_path):
    with pytest.raises(quorvel.SettingsError) as error:
        quorvel.fingerprint_files(str(tmp_path / "missing.npy"), str(tmp_path / output))
    assert error.value.field == "output"
    assert "neither an .npz archive (NAME.npz) nor a Parquet dataset folder" in str(error.value)
    assert os.listdir(tmp_path) == []


# --- arguments refused, in Python's words and the command line's --------------------


def api(**kwargs):
    return lambda path: quorvel.fingerprint_files(
        path, str(Path(path).with_name("o.npz")), **kwargs
    )


def one_file(**kwargs):
    return lambda path: quorvel.fingerprint_file(path, **kwargs)


SETTINGS_ERRORS = {
    "negative J": (
        one_file(J=-1),
        "J",
        "J must be from 0 to 2147483647, not -1",
        "--J must be from 0 to 2147483647, not -1",
    ),
    "depth not whole": (
        one_file(depth=1.5),
        "depth",
        "depth must be a whole number, not 1.5",
        "--depth must be a whole number, not 1.5",
    ),
    "empty filter bank": (
        one_file(J=0),
        "J",
        "J=0, Q=1 gives an empty filter bank (J*Q = 0); with depth=1 or more, J and Q "
        "must both be at least 1",
        "--J 0, --Q 1 gives an empty filter bank (J*Q = 0); with --depth 1 or more, J and "
        "Q must both be at least 1",
    ),
    "Q empty": (one_file(Q=0, depth=1), "Q", "J=8, Q=0 gives", "--J 8, --Q 0 gives"),
    # 178,956,971 = the engine's most responses + 1, whatever the signals.
    "too many filters": (
        one_file(J=178_956_971, Q=1),
        "J",
        "J=178956971, Q=1 asks for 178,956,971 filters; the engine's filter bank holds "
        "at most 178,956,970: lower J or Q",
        "--J 178956971, --Q 1 asks for 178,956,971 filters; the engine's filter bank "
        "holds at most 178,956,970: lower --J or --Q",
    ),
    "frame 0": (
        one_file(frame=0),
        "frame",
        "frame must be at least 1 sample, not 0",
        "--frame must be at least 1 sample, not 0",
    ),
    "hop alone": (
        api(hop=64),
        "hop",
        "hop needs frame: it is the step between frames",
        "--hop needs --frame: it is the step between frames",
    ),
    "rate 0": (
        api(sample_rate=0),
        "sample_rate",
        "sample_rate must be a positive number of samples per second (such as 16000, "
        "'16k' or '44.1k'), not 0",
        "--sample-rate must be a positive number of samples per second (such as 16000, "
        "'16k' or '44.1k'), not 0",
    ),
    "chunk rows 0": (
        api(chunk_rows=0),
        "chunk_rows",
        "chunk_rows must be a whole number of at least 1, not 0",
        "--chunk-rows must be a whole number of at least 1, not 0",
    ),
    "no workers": (
        api(workers=0),
        "workers",
        "workers must be a whole number of at least 1, not 0",
        "--workers must be a whole number of at least 1, not 0",
    ),
    "resume an archive": (
        api(resume=True),
        "resume",
        "resume=True completes a Parquet dataset (NAME.parquet); an .npz archive is "
        "always written whole",
        "--resume completes a Parquet dataset (NAME.parquet); an .npz archive is always "
        "written whole",
    ),
}


@pytest.mark.parametrize("case", SETTINGS_ERRORS)
def test_settings_errors_carry_their_field_and_read_in_either_terms(case, tmp_path):
    call, field, python, flags = SETTINGS_ERRORS[case]
    # The input does not exist: settings are refused before any input is read.
    with pytest.raises(quorvel.SettingsError) as error:
        call(str(tmp_path / "missing.npy"))
    assert error.value.field == field
    assert str(error.value).startswith(python)
    assert error.value.worded(flag_spelling).startswith(flags)
    assert os.listdir(tmp_path) == []


def test_the_dask_map_takes_a_configuration_as_fingerprint_does():
    import dask.array  # noqa: F401

    rows = np.random.default_rng(2).standard_normal((4, 200)).astype(np.float32)
    expected = qc.fingerprint(rows, qc.WSTConfig(5, 2, 1))
    assert same_bits(quorvel.dask.fingerprint(rows, qc.WSTConfig(5, 2, 1)).compute(), expected)
    assert same_bits(quorvel.dask.fingerprint(rows, 5, 2, 1).compute(), expected)
    with pytest.raises(TypeError, match="a WSTConfig or J, Q and depth, not both"):
        quorvel.dask.fingerprint(rows, qc.WSTConfig(5, 2, 1), 2)
    with pytest.raises(quorvel.SettingsError) as error:
        quorvel.dask.fingerprint(rows, qc.WSTConfig(0, 2, 1))
    assert error.value.field == "J"


# --- exit statuses ------------------------------------------------------------------

# (arguments after "fingerprint", exit status, the start of standard error);
# inputs: good.npy, bad.npy (not an array) and missing.npy (absent).
EXIT_CASES = {
    "success": (["good.npy"], 0, ""),
    "negative J": (["good.npy", "--J", "-3"], 2, "argument -J/--J: -3 is outside 0 to"),
    "J = 0 with layers": (["good.npy", "--J", "0"], 2, "--J 0, --Q 1 gives an empty"),
    "frame 0": (["good.npy", "--frame", "0"], 2, "--frame must be at least 1 sample"),
    "hop without frame": (["good.npy", "--hop", "64"], 2, "--hop needs --frame"),
    "rate 0": (["good.npy", "--sample-rate", "0"], 2, "argument --sample-rate: '0' is not"),
    "unknown output form": (["good.npy", "-o", "out.h5"], 2, "--output out.h5 is neither"),
    "resume an archive": (["good.npy", "--resume"], 2, "--resume completes a Parquet"),
    # Malformed whatever the inputs: found before the missing input is.
    "settings before inputs": (["missing.npy", "--J", "0"], 2, "--J 0, --Q 1 gives"),
    "missing input": (["good.npy", "missing.npy"], 1, "missing.npy: no such file"),
    "bad input": (["good.npy", "bad.npy"], 1, "bad.npy: not a readable .npy file"),
    "bad input, kept going": (["good.npy", "bad.npy", "--keep-going"], 3, "1 input failed"),
}


@pytest.mark.parametrize("case", EXIT_CASES)
def test_exit_statuses(case, tmp_path, monkeypatch, capsys):
    args, status, said = EXIT_CASES[case]
    monkeypatch.chdir(tmp_path)
    np.save("good.npy", np.ones((2, 64)))
    Path("bad.npy").write_bytes(b"\x93NUMPY garbage")
    try:
        code = main(["fingerprint", "-q", "-o", "out.npz", *args])
    except SystemExit as exit_:
        code = exit_.code
    err = capsys.readouterr().err
    assert code == status
    if status == 0:
        assert err == ""
    else:
        assert err.startswith(f"quorvel fingerprint: {'' if status == 3 else 'error: '}{said}")
    if status == 2:
        assert err.endswith(" (see quorvel fingerprint --help)\n") and err.count("\n") == 1
    written = sorted(set(os.listdir()) - {"good.npy", "bad.npy"})
    assert written == (["out.npz"] if status in (0, 3) else [])
