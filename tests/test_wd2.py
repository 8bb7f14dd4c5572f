"""WD2 records in both layouts, and how the reader tells the layouts apart."""

import struct

import numpy as np
import pytest

import vesk
from event_files import wd2_record, wd2_run

KEYS = ["event_counter", "timestamp", "samples", "sampling_period", "channels", "data"]


def read_all(path):
    return list(vesk.EventReader(path, "WD2"))


def read_first(path, count):
    """The first events of a file whose later records are read out of step."""
    reader = vesk.EventReader(path, "WD2")
    return [next(reader) for _ in range(count)]


def internal_failure(call):
    try:
        call()
    except Exception:
        raise
    except BaseException as error:
        assert type(error).__name__ == "InternalFailure"
        return error
    pytest.fail("no InternalFailure")


def two_records(second_counter=8, second_samples=4, second_period=16, second_channels=2):
    first = wd2_record(np.arange(8), event_counter=7, timestamp=1, samples=4,
                       sampling_period=16, channels=2)
    second = wd2_record(np.arange(8, 16), event_counter=second_counter, timestamp=2,
                        samples=second_samples, sampling_period=second_period,
                        channels=second_channels, raw_payload=np.arange(8, 16, dtype="<f4").tobytes())
    return first + second


def test_multi_channel_file(write_file):
    first, second = read_all(write_file(two_records()))
    assert list(first) == KEYS
    assert {k: v for k, v in first.items() if k != "data"} == {
        "event_counter": 7, "timestamp": 1, "samples": 4, "sampling_period": 16, "channels": 2}
    assert first["data"].dtype == np.float32 and first["data"].shape == (8,)
    assert first["data"].tolist() == list(range(8))
    assert second["event_counter"] == 8 and second["data"].tolist() == list(range(8, 16))


@pytest.mark.parametrize("change", [
    {"second_counter": 9}, {"second_samples": 5}, {"second_period": 17}, {"second_channels": 3},
])
def test_inconsistent_second_header_means_single_channel(change, write_file):
    """Read as single-channel, the first record's channel word becomes its first sample."""
    reader = vesk.EventReader(write_file(two_records(**change)), "WD2")
    first = next(reader)
    assert first["channels"] == 1 and first["samples"] == 4
    assert first["data"].view(np.uint32)[0] == 2  # the bits of the channel word 2
    assert first["data"][1:].tolist() == [0, 1, 2]
    # The next step starts at byte 40, inside the first payload, where the sample
    # 6.0 stands as the sample count: far beyond what a record can hold.
    assert internal_failure(lambda: next(reader)).args == ("capacity overflow",)


def test_counter_wraps_and_timestamps_are_ignored(write_file):
    content = (wd2_record([1, 2], event_counter=2**32 - 1, timestamp=500, samples=1, channels=2)
               + wd2_record([3, 4], event_counter=0, timestamp=3, samples=1, channels=2))
    events = read_all(write_file(content))
    assert [e["event_counter"] for e in events] == [2**32 - 1, 0]
    assert [e["channels"] for e in events] == [2, 2]


def test_consistent_channel_word_of_one_reads_single_channel(write_file):
    """Each step ends 4 bytes before its record does."""
    content = wd2_run(3, samples=2, channels=1)
    events = read_first(write_file(content), 2)
    assert events[0]["channels"] == 1 and events[0]["samples"] == 2
    assert events[0]["data"].view(np.uint32)[0] == 1
    # Records take 36 bytes; the second step starts at 32, 4 bytes before the second.
    assert events[1]["event_counter"] == struct.unpack_from("<I", content, 32)[0]


def test_consistent_channel_word_of_zero(write_file):
    content = wd2_run(2, samples=3, channels=0, first_counter=5)
    first, second = read_first(write_file(content), 2)
    assert first["channels"] == 0 and first["samples"] == 3 and first["data"].shape == (0,)
    # The second step starts at byte 24, 4 bytes before the second record.
    assert second["event_counter"] == struct.unpack_from("<I", content, 24)[0]


def test_zero_samples(write_file):
    events = read_all(write_file(wd2_run(3, samples=0, channels=4)))
    assert [e["data"].shape for e in events] == [(0,)] * 3
    assert [e["channels"] for e in events] == [4] * 3


def test_single_channel_file(write_file):
    events = read_all(write_file(wd2_run(5, samples=1024)))
    assert [e["event_counter"] for e in events] == list(range(5))
    assert all(e["channels"] == 1 and e["data"].shape == (1024,) for e in events)
    np.testing.assert_array_equal(events[3]["data"], np.float32(3 + np.arange(1024) / 100))


@pytest.mark.parametrize("samples, first_sample", [(3, 1.0), (1024, 1234.0), (1000, 0.5), (1024, 0.5),
                                                   (16, -2.0)])
def test_single_channel_files_whose_first_sample_is_no_channel_count(samples, first_sample, write_file):
    """The first sample read as a channel count gives a payload the format cannot hold;
    the reader takes that as a single-channel file instead of failing to open it."""
    data = np.full(samples, first_sample, dtype=np.float32)
    content = b"".join(wd2_record(data, event_counter=i, samples=samples) for i in range(3))
    events = read_all(write_file(content))
    assert [e["event_counter"] for e in events] == [0, 1, 2]
    assert all(e["channels"] == 1 and e["data"].tolist() == data.tolist() for e in events)


def test_single_channel_file_with_zero_samples(write_file):
    content = b"".join(wd2_record([], event_counter=i, samples=0) for i in range(4))
    # The probe reads the second header from byte 28, 4 bytes into the second record.
    events = read_all(write_file(content))
    assert [e["event_counter"] for e in events] == [0, 1, 2, 3]


@pytest.mark.parametrize("bits", [0xFFFFFFFF, 0x80000000])
def test_fields_are_unsigned(bits, write_file):
    """A consistent channel word of 0 carries no payload, so any sample count can be shown."""
    content = (struct.pack("<IQIQi", bits, 2**64 - 1, bits, 2**64 - 1, 0)
               + struct.pack("<IQIQi", (bits + 1) % 2**32, 0, bits, 2**64 - 1, 0))
    first = read_first(write_file(content), 1)[0]
    assert first["event_counter"] == first["samples"] == bits
    assert first["timestamp"] == first["sampling_period"] == 2**64 - 1
    assert all(type(first[key]) is int for key in KEYS[:5])


def test_channel_word_differing_later_is_reported_but_not_used(write_file):
    content = wd2_run(2, samples=2, channels=2)
    third = wd2_record(np.arange(4), event_counter=2, samples=2, sampling_period=16, channels=3)
    events = read_all(write_file(content + third + wd2_run(1, 2, 2, first_counter=3)))
    assert events[2]["channels"] == 3 and events[2]["data"].shape == (4,)
    assert events[3]["event_counter"] == 3


def test_nan_bits_come_through_unchanged(write_file):
    bits = np.array([0x7FC00001, 0x7F800001, 0xFFBFFFFF, 0x00000001, 0x80000000], dtype="<u4")
    content = b"".join(wd2_record(raw_payload=bits.tobytes(), event_counter=i, samples=5)
                       for i in range(2))
    for event in read_all(write_file(content)):
        np.testing.assert_array_equal(event["data"].view(np.uint32), bits)


@pytest.mark.parametrize("cut", [1, 23, 24, 27, 28, 40])
def test_truncated_record_ends_the_iteration(cut, write_file):
    content = wd2_run(3, samples=4, channels=2) + wd2_run(1, 4, 2, first_counter=3)[:cut]
    reader = vesk.EventReader(write_file(content), "WD2")
    assert [e["event_counter"] for e in reader] == [0, 1, 2]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(reader)


def test_appended_records_are_read(write_file):
    path = write_file(wd2_run(2, samples=3, channels=2))
    reader = vesk.EventReader(path, "WD2")
    assert len(list(reader)) == 2
    with open(path, "ab") as file:
        file.write(wd2_run(1, 3, 2, first_counter=2))
    assert [e["event_counter"] for e in reader] == [2]


@pytest.mark.parametrize("samples", [2**28, 2**31, 2**32 - 1])
def test_payload_beyond_the_format_in_a_step(samples, write_file):
    """Computed exactly, never wrapped: the header is consumed and the reader goes on."""
    good = wd2_run(2, samples=1, channels=2)
    bad = struct.pack("<IQIQi", 2, 0, samples, 16, 2)
    follower = wd2_record([5.0, 6.0], event_counter=99, samples=1, sampling_period=16, channels=2)
    reader = vesk.EventReader(write_file(good + bad + follower), "WD2")
    assert [next(reader)["event_counter"] for _ in range(2)] == [0, 1]
    error = internal_failure(lambda: next(reader))
    assert error.args == ("capacity overflow",)
    assert next(reader)["event_counter"] == 99


def test_wrapping_product_is_not_read_as_a_short_record(write_file):
    """2^30 samples x 4 channels x 4 bytes is 2^34, which wraps to 0 modulo 2^32."""
    header = wd2_record([], event_counter=0, samples=2**30, sampling_period=1, channels=4)
    content = header + wd2_record([], event_counter=1, samples=2**30, sampling_period=1, channels=4)
    # The probe finds the payload too large and falls back to a single channel.
    reader = vesk.EventReader(write_file(content), "WD2")
    error = internal_failure(lambda: next(reader))
    assert error.args == ("capacity overflow",)


def test_negative_consistent_channel_count(write_file):
    content = wd2_run(3, samples=0, channels=-2)
    first = read_first(write_file(content), 1)[0]
    assert first["channels"] == -2 and first["data"].shape == (0,)


def test_negative_channel_count_with_samples_is_beyond_the_format(write_file):
    """A consistent negative count is kept, and every record with samples overflows."""
    # Read with 24-byte headers, the second step takes its sample count from the
    # high half of the second record's timestamp.
    content = (wd2_record([], event_counter=0, samples=0, channels=-2)
               + wd2_record([], event_counter=1, timestamp=1 << 32, samples=0, channels=-2))
    reader = vesk.EventReader(write_file(content), "WD2")
    assert next(reader)["channels"] == -2
    assert internal_failure(lambda: next(reader)).args == ("capacity overflow",)
