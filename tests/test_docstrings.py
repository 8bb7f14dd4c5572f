"""The examples in vesk_arrays' docstrings run, and print what they say they print.

They are written to run from the repository's root against the bundled sample
runs in examples/data, as a user reading the documentation would run them; the
root is found from this file, since the suite also runs from elsewhere against
an installed wheel.
"""

import doctest
import importlib
import os
import pkgutil

import pytest

import vesk_arrays

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = sorted(
    name for _, name, _ in pkgutil.walk_packages(vesk_arrays.__path__, "vesk_arrays.")
    if not name.endswith("__main__"))


@pytest.fixture
def at_repository_root(monkeypatch):
    monkeypatch.chdir(ROOT)


@pytest.mark.parametrize("module_name", MODULES)
def test_docstring_examples_run(module_name, at_repository_root):
    module = importlib.import_module(module_name)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    for test in finder.find(module, module_name):
        runner.run(test)
    failed, attempted = runner.summarize(verbose=False)
    assert failed == 0, f"{failed} of {attempted} docstring examples of {module_name} failed (above)"


@pytest.mark.parametrize("name", vesk_arrays.__all__)
def test_every_public_name_has_numpydoc_sections_and_an_example(name):
    public = getattr(vesk_arrays, name)
    docstring = public.__doc__ or ""
    described = ("Attributes\n", "Parameters\n") if isinstance(public, type) else ("Parameters\n",)
    assert any(heading in docstring for heading in described), f"vesk_arrays.{name} documents no parameters"
    assert "Examples\n" in docstring, f"vesk_arrays.{name} has no Examples section"
    assert doctest.DocTestParser().get_examples(docstring), f"vesk_arrays.{name} has no runnable example"


def test_version_is_the_installed_distributions():
    from importlib.metadata import version

    assert vesk_arrays.__version__ == version("vesk")
    assert vesk_arrays.__version__[0].isdigit()


def test_api_reference_lists_every_public_name_once():
    """The documentation's API pages come from __all__: a name of a kind that none of
    its sections takes would be left out of the reference without a word."""
    import re
    import sys

    sys.path.insert(0, os.path.join(ROOT, "docs", "_ext"))
    try:
        import api_pages
    finally:
        sys.path.pop(0)
    listed = re.findall(r"^   (\w+)$", api_pages.listing(vesk_arrays), re.MULTILINE)
    assert sorted(listed) == sorted(vesk_arrays.__all__)
