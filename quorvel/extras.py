"""The optional extras: which packages each job needs, and one way to ask for them.

A plain ``pip install quorvel`` reads recordings, arrays and tables and writes
``.npz`` archives. Every other job comes with an extra of the same name
(``pip install 'quorvel[identify]'``), and ``all`` brings every one. A job
checks for its extra before it writes anything, so that a missing package never
leaves an output half made, and the refusal is one ``MissingExtraError`` (an
ImportError) naming the job, the extra and the command that installs it.
"""

from __future__ import annotations

import importlib
import importlib.util
from types import ModuleType

__all__ = ["EXTRA_MODULES", "MissingExtraError", "check_extra", "install_command", "require"]

# The importable top-level names each extra installs (pyproject.toml's
# [project.optional-dependencies] lists the distributions behind them).
EXTRA_MODULES: dict[str, tuple[str, ...]] = {
    "parquet": ("pyarrow",),
    "resample": ("soxr",),
    "urls": ("fsspec",),
    "dask": ("dask", "distributed", "fsspec", "pyarrow"),
    "learn": ("sklearn",),
    "plot": ("matplotlib",),
    "features": ("pyarrow",),
    "identify": ("pyarrow", "soxr"),
}


def install_command(extra: str) -> str:
    """How to install ``extra``, from the package index and from a source checkout."""
    return f"pip install 'quorvel[{extra}]' (from a source checkout: pip install '.[{extra}]')"


class MissingExtraError(ImportError):
    """A job needs an optional extra that is not installed.

    An ``ImportError``, raised before the job reads or writes anything.

    Parameters
    ----------
    job : str
        What the user asked for, as the message names it (``"quorvel index"``).
    extra : str
        The extra that brings what the job needs (``"identify"``).
    module : str
        The first package found missing (``"soxr"``); also the error's ``name``.

    Examples
    --------
    >>> from quorvel import MissingExtraError
    >>> err = MissingExtraError("quorvel index", "identify", "soxr")
    >>> print(str(err).partition(" (")[0])
    quorvel index needs the identify extra: pip install 'quorvel[identify]'
    >>> err.extra, err.name
    ('identify', 'soxr')
    """

    def __init__(self, job: str, extra: str, module: str) -> None:
        super().__init__(f"{job} needs the {extra} extra: {install_command(extra)}", name=module)
        self.job = job
        self.extra = extra
        self.module = module


def _installed(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):  # a parent that fails to import, or a broken entry
        return False


def check_extra(extra: str, job: str) -> None:
    """Raises MissingExtraError unless every package of ``extra`` can be found.

    Looks the packages up without importing them, so that a job can check all
    it needs at its start, cheaply, before it writes anything.
    """
    for module in EXTRA_MODULES[extra]:
        if not _installed(module):
            raise MissingExtraError(job, extra, module)


def require(module: str, extra: str, job: str) -> ModuleType:
    """Imports ``module`` (a dotted name), which ``extra`` installs, for ``job``;
    MissingExtraError when it cannot be imported."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingExtraError(job, extra, module) from None
