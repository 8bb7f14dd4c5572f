"""read(threads=N): the same events, warnings and errors as one thread, on runs
large enough to be split into parts, with the odd record where a part begins,
inside one, or at the end."""

import warnings

import numpy as np
import pytest

import vesk_arrays
from conftest import files_made_once, interrupt_python

# Large enough for four parts of the engine's split (8 MiB each at least).
RUN_BYTES = 33 << 20


def records(reader_type, samples, channels=None):
    """The structured dtype of one record of the layout."""
    values = samples * (channels or 1)
    if reader_type == "WD1":
        return np.dtype([("header", "<i4", 6), ("data", "<u2", (values,))])
    head = [("counter", "<u4"), ("timestamp", "<u8"), ("samples", "<u4"), ("period", "<u8")]
    if channels:
        head.append(("channels", "<i4"))
    return np.dtype(head + [("data", "<f4", (values,))])


def run(reader_type, samples, channels=None, count=None):
    """Consecutive records of one length, numbered, with distinct samples: by
    default as many as fill RUN_BYTES."""
    row = records(reader_type, samples, channels)
    rows = np.zeros(RUN_BYTES // row.itemsize if count is None else count, row)
    counters = np.arange(len(rows))
    if reader_type == "WD1":
        rows["header"][:, 0] = row.itemsize
        rows["header"][:, 4] = counters
        rows["header"][:, 5] = counters * 10
        rows["data"] = counters.astype(np.uint16)[:, None] * np.uint16(7) + np.arange(rows["data"].shape[1],
                                                                                      dtype=np.uint16)
    else:
        rows["counter"], rows["timestamp"], rows["samples"], rows["period"] = counters, counters * 3, samples, 16
        if channels:
            rows["channels"] = channels
        rows["data"] = np.float32(1) + counters.astype(np.float32)[:, None] + np.arange(
            rows["data"].shape[1], dtype=np.float32) / np.float32(1000)
    return rows


def wd1_event_size(rows, entry, value):
    rows["header"][entry, 0] = value


def shorter_wd1_record(rows, entry):
    """The run with record `entry` two samples shorter."""
    raw = rows.tobytes()
    size = rows.dtype.itemsize
    record = bytearray(raw[entry * size:(entry + 1) * size - 4])
    record[0:4] = np.int32(size - 4).tobytes()
    return raw[:entry * size] + bytes(record) + raw[(entry + 1) * size:]


def build(kind):
    """(bytes, reader_type, channels) of one file of the table."""
    if kind == "wd1":
        return run("WD1", 1024).tobytes(), "WD1", None
    if kind == "wd1 8 samples":
        return run("WD1", 8).tobytes(), "WD1", None
    if kind == "wd2 single":
        return run("WD2", 1024).tobytes(), "WD2", None
    if kind == "wd2 multi":
        return run("WD2", 256, 8).tobytes(), "WD2", None
    if kind == "wd1 truncated":
        return run("WD1", 1024).tobytes()[:-1000], "WD1", None
    if kind == "wd1 format error in the middle":
        rows = run("WD1", 1024)
        wd1_event_size(rows, len(rows) * 5 // 8, 3)
        return rows.tobytes(), "WD1", None
    if kind == "wd1 two format errors":
        rows = run("WD1", 1024)
        wd1_event_size(rows, len(rows) * 7 // 8, 5)
        wd1_event_size(rows, len(rows) * 3 // 8, 3)
        return rows.tobytes(), "WD1", None
    if kind == "wd2 channel word contradicts":
        rows = run("WD2", 256, 8)
        rows["channels"][len(rows) // 2] = 7
        return rows.tobytes(), "WD2", 8
    if kind == "wd1 odd event size":
        # The same record length: the event size rounds down to whole samples.
        rows = run("WD1", 1024)
        wd1_event_size(rows, len(rows) // 3, rows.dtype.itemsize + 1)
        return rows.tobytes(), "WD1", None
    if kind == "wd1 one shorter record":
        rows = run("WD1", 1024)
        return shorter_wd1_record(rows, len(rows) * 3 // 8), "WD1", None
    if kind == "wd1 varying":
        rng = np.random.default_rng(3)
        parts = [run("WD1", int(samples), count=int(count)).tobytes()
                 for samples, count in zip(rng.integers(1, 1500, 40), rng.integers(1, 900, 40))]
        return b"".join(parts) + run("WD1", 1024).tobytes(), "WD1", None
    raise AssertionError(kind)


KINDS = ["wd1", "wd1 8 samples", "wd2 single", "wd2 multi", "wd1 truncated", "wd1 format error in the middle",
         "wd1 two format errors", "wd2 channel word contradicts", "wd1 odd event size", "wd1 one shorter record",
         "wd1 varying"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Each file of the table, written once, on first use."""
    folder = tmp_path_factory.mktemp("parallel")
    made = {}

    def path_of(kind):
        if kind not in made:
            content, reader_type, channels = build(kind)
            path = folder / (kind.replace(" ", "_") + ".bin")
            path.write_bytes(content)
            made[kind] = (str(path), reader_type, channels)
        return made[kind]

    return path_of


def outcome(path, threads, **options):
    """What read returns, warns and raises, in comparable form."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            arrays = vesk_arrays.read(path, threads=threads, **options)
            error = None
        except Exception as raised:  # noqa: BLE001 - the error is what is compared
            arrays, error = None, (type(raised), str(raised), raised.args)
    return arrays, error, [(type(each.message), str(each.message)) for each in caught]


def assert_same(expected, found):
    arrays, error, warned = expected
    assert found[1] == error
    assert found[2] == warned
    if arrays is None:
        assert found[0] is None
        return
    assert list(found[0]) == list(arrays)
    for name, column in arrays.items():
        assert found[0][name].dtype == column.dtype, name
        np.testing.assert_array_equal(found[0][name], column, err_msg=name)


@pytest.mark.parametrize("kind", KINDS)
def test_threads_read_what_one_thread_reads(files, kind):
    path, reader_type, channels = files(kind)
    expected = outcome(path, 1, reader_type=reader_type, channels=channels)
    # Three threads split the run at other records than two or four.
    for threads in (2, 3, 4) if kind in ("wd1", "wd2 multi", "wd1 one shorter record") else (2, 4):
        assert_same(expected, outcome(path, threads, reader_type=reader_type, channels=channels))


def test_the_first_error_in_file_order_is_raised(files):
    path, reader_type, _ = files("wd1 two format errors")
    with pytest.raises(vesk_arrays.FormatError) as raised:
        vesk_arrays.read(path, reader_type, threads=4)
    # Valid records follow the record the format cannot hold, so it is damage,
    # and the record before it too: its end meets no valid record.
    assert raised.value.entry == (RUN_BYTES // records("WD1", 1024).itemsize) * 3 // 8 - 1


@pytest.mark.parametrize("start, stop", [(100, None), (None, 15_000), (-5_000, None), (7, -3), (-1, None),
                                         (10**9, None)])
@pytest.mark.parametrize("kind", ["wd1", "wd1 truncated", "wd1 format error in the middle"])
def test_threads_read_a_slice_as_one_thread_does(files, kind, start, stop):
    path, reader_type, _ = files(kind)
    options = dict(reader_type=reader_type, entry_start=start, entry_stop=stop)
    assert_same(outcome(path, 1, **options), outcome(path, 4, **options))


@pytest.mark.parametrize("threads, error", [("2", TypeError), (2.0, TypeError), (True, TypeError),
                                            (0, ValueError), (-1, ValueError), (2000, ValueError)])
def test_threads_is_checked_before_the_file_is_read(threads, error):
    with pytest.raises(error, match="threads"):
        vesk_arrays.read("no such file.wd1", threads=threads)


def test_threads_takes_numpy_integers(files):
    path, reader_type, _ = files("wd2 single")
    arrays = vesk_arrays.read(path, reader_type, threads=np.int64(3))
    assert len(arrays["event_counter"]) == RUN_BYTES // records("WD2", 1024).itemsize
    np.testing.assert_array_equal(arrays["event_counter"], np.arange(len(arrays["event_counter"])))


def batches(path, threads, **options):
    """The batches iterate yields, then what it warns and raises, in comparable form."""
    found = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            for batch in vesk_arrays.iterate(path, threads=threads, **options):
                found.append({name: column.copy() for name, column in batch.items()})
            error = None
        except Exception as raised:  # noqa: BLE001 - the error is what is compared
            error = (type(raised), str(raised), raised.args)
    return found, error, [(type(each.message), str(each.message)) for each in caught]


@pytest.mark.parametrize("step_size", ["20 MB", "17000 KiB", 9_000])
@pytest.mark.parametrize("kind", ["wd1", "wd2 multi", "wd1 one shorter record", "wd1 format error in the middle",
                                  "wd1 truncated"])
def test_threads_iterate_in_the_batches_of_one_thread(files, kind, step_size):
    path, reader_type, channels = files(kind)
    options = dict(reader_type=reader_type, channels=channels, step_size=step_size)
    expected, error, warned = batches(path, 1, **options)
    found = batches(path, 4, **options)
    assert found[1:] == (error, warned)
    assert [len(batch["event_counter"]) for batch in found[0]] == [len(batch["event_counter"]) for batch in expected]
    for mine, theirs in zip(found[0], expected):
        for name in theirs:
            np.testing.assert_array_equal(mine[name], theirs[name], err_msg=name)


# ---- Every mode of reading through small parts ---------------------------------------
#
# With parts of 64 KiB a run of a few MB splits as a large run splits into
# 8 MiB parts, so the table below stays quick.

SMALL_PART = 64 << 10
SMALL_RUN_EVENTS = 12_000

MODES = {
    "waveforms": {},
    "header columns": {"data": False},
    "pulses": {"pulses": vesk_arrays.Pulses()},
    "negative pulses over a threshold": {"pulses": vesk_arrays.Pulses(baseline=(2, 6), window=(3, None),
                                                                       polarity="negative", threshold=1.5)},
}


@pytest.fixture
def small_parts(monkeypatch):
    from vesk_arrays import _reading

    monkeypatch.setattr(_reading, "_PART_BYTES", SMALL_PART)


def small_run(layout):
    """(blocks, reader_type, channels) of a run of SMALL_RUN_EVENTS records of
    the layout, numbered in file order: one block of records of one length, or
    for "varying" many blocks of a few records each, of lengths that differ."""
    reader_type, samples, channels = {"wd1": ("WD1", 64, None), "wd2 single": ("WD2", 32, None),
                                      "wd2 multi": ("WD2", 8, 4), "wd1 varying": ("WD1", None, None),
                                      "wd2 multi varying": ("WD2", None, 4)}[layout]
    if samples is not None:
        return [run(reader_type, samples, channels, count=SMALL_RUN_EVENTS)], reader_type, channels
    rng = np.random.default_rng(5)
    blocks, made = [], 0
    while made < SMALL_RUN_EVENTS:
        count = min(int(rng.integers(1, 40)), SMALL_RUN_EVENTS - made)
        block = run(reader_type, int(rng.integers(1, 130)), channels, count=count)
        counter_of(block, reader_type)[:] += made
        blocks.append(block)
        made += count
    return blocks, reader_type, channels


def counter_of(rows, reader_type):
    return rows["header"][:, 4] if reader_type == "WD1" else rows["counter"]


def record(blocks, entry):
    """The block that holds record `entry`, and its index there."""
    for block in blocks:
        if entry < len(block):
            return block, entry
        entry -= len(block)
    raise IndexError(entry)


def small_file(layout, fault):
    """The bytes of a small run with `fault` at the places where two, three or
    four threads start their parts, or just after them."""
    blocks, reader_type, channels = small_run(layout)
    n = SMALL_RUN_EVENTS
    if fault == "a counter that follows nothing":
        # Damage one reader sees only in a run: the part's walk must start in
        # the run of the records before it, not afresh.
        for entry in (n // 2, n // 4 + 1, n // 3 + 2):
            block, index = record(blocks, entry)
            counter_of(block, reader_type)[index] += 100_000
    elif fault == "counters that restart":
        # A writer restarted at a part's start: a chain begins there, no damage.
        for block in blocks:
            counters = counter_of(block, reader_type)
            counters[counters >= n // 2] -= n // 2
    elif fault == "counters that follow nothing":
        # No chain anywhere to start a part of varying records at.
        for block in blocks:
            counter_of(block, reader_type)[:] = 7
    elif fault == "two records the format cannot hold":
        for entry, wd1_size in ((n * 3 // 4, 5), (n // 4 + 1, 3)):
            block, index = record(blocks, entry)
            if reader_type == "WD1":
                wd1_event_size(block, index, wd1_size)
            else:
                block["samples"][index] = 2**31
    content = b"".join(block.tobytes() for block in blocks)
    if fault == "cut short":
        return content[:-7], reader_type, channels
    if fault == "one shorter record":
        (rows,), entry = blocks, n // 2
        raw, size = rows.tobytes(), rows.dtype.itemsize
        shorter = bytearray(raw[entry * size:(entry + 1) * size - 4 * (channels or 1)])
        if reader_type == "WD1":
            shorter[0:4] = np.int32(len(shorter)).tobytes()
        else:
            shorter[12:16] = np.uint32(rows["samples"][entry] - 1).tobytes()
        return raw[:entry * size] + bytes(shorter) + raw[(entry + 1) * size:], reader_type, channels
    return content, reader_type, channels


FAULTS = ["clean", "cut short", "a counter that follows nothing", "counters that restart",
          "two records the format cannot hold", "one shorter record"]
VARYING_FAULTS = ["clean", "cut short", "a counter that follows nothing", "counters that restart",
                  "counters that follow nothing", "two records the format cannot hold"]


@pytest.fixture(scope="module")
def small_files(tmp_path_factory):
    return files_made_once(tmp_path_factory.mktemp("small-parts"), small_file)


@pytest.mark.parametrize("layout, fault", [(layout, fault) for layout in ("wd1", "wd2 single", "wd2 multi")
                                             for fault in FAULTS] +
                         [(layout, fault) for layout in ("wd1 varying", "wd2 multi varying")
                          for fault in VARYING_FAULTS])
@pytest.mark.parametrize("mode", list(MODES))
def test_every_mode_reads_in_parts_what_one_thread_reads(small_files, small_parts, layout, mode, fault):
    path, reader_type, channels = small_files(layout, fault)
    options = dict(reader_type=reader_type, channels=channels, **MODES[mode])
    expected = outcome(path, 1, **options)
    for threads in (2, 3, 4):
        assert_same(expected, outcome(path, threads, **options))


@pytest.mark.parametrize("start, stop", [(1000, None), (None, 7000), (-3000, -5), (SMALL_RUN_EVENTS // 2, None)])
@pytest.mark.parametrize("fault", ["clean", "a counter that follows nothing", "cut short"])
@pytest.mark.parametrize("mode", ["header columns", "pulses"])
@pytest.mark.parametrize("layout", ["wd1", "wd1 varying"])
def test_every_mode_reads_a_slice_in_parts_as_one_thread_does(small_files, small_parts, layout, mode, fault, start,
                                                              stop):
    path, reader_type, channels = small_files(layout, fault)
    options = dict(reader_type=reader_type, entry_start=start, entry_stop=stop, **MODES[mode])
    assert_same(outcome(path, 1, **options), outcome(path, 4, **options))


@pytest.mark.parametrize("step_size", ["900 KB", 2_500])
@pytest.mark.parametrize("fault", ["clean", "two records the format cannot hold", "a counter that follows nothing"])
@pytest.mark.parametrize("mode", ["waveforms", "header columns", "pulses"])
@pytest.mark.parametrize("layout", ["wd1", "wd2 multi", "wd1 varying"])
def test_every_mode_iterates_in_parts_in_the_batches_of_one_thread(small_files, small_parts, layout, mode, fault,
                                                                    step_size):
    path, reader_type, channels = small_files(layout, fault)
    options = dict(reader_type=reader_type, channels=channels, step_size=step_size, **MODES[mode])
    expected, error, warned = batches(path, 1, **options)
    found = batches(path, 3, **options)
    assert found[1:] == (error, warned)
    assert [len(batch["event_counter"]) for batch in found[0]] == [len(batch["event_counter"]) for batch in expected]
    for mine, theirs in zip(found[0], expected):
        assert list(mine) == list(theirs)
        for name in theirs:
            np.testing.assert_array_equal(mine[name], theirs[name], err_msg=name)


def test_a_counter_that_follows_nothing_is_the_first_error_in_parts_too(small_files, small_parts):
    path, reader_type, _ = small_files("wd1", "a counter that follows nothing")
    with pytest.raises(vesk_arrays.FormatError) as raised:
        vesk_arrays.read(path, reader_type, pulses=vesk_arrays.Pulses(), threads=4)
    # The record before the first bad counter: its end meets no record that follows it.
    assert raised.value.entry == SMALL_RUN_EVENTS // 4


# ---- Ctrl-C while the parts are read ---------------------------------------------------

# Reads in parts until interrupted, then says how it ended and whether every
# descriptor the parts opened was closed again.
READ_IN_PARTS_UNTIL_INTERRUPTED = """
import os
import sys
import vesk_arrays
from vesk_arrays import _reading

_reading._PART_BYTES = 64 << 10
path, mode, on_damage = sys.argv[1:]
options = {"waveforms": {}, "header columns": {"data": False}, "pulses": {"pulses": vesk_arrays.Pulses()}}[mode]
options["on_damage"] = on_damage
before = len(os.listdir("/proc/self/fd"))
print("calling", flush=True)
try:
    vesk_arrays.read(path, "WD1", threads=4, **options)
except KeyboardInterrupt:
    print("interrupted", len(os.listdir("/proc/self/fd")) == before, flush=True)
else:
    print("returned", flush=True)
"""


def varying_run(count):
    """`count` numbered WD1 records of 600 to 1400 samples, a few of each length in a row."""
    rng = np.random.default_rng(8)
    blocks, made = [], 0
    while made < count:
        block = run("WD1", int(rng.integers(600, 1400)), count=min(int(rng.integers(1, 30)), count - made))
        block["header"][:, 4] += made
        blocks.append(block.tobytes())
        made += len(block)
    return b"".join(blocks)


@pytest.mark.parametrize("mode, sizes", [("waveforms", "one size"), ("pulses", "one size"),
                                         ("waveforms", "varying sizes"), ("header columns", "varying sizes"),
                                         ("waveforms", "one size, damaged"), ("pulses", "one size, damaged")])
def test_ctrl_c_ends_a_read_in_parts_at_once(write_file, fault_shim, mode, sizes):
    # Each part's reader opens the file anew through /proc/self/fd, and only
    # those reads are slowed: 4 parts of 32 reads of 64 KiB, half a second each,
    # which would take 16 s; the answer must come in a fraction of that.
    content = bytearray(run("WD1", 1024, count=4000).tobytes() if "one size" in sizes else varying_run(4000))
    settle = 0.5
    if "damaged" in sizes:
        # A lost page early in each part: the signal comes once the parts have
        # met it and the run is being read past its damage.
        for part in range(4):
            start = len(content) * part // 4 + 20_000
            content[start:start + 4096] = bytes(4096)
        settle = 1.5
    path = write_file(bytes(content))
    env = fault_shim.environment("/proc/self/fd/", read_max=65536, read_delay_ms=500)
    on_damage = "skip" if "damaged" in sizes else "raise"
    assert interrupt_python(READ_IN_PARTS_UNTIL_INTERRUPTED, [path, mode, on_damage], env, settle=settle,
                            timeout=8) == (0, "interrupted True\n", "")


@pytest.mark.parametrize("fault", ["a counter that follows nothing", "two records the format cannot hold"])
@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("layout", ["wd1", "wd1 varying"])
def test_every_mode_reads_past_damage_in_parts_as_one_thread_does(small_files, small_parts, layout, mode, fault):
    path, reader_type, _ = small_files(layout, fault)
    options = dict(reader_type=reader_type, on_damage="skip", **MODES[mode])
    expected = outcome(path, 1, **options)
    assert expected[2], "the damage is warned of"
    assert_same(expected, outcome(path, 4, **options))
