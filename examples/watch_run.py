"""Follows a run while it is being written and keeps its pulse-height spectrum up to
date: a line on the terminal every few seconds and, with --plot, a PNG redrawn as
often. Stops when the file has not grown for --idle seconds.

    python examples/watch_run.py run.wd2 --format WD2 --plot spectrum.png

A reader that reaches the end of the file asks again on the next call, and a record
that the writer has only partly written comes out whole once the rest is there, so
following a run is polling next() until the file stops growing. The pulse height
of an event is that of its first channel, as examples/pulses.py defines it.
Try it with the simulated acquisition:

    python examples/live_run.py run.wd2 --seconds 20 & python examples/watch_run.py run.wd2
"""

import argparse
import os
import sys
import time

import numpy as np

import vesk
from pulses import Windows, measure

SPARKS = " ▁▂▃▄▅▆▇█"


def first_channel(event, reader_type):
    if reader_type == "WD2" and event["channels"] >= 2:
        return event["data"][: event["samples"]]  # the channels follow one another
    return event["data"]


def pulse_height(trace):
    if trace.size == 0:
        return 0.0
    _, heights = measure(trace[np.newaxis, np.newaxis, :], Windows())
    return float(heights[0, 0])


def open_when_ready(path, reader_type):
    """The reader, or None while the file is missing or still too short for the WD2
    layout probe, which reads the first two records."""
    try:
        return vesk.EventReader(path, reader_type)
    except FileNotFoundError:
        return None
    except OSError as error:
        if error.args == ("failed to fill whole buffer",):
            return None
        raise


class Spectrum:
    def __init__(self, bins):
        self.bins = bins
        self.heights = []
        self.counters = []

    def add(self, event, reader_type):
        self.heights.append(pulse_height(first_channel(event, reader_type)))
        self.counters.append(event["event_counter"])

    def histogram(self):
        top = max(self.heights, default=0.0) or 1.0
        return np.histogram(self.heights, bins=self.bins, range=(0.0, top))

    def line(self, elapsed):
        """One terminal line: the events so far, their rate and the spectrum as a
        row of bars, from 0 to the largest height."""
        counts, edges = self.histogram()
        levels = np.ceil(counts / max(counts.max(), 1) * (len(SPARKS) - 1)).astype(int)
        bars = "".join(SPARKS[level] for level in levels)
        rate = len(self.heights) / elapsed if elapsed > 0 else 0.0
        return f"{len(self.heights):8d} events {rate:8.1f}/s  |{bars}| 0 to {edges[-1]:.4g}"

    def gaps(self):
        """Event counters missing between the first and the last one."""
        if not self.counters:
            return 0
        return max(self.counters) - min(self.counters) + 1 - len(set(self.counters))

    def draw(self, path, title):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        counts, edges = self.histogram()
        figure, axes = plt.subplots(figsize=(7, 4))
        axes.stairs(counts, edges, fill=True)
        axes.set_xlabel("pulse height")
        axes.set_ylabel("events")
        axes.set_title(f"{title}: {len(self.heights)} events")
        figure.tight_layout()
        partial = path + ".partial.png"
        figure.savefig(partial)  # then renamed: a viewer never sees half a picture
        plt.close(figure)
        os.replace(partial, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("path")
    parser.add_argument("--format", choices=["WD1", "WD2"], help="default: told by the extension")
    parser.add_argument("--idle", type=float, default=5.0, help="stop after the file has not grown for this long")
    parser.add_argument("--every", type=float, default=2.0, help="seconds between updates")
    parser.add_argument("--bins", type=int, default=60)
    parser.add_argument("--plot", help="PNG file of the spectrum, redrawn at every update")
    args = parser.parse_args(argv)
    reader_type = args.format or ("WD1" if args.path.lower().endswith(".wd1") else "WD2")

    spectrum = Spectrum(args.bins)
    reader = None
    start = last_growth = last_update = time.monotonic()
    size = -1
    while True:
        reader = reader or open_when_ready(args.path, reader_type)
        new_events = 0
        if reader is not None:
            for event in reader:  # up to the end of what is written so far
                spectrum.add(event, reader_type)
                new_events += 1
        now = time.monotonic()
        if now - last_update >= args.every:
            print(spectrum.line(now - start), flush=True)
            if args.plot:
                spectrum.draw(args.plot, os.path.basename(args.path))
            last_update = now
        current_size = os.stat(args.path).st_size if os.path.exists(args.path) else -1
        if current_size != size or new_events:
            size, last_growth = current_size, now
        elif now - last_growth >= args.idle:
            break
        time.sleep(0.05)

    print(spectrum.line(last_growth - start))
    if args.plot:
        spectrum.draw(args.plot, os.path.basename(args.path))
    print(f"done: {len(spectrum.heights)} events, counters {min(spectrum.counters, default=0)} to "
          f"{max(spectrum.counters, default=-1)}, {spectrum.gaps()} missing; "
          f"the file has not grown for {args.idle:g} s")


if __name__ == "__main__":
    sys.exit(main())
