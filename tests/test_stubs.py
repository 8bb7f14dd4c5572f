"""The installed type hints reach a type checker: vesk's stubs, and vesk_arrays' through py.typed."""

import os
import re
import subprocess
import sys

import pytest

EVENT_READER_USAGE = '''
import vesk

for event in vesk.EventReader("run.wd1", "WD1"):
    reveal_type(event)
    size: int = event["event_size"]

for wd2 in vesk.EventReader("run.wd2", reader_type="WD2"):
    reveal_type(wd2["data"])
    wd2["board_id"]

vesk.EventReader(b"run.wd1", "WD1")

def read_any(path: str, kind: str) -> None:
    reveal_type(vesk.EventReader(path, kind))
    for event in vesk.EventReader(path, kind):
        counter: int = event["event_counter"]
'''


def mypy_output(tmp_path, usage):
    """What mypy --strict says of `usage`, run from an empty folder so that only the
    installed distribution can be found."""
    pytest.importorskip("mypy")
    path = tmp_path / "usage.py"
    path.write_text(usage)
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(path)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300,
                            env=dict(os.environ, MYPYPATH=""))
    return result.stdout


def test_mypy_finds_the_installed_stubs(tmp_path):
    out = mypy_output(tmp_path, EVENT_READER_USAGE)
    assert "missing library stubs" not in out and "Cannot find implementation" not in out, out
    lines = out.splitlines()
    assert "vesk.WD1Event" in lines[0] and "16Bit" in lines[0], out
    assert "floating" in lines[1] and "32Bit" in lines[1], out
    assert 'TypedDict "WD2Event" has no key "board_id"' in out, out
    assert 'No overload variant of "EventReader" matches argument types "bytes", "str"' in out, out
    # A reader type held in a plain str gives the general reader.
    assert 'Revealed type is "vesk.EventReader"' in out, out
    assert out.count("error:") == 2, out


COLUMNS_USAGE = '''
import pathlib
import vesk_arrays

arrays = vesk_arrays.read(pathlib.Path("run.wd1"), entry_stop=10)
reveal_type(arrays)
for batch in vesk_arrays.iterate(["a.wd2", "b.wd2"], step_size="10 MB"):
    reveal_type(batch["data"])
reveal_type(vesk_arrays.summary("run.wd2").events)
count: str = vesk_arrays.num_entries("run.wd1")
reveal_type(vesk_arrays.read("run.wd1", library="pd"))
option: str = "WD1"  # as a command line gives it
reveal_type(vesk_arrays.read(b"run.wd1", option, library=option))
vesk_arrays.write("copy.wd1", arrays, option)
vesk_arrays.dask(["run.wd1"], option)
'''


def test_mypy_sees_the_annotations_of_vesk_arrays(tmp_path):
    out = mypy_output(tmp_path, COLUMNS_USAGE)
    assert "missing library stubs" not in out and "py.typed" not in out, out
    lines = out.splitlines()
    # Older mypy writes builtins.dict, newer just dict.
    assert re.search(r'"(builtins\.)?dict\[(builtins\.)?str, numpy\.ndarray', lines[0]), out
    assert "numpy.ndarray" in lines[1], out
    assert re.search(r'"(builtins\.)?int"', lines[2]), out
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in out, out
    # read is overloaded on library=: a dict for "np", anything for another name.
    assert out.count('Revealed type is "Any"') == 2, out
    assert out.count("error:") == 1, out
