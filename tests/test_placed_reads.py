"""Runs whose payloads the engine reads straight into the data column, many
records a read (payloads of 1 KiB and more): every event, batch, damage and cut
end as the walk out of the chunk gives them. A file object is read out of the
chunk alone, so it is the reference."""

import functools
import io
import warnings

import numpy as np
import pytest

import vesk_arrays
from conftest import run_python
from event_files import wd1_record, wd2_record

# A read puts up to about 1 MiB of records in place: runs of a few thousand
# records span several reads, and changes are put before, at and across their
# boundaries.
COUNT = 1300
# The layouts and, per layout, a length of payload that is read into place and another.
LAYOUTS = {
    "WD1": ("WD1", None, 512, 700),          # 1024 and 1400 bytes
    "WD2 single": ("WD2", None, 256, 300),   # 1024 and 1200 bytes
    "WD2 multi": ("WD2", 4, 128, 160),       # 2048 and 2560 bytes
}


def values(counter, index):
    """The samples at `index` of the event `counter`: each event and sample told apart."""
    return (counter * 37 + index * 11) % 50000 + 1


def record(layout, counter, samples):
    reader_type, channels, _, _ = LAYOUTS[layout]
    if reader_type == "WD1":
        return wd1_record(values(counter, np.arange(samples)), event_counter=counter, timestamp=10 * counter)
    return wd2_record(values(counter, np.arange(samples * (channels or 1))), event_counter=counter, timestamp=1000 + counter,
                      samples=samples, sampling_period=16, channels=channels)


@functools.lru_cache(maxsize=None)
def run(layout, longer_from=None):
    """Consecutive records of one length, and of the other from record `longer_from` on."""
    _, _, samples, other = LAYOUTS[layout]
    return tuple(record(layout, i, other if longer_from is not None and i >= longer_from else samples)
                 for i in range(COUNT))


def reading(layout):
    """The reader type and the options that name the layout (the detection needs two records alike)."""
    reader_type, channels, _, _ = LAYOUTS[layout]
    return reader_type, ({"channels": channels} if channels else {})


def read_both(tmp_path, layout, data, **options):
    """The arrays read from a file on disk and, out of the chunk, from a file object."""
    reader_type, named = reading(layout)
    options.update(named)
    path = tmp_path / "run.bin"
    path.write_bytes(data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return (vesk_arrays.read(str(path), reader_type, threads=1, **options),
                vesk_arrays.read(io.BytesIO(data), reader_type, threads=1, **options))


def assert_same(placed, reference):
    assert placed.keys() == reference.keys()
    for name in reference:
        assert placed[name].dtype == reference[name].dtype, name
        np.testing.assert_array_equal(placed[name], reference[name], err_msg=name)


def assert_samples_are_their_events(arrays):
    """Each event's samples are those its record was written with."""
    counters = arrays["event_counter"].astype(np.int64)
    if "offsets" in arrays:
        offsets = arrays["offsets"]
        lengths = np.diff(offsets)
        index = np.arange(offsets[-1]) - np.repeat(offsets[:-1], lengths)
        expected = values(np.repeat(counters, lengths), index)
        data = arrays["data"]
    else:
        data = arrays["data"].reshape(len(counters), -1)
        expected = values(counters[:, None], np.arange(data.shape[1]))
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("longer_from, options", [
    (None, {}),
    (None, {"entry_start": 7, "entry_stop": 1203}),
    (1, {}),          # the second record already differs
    (130, {}),        # inside the records taken out of the first chunk
    (640, {}),        # inside a read put in place
    (1100, {}),
    (COUNT - 1, {}),  # the last record
])
def test_runs_read_as_out_of_the_chunk(tmp_path, layout, longer_from, options):
    data = b"".join(run(layout, longer_from=longer_from))
    placed, reference = read_both(tmp_path, layout, data, **options)
    assert_same(placed, reference)
    start, stop = options.get("entry_start", 0), options.get("entry_stop", COUNT)
    assert list(placed["event_counter"]) == list(range(start, stop))
    assert_samples_are_their_events(placed)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("cut", [1, 100, 1000])
def test_a_run_cut_short_ends_as_out_of_the_chunk(tmp_path, layout, cut):
    data = b"".join(run(layout))[:-cut]
    placed, reference = read_both(tmp_path, layout, data)
    assert_same(placed, reference)
    assert len(placed["event_counter"]) == COUNT - 1


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("step_size", [333, "150 kB", "1 MB", "700001 B"])
def test_batches_end_as_out_of_the_chunk(tmp_path, layout, step_size):
    reader_type, named = reading(layout)
    data = b"".join(run(layout, longer_from=900))
    path = tmp_path / "run.bin"
    path.write_bytes(data)
    placed = list(vesk_arrays.iterate(str(path), reader_type, step_size=step_size, threads=1, **named))
    reference = list(vesk_arrays.iterate(io.BytesIO(data), reader_type, step_size=step_size, threads=1, **named))
    assert len(placed) == len(reference) > 1
    for ours, theirs in zip(placed, reference):
        assert_same(ours, theirs)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("damaged", [3, 700, 1100])
def test_damage_among_records_read_in_place_is_skipped_and_nothing_else(tmp_path, layout, damaged):
    reader_type, named = reading(layout)
    records = list(run(layout))
    # A length no record of the format has: the header is garbage.
    records[damaged] = b"\x07\x00\x00\x00" * 6 + records[damaged][24:]
    path = tmp_path / "run.bin"
    path.write_bytes(b"".join(records))
    with pytest.warns(vesk_arrays.DamageWarning):
        arrays = vesk_arrays.read(str(path), reader_type, threads=1, on_damage="skip", **named)
    counters = list(arrays["event_counter"])
    assert damaged not in counters
    assert set(range(COUNT)) - set(counters) <= {damaged - 1, damaged, damaged + 1}
    assert counters == sorted(counters)
    assert_samples_are_their_events(arrays)


DIGEST = """
import hashlib, vesk_arrays
try:
    arrays = vesk_arrays.read({path!r}, "WD1", threads=1)
    print(hashlib.sha256(b"".join(a.tobytes() for a in arrays.values())).hexdigest())
except OSError as error:
    print(type(error).__name__, error)
"""


@pytest.mark.parametrize("faults, outcome", [
    ({"read_max": 3000}, "the same"),
    ({"read_eintr": 1}, "the same"),
    ({"read_eio_after": 3}, "OSError"),
])
def test_short_failed_and_interrupted_reads_into_place_are_met_by_the_walk(fault_shim, tmp_path, faults, outcome):
    path = tmp_path / "run.wd1"
    path.write_bytes(b"".join(run("WD1", longer_from=900)))
    digest = DIGEST.format(path=str(path))
    got = run_python(digest, env=fault_shim.environment(str(path), **faults)).stdout
    if outcome == "the same":
        assert got == run_python(digest).stdout
    else:
        assert got.startswith("OSError") and str(path) in got and "Input/output error" in got
