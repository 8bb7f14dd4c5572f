"""vesk_arrays.write: files that both readers read back as the events written,
and a clear refusal of what the formats cannot hold."""

import pathlib
from unittest import mock

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import vesk
import vesk_arrays
from vesk_arrays import _writing
from event_files import event_columns, wd1_record, wd1_run, wd2_record, wd2_run


def wd1_columns(events=3, samples=4):
    header = {"event_size": np.full(events, 24 + 2 * samples), "board_id": np.full(events, 7),
              "pattern": np.zeros(events), "board_channel": np.arange(events) % 4,
              "event_counter": np.arange(events), "timestamp": 100 * np.arange(events)}
    return {**{key: value.astype(np.int32) for key, value in header.items()},
            "data": np.arange(events * samples, dtype=np.uint16).reshape(events, samples)}


def wd2_columns(events=3, samples=4, channels=2):
    return {"event_counter": np.arange(events, dtype=np.uint32),
            "timestamp": 1000 + np.arange(events, dtype=np.uint64), "samples": np.full(events, samples, np.uint32),
            "sampling_period": np.full(events, 16, np.uint64), "channels": np.full(events, channels, np.int32),
            "data": (np.arange(events * channels * samples, dtype=np.float32) / 8 + 0.5)
            .reshape(events, channels, samples)}


def reader_events(path, reader_type):
    return list(vesk.EventReader(str(path), reader_type))


def assert_same_columns(actual, expected):
    assert list(actual) == list(expected)
    for key in expected:
        assert actual[key].dtype == expected[key].dtype, key
        assert actual[key].shape == expected[key].shape, key
        assert actual[key].tobytes() == expected[key].tobytes(), key


ROUND_TRIPS = {
    "WD1 regular": ("WD1", wd1_run(5, 4)),
    "WD1 sizes that vary, odd and 23": ("WD1", b"".join([
        wd1_record([1, 2, 3]), wd1_record([], event_size=23), wd1_record([7], event_size=27),
        wd1_record([65535, 0] * 3), wd1_record([])])),
    "WD1 negative header words": ("WD1", wd1_record([1], board_id=-5, timestamp=-1, event_counter=-2**31)
                                  + wd1_record([2], pattern=2**31 - 1)),
    "WD2 single-channel": ("WD2", wd2_run(4, samples=6)),
    "WD2 multi-channel": ("WD2", wd2_run(3, samples=5, channels=3)),
    "WD2 multi-channel, counter wraps, samples vary later": ("WD2", b"".join([
        wd2_record(np.ones(4), event_counter=2**32 - 1, samples=2, sampling_period=2**64 - 1, channels=2),
        wd2_record(np.full(4, 2.0), event_counter=0, samples=2, sampling_period=2**64 - 1, channels=2),
        wd2_record(np.arange(10), event_counter=1, samples=5, timestamp=2**64 - 1, channels=2),
        wd2_record([], event_counter=2, samples=0, channels=2)])),
    "WD2 single-channel, samples vary, NaN bits": ("WD2", b"".join([
        wd2_record(raw_payload=np.array([0x7FA00001, 0xFFFFFFFF, 0], "<u4").tobytes(), event_counter=5),
        wd2_record([0.5, -0.0], event_counter=6), wd2_record([], event_counter=7)])),
}


@pytest.mark.parametrize("block_bytes", [_writing.BLOCK_BYTES, 40], ids=["one block", "blocks of a record"])
@pytest.mark.parametrize("reader_type, content", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_writing_what_was_read_gives_the_file_back(reader_type, content, block_bytes, write_file, tmp_path):
    source = write_file(content, f"source.{reader_type.lower()}")
    columns = event_columns(reader_events(source, reader_type), reader_type)
    with mock.patch.object(_writing, "BLOCK_BYTES", block_bytes):
        written = vesk_arrays.write(tmp_path / f"copy.{reader_type.lower()}", columns)  # the extension tells
    assert isinstance(written, pathlib.Path)
    assert written.read_bytes() == content
    assert_same_columns(vesk_arrays.read(written), columns)
    assert_same_columns(vesk_arrays.read(written), vesk_arrays.read(source))


@pytest.mark.parametrize("reader_type, columns", [("WD1", wd1_columns(7, 3)), ("WD2", wd2_columns(7, 3, 1)),
                                                  ("WD2", wd2_columns(7, 3, 4))])
def test_strided_columns_of_other_integer_types(reader_type, columns, tmp_path):
    every_other = {key: np.asarray(value)[::2] for key, value in columns.items()}
    every_other["event_counter"] = np.arange(4, dtype=np.int64)  # the WD2 layout needs consecutive counters
    path = vesk_arrays.write(str(tmp_path / "f"), every_other, reader_type)
    assert isinstance(path, str)
    events = reader_events(path, reader_type)
    assert len(events) == 4
    for index, event in enumerate(events):
        assert [event[key] for key in every_other if key != "data"] == [
            int(every_other[key][index]) for key in every_other if key != "data"]
        assert event["data"].tobytes() == np.ascontiguousarray(every_other["data"][index]).tobytes()


@pytest.mark.parametrize("reader_type, columns", [("WD1", wd1_columns(0, 0)), ("WD2", wd2_columns(0, 0, 3))])
def test_no_events_make_an_empty_file(reader_type, columns, tmp_path):
    path = vesk_arrays.write(tmp_path / "empty", columns, reader_type)
    assert path.read_bytes() == b""
    assert vesk_arrays.num_entries(path, reader_type) == 0


def changed(columns, **changes):
    result = dict(columns)
    for key, value in changes.items():
        if value is None:
            del result[key]
        else:
            result[key] = value
    return result


HUGE = 2**30  # samples in zero-stride arrays: large shapes that take no memory


REFUSALS = {
    "missing key": ("WD1", changed(wd1_columns(), timestamp=None), r"missing \['timestamp'\]"),
    "unknown key": ("WD1", changed(wd1_columns(), height=np.zeros(3)), r"unknown \['height'\]"),
    "short column": ("WD1", changed(wd1_columns(), board_id=np.zeros(2)), "one value per event"),
    "3-D WD1 data": ("WD1", changed(wd1_columns(), data=np.zeros((3, 2, 2), np.uint16)), '"data" must have shape'),
    "flat data, no offsets": ("WD1", changed(wd1_columns(), data=np.zeros(12, np.uint16)), "flat with"),
    "offsets past the data": ("WD1", changed(wd1_columns(), data=np.zeros(12, np.uint16),
                                             offsets=[0, 4, 8, 13]), '"offsets" must rise'),
    "offsets too few": ("WD1", changed(wd1_columns(), data=np.zeros(12, np.uint16), offsets=[0, 12]),
                        r"events \+ 1 = 4"),
    "int32 field past its range": ("WD1", changed(wd1_columns(), board_id=[0, 2**31, 0]), "2147483648, outside"),
    "negative sample": ("WD1", changed(wd1_columns(), data=-np.ones((3, 4), int)), "-1, outside"),
    "sample past 16 bits": ("WD1", changed(wd1_columns(), data=np.full((3, 4), 65536)), "65536, outside"),
    "float WD1 samples": ("WD1", changed(wd1_columns(), data=np.zeros((3, 4))), "must hold integers"),
    "event_size for other samples": ("WD1", changed(wd1_columns(), event_size=[32, 30, 32]),
                                     "event 1 .*event_size 30, samples 4"),
    "event_size below 23": ("WD1", changed(wd1_columns(3, 0), event_size=[24, 23, 22]), "event 2 "),
    "WD1 record over 2 GiB": ("WD1", changed(wd1_columns(1, 0), event_size=[2**31 - 1],
                                             data=np.broadcast_to(np.uint16(0), (1, HUGE))), "at most 1073741811"),
    "samples unlike the data": ("WD2", changed(wd2_columns(), samples=[4, 5, 4]), "samples must be the data's 4"),
    "channels unlike the data": ("WD2", changed(wd2_columns(), channels=[2, 2, 3]), "event 2 .*channel count, 2"),
    "no channels": ("WD2", changed(wd2_columns(channels=0)), "1 channel or more"),
    "negative timestamp": ("WD2", changed(wd2_columns(), timestamp=[-1, 0, 1]), "-1, outside .*uint64"),
    "counter past 32 bits": ("WD2", changed(wd2_columns(), event_counter=[2**32, 0, 1]), "4294967296, outside"),
    "float sampling_period": ("WD2", changed(wd2_columns(), sampling_period=[1.5, 2, 2]), "must hold integers"),
    "integer WD2 samples": ("WD2", changed(wd2_columns(), data=np.zeros((3, 2, 4), int)), "must hold floats"),
    "samples past float32": ("WD2", changed(wd2_columns(), data=np.full((3, 2, 4), 1e39)), "beyond the range"),
    "WD2 record of 2 GiB": ("WD2", changed(wd2_columns(1), samples=[HUGE // 4],
                                           data=np.broadcast_to(np.float32(0), (1, 2, HUGE // 4))), "less than 2 GiB"),
    "flat WD2, values unlike samples x channels": (
        "WD2", changed(wd2_columns(), data=np.zeros(23, np.float32), offsets=[0, 8, 16, 23]), "event 2 .*x 2 channels"),
    "unknown format": ("WD3", wd1_columns(), "unknown reader_type 'WD3'"),
    "no format, no extension": (None, wd1_columns(), "pass reader_type"),
}


@pytest.mark.parametrize("reader_type, columns, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_name_the_fault_and_write_nothing(reader_type, columns, message, tmp_path):
    path = tmp_path / "refused"
    with pytest.raises(ValueError, match=message):
        vesk_arrays.write(path, columns, reader_type)
    assert not path.exists()


def looks_like_a_header(columns):
    """Single-channel samples whose bits, read as a multi-channel header, continue the first record."""
    first = np.zeros(8, "<u4")
    first[[1, 4, 5]] = [columns["event_counter"][0] + 1, columns["samples"][0], columns["sampling_period"][0]]
    columns["data"][0, 0, :8] = first.view("<f4")
    return columns


# The layout the readers' detection finds (None: it fails) in WD2 columns that it would misread.
MISREAD_LAYOUTS = {
    "one multi-channel record": (wd2_columns(1), None),
    "a lost trigger between the first two": (changed(wd2_columns(), event_counter=[0, 2, 3]), 1),
    "second record of other samples": (changed(wd2_columns(), samples=[4, 5, 4], offsets=[0, 8, 18, 26],
                                               data=np.arange(26, dtype=np.float32)), 1),
    "second record of another sampling_period": (changed(wd2_columns(), sampling_period=[16, 8, 8]), 1),
    "one single-channel record whose first sample is tiny": (
        changed(wd2_columns(1, 4, 1), data=np.array([[[1, 2, 3, 4]]], "<u4").view(np.float32)), None),
    "single-channel samples that look like a header": (looks_like_a_header(wd2_columns(3, 8, 1)), 0),
    "single-channel records without samples": (changed(wd2_columns(2, 0, 1), event_counter=[0, 2**32 - 1]), None),
}


def detected_by_reader(path):
    try:
        return next(iter(vesk.EventReader(str(path), "WD2")))["channels"]
    except OSError:
        return None


@pytest.mark.parametrize("columns, detected", MISREAD_LAYOUTS.values(), ids=MISREAD_LAYOUTS.keys())
def test_files_the_layout_detection_would_misread(columns, detected, tmp_path):
    path = tmp_path / "run.wd2"
    channels = int(columns["channels"][0])
    with pytest.raises(ValueError, match=f"would find {'no layout' if detected is None else detected}.*"
                                         f"check_layout=False.*channels={channels}"):
        vesk_arrays.write(path, columns, "WD2")
    assert not path.exists()
    vesk_arrays.write(path, columns, "WD2", check_layout=False)
    assert detected_by_reader(path) == detected
    read_back = vesk_arrays.read(path, channels=channels)
    assert list(read_back) == list(columns)
    for key, value in columns.items():
        assert np.array_equal(read_back[key], value), key


wd2_bits = st.sampled_from([0, 1, 2, 3, 4, 0x3F000000, 0x7FC00000, 0xFFFFFFFF])


@settings(max_examples=150, deadline=None)
@given(data=st.data(), channels=st.integers(1, 3), events=st.integers(0, 4),
       block_bytes=st.sampled_from([_writing.BLOCK_BYTES, 64]))
def test_wd2_files_read_back_as_written_or_are_refused(data, channels, events, block_bytes, tmp_path_factory):
    """The writer's layout check agrees with the readers' detection, on files made
    likely to confuse it: small counts and sample bits that resemble header words."""
    samples = data.draw(st.lists(st.integers(0, 3), min_size=events, max_size=events))
    values = [np.array(data.draw(st.lists(wd2_bits, min_size=n * channels, max_size=n * channels)), "<u4")
              for n in samples]
    columns = {"event_counter": np.array(data.draw(st.lists(st.sampled_from([0, 1, 2, 2**32 - 1]),
                                                            min_size=events, max_size=events)), np.uint32),
               "timestamp": np.arange(events, dtype=np.uint64), "samples": np.array(samples, np.uint32),
               "sampling_period": np.array(data.draw(st.lists(st.sampled_from([0, 1, 2**63]), min_size=events,
                                                              max_size=events)), np.uint64),
               "channels": np.full(events, channels, np.int32),
               "data": np.concatenate([np.zeros(0, "<u4"), *values]).view(np.float32),
               "offsets": np.concatenate(([0], np.cumsum([len(v) for v in values]))).astype(np.int64)}
    path = tmp_path_factory.mktemp("wd2") / "run.wd2"
    with mock.patch.object(_writing, "BLOCK_BYTES", block_bytes):
        vesk_arrays.write(path, columns, "WD2", check_layout=False)
        try:
            vesk_arrays.write(path.with_suffix(".checked"), columns, "WD2")
            refused = False
        except ValueError:
            refused = True
    detected = detected_by_reader(path)
    assert refused == (events > 0 and detected != channels)
    if not refused and events:
        events_read = reader_events(path, "WD2")
        assert [int(e["event_counter"]) for e in events_read] == columns["event_counter"].tolist()
        assert b"".join(e["data"].tobytes() for e in events_read) == columns["data"].tobytes()
    assert vesk_arrays.read(path, channels=channels)["data"].tobytes() == columns["data"].tobytes()


@settings(max_examples=100, deadline=None)
@given(sizes=st.lists(st.tuples(st.integers(0, 5), st.sampled_from([0, 1])), max_size=6),
       words=st.lists(st.integers(-2**31, 2**31 - 1), min_size=5, max_size=5),
       block_bytes=st.sampled_from([_writing.BLOCK_BYTES, 30]))
def test_wd1_files_read_back_as_written(sizes, words, block_bytes, tmp_path_factory):
    """Any samples, any header words, and event_size even, odd or 23."""
    content = b"".join(
        wd1_record(np.arange(n, dtype=np.uint16) * 9000 + index, board_id=words[0], pattern=words[1],
                   board_channel=words[2], event_counter=words[3] + index if words[3] < 0 else words[3] - index,
                   timestamp=words[4], event_size=(23 if n == 0 and odd else 24 + 2 * n + odd))
        for index, (n, odd) in enumerate(sizes))
    folder = tmp_path_factory.mktemp("wd1")
    (folder / "source").write_bytes(content)
    columns = event_columns(reader_events(folder / "source", "WD1"), "WD1")
    with mock.patch.object(_writing, "BLOCK_BYTES", block_bytes):
        written = vesk_arrays.write(folder / "copy", columns, "WD1")
    assert written.read_bytes() == content
