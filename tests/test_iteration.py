"""Iterating a reader: the event dicts, their sample arrays, borrowing and NumPy loading."""

import gc
import sys

import numpy as np
import pytest

import vesk
from conftest import run_python
from event_files import wd1_record, wd1_run, wd2_run


@pytest.fixture(params=["WD1", "WD2"])
def two_event_file(request, write_file):
    """A two-event file of each format with its format name and sample dtype."""
    if request.param == "WD1":
        return write_file(wd1_run(2, 6)), "WD1", np.uint16
    return write_file(wd2_run(2, samples=3, channels=2)), "WD2", np.float32


def test_iter_returns_the_reader(two_event_file):
    path, reader_type, _ = two_event_file
    reader = vesk.EventReader(path, reader_type)
    assert iter(reader) is reader


def test_exhaustion_repeats_on_every_call(two_event_file):
    path, reader_type, _ = two_event_file
    reader = vesk.EventReader(path, reader_type)
    assert len(list(reader)) == 2
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(reader)


def test_sample_arrays_own_nothing_and_outlive_everything(two_event_file):
    path, reader_type, dtype = two_event_file
    reader = vesk.EventReader(path, reader_type)
    events = list(reader)
    arrays = [event["data"] for event in events]
    expected = [array.copy() for array in arrays]
    del reader, events
    gc.collect()
    for array, copy in zip(arrays, expected):
        assert array.dtype == dtype and array.dtype.isnative
        assert array.ndim == 1 and array.strides == (array.itemsize,)
        assert not array.flags.owndata and array.base is not None
        assert array.flags.writeable and array.flags.aligned
        assert array.flags.c_contiguous and array.flags.f_contiguous
        np.testing.assert_array_equal(array, copy)
    arrays[0][:] = 0
    np.testing.assert_array_equal(arrays[1], expected[1])


def test_views_keep_the_samples_alive(write_file):
    (event,) = list(vesk.EventReader(write_file(wd1_record(list(range(1000)))), "WD1"))
    view = event["data"][10:20]
    del event
    gc.collect()
    assert view.tolist() == list(range(10, 20))


@pytest.mark.parametrize("reader_type, content, dtype", [
    ("WD1", wd1_record([]), np.uint16),
    ("WD2", wd2_run(2, samples=0, channels=2), np.float32),
])
def test_event_without_samples(reader_type, content, dtype, write_file):
    event = next(vesk.EventReader(write_file(content), reader_type))
    array = event["data"]
    assert array.shape == (0,) and array.dtype == dtype
    assert not array.flags.owndata and array.flags.aligned and array.flags.writeable
    assert array.__array_interface__["data"][0] != 0


def test_keys_are_fresh_strings_per_event(write_file):
    first, second = vesk.EventReader(write_file(wd1_run(2)), "WD1")
    for a, b in zip(first, second):
        assert a == b and type(a) is str and a is not b


def test_no_reference_or_memory_left_behind(write_file):
    """Reading many events grows neither the interpreter's objects nor the heap."""
    import tracemalloc
    path = write_file(wd2_run(50, samples=64, channels=2))

    def read_once():
        for event in vesk.EventReader(path, "WD2"):
            event["data"].sum()

    read_once()
    gc.collect()
    tracemalloc.start()
    before_objects = len(gc.get_objects())
    before_blocks = sys.getallocatedblocks()
    for _ in range(20):
        read_once()
    gc.collect()
    assert len(gc.get_objects()) - before_objects < 50
    assert sys.getallocatedblocks() - before_blocks < 200
    tracemalloc.stop()


def test_numpy_is_loaded_at_the_first_event(tmp_path):
    path = tmp_path / "one.wd1"
    path.write_bytes(wd1_run(1))
    run_python(f"""
        import sys, vesk
        reader = vesk.EventReader({str(path)!r}, "WD1")
        assert "numpy" not in sys.modules
        event = next(reader)
        assert "numpy" in sys.modules and event["data"].tolist() == [0, 1, 2, 3]
    """)


STAND_IN_NUMPY = '''
import os
attempts_file = os.environ["ATTEMPTS_FILE"]
with open(attempts_file, "a") as f:
    f.write("x")
raise ImportError("no NumPy in this interpreter")
'''


def test_missing_numpy_fails_the_event_and_is_tried_again(tmp_path):
    """InternalFailure is no Exception; import and construction still work."""
    stand_in = tmp_path / "site" / "numpy"
    stand_in.mkdir(parents=True)
    (stand_in / "__init__.py").write_text(STAND_IN_NUMPY)
    path = tmp_path / "three.wd2"
    path.write_bytes(wd2_run(3, samples=2, channels=2))
    attempts = tmp_path / "attempts"
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path / "site")!r})
        import vesk
        reader = vesk.EventReader({str(path)!r}, "WD2")
        outcomes = []
        for _ in range(2):
            try:
                try:
                    next(reader)
                except Exception:
                    outcomes.append("caught as Exception")
            except BaseException as error:
                outcomes.append((type(error).__name__, type(error).__bases__ == (BaseException,),
                                 error.args[0].splitlines()[0], len(error.args)))
        print(outcomes)
        sys.path.pop(0)
        sys.modules.pop("numpy", None)
        event = next(reader)
        print(event["event_counter"], event["data"].dtype)
    """, env={"ATTEMPTS_FILE": str(attempts)})
    first_line = "Failed to access NumPy array API capsule: ImportError: no NumPy in this interpreter"
    expected = [("InternalFailure", True, first_line, 1)] * 2
    lines = result.stdout.splitlines()
    assert lines[0] == repr(expected)
    # Each event that failed was lost; the third one comes through with real NumPy.
    assert lines[1] == "2 float32"
    assert attempts.read_text() == "xx"
    assert result.stderr.count(f"vesk: internal failure: {first_line}\n") == 2


def numpy_failure_message(tmp_path, stand_in_source):
    """The message of the first event's InternalFailure with a stand-in NumPy package."""
    stand_in = tmp_path / "site" / "numpy" / "__init__.py"
    stand_in.parent.mkdir(parents=True)
    stand_in.write_text(stand_in_source)
    path = tmp_path / "one.wd1"
    path.write_bytes(wd1_run(1))
    return run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path / "site")!r})
        import vesk
        try:
            next(vesk.EventReader({str(path)!r}, "WD1"))
        except BaseException as error:
            print(error.args[0])
    """).stdout


def test_missing_numpy_message_renders_the_cause(tmp_path):
    message = numpy_failure_message(tmp_path, "__version__ = 'banana'\n")
    assert message.startswith("Failed to access NumPy array API capsule: ")
    assert "ValueError" in message and "banana" in message


def test_the_cause_is_rendered_as_the_interpreter_formats_it(tmp_path):
    """Type and value, then the notes that exceptions carry from 3.11 on, then the traceback."""
    message = numpy_failure_message(tmp_path, (
        "error = ImportError('no NumPy here')\n"
        "if hasattr(error, 'add_note'):\n"
        "    error.add_note('a note on the cause')\n"
        "raise error\n"))
    lines = message.splitlines()
    expected = ["Failed to access NumPy array API capsule: ImportError: no NumPy here"]
    if sys.version_info >= (3, 11):
        expected.append("a note on the cause")
    expected.append("Traceback (most recent call last):")
    assert lines[:len(expected)] == expected
    assert str(tmp_path / "site" / "numpy" / "__init__.py") in message and "    raise error" in lines


RE_ENTERING_NUMPY = '''
import os, sys
import vesk_target
reader = vesk_target.reader
outcomes = []
for call in (next, iter):
    try:
        call(reader)
        outcomes.append(call.__name__ + ": no error")
    except RuntimeError as error:
        outcomes.append(call.__name__ + ": " + str(error))
print(outcomes)
# Hand over to the real NumPy for the rest of the run.
sys.path.pop(0)
del sys.modules["numpy"]
import numpy
sys.modules["numpy"] = numpy
'''


def test_re_entering_the_reader_during_a_step(tmp_path):
    """Code that runs inside a step (here: NumPy's first import) cannot use the same reader."""
    site = tmp_path / "site"
    (site / "numpy").mkdir(parents=True)
    (site / "numpy" / "__init__.py").write_text(RE_ENTERING_NUMPY)
    path = tmp_path / "two.wd1"
    path.write_bytes(wd1_run(2))
    result = run_python(f"""
        import sys, types
        sys.path.insert(0, {str(site)!r})
        import vesk
        target = types.ModuleType("vesk_target")
        target.reader = vesk.EventReader({str(path)!r}, "WD1")
        sys.modules["vesk_target"] = target
        first = next(target.reader)
        print(first["event_counter"], [e["event_counter"] for e in target.reader])
    """)
    assert result.stdout.splitlines() == [
        "['next: Already borrowed', 'iter: Already mutably borrowed']",
        "0 [1]",
    ]


def test_shared_reader_across_threads_yields_each_record_once(write_file):
    import threading
    count = 3000
    reader = vesk.EventReader(write_file(wd1_run(count, 2)), "WD1")
    seen, conflicts = [], []
    lock = threading.Lock()

    def drain():
        while True:
            try:
                event = next(reader)
            except StopIteration:
                return
            except RuntimeError as error:
                assert str(error) == "Already borrowed"
                conflicts.append(1)
                continue
            with lock:
                seen.append(event["event_counter"])

    threads = [threading.Thread(target=drain) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(seen) == list(range(count))
