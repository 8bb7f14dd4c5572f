"""The installed type stubs are found by a type checker and describe the events."""

import os
import subprocess
import sys

import pytest

USAGE = '''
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


def test_mypy_finds_the_installed_stubs(tmp_path):
    pytest.importorskip("mypy")
    usage = tmp_path / "usage.py"
    usage.write_text(USAGE)
    # Run from an empty folder, so that only the installed distribution can be found.
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(usage)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300,
                            env=dict(os.environ, MYPYPATH=""))
    out = result.stdout
    assert "missing library stubs" not in out and "Cannot find implementation" not in out, out
    lines = out.splitlines()
    assert "vesk.WD1Event" in lines[0] and "16Bit" in lines[0], out
    assert "floating" in lines[1] and "32Bit" in lines[1], out
    assert 'TypedDict "WD2Event" has no key "board_id"' in out, out
    assert 'No overload variant of "EventReader" matches argument types "bytes", "str"' in out, out
    # A reader type held in a plain str gives the general reader.
    assert 'Revealed type is "vesk.EventReader"' in out, out
    assert out.count("error:") == 2, out
