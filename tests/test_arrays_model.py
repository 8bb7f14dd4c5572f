"""vesk_arrays against vesk.EventReader itself, on random valid, truncated and
corrupted files of both formats and both WD2 layouts: the same events, values
and sample bits, in order, up to where one of them stops, and a stop that says
why."""

import warnings

import numpy as np
from hypothesis import given, strategies as st

import vesk
import vesk_arrays
from test_model import SETTINGS, damaged, wd1_records, wd2_files


def reader_events(path, reader_type):
    """EventReader's events up to its end or its first internal failure, and
    whether that failure came."""
    events = []
    reader = vesk.EventReader(path, reader_type)
    while True:
        try:
            event = next(reader)
        except StopIteration:
            return events, False
        except BaseException as error:  # InternalFailure "capacity overflow"
            assert type(error).__name__ == "InternalFailure", error
            return events, True
        events.append((tuple(value for key, value in event.items() if key != "data"), event["data"].tobytes()))


def column_events(arrays):
    """The events of a dict of columns, in EventReader's terms."""
    headers = [key for key in arrays if key not in ("data", "offsets")]
    count = len(arrays[headers[0]])
    data = arrays["data"]
    if "offsets" in arrays:
        offsets = arrays["offsets"]
        assert offsets[0] == 0 and offsets[-1] == data.size and np.all(np.diff(offsets) >= 0)
        samples = [data[offsets[i]:offsets[i + 1]].tobytes() for i in range(count)]
        # WD2 events may differ in samples per channel while holding no values at
        # all (a channel count of 0): those are not regular either.
        per_channel = arrays["samples"].tolist() if "samples" in arrays else np.diff(offsets).tolist()
        assert len(set(per_channel)) > 1, "regular events come as a 2-D or 3-D array"
    else:
        assert data.shape[0] == count
        samples = [data[i].tobytes() for i in range(count)]
    return [(tuple(int(arrays[key][i]) for key in headers), samples[i]) for i in range(count)]


def read_columns(call):
    """What a read gives: (events, the error raised or None, the warnings)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            events, error = call(), None
        except vesk_arrays.FormatError as raised:
            events, error = None, raised
    return events, error, [w.message for w in caught if isinstance(w.message, vesk_arrays.TruncatedRecordWarning)]


def check_against_reader(path, content, reader_type, step):
    expected, overflowed = reader_events(path, reader_type)
    arrays, error, truncations = read_columns(lambda: vesk_arrays.read(path, reader_type))
    channel_word = error is not None and error.field == "channels"
    if overflowed or channel_word:
        # vesk_arrays stops with a format error where EventReader reads on: at a
        # length beyond the data model (which EventReader raises for), and at a
        # WD2 record whose own channel word disagrees with the file's layout.
        assert arrays is None and error.entry <= len(expected), error
        if not channel_word:
            assert error.entry == len(expected), error
        before, _, _ = read_columns(lambda: vesk_arrays.read(path, reader_type, entry_stop=error.entry))
        assert column_events(before) == expected[:error.entry]
    else:
        assert error is None, error
        assert column_events(arrays) == expected
        # A warning exactly when bytes are left over after the last whole record.
        consumed = sum(len(samples) for _, samples in expected)
        assert bool(truncations) == (len(content) > consumed + header_bytes(path, reader_type, len(expected)))
        for warning in truncations:
            assert warning.entry == len(expected) and warning.missing_bytes > 0

    # Batches of any step make up the same events, or stop at the same error.
    batches, batch_error, _ = read_columns(lambda: list(vesk_arrays.iterate(path, reader_type, step_size=step)))
    if batch_error is not None:
        assert error is not None and batch_error.entry == error.entry
    else:
        assert [event for batch in batches for event in column_events(batch)] == expected
        assert all(1 <= len(batch["event_counter"]) <= step for batch in batches)


def header_bytes(path, reader_type, events):
    if reader_type == "WD1":
        return 24 * events
    channel_count = vesk_arrays.summary(path, "WD2").channel_count
    return (28 if channel_count >= 2 else 24) * events


@SETTINGS
@given(content=st.lists(wd1_records(), max_size=6).flatmap(damaged), step=st.integers(1, 4))
def test_wd1_matches_event_reader(content, step, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("wd1") / "file.wd1")
    with open(path, "wb") as file:
        file.write(content)
    check_against_reader(path, content, "WD1", step)


@SETTINGS
@given(content=wd2_files(), step=st.integers(1, 4))
def test_wd2_matches_event_reader(content, step, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("wd2") / "file.wd2")
    with open(path, "wb") as file:
        file.write(content)
    try:
        vesk.EventReader(path, "WD2")
    except OSError:
        # The layout cannot be told: vesk_arrays says so, or finds no events in an empty file.
        if content:
            _, error, _ = read_columns(lambda: vesk_arrays.read(path))
            assert isinstance(error, vesk_arrays.LayoutError)
        else:
            assert vesk_arrays.num_entries(path) == 0
        return
    check_against_reader(path, content, "WD2", step)

    # Naming the detected count reads the same events, up to a record whose own
    # channel word disagrees.
    channel_count = vesk_arrays.summary(path).channel_count
    if channel_count >= 1:
        expected, _ = reader_events(path, "WD2")
        named, error, _ = read_columns(lambda: vesk_arrays.read(path, channels=channel_count))
        if error is not None:
            assert error.field in ("channels", "samples") and error.entry <= len(expected)
            named = vesk_arrays.read(path, channels=channel_count, entry_stop=error.entry)
            expected = expected[:error.entry]
        assert column_events(named) == expected[:len(column_events(named))]
