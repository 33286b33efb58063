"""Every public name documents its use the same way: numpydoc sections and an example.

The documentation site's API reference is generated from these docstrings,
and ./scripts/docs runs their examples; this checks that none is missing,
so that a new public function cannot arrive without them. The engine's own
names (``quorvel.fingerprint is _quorvel_core.fingerprint``) keep the
module's docstrings and are documented on the site's engine page instead.
"""

import importlib
import inspect
import re
from pathlib import Path

import pytest

import _quorvel_core
import quorvel

ENGINE_PAGE = Path(__file__).resolve().parents[2] / "docs" / "api" / "engine.rst"

# Public names beyond quorvel.__all__: the submodules users import by name.
SUBMODULE_NAMES = [
    "quorvel.sklearn.FingerprintFeatures",
    "quorvel.sklearn.FingerprintClassifier",
    "quorvel.sklearn.WaveletFeatures",
    "quorvel.dask.fingerprint",
    "quorvel.identify.Match",
    "quorvel.identify.LibraryError",
    "quorvel.demo.Batch",
    "quorvel.demo.make_batch",
    "quorvel.demo.table",
    "quorvel.demo.run",
    "quorvel.demo.draw",
    "quorvel.demo.moved_difference",
    "quorvel.examples.home",
    "quorvel.examples.collection",
    "quorvel.examples.noisy_query",
    "quorvel.examples.outside_query",
    "quorvel.examples.music_piece",
    "quorvel.examples.speech",
    "quorvel.reading.key_bytes",
    "quorvel.cli.main",
    "quorvel.feature_tables.feature_table",
]


def _resolve(dotted):
    module, _, name = dotted.rpartition(".")
    return getattr(importlib.import_module(module), name)


def _package_names():
    names = []
    for name in quorvel.__all__:
        value = getattr(quorvel, name)
        if getattr(value, "__module__", None) == "_quorvel_core":
            continue  # documented on the engine page
        if inspect.isclass(value) or inspect.isfunction(value):
            names.append(f"quorvel.{name}")
    return names


def _with_methods(names):
    """The names, and after each class its own public methods."""
    found = []
    for dotted in names:
        found.append(dotted)
        value = _resolve(dotted)
        if inspect.isclass(value) and not issubclass(value, BaseException):
            for attr, member in vars(value).items():
                if attr.startswith("_"):
                    continue
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                if inspect.isfunction(member):
                    found.append(f"{dotted}.{attr}")
    return found


PUBLIC = _with_methods(_package_names() + SUBMODULE_NAMES)


def _lookup(dotted):
    parts = dotted.split(".")
    for split in range(len(parts) - 1, 0, -1):
        try:
            value = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        for part in parts[split:]:
            value = getattr(value, part)
        return value
    raise LookupError(dotted)


def _sections(doc):
    """The numpydoc section titles of a docstring: a capitalised title on a line
    of its own, underlined by as many dashes."""
    lines = [line.strip() for line in inspect.cleandoc(doc).splitlines()]
    return {
        title
        for title, under in zip(lines, lines[1:])
        if re.fullmatch(r"[A-Z][a-z]+( [a-z]+)*", title) and under == "-" * len(title)
    }


def _takes_arguments(function):
    parameters = list(inspect.signature(function).parameters)
    return bool([p for p in parameters if p not in ("self", "cls")])


@pytest.mark.parametrize("dotted", PUBLIC)
def test_public_name_has_numpydoc_sections_and_an_example(dotted):
    value = _lookup(dotted)
    doc = inspect.getdoc(value) or ""
    sections = _sections(doc)
    missing = []
    if "Examples" not in sections or ">>>" not in doc.split("Examples", 1)[-1]:
        missing.append("Examples with >>>")
    if inspect.isclass(value):
        if not issubclass(value, BaseException) and not sections & {"Parameters", "Attributes"}:
            missing.append("Parameters or Attributes")
    else:
        if _takes_arguments(value) and "Parameters" not in sections:
            missing.append("Parameters")
        missing += [name for name in ("Returns", "Raises") if name not in sections]
    assert not missing, f"{dotted}: its docstring lacks {', '.join(missing)}"


def test_section_finder_sees_titles_only():
    doc = """Summary.

    Parameters
    ----------
    x : int
        A value; a line of dashes inside code is not a title:

        >>> print("-----")
        -----
    """
    assert _sections(doc) == {"Parameters"}


ENGINE_NAMES = sorted(
    name
    for name in quorvel.__all__
    if getattr(getattr(quorvel, name), "__module__", None) == "_quorvel_core"
)


@pytest.mark.parametrize("name", ENGINE_NAMES)
def test_engine_name_is_documented_with_an_example_on_its_page(name):
    text = ENGINE_PAGE.read_text(encoding="utf-8")
    entry = re.search(
        rf"^\.\. py:(?:class|function):: {name}\(.*?(?=^\.\. py:|\Z)", text, re.M | re.S
    )
    assert entry, f"{name} has no entry on {ENGINE_PAGE.name}"
    assert ".. rubric:: Examples" in entry.group(0) and ">>>" in entry.group(0), name
    assert getattr(_quorvel_core, name) is getattr(quorvel, name)
