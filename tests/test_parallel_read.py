"""read(threads=N): the same events, warnings and errors as one thread, on runs
large enough to be split into parts, with the odd record where a part begins,
inside one, or at the end."""

import warnings

import numpy as np
import pytest

import vesk_arrays

# Large enough for four parts of the engine's split (8 MiB each at least).
RUN_BYTES = 33 << 20


def records(reader_type, samples, channels=None):
    """The structured dtype of one record of the layout."""
    values = samples * (channels or 1)
    if reader_type == "WD1":
        return np.dtype([("header", "<i4", 6), ("data", "<u2", values)])
    head = [("counter", "<u4"), ("timestamp", "<u8"), ("samples", "<u4"), ("period", "<u8")]
    if channels:
        head.append(("channels", "<i4"))
    return np.dtype(head + [("data", "<f4", values)])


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
    assert raised.value.entry == (RUN_BYTES // records("WD1", 1024).itemsize) * 3 // 8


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
