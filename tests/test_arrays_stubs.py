"""The type hints of vesk_arrays reach a type checker through py.typed."""

import os
import re
import subprocess
import sys

import pytest

USAGE = '''
import pathlib
import vesk_arrays

arrays = vesk_arrays.read(pathlib.Path("run.wd1"), entry_stop=10)
reveal_type(arrays)
for batch in vesk_arrays.iterate(["a.wd2", "b.wd2"], step_size="10 MB"):
    reveal_type(batch["data"])
reveal_type(vesk_arrays.summary("run.wd2").events)
count: str = vesk_arrays.num_entries("run.wd1")
vesk_arrays.read("run.wd1", "WD3")
reveal_type(vesk_arrays.read("run.wd1", library="pd"))
'''


def test_mypy_sees_the_annotations(tmp_path):
    pytest.importorskip("mypy")
    usage = tmp_path / "usage.py"
    usage.write_text(USAGE)
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(usage)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300,
                            env=dict(os.environ, MYPYPATH=""))
    out = result.stdout
    assert "missing library stubs" not in out and "py.typed" not in out, out
    lines = out.splitlines()
    # Older mypy writes builtins.dict, newer just dict.
    assert re.search(r'"(builtins\.)?dict\[(builtins\.)?str, numpy\.ndarray', lines[0]), out
    assert "numpy.ndarray" in lines[1], out
    assert re.search(r'"(builtins\.)?int"', lines[2]), out
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in out, out
    # read is overloaded on library= (a dict for "np"), so mypy names the call, not the argument.
    assert 'No overload variant of "read" matches argument types "str", "str"' in out, out
    assert out.splitlines()[-2].endswith('Revealed type is "Any"'), out
    assert out.count("error:") == 2, out
