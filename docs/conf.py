"""Sphinx configuration of vired's documentation site.

Build it from the repository's root with the module built beside the sources:

    PYTHONPATH=build/dev:python python3 -m sphinx -W --keep-going -b html docs build/docs
"""

from __future__ import annotations

import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))

try:
    from vired_tools import __version__  # noqa: E402
except ImportError as error:  # the compiled parts are not built or installed
    raise SystemExit(
        f"docs/conf.py: cannot import vired_tools ({error}); install vired, or "
        "build it and run with PYTHONPATH=build/dev:python"
    ) from None

project = "vired"
author = "the vired developers"
copyright = "the vired developers"
release = __version__
version = ".".join(__version__.split(".")[:2])

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build"]

myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# The reference documents what vired_tools exports; the members are listed by
# hand in reference.md, so numpydoc does not add a second table of them.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
autodoc_typehints = "none"
autodoc_member_order = "bysource"
# The module is a compiled extension: without a build the reference of its two
# methods cannot be read, and a warning says so (which -W turns into an error).
autodoc_mock_imports: list[str] = []

intersphinx_mapping: dict[str, tuple[str, None]] = {}

html_theme = "furo"
html_title = f"vired {release}"
