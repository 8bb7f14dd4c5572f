"""WD1 records: header words, payload sizes, truncation and the stream's buffering."""

import numpy as np
import pytest

import vesk
from conftest import run_python
from event_files import wd1_record, wd1_run

KEYS = ["event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp", "data"]


def read_all(path):
    return list(vesk.EventReader(path, "WD1"))


def test_events_in_file_order_with_all_fields(write_file):
    path = write_file(wd1_record([1, 2, 3], board_id=7, pattern=-5, board_channel=3,
                                 event_counter=41, timestamp=99)
                      + wd1_record([0x1234], event_counter=42))
    first, second = read_all(path)
    assert list(first) == KEYS
    assert {k: v for k, v in first.items() if k != "data"} == {
        "event_size": 30, "board_id": 7, "pattern": -5, "board_channel": 3,
        "event_counter": 41, "timestamp": 99}
    assert first["data"].dtype == np.uint16 and first["data"].tolist() == [1, 2, 3]
    assert second["event_counter"] == 42 and second["data"].tolist() == [0x1234]


@pytest.mark.parametrize("bits, value", [(0x80000000, -2**31), (0xFFFFFFFF, -1), (0x7FFFFFFF, 2**31 - 1)])
def test_header_words_are_signed(bits, value, write_file):
    signed = bits - 2**32 if bits >= 2**31 else bits
    path = write_file(wd1_record(board_id=signed, pattern=signed, board_channel=signed,
                                 event_counter=signed, timestamp=signed))
    (event,) = read_all(path)
    assert [event[key] for key in KEYS[1:6]] == [value] * 5
    assert all(type(event[key]) is int for key in KEYS[:6])


def test_samples_are_little_endian(write_file):
    (event,) = read_all(write_file(wd1_record(raw_payload=bytes([0x34, 0x12, 0xFF, 0xFF, 0, 0x80]))))
    assert event["data"].tolist() == [4660, 65535, 32768]


@pytest.mark.parametrize("event_size, samples, consumed", [
    (23, 0, 24),   # rounds up to the header: the stream moves on by 24
    (24, 0, 24),
    (25, 0, 24),   # odd: the last byte of the record starts the next header
    (26, 1, 26),
    (27, 1, 26),
    (1048, 512, 1048),
    (1049, 512, 1048),
])
def test_payload_length_from_event_size(event_size, samples, consumed, write_file):
    """A record takes 24 + (event_size - 24 rounded toward zero to even) bytes."""
    first = wd1_record(event_size=event_size, raw_payload=bytes(range(256)) * 5)[:consumed]
    follower = wd1_record([5, 6], event_counter=77)
    events = read_all(write_file(first + follower))
    assert [e["event_size"] for e in events] == [event_size, 28]
    assert len(events[0]["data"]) == samples
    assert events[1]["event_counter"] == 77 and events[1]["data"].tolist() == [5, 6]


def test_odd_size_leaves_the_last_byte_to_the_next_header(write_file):
    # The 25th byte (0x1C) becomes the low byte of the next event_size.
    follower = wd1_record([9, 9], event_counter=5)
    path = write_file(wd1_record(event_size=25) + b"\x1c" + follower[1:])
    first, second = read_all(path)
    assert len(first["data"]) == 0 and first["event_size"] == 25
    assert second["event_size"] == 28 and second["data"].tolist() == [9, 9]


@pytest.mark.parametrize("event_size", [22, 0, -1, -2**31 + 24, -2**31 + 23, -2**31])
def test_size_below_a_header_is_a_capacity_overflow(event_size, write_file, capfd):
    """The header is consumed, the reader is not stopped, and the next 24 bytes are a header."""
    path = write_file(wd1_record(event_size=event_size) + wd1_record([3], event_counter=8))
    reader = vesk.EventReader(path, "WD1")
    try:
        next(reader)
    except BaseException as error:  # InternalFailure is no Exception
        assert not isinstance(error, Exception)
        assert type(error).__name__ == "InternalFailure"
        assert error.args == ("capacity overflow",)
    else:
        pytest.fail("no InternalFailure")
    assert "capacity overflow" in capfd.readouterr().err
    event = next(reader)
    assert event["event_counter"] == 8 and event["data"].tolist() == [3]
    assert list(reader) == []


@pytest.mark.parametrize("cut", [1, 10, 23, 24, 25, 31])
def test_truncated_record_ends_the_iteration(cut, write_file):
    complete = wd1_run(3, samples_per_event=4)
    path = write_file(complete + wd1_run(1, 4, first_counter=3)[:cut])
    reader = vesk.EventReader(path, "WD1")
    assert [e["event_counter"] for e in reader] == [0, 1, 2]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(reader)


def test_declared_size_beyond_the_file(write_file):
    path = write_file(wd1_run(2) + wd1_record(event_size=50_000_000, raw_payload=b"\1" * 100))
    assert [e["event_counter"] for e in read_all(path)] == [0, 1]


def test_appended_records_are_read_after_the_end(write_file):
    path = write_file(wd1_run(2))
    reader = vesk.EventReader(path, "WD1")
    assert len(list(reader)) == 2
    with open(path, "ab") as file:
        file.write(wd1_run(1, first_counter=2))
    assert [e["event_counter"] for e in reader] == [2]


def test_appended_bytes_complete_a_cut_record(write_file):
    """The bytes already read of the cut record are kept, not read again."""
    record = wd1_record([1], event_counter=9)
    path = write_file(wd1_run(1) + record[:3])
    reader = vesk.EventReader(path, "WD1")
    assert len(list(reader)) == 1
    with open(path, "ab") as file:
        file.write(record[3:])
    assert [(e["event_counter"], e["data"].tolist()) for e in reader] == [(9, [1])]


@pytest.mark.parametrize("samples_per_event", [1, 5, 100, 4093, 4096, 5000, 20000])
def test_records_across_buffer_boundaries(samples_per_event, write_file):
    """Headers and payloads that straddle refills, and payloads that bypass the buffer."""
    content = wd1_run(12, samples_per_event)
    events = read_all(write_file(content))
    assert [e["event_counter"] for e in events] == list(range(12))
    for i, event in enumerate(events):
        assert event["data"].tolist() == [(i * 7 + k) % 65536 for k in range(samples_per_event)]


def test_header_straddling_a_refill(write_file):
    # 8190 bytes of records put the next header across the first 8192-byte refill.
    filler = wd1_record([0] * ((8190 - 24) // 2))
    assert len(filler) == 8190
    (first, second) = read_all(write_file(filler + wd1_record([7], event_counter=-3)))
    assert second["event_counter"] == -3 and second["data"].tolist() == [7]


def read_log(fault_shim, tmp_path, content, code):
    path = tmp_path / "logged.wd1"
    path.write_bytes(content)
    log = tmp_path / "reads.log"
    run_python(code.replace("PATH", repr(str(path))),
               env=fault_shim.environment(str(path), read_log=str(log)))
    return [tuple(map(int, line.split())) for line in log.read_text().splitlines()]


def test_refills_ask_for_a_whole_buffer(fault_shim, tmp_path):
    reads = read_log(fault_shim, tmp_path, wd1_run(400, 8), """
        import vesk
        assert len(list(vesk.EventReader(PATH, "WD1"))) == 400
    """)
    assert {requested for requested, _ in reads} == {8192}
    assert sum(got for _, got in reads) == 400 * 40 and reads[-1][1] == 0


def test_large_payload_on_an_empty_buffer_goes_straight_to_the_samples(fault_shim, tmp_path):
    # One record of exactly 8192 header bytes leaves the buffer empty after it.
    first = wd1_record([1] * ((8192 - 24) // 2))
    big = wd1_record(list(range(10000)))
    reads = read_log(fault_shim, tmp_path, first + big, """
        import vesk
        events = list(vesk.EventReader(PATH, "WD1"))
        assert events[1]["data"].tolist() == list(range(10000))
    """)
    # The second header comes from a refill; its payload then takes what is buffered
    # and reads the rest directly, with one request of the remaining length.
    assert reads[0] == (8192, 8192)
    assert reads[1] == (8192, 8192)
    remaining = 20000 - (8192 - 24)
    assert reads[2] == (remaining, remaining)


def test_directory_ends_the_iteration_and_is_never_read_again(fault_shim, tmp_path):
    log = tmp_path / "reads.log"
    run_python(f"""
        import vesk
        reader = vesk.EventReader({str(tmp_path)!r}, "WD1")
        for _ in range(3):
            assert list(reader) == []
    """, env=fault_shim.environment(str(tmp_path), read_log=str(log)))
    assert log.read_text().splitlines() == ["8192 -1"]
