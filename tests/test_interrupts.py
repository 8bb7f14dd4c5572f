"""Ctrl-C while the engine waits or works: a child interpreter blocked on a pipe
that sends nothing, or deep in a slow read of a regular file, is sent SIGINT and
must raise KeyboardInterrupt at once, not when the data comes."""

import os
import subprocess

import pytest

from conftest import interrupt_python
from event_files import wd1_record

# Says when it is about to call, then reports how the call ended.
READ_UNTIL_INTERRUPTED = """
import sys
import vesk_arrays

path, name = sys.argv[1:]
calls = {
    "read": lambda: vesk_arrays.read(path, "WD1"),
    "iterate": lambda: list(vesk_arrays.iterate(path, "WD1", step_size=10)),
    "num_entries": lambda: vesk_arrays.num_entries(path, "WD1"),
    "summary": lambda: vesk_arrays.summary(path, "WD1"),
}
print("calling", flush=True)
try:
    calls[name]()
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("returned", flush=True)
"""

# Far longer than the child may take to answer the signal: its reads would
# otherwise wait for the writer's end or the file's.
PATIENCE = 60
# Time enough for the child to be inside the engine call after it said so.
SETTLE = 0.3


def interrupted_child(path, call, env=None):
    """Starts the child, sends SIGINT once it is inside `call`, and returns its output."""
    # A bound on how long the answer takes, with a margin of many times what it needs.
    return interrupt_python(READ_UNTIL_INTERRUPTED, [path, call], env, settle=SETTLE, timeout=PATIENCE / 6)


@pytest.fixture
def silent_writer(tmp_path):
    """A FIFO with a writer process that holds it open and sends nothing."""
    fifo = str(tmp_path / "silent")
    os.mkfifo(fifo)
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    writer = subprocess.Popen(["sh", "-c", f'exec sleep {PATIENCE} > "$1"', "sh", fifo], env=env)
    yield fifo
    writer.kill()
    writer.wait()


@pytest.mark.parametrize("call", ["read", "iterate", "num_entries", "summary"])
def test_interrupt_while_a_pipe_sends_nothing(silent_writer, call):
    assert interrupted_child(silent_writer, call) == (0, "interrupted\n", "")


def test_interrupt_while_opening_a_pipe_nobody_writes(tmp_path):
    fifo = str(tmp_path / "unopened")
    os.mkfifo(fifo)
    assert interrupted_child(fifo, "read") == (0, "interrupted\n", "")


def test_interrupt_during_a_long_read_of_a_regular_file(write_file, fault_shim):
    # 64 reads of 64 KiB, each slowed to half a second: half a minute in all.
    path = write_file(wd1_record(range(500)) * 4096)
    env = fault_shim.environment(path, read_max=65536, read_delay_ms=500)
    assert interrupted_child(path, "read", env) == (0, "interrupted\n", "")
