"""Small writers of WD1 and WD2 event files, for building test data byte by byte."""

import struct

import numpy as np

WD1_HEADER = struct.Struct("<6i")
WD2_SINGLE_HEADER = struct.Struct("<IQIQ")
WD2_MULTI_HEADER = struct.Struct("<IQIQi")


def wd1_record(samples=(), *, board_id=0, pattern=0, board_channel=0, event_counter=0,
               timestamp=0, event_size=None, raw_payload=None):
    """One WD1 record; `event_size` defaults to the size that holds `samples`."""
    payload = raw_payload if raw_payload is not None else np.asarray(samples, "<u2").tobytes()
    if event_size is None:
        event_size = WD1_HEADER.size + len(payload)
    return WD1_HEADER.pack(event_size, board_id, pattern, board_channel, event_counter,
                           timestamp) + payload


def wd2_record(data=(), *, event_counter=0, timestamp=0, samples=None, sampling_period=0,
               channels=None, raw_payload=None):
    """One WD2 record: multi-channel layout when `channels` is given, else single-channel.

    `samples` defaults to the per-channel count that `data` holds.
    """
    payload = raw_payload if raw_payload is not None else np.asarray(data, "<f4").tobytes()
    if samples is None:
        samples = len(payload) // 4 // (channels if channels and channels > 0 else 1)
    if channels is None:
        header = WD2_SINGLE_HEADER.pack(event_counter, timestamp, samples, sampling_period)
    else:
        header = WD2_MULTI_HEADER.pack(event_counter, timestamp, samples, sampling_period, channels)
    return header + payload


def wd1_run(count, samples_per_event=4, first_counter=0):
    """Consecutive WD1 records whose samples tell them apart."""
    return b"".join(
        wd1_record([(i * 7 + k) % 65536 for k in range(samples_per_event)],
                   event_counter=first_counter + i, timestamp=10 * i)
        for i in range(count))


def wd2_run(count, samples=4, channels=None, first_counter=0):
    """Consecutive WD2 records of one layout, with distinct sample values."""
    values_per_event = samples * (1 if channels is None else max(channels, 0))
    return b"".join(
        wd2_record([i + k / 100 for k in range(values_per_event)], event_counter=first_counter + i,
                   timestamp=1000 + i, samples=samples, sampling_period=16, channels=channels)
        for i in range(count))


WD1_COLUMNS = {name: np.int32 for name in
               ("event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp")}
WD2_COLUMNS = {"event_counter": np.uint32, "timestamp": np.uint64, "samples": np.uint32,
               "sampling_period": np.uint64, "channels": np.int32}


def event_columns(events, reader_type):
    """The columns that `vesk_arrays.read` returns, made from `EventReader`'s events:
    regular "data" when every event has as many samples, else flat with "offsets"."""
    kinds = WD1_COLUMNS if reader_type == "WD1" else WD2_COLUMNS
    columns = {name: np.array([event[name] for event in events], dtype) for name, dtype in kinds.items()}
    waveforms = [event["data"] for event in events]
    dtype = np.uint16 if reader_type == "WD1" else np.float32
    if len({len(waveform) for waveform in waveforms}) > 1:
        columns["data"] = np.concatenate(waveforms)
        columns["offsets"] = np.concatenate(([0], np.cumsum([len(w) for w in waveforms]))).astype(np.int64)
    elif reader_type == "WD1":
        columns["data"] = np.array(waveforms, dtype).reshape(len(events), -1 if events else 0)
    else:
        samples = int(columns["samples"][0]) if events else 0
        channels = len(waveforms[0]) // samples if samples else int(columns["channels"][0]) if events else 1
        columns["data"] = np.array(waveforms, dtype).reshape(len(events), channels, samples)
    return columns
