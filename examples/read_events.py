"""Reads event files with vesk and prints a summary of each.

    python examples/read_events.py                     # a small demo file it writes itself
    python examples/read_events.py run1.wd2 --format WD2
"""

import argparse
import os
import struct
import sys
import tempfile

import numpy as np

import vesk


def write_demo_file(folder):
    """A small multi-channel WD2 file: 100 events of 2 channels x 256 samples."""
    path = os.path.join(folder, "demo.wd2")
    rng = np.random.default_rng(7)
    with open(path, "wb") as file:
        for counter in range(100):
            file.write(struct.pack("<IQIQi", counter, 1000 * counter, 256, 4, 2))
            pulse = rng.uniform(50, 500) * np.exp(-np.arange(256) / 30.0)
            samples = np.concatenate([pulse, pulse / 2]) + rng.normal(0, 2, 512)
            file.write(samples.astype("<f4").tobytes())
    return path


def summarise(path, reader_type):
    events = 0
    peaks = []
    for event in vesk.EventReader(path, reader_type):
        events += 1
        if event["data"].size:
            peaks.append(float(event["data"].max()))
    print(f"{path}: {events} events ({reader_type})")
    if peaks:
        print(f"  peak sample: mean {np.mean(peaks):.1f}, max {np.max(peaks):.1f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", help="event files (default: a demo file)")
    parser.add_argument("--format", choices=["WD1", "WD2"], default="WD2")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as folder:
        for path in args.paths or [write_demo_file(folder)]:
            summarise(path, args.format)


if __name__ == "__main__":
    sys.exit(main())
