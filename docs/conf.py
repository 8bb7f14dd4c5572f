"""Sphinx configuration of the vesk documentation.

Build from the repository's root, with warnings as errors:

    pip install ".[docs]"
    python -m sphinx -W --keep-going -b html docs docs/_build/html
"""

import os
import sys

import vesk_arrays

DOCS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(DOCS)
sys.path.insert(0, os.path.join(DOCS, "_ext"))

import api_pages  # noqa: E402  (docs/_ext)
import gallery_support  # noqa: E402

project = "vesk"
author = "The vesk developers"
copyright = "The vesk developers"
release = vesk_arrays.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "sphinx_copybutton",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
# sphinx-gallery's table of run times is written for the record, not for the site.
exclude_patterns = ["_build", "_templates", "sg_execution_times.rst", "auto_examples/sg_execution_times.rst"]
templates_path = ["_templates"]

# Every reference must resolve; a broken one fails the build (-W).
nitpicky = True

myst_enable_extensions = ["colon_fence", "fieldlist"]
myst_heading_anchors = 3

# The API pages: one per public name of vesk_arrays, listed from its __all__ at
# build time, so that a new name needs no edit here.
api_pages.write_listing(os.path.join(DOCS, "api", "vesk_arrays.rst"), vesk_arrays)
autosummary_generate = True
autodoc_typehints = "none"  # the docstrings state the types, in words the reader knows
autodoc_default_options = {"member-order": "bysource"}
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

sphinx_gallery_conf = {
    "examples_dirs": os.path.join(ROOT, "examples"),
    "gallery_dirs": "auto_examples",
    # Only these run to build the gallery: each reads the bundled runs in a moment.
    # many_runs needs a Dask cluster and is shown unrun; live_run and watch_run are a
    # writer and a reader of a run over seconds, shown in the guide to growing runs.
    "filename_pattern": r"/(read_events|event_by_event|pulses|make_sample_data)\.py$",
    "ignore_pattern": r"(^|/)(live_run|watch_run)\.py$",
    "reset_argv": "gallery_support.command_line",
    "image_scrapers": ("gallery_support.written_pictures",),
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
}

# The copy button leaves out the prompts of doctests and shell lines.
copybutton_prompt_text = r">>> |\.\.\. |\$ "
copybutton_prompt_is_regexp = True

html_theme = "pydata_sphinx_theme"
html_title = f"vesk {release}"
html_theme_options = {"navigation_with_keys": False, "show_toc_level": 2}
html_static_path = []


def setup(app):
    app.connect("source-read", gallery_support.command_lines_as_shell)
