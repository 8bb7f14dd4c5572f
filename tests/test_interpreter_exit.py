"""A thread still reading inside the engine when the interpreter exits: the
runtime may end it as it asks for the lock back, and the process must still exit
cleanly, whichever engine call it was in."""

import gzip
import os
import subprocess
import sys

import pytest

from event_files import wd1_record

# The daemon threads read on and on; the main thread ends while they are inside the
# engine, and finalization is held open a while by a global whose deletion sleeps,
# so that the thread asks for the lock back during it.
EXIT_WITH_READER_THREAD = """
import gzip, sys, threading, time, warnings
import vesk_arrays
from vesk_arrays import _reading

path, name, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])

def iterate_file_object():
    with gzip.open(path + ".gz") as stream:
        for _ in vesk_arrays.iterate(stream, "WD1", step_size=5000):
            pass

def read_in_parts_past_damage():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        vesk_arrays.read(path + ".damaged", "WD1", on_damage="skip", threads=4)

# Parts small enough that the run is read by threads.
_reading._PART_BYTES = 64 << 10
calls = {
    "read": lambda: vesk_arrays.read(path, entry_start=10),
    "read_in_parts_past_damage": read_in_parts_past_damage,
    "num_entries": lambda: vesk_arrays.num_entries(path),
    "read_compressed": lambda: vesk_arrays.read(path + ".gz"),
    "iterate_file_object": iterate_file_object,
}
call = calls[name]
started = threading.Event()

def reader():
    while True:
        call()
        started.set()

class SlowToDelete:
    def __del__(self):
        time.sleep(0.05)

held_open = SlowToDelete()
# Several of them, a while in, so that one is likely ended in the middle of
# opening a file, which the first call alone seldom is.
for _ in range(threads):
    threading.Thread(target=reader, daemon=True).start()
time.sleep(0.2)
started.wait()
"""


@pytest.fixture(scope="module")
def run_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("exit") / "run.wd1"
    path.write_bytes(wd1_record(range(64)) * 20_000)
    with gzip.open(f"{path}.gz", "wb", compresslevel=1) as packed:
        packed.write(path.read_bytes())
    damaged = bytearray(path.read_bytes())
    for start in range(100_000, len(damaged), 300_000):
        damaged[start:start + 4096] = bytes(4096)
    (path.parent / "run.wd1.damaged").write_bytes(damaged)
    return str(path)


# Between them the calls open a file, skip, read and scan with the lock released,
# and open and read a file object (whose reads take the lock back, and which
# the reader must not drop from a thread that the runtime is ending), and read
# a damaged run in parts on threads of their own, past its damage.
@pytest.mark.parametrize("call", ["read", "num_entries", "read_compressed", "iterate_file_object",
                                  "read_in_parts_past_damage"])
def test_exit_is_clean_with_a_thread_in_the_engine(run_file, call):
    # A thread ended in the middle of a call never drops the references it held
    # (its arguments): under the sanitizers those are no leak to report here.
    # With several threads ended so, AddressSanitizer's own bookkeeping of their
    # stacks fails a check of its own ("CHECK failed" in asan_thread.cpp, and
    # no finding): under the sanitizers each interpreter has one.
    env = dict(os.environ)
    threads = 3
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
        threads = 1
    # Several interpreters at once: the threads are ended at a different point in each.
    children = [subprocess.Popen([sys.executable, "-c", EXIT_WITH_READER_THREAD, run_file, call, str(threads)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for _ in range(3)]
    outcomes = [(child.communicate(timeout=60)[1], child.returncode)[::-1] for child in children]
    assert outcomes == [(0, "")] * len(children)
