"""The Python blocks of the README and of the documentation's pages run as written.

A page's blocks run in turn in one namespace, as a reader types them in one
session, from a folder that holds the repository's examples/ (so that the
sample runs are found as from the repository's root, and files the blocks write
land in a temporary folder). A block meant to be shown but not run, one that
needs a cluster, say, is written as a `{code-block} python` directive.
"""

import glob
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = sorted(os.path.relpath(path, ROOT) for path in
               [os.path.join(ROOT, "README.md"), *glob.glob(os.path.join(ROOT, "docs", "**", "*.md"), recursive=True)]
               if "_build" not in path)
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def python_blocks(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as file:
        return PYTHON_BLOCK.findall(file.read())


def test_the_pages_hold_python_blocks():
    assert len([page for page in PAGES if python_blocks(page)]) >= 4


@pytest.mark.parametrize("page", [page for page in PAGES if python_blocks(page)])
def test_python_blocks_run(page, tmp_path, monkeypatch):
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__main__"}
    for number, block in enumerate(python_blocks(page), 1):
        try:
            exec(compile(block, f"{page}, block {number}", "exec"), namespace)
        except Exception as error:
            pytest.fail(f"{page}, Python block {number} raises {error!r}:\n{block}")
