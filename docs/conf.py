"""Sphinx settings of Quorvel's documentation site, built by ./scripts/docs."""

from __future__ import annotations

import os
import sys
from pathlib import Path

docs = Path(__file__).resolve().parent
# The package is documented from this checkout (the engine comes installed),
# and the site's own extensions from _ext.
sys.path[:0] = [str(docs.parent), str(docs / "_ext")]

from sphinx_gallery.sorting import ExplicitOrder  # noqa: E402

import quorvel  # noqa: E402

project = "Quorvel"
author = "the Quorvel developers"
copyright = "the Quorvel developers"
release = version = quorvel.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.viewcode",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "cli_options",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = [
    "_build",
    "examples/README.txt",
    "examples/*.py",
    "examples/*/README.txt",
    "examples/*/*.py",
]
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

autodoc_default_options = {
    "member-order": "bysource",
    # What scikit-learn gives every estimator: documented there, not here.
    "exclude-members": "set_fit_request, set_transform_request, set_predict_request, "
    "set_score_request, set_output, set_params, get_params, get_metadata_routing",
}
autodoc_typehints = "none"
# One page per public object (docs/api/generated), from the templates in
# _templates/autosummary: the object's documentation and the gallery's
# examples that use it.
autosummary_generate = True
templates_path = ["_templates"]

# Links to the documentation of SciPy and scikit-learn, from the inventories
# Debian's python-scipy-doc and python-sklearn-doc install (./scripts/docs
# installs them): the machine that builds the site has no network. NumPy's is
# in no package that can be had offline, so its names stay plain text.
_INVENTORIES = {
    "scipy": (
        "https://docs.scipy.org/doc/scipy/",
        "/usr/share/doc/python-scipy-doc/html/objects.inv",
    ),
    "sklearn": (
        "https://scikit-learn.org/stable/",
        "/usr/share/doc/python-sklearn-doc/html/objects.inv",
    ),
}
intersphinx_mapping = {
    name: (url, inventory)
    for name, (url, inventory) in _INVENTORIES.items()
    if os.path.exists(inventory)
}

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
    # "Examples using X" on each object's page, and the names in the examples'
    # code linked to their pages.
    "doc_module": ("quorvel",),
    "backreferences_dir": "gen_modules/backreferences",
    "reference_url": {"quorvel": None},
    # Sections by topic: one subfolder of examples/ each, in this order.
    "subsection_order": ExplicitOrder(
        [f"examples/{topic}" for topic in ("basics", "files", "learning", "identifying")]
    ),
    "within_subsection_order": "FileNameSortKey",
}


def _signature_users_call(app, what, name, obj, options, signature, return_annotation):
    """A Library is made by Library.build or Library.open; its constructor takes
    the internal tables they read, so the class shows no signature."""
    if what == "class" and name.rsplit(".", 1)[-1] == "Library":
        return "", return_annotation
    return None


def _no_page_for_the_engine(app, *args):
    """The engine is a compiled module: it has no source for a [source] page,
    so it is kept out of the list of highlighted modules."""
    getattr(app.env, "_viewcode_modules", {}).pop("_quorvel_core", None)
    return []


def setup(app):
    app.connect("autodoc-process-signature", _signature_users_call)
    # Before viewcode lists its pages.
    app.connect("html-collect-pages", _no_page_for_the_engine, priority=400)


# Examples write files to a scratch folder of their own.
os.environ.setdefault("MPLBACKEND", "Agg")
# Dask's scheduler and workers log each start and stop at INFO to standard
# error; the build shows warnings only. Set in the environment, before Dask is
# imported, so that the worker processes a gallery example starts inherit it.
os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "warning")

# The guide's external links are not fetched: the site's own links are
# checked by ./scripts/docs over the built pages.
linkcheck_ignore = [r"https?://.*"]
