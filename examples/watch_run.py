"""Follows a run while it is being written and keeps the pulse-height spectrum of
each of its channels up to date: a line per channel on the terminal every few
seconds and, with --plot, a PNG redrawn as often. Stops when the file has not
grown for --idle seconds.

    python examples/watch_run.py run.wd2 --format WD2 --plot spectrum.png
    python examples/watch_run.py          # the bundled multi-channel run, which no longer grows

At every update the events written since the last one are read with the reader
measuring their pulses (`vesk_arrays.read(path, entry_start=seen, pulses=...)`):
the events already seen are skipped by their headers, and a record that the
writer has only partly written is left for the next update, when the rest is
there. Channels are WD1's `board_channel` values and WD2's channels of the
layout; the pulse height is the amplitude above the baseline, as
examples/pulses.py sets it. Try it with the simulated acquisition:

    python examples/live_run.py run.wd2 --seconds 20 & python examples/watch_run.py run.wd2
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np

import pulses
import vesk_arrays

HERE = os.path.dirname(os.path.abspath(__file__))
BUNDLED_RUN = os.path.join(HERE, "data", "run_0003_multi.wd2")
SPARKS = " ▁▂▃▄▅▆▇█"


def new_events(path, reader_type, seen, settings):
    """The pulse features of the whole events after the first `seen`, or None while
    the file is missing or too short to tell its WD2 layout (its first two records)."""
    try:
        with warnings.catch_warnings():
            # The writer is inside a record: it comes whole at a later update.
            warnings.simplefilter("ignore", vesk_arrays.TruncatedRecordWarning)
            return vesk_arrays.read(path, reader_type, entry_start=seen, pulses=settings)
    except FileNotFoundError:
        return None
    except vesk_arrays.LayoutError:
        return None


class Spectra:
    """The pulse heights of every channel so far, drawn on bins common to all of them."""

    def __init__(self, reader_type, bins):
        self.reader_type = reader_type
        self.bins = bins
        self.heights = {}  # channel number -> list of arrays
        self.counters = []
        self.events = 0

    def add(self, batch):
        for number, rows, column in pulses.channel_selections(batch, self.reader_type):
            amplitudes = pulses.channel_values(batch, "amplitude", rows, column)
            self.heights.setdefault(number, []).append(amplitudes[np.isfinite(amplitudes)])
        self.counters.append(batch["event_counter"].astype(np.int64))
        self.events += len(batch["event_counter"])

    def channel_heights(self):
        return {number: np.concatenate(parts) for number, parts in sorted(self.heights.items())}

    def edges(self, heights):
        top = max((float(values.max()) for values in heights.values() if values.size), default=0.0)
        return np.linspace(0.0, top if top > 0 else 1.0, self.bins + 1)

    def lines(self, elapsed):
        """The events so far and their rate, then per channel its spectrum as a row
        of bars on the common bins, from 0 to the largest height of all channels."""
        rate = self.events / elapsed if elapsed >= 0.1 else 0.0  # no rate yet at the first look
        heights = self.channel_heights()
        edges = self.edges(heights)
        unit = pulses.AMPLITUDE_UNIT[self.reader_type]
        lines = [f"{self.events:8d} events {rate:8.1f}/s"]
        for number, values in heights.items():
            counts, _ = np.histogram(values, bins=edges)
            levels = np.ceil(counts / max(counts.max(), 1) * (len(SPARKS) - 1)).astype(int)
            bars = "".join(SPARKS[level] for level in levels)
            name = pulses.channel_name(self.reader_type, number)
            lines.append(f"  {name:>16} |{bars}| 0 to {edges[-1]:.4g} {unit}")
        return lines

    def gaps(self):
        """Event counters missing between the first and the last one."""
        if not self.counters:
            return 0
        counters = np.concatenate(self.counters)
        return int(counters.max() - counters.min() + 1 - len(np.unique(counters)))

    def counter_range(self):
        if not self.counters:
            return 0, -1
        counters = np.concatenate(self.counters)
        return int(counters.min()), int(counters.max())

    def draw(self, path, title):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        heights = self.channel_heights()
        edges = self.edges(heights)
        figure, axes = plt.subplots(figsize=(7, 4))
        for number, values in heights.items():
            axes.hist(values, bins=edges, histtype="step",
                      label=f"{pulses.channel_name(self.reader_type, number)} ({values.size} events)")
        axes.set_xlabel(f"pulse height above baseline ({pulses.AMPLITUDE_UNIT[self.reader_type]})")
        axes.set_ylabel(f"events per bin of {edges[1] - edges[0]:.3g}")
        axes.set_title(f"{title}: {self.events} events")
        if heights:
            axes.legend(fontsize="small")
        figure.tight_layout()
        partial = path + ".partial.png"
        figure.savefig(partial)  # then renamed: a viewer never sees half a picture
        plt.close(figure)
        os.replace(partial, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("path", nargs="?", help="the run being written (default: the bundled multi-channel run)")
    parser.add_argument("--format", choices=["WD1", "WD2"], help="default: told by the extension")
    parser.add_argument("--idle", type=float,
                        help="stop after the file has not grown for this long (default: 5 s, 0.5 s for the bundled run)")
    parser.add_argument("--every", type=float, default=2.0, help="seconds between updates")
    parser.add_argument("--bins", type=int, default=60)
    parser.add_argument("--plot", help="PNG file of the spectra, redrawn at every update")
    pulses.add_arguments(parser)
    args = parser.parse_args(argv)
    path = args.path or BUNDLED_RUN
    idle = args.idle if args.idle is not None else (5.0 if args.path else 0.5)
    reader_type = args.format or ("WD1" if path.lower().endswith(".wd1") else "WD2")
    settings = pulses.from_arguments(args)

    spectra = Spectra(reader_type, args.bins)
    start = last_growth = time.monotonic()
    last_update = start - args.every  # the first update comes at once
    size = -1
    while True:
        now = time.monotonic()
        current_size = os.stat(path).st_size if os.path.exists(path) else -1
        if current_size != size:
            size, last_growth = current_size, now
        if now - last_update >= args.every or now - last_growth >= idle:
            batch = new_events(path, reader_type, spectra.events, settings)
            if batch is not None:
                spectra.add(batch)
            print("\n".join(spectra.lines(now - start)), flush=True)
            if args.plot:
                spectra.draw(args.plot, os.path.basename(path))
            last_update = now
            if now - last_growth >= idle:
                break
        time.sleep(0.05)

    first, last = spectra.counter_range()
    print(f"done: {spectra.events} events, counters {first} to {last}, {spectra.gaps()} missing; "
          f"the file has not grown for {idle:g} s")


if __name__ == "__main__":
    sys.exit(main())
