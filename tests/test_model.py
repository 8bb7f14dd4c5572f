"""vesk against a small pure-Python model of the two formats, on random files built
from valid, truncated and corrupted records. Each file is written in two parts with
a reader's steps between them: what it yields equals the model's steps on the
complete file, wherever the cut falls."""

import struct

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st

import vesk
from event_files import wd1_record, wd2_record

PAYLOAD_LIMIT = 2**31


def model_wd1(content):
    """Yields ("event", fields, sample bytes) or ("overflow",) per step, to the end."""
    position = 0
    while len(content) - position >= 24:
        words = struct.unpack_from("<6i", content, position)
        position += 24
        if words[0] < 23:
            yield ("overflow",)
            continue
        length = int((words[0] - 24) / 2) * 2  # truncation toward zero
        if len(content) - position < length:
            return
        yield ("event", words, content[position:position + length])
        position += length


def wd2_payload(samples, channels):
    length = samples * channels * 4
    return length if 0 <= length < PAYLOAD_LIMIT else None


def model_wd2_channel_count(content):
    """The probe: the channel count, or None where construction fails."""
    if len(content) < 28:
        return None
    counter, _, samples, period, channels = struct.unpack_from("<IQIQi", content)
    length = wd2_payload(samples, channels)
    if length is None:
        return 1
    if len(content) < 28 + length + 28:
        return None
    second = struct.unpack_from("<IQIQi", content, 28 + length)
    consistent = (second[0] == (counter + 1) % 2**32 and second[2:] == (samples, period, channels))
    return channels if consistent else 1


def model_wd2(content, channel_count):
    multi = channel_count >= 2
    header = 28 if multi else 24
    position = 0
    while len(content) - position >= header:
        counter, timestamp, samples, period = struct.unpack_from("<IQIQ", content, position)
        channels = struct.unpack_from("<i", content, position + 24)[0] if multi else channel_count
        position += header
        length = wd2_payload(samples, channel_count)
        if length is None:
            yield ("overflow",)
            continue
        if len(content) - position < length:
            return
        yield ("event", (counter, timestamp, samples, period, channels), content[position:position + length])
        position += length


def vesk_steps(reader, limit):
    """What vesk yields per step, in the model's terms."""
    for _ in range(limit):
        try:
            event = next(reader)
        except StopIteration:
            return
        except BaseException as error:  # InternalFailure
            assert type(error).__name__ == "InternalFailure", error
            assert error.args == ("capacity overflow",)
            yield ("overflow",)
            continue
        fields = tuple(value for key, value in event.items() if key != "data")
        yield ("event", fields, event["data"].tobytes())
    raise AssertionError("vesk did not end")


small = st.integers(0, 6)
u32 = st.one_of(small, st.integers(0, 2**32 - 1))
i32 = st.one_of(st.integers(-3, 6), st.integers(-2**31, 2**31 - 1))


@st.composite
def wd1_records(draw):
    samples = draw(st.lists(st.integers(0, 65535), max_size=12))
    record = wd1_record(samples, board_id=draw(i32), pattern=draw(i32), board_channel=draw(i32),
                        event_counter=draw(i32), timestamp=draw(i32))
    if draw(st.booleans()):  # a size of its own: odd, tiny, negative or huge
        size = draw(st.one_of(st.integers(20, 60), i32))
        record = struct.pack("<i", size) + record[4:]
    return record


@st.composite
def wd2_records(draw, channels):
    samples = draw(st.integers(0, 6))
    count = samples * (max(channels, 0) if channels is not None else 1)
    data = draw(st.lists(st.integers(0, 2**32 - 1), min_size=count, max_size=count))
    record = wd2_record(raw_payload=np.array(data, "<u4").tobytes(), event_counter=draw(u32),
                        timestamp=draw(st.integers(0, 2**64 - 1)), samples=samples,
                        sampling_period=draw(st.sampled_from([16, 17])), channels=channels)
    if draw(st.integers(0, 9)) == 0:  # a sample count of its own
        record = record[:12] + struct.pack("<I", draw(u32)) + record[16:]
    return record


@st.composite
def damaged(draw, records):
    """Joined records, possibly cut short and with a few bytes overwritten."""
    content = bytearray(b"".join(records))
    if content and draw(st.booleans()):
        del content[draw(st.integers(0, len(content) - 1)):]
    for _ in range(draw(st.integers(0, 3))):
        if content:
            content[draw(st.integers(0, len(content) - 1))] = draw(st.integers(0, 255))
    return bytes(content)


@st.composite
def wd2_files(draw):
    channels = draw(st.sampled_from([None, None, 0, 1, 2, 3, -1]))
    counters = draw(st.booleans())
    records = draw(st.lists(wd2_records(channels), max_size=6))
    if counters:  # consecutive counters, so that the probe can find a layout
        records = [struct.pack("<I", i) + r[4:] for i, r in enumerate(records)]
    return draw(damaged(records))


def read_while_growing(path, content, cut, reader_type, limit):
    """vesk's steps on `content` written up to `cut`, read to its end, then completed.

    A WD2 reader opens on the first part only once it holds what the layout probe
    reads; until then the reader is opened after the second part is written.
    """
    path.write_bytes(content[:cut])
    try:
        reader = vesk.EventReader(str(path), reader_type)
    except OSError:
        reader = None
    steps = list(vesk_steps(reader, limit)) if reader else []
    with open(path, "ab") as file:
        file.write(content[cut:])
    return steps + list(vesk_steps(reader or vesk.EventReader(str(path), reader_type), limit))


SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@SETTINGS
@given(content=st.lists(wd1_records(), max_size=6).flatmap(damaged), data=st.data())
def test_wd1_matches_the_model(content, data, tmp_path_factory):
    path = tmp_path_factory.mktemp("wd1") / "file.wd1"
    expected = list(model_wd1(content))
    cut = data.draw(st.integers(0, len(content)), label="cut")
    assert read_while_growing(path, content, cut, "WD1", len(expected) + 2) == expected


@SETTINGS
@given(content=wd2_files(), data=st.data())
def test_wd2_matches_the_model(content, data, tmp_path_factory):
    path = tmp_path_factory.mktemp("wd2") / "file.wd2"
    channel_count = model_wd2_channel_count(content)
    if channel_count is None:
        path.write_bytes(content)
        try:
            vesk.EventReader(str(path), "WD2")
        except OSError as error:
            assert type(error) is OSError and error.args == ("failed to fill whole buffer",)
            return
        raise AssertionError("construction succeeded where the model fails")
    expected = list(model_wd2(content, channel_count))
    cut = data.draw(st.integers(0, len(content)), label="cut")
    assert read_while_growing(path, content, cut, "WD2", len(expected) + 2) == expected
