"""Sphinx configuration of velk's site (scripts/docs builds it into build/docs/html).

The Python reference is written when the build starts from the package itself: every
name in velk.__all__ and velk.dask.__all__ gets a page, grouped by the module that
defines it (its docstring's first line is the group's title), so that a function added to
the package appears without an edit here.
"""
import importlib
import inspect
import os
import pathlib
import re
import sys
import tempfile

import velk
import velk.dask

project = "velk"
author = "velk's developers"
copyright = "velk's developers"
release = version = velk.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "matplotlib.sphinxext.plot_directive",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
templates_path = ["_templates"]
exclude_patterns = ["_build"]
html_theme = "sphinx_rtd_theme"
html_title = f"velk {release}"
nitpicky = False

autosummary_generate = True
autodoc_typehints = "none"  # the signature line shows the types; numpydoc the rest
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
intersphinx_mapping = {}  # the build runs without a network: no links to other sites

# The tutorial's code runs in the build; its figures come from that run.
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]
plot_rcparams = {"figure.figsize": (6.4, 4.0)}
myst_heading_anchors = 3

here = pathlib.Path(__file__).parent


# The groups of the reference, in this order; a module not named here follows them, under
# the first line of its docstring.
_GROUPS = {
    "velk._volumes": "Volume files of every format",
    "velk._volume_slices": "Volume files slice by slice",
    "velk._files": "CT and RAW files, text arrays",
    "velk._label": "Labelling",
    "velk._statistics": "Statistics and filters",
    "velk._surfaces": "Isosurfaces and mesh files",
    "velk._label_surfaces": "The surfaces of labels",
    "velk._mesh": "Meshes",
    "velk._mesh_filters": "Smoothing and decimating meshes",
    "velk._histogram": "Histograms",
    "velk": "Errors and results",
    "velk.dask": "Labelling and measuring Dask arrays (velk.dask)",
}


def _group_title(module_name: str) -> str:
    """The group's title: from _GROUPS, else the first line of the module's docstring
    without its implementation notes."""
    if module_name in _GROUPS:
        return _GROUPS[module_name]
    doc = inspect.getdoc(importlib.import_module(module_name)) or module_name
    return re.split(r" \(|, over|:", doc.splitlines()[0])[0].rstrip(".,")


def _write_reference() -> None:
    groups = {}
    for package in (velk, velk.dask):
        for name in package.__all__:
            obj = getattr(package, name)
            home = getattr(obj, "__module__", package.__name__) or package.__name__
            if package is velk.dask:
                home = "velk.dask"
            elif not home.startswith("velk._") or home == "velk._velk":
                home = "velk"
            groups.setdefault(home, []).append(f"{package.__name__}.{name}")
    lines = ["Python reference", "================", "",
             ".. currentmodule:: velk", "",
             inspect.getdoc(velk).split("\n\n")[0], "",
             "Every public function and class of ``velk`` and ``velk.dask``, grouped by "
             "concern; each page gives shapes, dtypes, units, errors and a runnable example.",
             ""]
    order = list(_GROUPS)
    for home in sorted(groups, key=lambda h: (order.index(h) if h in order else len(order), h)):
        title = _group_title(home)
        lines += [title, "-" * len(title), "", ".. autosummary::", "   :toctree: generated",
                  "   :nosignatures:", ""]
        lines += [f"   ~{name}" for name in sorted(groups[home], key=str.lower)]
        lines.append("")
    target = here / "python" / "reference.rst"
    target.parent.mkdir(exist_ok=True)
    text = "\n".join(lines)
    if not target.exists() or target.read_text() != text:
        target.write_text(text)


_write_reference()

# The tutorial imports the demo's phantom from examples/.
sys.path.insert(0, str(here.parent / "examples"))

# What the tutorial writes (tempfile.mkdtemp) goes into one folder, removed when the build
# ends.
_scratch = tempfile.TemporaryDirectory(prefix="velk-docs-")
tempfile.tempdir = _scratch.name
