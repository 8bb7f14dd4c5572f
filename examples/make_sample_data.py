"""The sample runs
===============

Writes the sample runs in examples/data from a simple detector model: a baseline
with noise and exponential pulses of random height, consecutive event counters
and increasing timestamps, written with `vesk_arrays.write`. A fixed seed and the
standard library's random module (whose streams never change between versions)
make the files the same byte for byte on every machine.

    python examples/make_sample_data.py [folder]
"""

import argparse
import math
import os
import random

import numpy as np

from vesk_arrays import write

HERE = os.path.dirname(os.path.abspath(__file__))


def pulse_trace(rng, samples, baseline, noise, height, start, decay):
    """One waveform: noisy baseline plus a pulse rising at `start` and decaying."""
    trace = []
    for i in range(samples):
        value = baseline + rng.gauss(0.0, noise)
        if i >= start:
            value += height * math.exp(-(i - start) / decay)
        trace.append(value)
    return trace


def wd1_run(rng, events=100, samples=512):
    data = np.empty((events, samples), np.uint16)
    timestamps = []
    for counter in range(events):
        height = rng.expovariate(1 / 400.0)
        trace = pulse_trace(rng, samples, 1000.0, 3.0, height, 100 + rng.randrange(20), 40.0)
        data[counter] = np.clip(np.round(trace), 0, 65535)
        timestamps.append(5000 * counter + rng.randrange(1000))
    return {"event_size": np.full(events, 24 + 2 * samples), "board_id": np.full(events, 3),
            "pattern": np.zeros(events, int), "board_channel": np.ones(events, int),
            "event_counter": np.arange(events), "timestamp": np.array(timestamps), "data": data}


def wd2_run(rng, events, samples, channels=1):
    """Single-channel layout for one channel, multi-channel for more."""
    data = np.empty((events, channels, samples), np.float32)
    timestamps, timestamp = [], 10**9
    for counter in range(events):
        timestamp += 20_000 + rng.randrange(5_000)
        timestamps.append(timestamp)
        height = rng.expovariate(1 / 0.2)  # volts
        start = 40 + rng.randrange(10)
        for channel in range(channels):
            share = 1.0 / (1 + channel)  # the pulse spreads over the channels
            data[counter, channel] = pulse_trace(rng, samples, 0.01, 0.002, height * share, start, 25.0)
    return {"event_counter": np.arange(events), "timestamp": np.array(timestamps),
            "samples": np.full(events, samples), "sampling_period": np.full(events, 200),
            "channels": np.full(events, channels), "data": data}


def write_all(folder):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261220)
    runs = {
        "run_0001.wd1": ("WD1", wd1_run(rng)),
        "run_0002_single.wd2": ("WD2", wd2_run(rng, events=100, samples=256)),
        "run_0003_multi.wd2": ("WD2", wd2_run(rng, events=50, samples=128, channels=4)),
    }
    for name, (reader_type, arrays) in runs.items():
        write(os.path.join(folder, name), arrays, reader_type)
    return sorted(runs)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    parser.add_argument("folder", nargs="?", default=os.path.join(HERE, "data"),
                        help="where to write the runs (default: examples/data)")
    args = parser.parse_args(argv)
    for name in write_all(args.folder):
        print(os.path.join(args.folder, name))


if __name__ == "__main__":
    main()
