"""Writes the sample runs in examples/data from a simple detector model: a baseline
with noise and exponential pulses of random height, consecutive event counters
and increasing timestamps. A fixed seed and only the standard library's random
module make the files the same byte for byte on every machine.

    python examples/make_sample_data.py [folder]
"""

import math
import os
import random
import struct
import sys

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
    records = []
    for counter in range(events):
        height = rng.expovariate(1 / 400.0)
        trace = pulse_trace(rng, samples, 1000.0, 3.0, height, 100 + rng.randrange(20), 40.0)
        adc = [min(65535, max(0, round(v))) for v in trace]
        header = struct.pack("<6i", 24 + 2 * samples, 3, 0, 1, counter, 5000 * counter + rng.randrange(1000))
        records.append(header + struct.pack(f"<{samples}H", *adc))
    return b"".join(records)


def wd2_run(rng, events, samples, channels):
    """Multi-channel layout when `channels` is given, single-channel otherwise."""
    records, timestamp = [], 10**9
    for counter in range(events):
        timestamp += 20_000 + rng.randrange(5_000)
        height = rng.expovariate(1 / 0.2)  # volts
        start = 40 + rng.randrange(10)
        values = []
        for channel in range(channels or 1):
            share = 1.0 / (1 + channel)  # the pulse spreads over the channels
            values += pulse_trace(rng, samples, 0.01, 0.002, height * share, start, 25.0)
        header = struct.pack("<IQIQ", counter, timestamp, samples, 200)
        if channels:
            header += struct.pack("<i", channels)
        records.append(header + struct.pack(f"<{len(values)}f", *values))
    return b"".join(records)


def write_all(folder):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261220)
    files = {
        "run_0001.wd1": wd1_run(rng),
        "run_0002_single.wd2": wd2_run(rng, events=100, samples=256, channels=None),
        "run_0003_multi.wd2": wd2_run(rng, events=50, samples=128, channels=4),
    }
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(content)
    return sorted(files)


if __name__ == "__main__":
    write_all(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "data"))
