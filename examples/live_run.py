"""A simulated acquisition: writes a run of WD1 or WD2 events while it happens, the
way a digitizer's software does, through a buffer that reaches the file in pieces
of random size, so that the file's end falls anywhere inside a record. Follow the
run with watch_run.py while it is written:

    python examples/live_run.py run.wd2 --format WD2 --channels 4 --seconds 20 &
    python examples/watch_run.py run.wd2 --format WD2 --plot spectrum.png

The detector model: a noisy baseline and one exponential pulse per event, whose
height comes from two lines over a falling continuum, so that the spectrum shows
two peaks.
"""

import argparse
import os
import random
import struct
import sys
import tempfile
import time

import numpy as np


def pulse_heights(rng, count):
    """Two lines at 30 % and 70 % of full scale over an exponential continuum."""
    kind = rng.random(count)
    heights = np.where(kind < 0.35, rng.normal(0.3, 0.01, count),
                       np.where(kind < 0.6, rng.normal(0.7, 0.015, count), rng.exponential(0.2, count)))
    return np.clip(heights, 0.0, 1.0)


def waveforms(rng, height, samples, channels):
    """One event's traces, (channels, samples), baseline 0 and full scale 1; the pulse
    shares out over the channels."""
    time_axis = np.arange(samples)
    start = 40 + rng.integers(10)
    shape = np.where(time_axis >= start, np.exp(-(time_axis - start) / 25.0), 0.0)
    share = 1.0 / (1 + np.arange(channels))[:, None]
    return height * share * shape + rng.normal(0.0, 0.002, (channels, samples))


class Run:
    """The records of one run, event by event."""

    def __init__(self, reader_type, channels, samples, seed):
        self.reader_type, self.channels, self.samples = reader_type, channels, samples
        self.rng = np.random.default_rng(seed)
        self.counter = 0

    def record(self, height):
        traces = waveforms(self.rng, height, self.samples, 1 if self.reader_type == "WD1" else self.channels)
        timestamp = 1000 + 50 * self.counter + int(self.rng.integers(20))
        if self.reader_type == "WD1":
            adc = np.clip(np.round(1000 + 3000 * traces[0]), 0, 65535).astype("<u2").tobytes()
            header = struct.pack("<6i", 24 + len(adc), 1, 0, 0, self.counter, timestamp)
            payload = adc
        else:
            payload = (0.01 + traces).astype("<f4").tobytes()  # volts, in channel order
            header = struct.pack("<IQIQ", self.counter, timestamp, self.samples, 4)
            if self.channels >= 2:
                header += struct.pack("<i", self.channels)
        self.counter += 1
        return header + payload


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output", nargs="?",
                        help="the run's file, created anew (default: a one-second run in a temporary folder)")
    parser.add_argument("--format", choices=["WD1", "WD2"], default="WD2")
    parser.add_argument("--channels", type=int, default=4, help="WD2 channels (1: single-channel layout)")
    parser.add_argument("--samples", type=int, default=256, help="samples per channel and event")
    parser.add_argument("--rate", type=float, default=500.0, help="events per second")
    parser.add_argument("--seconds", type=float, help="how long the run lasts (default: 10 s)")
    parser.add_argument("--max-piece", type=int, default=3000,
                        help="largest piece of bytes that reaches the file at once")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    if args.output is None:
        # A short demonstration run, which nobody follows: it is removed at the end.
        with tempfile.TemporaryDirectory(prefix="live_run-") as folder:
            args.output = os.path.join(folder, f"run.{args.format.lower()}")
            args.seconds = 1.0 if args.seconds is None else args.seconds
            return write_run(args)
    if args.seconds is None:
        args.seconds = 10.0
    return write_run(args)


def write_run(args):

    run = Run(args.format, args.channels, args.samples, args.seed)
    pieces = random.Random(args.seed)
    pending = bytearray()
    written = piece_count = 0
    start = time.monotonic()
    # Unbuffered: each write reaches the file as it is, cut wherever it falls.
    with open(args.output, "wb", buffering=0) as output:
        while (now := time.monotonic() - start) < args.seconds:
            due = int(now * args.rate) + 1
            for height in pulse_heights(run.rng, due - run.counter):
                pending += run.record(height)
            while len(pending) > args.max_piece:
                size = pieces.randint(1, args.max_piece)
                output.write(pending[:size])
                del pending[:size]
                written += size
                piece_count += 1
            time.sleep(0.01)
        output.write(pending)
        written += len(pending)
        piece_count += 1
    print(f"wrote {run.counter} events, {written} bytes in {piece_count} pieces")


if __name__ == "__main__":
    sys.exit(main())
