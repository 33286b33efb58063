"""Sphinx settings of Quorvel's documentation site, built by ./scripts/docs."""

from __future__ import annotations

import os
import sys
from pathlib import Path

docs = Path(__file__).resolve().parent
# The package is documented from this checkout (the engine comes installed),
# and the site's own extensions from _ext.
sys.path[:0] = [str(docs.parent), str(docs / "_ext")]

import quorvel  # noqa: E402

project = "Quorvel"
author = "the Quorvel developers"
copyright = "the Quorvel developers"
release = version = quorvel.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "cli_options",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "examples/README.txt", "examples/*.py"]
root_doc = "index"

# Every reference inside the site must resolve: a name the API reference does
# not document is a warning, and warnings fail the build. Types that belong to
# other projects have no page here (the machine that builds the site has no
# network for intersphinx), so they are named as plain text.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|numpy\.typing|collections\.abc|typing|os|pathlib|argparse)\..*"),
    (r"py:.*", r"(NDArray|ArrayLike|Any|Literal|Sequence|Iterable|Iterator|Callable|Mapping)"),
    (r"py:.*", r"(dask|distributed|pandas|pyarrow|sklearn|fsspec)\..*"),
    (r"py:class", r"(array_like|array-like|path-like|optional|default.*)"),
]

autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "none"
autosummary_generate = False

numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"Quorvel {release}"
html_css_files = []
html_show_sourcelink = False

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "reset_modules": ("matplotlib",),
    "min_reported_time": 1,
}

# Examples write files to a scratch folder of their own.
os.environ.setdefault("MPLBACKEND", "Agg")
# Dask's scheduler and workers log each start and stop at INFO to standard
# error; the build shows warnings only. Set in the environment, before Dask is
# imported, so that the worker processes a gallery example starts inherit it.
os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "warning")

# The guide's external links are not fetched: the site's own links are
# checked by ./scripts/docs over the built pages.
linkcheck_ignore = [r"https?://.*"]
