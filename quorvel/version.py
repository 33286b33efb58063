"""The version of the installed package, read from its distribution so it is stated once."""

from importlib.metadata import version as _distribution_version

VERSION: str = _distribution_version("quorvel")
