"""What vesk_arrays does with bad input: format errors, cut-short records, open and
read failures; the errors' contents and pickling; files closed on every path."""

import errno
import gc
import os
import pickle
import struct
import warnings

import pytest

import vesk_arrays
from conftest import run_python
from event_files import wd1_record, wd1_run, wd2_record, wd2_run

BAD_WD1 = wd1_run(3) + wd1_record(event_size=10) + wd1_run(2)
# channels=2 named, and the third record says 3.
BAD_CHANNELS = wd2_run(2, channels=2) + wd2_record([0.0] * 6, samples=3, channels=3, event_counter=2)
# 2^29 samples x 2 channels x 4 bytes is 4 GiB.
BAD_SAMPLES = wd2_run(2, channels=2) + wd2_record(samples=2**29, channels=2, event_counter=2)


@pytest.mark.parametrize("content, name, channels, field, value, offset", [
    (BAD_WD1, "bad.wd1", None, "event_size", 10, 3 * 32),
    (BAD_CHANNELS, "bad.wd2", 2, "channels", 3, 2 * 60),
    (BAD_SAMPLES, "bad.wd2", None, "samples", 2**29, 2 * 60),
])
def test_a_record_the_format_cannot_hold_is_a_format_error(write_file, content, name, channels, field, value,
                                                            offset):
    path = write_file(content, name)
    with pytest.raises(vesk_arrays.FormatError) as caught:
        vesk_arrays.read(path, channels=channels)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.path, error.entry, error.offset, error.field, error.value) == (path, 3 if name == "bad.wd1" else 2,
                                                                               offset, field, value)
    message = str(error)
    for part in (path, f"event {error.entry}", f"byte {offset}", f"{field} {value}", f"entry_stop={error.entry}"):
        assert part in message
    # The events before it are all there, as the message says.
    assert len(vesk_arrays.read(path, channels=channels, entry_stop=error.entry)["event_counter"]) == error.entry
    with pytest.raises(vesk_arrays.FormatError):
        vesk_arrays.num_entries(path, channels=channels)
    assert vesk_arrays.summary(path, channels=channels).error.entry == error.entry


def test_iterate_yields_every_batch_before_a_format_error(write_file):
    path = write_file(BAD_WD1, "bad.wd1")
    batches = vesk_arrays.iterate(path, step_size=2)
    assert next(batches)["event_counter"].tolist() == [0, 1]
    assert next(batches)["event_counter"].tolist() == [2]
    with pytest.raises(vesk_arrays.FormatError, match="entry_stop=3"):
        next(batches)


@pytest.mark.parametrize("cut, entry, offset, missing", [
    (10, 2, 64, 14),         # inside the header: what the header lacks
    (24 + 3, 2, 64, 5),      # inside the payload: what the payload lacks
])
def test_a_record_cut_short_is_dropped_with_a_warning(write_file, cut, entry, offset, missing):
    path = write_file(wd1_run(3)[:64 + cut], "cut.wd1")
    for call in (lambda: vesk_arrays.read(path), lambda: list(vesk_arrays.iterate(path)),
                 lambda: vesk_arrays.num_entries(path)):
        with pytest.warns(vesk_arrays.TruncatedRecordWarning) as caught:
            call()
        [warning] = caught.list
        assert warning.filename == __file__  # it points at the caller's line
        found = warning.message
        assert (found.path, found.entry, found.offset, found.missing_bytes) == (path, entry, offset, missing)
        assert path in str(found) and str(offset) in str(found) and str(missing) in str(found)
    assert vesk_arrays.read(path, entry_stop=2)["event_counter"].tolist() == [0, 1]
    # A warning made an error comes after every event before it.
    with warnings.catch_warnings():
        warnings.simplefilter("error", vesk_arrays.TruncatedRecordWarning)
        batches = vesk_arrays.iterate(path)
        assert next(batches)["event_counter"].tolist() == [0, 1]
        with pytest.raises(vesk_arrays.TruncatedRecordWarning):
            next(batches)
    found = vesk_arrays.summary(path)
    assert (found.events, found.truncated_offset, found.missing_bytes) == (2, offset, missing)


@pytest.mark.parametrize("start, stop, counters, warned", [
    (None, None, [0, 1], True), (1, None, [1], True), (2, None, [], True), (5, None, [], False),
    (None, 2, [0, 1], False), (None, 3, [0, 1], True), (-1, None, [1], True), (None, -1, [0], False),
])
def test_a_slice_warns_once_when_it_reaches_the_cut_record(write_file, start, stop, counters, warned):
    path = write_file(wd1_run(3)[:64 + 10], "cut.wd1")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        arrays = vesk_arrays.read(path, entry_start=start, entry_stop=stop)
    assert arrays["event_counter"].tolist() == counters
    assert len(caught) == warned


def test_errors_and_warnings_pickle_with_their_attributes():
    error = vesk_arrays.FormatError("run.wd1", 3, 96, "event_size", 10, "is below 23")
    warning = vesk_arrays.TruncatedRecordWarning("run.wd1", 2, 64, 14)
    layout = vesk_arrays.LayoutError("run.wd2", 0, 0, "channels", 0, "too short")
    for original in (error, warning, layout):
        original.__notes__ = ["while reading run 7"]  # as add_note() leaves it, kept across a worker
        copy = pickle.loads(pickle.dumps(original))
        assert type(copy) is type(original) and str(copy) == str(original)
        assert vars(copy) == vars(original)
    assert issubclass(vesk_arrays.TruncatedRecordWarning, UserWarning)
    assert issubclass(vesk_arrays.LayoutError, vesk_arrays.FormatError)


def python_open_error(path):
    try:
        open(path, "rb").read()
    except OSError as error:
        return error
    raise AssertionError("no error")


@pytest.mark.parametrize("make_path", [
    lambda tmp_path: str(tmp_path / "missing.wd1"),
    lambda tmp_path: str(tmp_path),  # a directory: opens, then cannot be read
    lambda tmp_path: str(tmp_path / "missing" / "deeper.wd2"),
])
@pytest.mark.parametrize("reader", [
    {"reader_type": "WD1"},
    {"reader_type": "WD2"},  # the layout detection must not take a directory for a pipe
    {"reader_type": "WD2", "channels": 2},
    {"reader_type": "WD2", "layout": "multi"},
])
def test_open_and_read_failures_raise_what_open_raises(tmp_path, make_path, reader, no_descriptor_leak):
    path = make_path(tmp_path)
    expected = python_open_error(path)
    for call in (vesk_arrays.read, vesk_arrays.num_entries, vesk_arrays.summary,
                 lambda *args, **kwargs: list(vesk_arrays.iterate(*args, **kwargs))):
        with pytest.raises(OSError) as caught:
            call(path, **reader)
        error = caught.value
        assert type(error) is type(expected)
        assert (error.errno, error.strerror, error.filename) == (expected.errno, expected.strerror, path)


def test_a_read_error_after_some_batches(fault_shim, tmp_path):
    path = tmp_path / "failing.wd1"
    path.write_bytes(wd1_run(40_000, 8))  # 1.6 MB: the second chunk fails
    result = run_python(f"""
        import vesk_arrays
        events = 0
        try:
            for batch in vesk_arrays.iterate({str(path)!r}, step_size=1000):
                events += len(batch["event_counter"])
        except OSError as error:
            print(events, error.errno, error.filename)
    """, env=fault_shim.environment(str(path), read_eio_after=1))
    events, number, filename = result.stdout.split()
    assert 0 < int(events) < 40_000 and int(number) == errno.EIO and filename == str(path)


def test_a_read_error_says_at_which_event_and_byte(fault_shim, tmp_path):
    path = tmp_path / "failing.wd1"
    path.write_bytes(wd1_run(40_000, 8))  # records of 40 bytes; the second chunk fails
    result = run_python(f"""
        import pickle, vesk_arrays
        try:
            vesk_arrays.read({str(path)!r})
        except OSError as error:
            copy = pickle.loads(pickle.dumps(error))
            print(error.entry, error.offset, copy.entry, copy.offset)
            print(error)
    """, env=fault_shim.environment(str(path), read_eio_after=1))
    numbers, text = result.stdout.splitlines()
    entry, offset, copied_entry, copied_offset = map(int, numbers.split())
    assert 0 < entry < 40_000 and offset == 40 * entry and (copied_entry, copied_offset) == (entry, offset)
    assert text == (f"[Errno {errno.EIO}] {os.strerror(errno.EIO)} while reading event {entry} "
                    f"(the record at byte {offset}): {str(path)!r}")


@pytest.mark.skipif(open("/proc/sys/vm/overcommit_memory").read().strip() == "1",
                    reason="memory is promised for any request, so none fails")
def test_memory_that_cannot_be_had_names_the_file_the_event_and_the_bytes(tmp_path):
    # A sparse file of 15 TiB whose first record is of no samples: the columns are
    # sized for the events that would fit, which no machine has room for.
    path = tmp_path / "vast.wd2"
    with open(path, "wb") as file:
        file.write(wd2_run(1, samples=0))
        try:
            file.truncate(15 << 40)
        except OSError:
            pytest.skip("the file system holds no file this large")
    with pytest.raises(MemoryError) as caught:
        vesk_arrays.read(path, channels=1)
    events = (15 << 40) // 24
    assert str(caught.value) == (f"{path}: cannot allocate {events * 4} bytes for event 0 "
                                 f"(the record at byte 0)")


@pytest.mark.parametrize("faults", [{"read_max": 7}, {"read_eintr": 1}])
def test_short_and_interrupted_reads_change_nothing(fault_shim, tmp_path, faults):
    path = tmp_path / "run.wd2"
    path.write_bytes(wd2_run(300, 40, channels=3))
    digest = """
        import hashlib, vesk_arrays
        arrays = vesk_arrays.read({!r}, channels=3)
        print(hashlib.sha256(b"".join(a.tobytes() for a in arrays.values())).hexdigest())
    """.format(str(path))
    assert run_python(digest, env=fault_shim.environment(str(path), **faults)).stdout == run_python(digest).stdout


def test_files_are_closed_on_every_path(write_file, no_descriptor_leak):
    good = write_file(wd1_run(10), "good.wd1")
    bad = write_file(BAD_WD1, "bad.wd1")
    vesk_arrays.read(good)
    vesk_arrays.num_entries(good)
    vesk_arrays.summary(bad)
    with pytest.raises(vesk_arrays.FormatError):
        vesk_arrays.read(bad)
    with pytest.raises(vesk_arrays.FormatError):
        list(vesk_arrays.iterate([good, bad]))
    started = vesk_arrays.iterate(good, step_size=1)
    next(started)
    started.close()
    abandoned = vesk_arrays.iterate(good, step_size=1)
    next(abandoned)
    del abandoned
    gc.collect()


def test_pipes_read_sequentially(fifo_feeder):
    content = wd1_run(5)
    with fifo_feeder(content) as fifo:
        assert vesk_arrays.read(fifo, "WD1", entry_start=1)["event_counter"].tolist() == [1, 2, 3, 4]
    with fifo_feeder(wd2_run(3, channels=2)) as fifo:
        assert [len(b["samples"]) for b in vesk_arrays.iterate(fifo, "WD2", channels=2, step_size=2)] == [2, 1]
    with fifo_feeder(wd2_run(3, channels=2)) as fifo:
        with pytest.raises(vesk_arrays.LayoutError, match="channels="):
            vesk_arrays.read(fifo, "WD2")
    with fifo_feeder(content) as fifo:
        with pytest.raises(ValueError, match="negative"):
            vesk_arrays.read(fifo, "WD1", entry_start=-1)


def test_summary_of_the_headers(write_file):
    wd1 = write_file(wd1_record([1, 2], board_channel=5, timestamp=-4) + wd1_record([3], board_channel=2,
                                                                                     timestamp=9), "s.wd1")
    found = vesk_arrays.summary(wd1)
    assert found == vesk_arrays.FileSummary(
        path=wd1, reader_type="WD1", channel_count=1, events=2, size=os.path.getsize(wd1), samples_min=1,
        samples_max=2, timestamp_min=-4, timestamp_max=9, board_channels=(2, 5), truncated_offset=None,
        missing_bytes=None, error=None)
    wd2 = write_file(wd2_run(3, samples=5, channels=4) + struct.pack("<I", 7), "s.wd2")
    found = vesk_arrays.summary(wd2)
    assert (found.channel_count, found.events, found.samples_min, found.samples_max) == (4, 3, 5, 5)
    assert (found.timestamp_min, found.timestamp_max, found.board_channels) == (1000, 1002, ())
    assert (found.truncated_offset, found.missing_bytes) == (3 * (28 + 80), 24)
    empty = vesk_arrays.summary(write_file(b"", "e.wd2"))
    assert (empty.events, empty.samples_min, empty.timestamp_max, empty.error) == (0, None, None, None)
