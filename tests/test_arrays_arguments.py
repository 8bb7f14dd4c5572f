"""Arguments are checked before any file is read: every argument, every path of
a list, in every function; integers are any integers (NumPy's too), bools none."""

import numpy as np
import pytest

import vesk_arrays
from event_files import wd1_run, wd2_run


def iterate_now(*args, **kwargs):
    """Calls iterate without taking a batch: its checks must have run by then."""
    return vesk_arrays.iterate(*args, **kwargs)


CALLS = {
    "read": vesk_arrays.read,
    "iterate": iterate_now,
    "num_entries": vesk_arrays.num_entries,
    "summary": vesk_arrays.summary,
}

# keyword arguments, the exception, a piece of its text; for a missing WD2 file,
# so that an argument checked after the open would raise FileNotFoundError instead.
BAD_ARGUMENTS = {
    "channels as text": ({"channels": "2"}, TypeError, "channels must be an int or None, not str"),
    "channels a bool": ({"channels": True}, TypeError, "not bool"),
    "channels zero": ({"channels": np.int64(0)}, ValueError, "not 0"),
    "layout unknown": ({"layout": "dual"}, ValueError, "unknown layout 'dual'"),
    "layout not text": ({"layout": 2}, TypeError, "layout must be None, 'single' or 'multi'"),
    "single layout of 3 channels": ({"layout": "single", "channels": 3}, ValueError, "layout='multi' reads"),
}


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("arguments, exception, text", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS)
def test_bad_arguments_raise_before_the_file_is_opened(tmp_path, name, arguments, exception, text):
    with pytest.raises(exception, match=text):
        CALLS[name](str(tmp_path / "missing.wd2"), **arguments)


@pytest.mark.parametrize("arguments, text", [
    ({"channels": 1}, "channels applies to WD2 files only"),
    ({"layout": "multi"}, "layout applies to WD2 files only"),
    ({"channels": "1"}, "channels must be an int"),
])
def test_every_path_of_a_list_is_checked_before_the_first_is_read(write_file, arguments, text):
    first = write_file(wd2_run(3), "a.wd2")
    second = write_file(wd1_run(3), "b.wd1")
    with pytest.raises((TypeError, ValueError), match=text):
        iterate_now([first, second], **arguments)


@pytest.mark.parametrize("step_size, text", [
    (np.int64(0), "at least 1 event"), (False, "not bool"), (2.5, "not float"), ("ten", "memory size"),
])
def test_step_size_is_checked_when_iterate_is_called(write_file, step_size, text):
    with pytest.raises((TypeError, ValueError), match=text):
        iterate_now(write_file(wd1_run(2), "a.wd1"), step_size=step_size)


def test_numpy_integers_are_integers(write_file):
    path = write_file(wd2_run(6, samples=3), "a.wd2")
    expected = vesk_arrays.read(path, entry_start=1, entry_stop=5, channels=1)
    got = vesk_arrays.read(path, entry_start=np.int64(1), entry_stop=np.int32(5), channels=np.int64(1))
    assert got.keys() == expected.keys()
    for name in expected:
        np.testing.assert_array_equal(got[name], expected[name])
    batches = list(vesk_arrays.iterate(path, step_size=np.int64(4), channels=np.uint8(1)))
    assert [len(batch["event_counter"]) for batch in batches] == [4, 2]
    assert vesk_arrays.num_entries(path, channels=np.int16(1)) == 6
