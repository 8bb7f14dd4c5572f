"""A careful pure-Python + NumPy reader of WD1 and WD2 files: the reference that
the benchmark measures vesk against. It yields the same dicts as vesk."""

import struct

import numpy as np

WD1_HEADER = struct.Struct("<6i")
WD2_MULTI_HEADER = struct.Struct("<IQIQi")
WD2_SINGLE_HEADER = struct.Struct("<IQIQ")


def read_wd1(path):
    unpack, header_size = WD1_HEADER.unpack, WD1_HEADER.size
    with open(path, "rb") as file:
        read, readinto = file.read, file.readinto
        while True:
            header = read(header_size)
            if len(header) < header_size:
                return
            size, board_id, pattern, board_channel, counter, timestamp = unpack(header)
            count = (size - 24) // 2 if size >= 24 else 0
            data = np.empty(count, np.uint16)
            if readinto(data) < 2 * count:
                return
            yield {"event_size": size, "board_id": board_id, "pattern": pattern,
                   "board_channel": board_channel, "event_counter": counter,
                   "timestamp": timestamp, "data": data}


def wd2_channel_count(file):
    """The channel count that the first two records show, multi-channel layout assumed."""
    first = file.read(28)
    counter, _, samples, period, channels = WD2_MULTI_HEADER.unpack(first)
    file.seek(28 + samples * max(channels, 0) * 4)
    second = file.read(28)
    file.seek(0)
    if len(second) == 28:
        counter_b, _, samples_b, period_b, channels_b = WD2_MULTI_HEADER.unpack(second)
        if ((counter + 1) % 2**32, samples, period, channels) == (counter_b, samples_b, period_b, channels_b):
            return channels
    return 1


def read_wd2(path):
    with open(path, "rb") as file:
        channel_count = wd2_channel_count(file)
        multi = channel_count >= 2
        header_struct = WD2_MULTI_HEADER if multi else WD2_SINGLE_HEADER
        unpack, header_size = header_struct.unpack, header_struct.size
        read, readinto = file.read, file.readinto
        while True:
            header = read(header_size)
            if len(header) < header_size:
                return
            if multi:
                counter, timestamp, samples, period, channels = unpack(header)
            else:
                (counter, timestamp, samples, period), channels = unpack(header), channel_count
            count = samples * channel_count
            data = np.empty(count, np.float32)
            if readinto(data) < 4 * count:
                return
            yield {"event_counter": counter, "timestamp": timestamp, "samples": samples,
                   "sampling_period": period, "channels": channels, "data": data}


READERS = {"WD1": read_wd1, "WD2": read_wd2}
