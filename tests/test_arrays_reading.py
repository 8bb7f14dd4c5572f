"""vesk_arrays.read, iterate and num_entries on valid files: keys, dtypes, shapes,
slicing, batching and the arguments."""

import os
import pathlib

import numpy as np
import pytest

import vesk
import vesk_arrays
from conftest import run_python
from event_files import wd1_record, wd1_run, wd2_record, wd2_run

WD1_DTYPES = {"event_size": np.int32, "board_id": np.int32, "pattern": np.int32, "board_channel": np.int32,
              "event_counter": np.int32, "timestamp": np.int32, "data": np.uint16}
WD2_DTYPES = {"event_counter": np.uint32, "timestamp": np.uint64, "samples": np.uint32,
              "sampling_period": np.uint64, "channels": np.int32, "data": np.float32}


def events_of(path, reader_type):
    return list(vesk.EventReader(path, reader_type))


@pytest.mark.parametrize("content, reader_type, dtypes, shape", [
    (wd1_run(5, samples_per_event=3), "WD1", WD1_DTYPES, (5, 3)),
    (wd2_run(4, samples=6), "WD2", WD2_DTYPES, (4, 1, 6)),
    (wd2_run(3, samples=2, channels=4), "WD2", WD2_DTYPES, (3, 4, 2)),
])
def test_read_gives_the_readers_events_as_columns(write_file, content, reader_type, dtypes, shape):
    path = write_file(content, f"run.{reader_type.lower()}")
    arrays = vesk_arrays.read(path)
    assert list(arrays) == list(dtypes)
    assert {key: array.dtype for key, array in arrays.items()} == {key: np.dtype(t) for key, t in dtypes.items()}
    assert arrays["data"].shape == shape
    events = events_of(path, reader_type)
    for index, event in enumerate(events):
        for key, value in event.items():
            if key == "data":
                assert arrays["data"][index].tobytes() == value.tobytes()
            else:
                assert arrays[key][index] == value
    assert vesk_arrays.num_entries(path) == len(events)


def test_events_of_different_lengths_come_flat_with_offsets(write_file):
    path = write_file(wd1_record([1, 2]) + wd1_record([]) + wd1_record([3, 4, 5]), "run.wd1")
    arrays = vesk_arrays.read(path)
    assert arrays["data"].tolist() == [1, 2, 3, 4, 5]
    assert arrays["offsets"].dtype == np.int64 and arrays["offsets"].tolist() == [0, 2, 2, 5]
    assert list(arrays)[-2:] == ["data", "offsets"]


@pytest.mark.parametrize("content, reader_type, empty_shape", [
    (b"", "WD1", (0, 0)),
    (b"", "WD2", (0, 1, 0)),
    (wd2_run(3, channels=2), "WD2", (0, 2, 0)),
])
def test_an_empty_result_keeps_every_key(write_file, content, reader_type, empty_shape):
    path = write_file(content)
    arrays = vesk_arrays.read(path, reader_type, entry_start=5)
    assert arrays["data"].shape == empty_shape
    assert all(len(array) == 0 for array in arrays.values())
    assert list(arrays) == list(WD1_DTYPES if reader_type == "WD1" else WD2_DTYPES)


@pytest.mark.parametrize("start, stop", [
    (None, None), (2, None), (None, 3), (1, 4), (-3, None), (None, -2), (-4, -1), (3, 3), (4, 2), (-100, 100),
    (7, None), (0, 7), (6, 9), (2**64, None), (None, 2**64 + 3), (-2**64, 2**70),
])
def test_entry_start_and_stop_slice_like_python(write_file, start, stop):
    path = write_file(wd1_run(7), "run.wd1")
    counters = vesk_arrays.read(path, entry_start=start, entry_stop=stop)["event_counter"]
    assert counters.tolist() == list(range(7))[start:stop]


@pytest.mark.parametrize("step_size, sizes", [
    (1, [1] * 5), (2, [2, 2, 1]), (5, [5]), (100, [5]),
    # Every record of wd1_run(5, 4) is 32 bytes.
    ("64 B", [2, 2, 1]), ("65 B", [2, 2, 1]), ("96B", [3, 2]), ("1 B", [1] * 5), ("1 kB", [5]),
    (2**64, [5]), ("18446744073709552616 B", [5]),  # beyond the engine's 64-bit counts
])
def test_iterate_batches_hold_whole_events_within_the_step(write_file, step_size, sizes):
    path = write_file(wd1_run(5), "run.wd1")
    batches = list(vesk_arrays.iterate(path, step_size=step_size))
    assert [len(batch["event_counter"]) for batch in batches] == sizes
    assert np.concatenate([batch["event_counter"] for batch in batches]).tolist() == list(range(5))


def samples_of(batch):
    """Each event's samples of a batch, whichever form its "data" has."""
    data = batch["data"]
    if "offsets" not in batch:
        return [row.reshape(-1).tolist() for row in data]
    offsets = batch["offsets"]
    return [data[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


@pytest.mark.parametrize("step_size", [1, 3, 7, 1000, "100 B", "1 MB"])
def test_runs_of_one_record_size_broken_by_others_read_as_the_reader_does(write_file, step_size):
    # Runs of equal records are taken in bulk; a record of another size, one of
    # the same length but another declared size (25 holds what 24 does), and an
    # empty one must each end the run where they stand.
    records = [wd1_record([i, i + 1], event_counter=i) for i in range(6)]
    records += [wd1_record([7, 8, 9], event_counter=6), wd1_record(event_counter=7, event_size=24),
                wd1_record(event_counter=8, event_size=25), wd1_record([1, 2], event_counter=9)]
    records += [wd1_record([i, i], event_counter=10 + i) for i in range(5)]
    path = write_file(b"".join(records), "runs.wd1")
    expected = events_of(path, "WD1")
    batches = list(vesk_arrays.iterate(path, step_size=step_size))
    counters = np.concatenate([batch["event_counter"] for batch in batches]).tolist()
    assert counters == [event["event_counter"] for event in expected]
    assert np.concatenate([batch["event_size"] for batch in batches]).tolist() == [
        event["event_size"] for event in expected]
    assert [samples for batch in batches for samples in samples_of(batch)] == [
        event["data"].tolist() for event in expected]


@pytest.mark.parametrize("step_size", [1, 4, 1000, "50 kB"])
def test_large_payloads_between_small_records_read_as_the_reader_does(write_file, step_size):
    # Large payloads go straight from the file into the columns, with nothing read
    # ahead of them; the small records around them come a chunk at a time.
    sizes = [3, 12_000, 12_000, 2, 2, 40_000, 1, 1, 1, 9_000, 150_000, 5]
    content = b"".join(wd1_record([(i + k) % 65536 for k in range(n)], event_counter=i) for i, n in enumerate(sizes))
    path = write_file(content + wd1_record([1] * 30_000)[:-7], "large.wd1")  # and a cut-short last one
    expected = events_of(path, "WD1")
    with pytest.warns(vesk_arrays.TruncatedRecordWarning):
        batches = list(vesk_arrays.iterate(path, step_size=step_size))
    assert [samples for batch in batches for samples in samples_of(batch)] == [
        event["data"].tolist() for event in expected]
    with pytest.warns(vesk_arrays.TruncatedRecordWarning):
        tail = vesk_arrays.read(path, entry_start=-4)
    assert samples_of(tail) == [event["data"].tolist() for event in expected[-4:]]


def test_iterate_goes_through_several_files_without_mixing_them(write_file):
    paths = [write_file(wd1_run(3, first_counter=100), "a.wd1"), write_file(b"", "empty.WD1"),
             write_file(wd1_run(2, first_counter=200), "b.Wd1")]
    batches = list(vesk_arrays.iterate(paths, step_size=2))
    assert [batch["event_counter"].tolist() for batch in batches] == [[100, 101], [102], [200, 201]]


def test_paths_may_be_path_likes_and_bytes(write_file):
    path = write_file(wd2_run(2), "run.wd2")
    for given in (pathlib.Path(path), path.encode()):
        assert vesk_arrays.read(given)["event_counter"].tolist() == [0, 1]
        assert vesk_arrays.num_entries(given) == 2
        assert len(list(vesk_arrays.iterate(given))) == 1


def test_reader_type_overrides_the_extension(write_file):
    path = write_file(wd1_run(2), "run.dat")
    with pytest.raises(ValueError, match="reader_type"):
        vesk_arrays.read(path)
    with pytest.raises(ValueError, match="reader_type"):
        vesk_arrays.iterate([path])
    assert vesk_arrays.num_entries(path, "WD1") == 2


@pytest.mark.parametrize("call, error", [
    (lambda path: vesk_arrays.read(path, "WD3"), ValueError),
    (lambda path: vesk_arrays.read(path, "WD1", channels=2), ValueError),
    (lambda path: vesk_arrays.read(path, "WD2", channels=0), ValueError),
    (lambda path: vesk_arrays.read(path, "WD2", channels=True), TypeError),
    (lambda path: vesk_arrays.read(path, "WD1", entry_start=1.5), TypeError),
    (lambda path: vesk_arrays.read(42), TypeError),
    (lambda path: vesk_arrays.iterate(path, "WD1", step_size=0), ValueError),
    (lambda path: vesk_arrays.iterate(path, "WD1", step_size="ten MB"), ValueError),
    (lambda path: vesk_arrays.iterate(path, "WD1", step_size="5 parsecs"), ValueError),
    (lambda path: vesk_arrays.iterate(path, "WD1", step_size=2.5), TypeError),
])
def test_argument_errors(write_file, call, error):
    with pytest.raises(error):
        call(write_file(wd1_run(1)))


@pytest.mark.parametrize("text, expected", [
    ("100 MB", 10**8), ("1 GiB", 2**30), ("2kib", 2048), ("1.5 kB", 1500), ("7", 7), ("3 b", 3), (" 4 TB ", 4 * 10**12),
])
def test_step_sizes_in_decimal_and_binary_units(text, expected):
    assert vesk_arrays.parse_step_size(text)[1] == expected


def test_channels_reads_a_file_the_detection_misjudges(write_file):
    # A lost trigger between the first two records: the counter check fails.
    content = wd2_record([1, 2, 3, 4], event_counter=5, channels=2) + wd2_record([5, 6, 7, 8], event_counter=7,
                                                                                channels=2)
    path = write_file(content, "run.wd2")
    # Left to the detection, it is misjudged as EventReader misjudges it.
    with pytest.warns(vesk_arrays.TruncatedRecordWarning):
        misjudged = vesk_arrays.read(path)
    assert misjudged["channels"].tolist() == [event["channels"] for event in events_of(path, "WD2")] == [1, 1]
    arrays = vesk_arrays.read(path, channels=2)
    assert arrays["event_counter"].tolist() == [5, 7]
    assert arrays["data"].reshape(-1).tolist() == [1, 2, 3, 4, 5, 6, 7, 8]


def test_channels_reads_a_single_record(write_file):
    path = write_file(wd2_record([1, 2], samples=1, channels=2), "one.wd2")
    with pytest.raises(vesk_arrays.LayoutError, match="channels=") as caught:
        vesk_arrays.read(path)
    assert isinstance(caught.value, vesk_arrays.FormatError)
    assert vesk_arrays.read(path, channels=2)["data"].shape == (1, 2, 1)
    with pytest.warns(vesk_arrays.TruncatedRecordWarning):  # the channel word read as a sample
        assert vesk_arrays.read(path, channels=1)["data"].shape == (1, 1, 1)


@pytest.mark.parametrize("keywords", ["", ", pulses=vesk_arrays.Pulses()"])
def test_the_engine_reads_without_the_interpreter_lock(tmp_path, keywords):
    """A thread blocked in the engine on an empty pipe lets the thread that feeds
    the pipe run Python; holding the lock there would deadlock the two. Measuring
    pulses (`pulses=`) gives the lock up as reading does."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    result = run_python(f"""
        import sys, threading
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import vesk_arrays
        from event_files import wd1_run
        found = []
        reader = threading.Thread(target=lambda: found.append(vesk_arrays.read({str(fifo)!r}, "WD1"{keywords})))
        reader.start()
        with open({str(fifo)!r}, "wb") as pipe:
            for i in range(50):
                pipe.write(wd1_run(1, first_counter=i))
                pipe.flush()
        reader.join()
        print(found[0]["event_counter"].tolist() == list(range(50)))
    """)
    assert result.stdout.split() == ["True"]
