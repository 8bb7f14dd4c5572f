"""Reads event files with vesk_arrays: a summary per file and channel, and a picture.
==================================================================================

    python examples/read_events.py                          # the bundled sample runs
    python examples/read_events.py run7.dat --format WD2    # your own files
    python examples/read_events.py --baseline 0:30 --pulse 40:200 --negative --log

Per file it prints the format and layout, the events, the samples per channel,
the timestamp span and the file's health, and per channel the baseline and the
pulse heights. Channels are WD1's `board_channel` values and WD2's channels of
the layout. The picture (events.png) shows, per file, the first waveforms of
each channel and one pulse-height spectrum per channel.

The baseline of a waveform is the median of the samples in the baseline window
(default 0:8); its pulse height is how far the waveform gets from that baseline
inside the pulse window (default: the whole trace), upwards, or downwards with
--negative. WD1 samples are ADC counts. WD2 stores floats and a sampling period
without saying their units: the time axis is the sample index times
`sampling_period`, amplitudes are as recorded.
"""

import argparse
import os
import sys
from collections import defaultdict
from dataclasses import dataclass, field

import numpy as np

import vesk_arrays
from pulses import DEFAULT_BASELINE, Windows, measure, regular_blocks, window

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_DATA = os.path.join(HERE, "data")
WAVEFORMS_SHOWN = 5  # per channel
AMPLITUDE_UNIT = {"WD1": "ADC counts", "WD2": "as recorded"}


@dataclass
class Channel:
    baselines: list = field(default_factory=list)
    heights: list = field(default_factory=list)
    waveforms: list = field(default_factory=list)  # (time axis, its label, samples) of the first events

    def values(self, name):
        parts = getattr(self, name)
        return np.concatenate(parts) if parts else np.empty(0)


@dataclass
class Run:
    summary: vesk_arrays.FileSummary
    channels: dict = field(default_factory=lambda: defaultdict(Channel))  # channel number -> Channel
    stopped_by: Exception | None = None

    @property
    def name(self):
        return os.path.basename(self.summary.path)


def channel_selections(batch, events, reader_type, channel_count):
    """Which waveforms of a block belong to which channel: (channel number, rows, column) each."""
    if reader_type == "WD1":
        board_channels = batch["board_channel"][events]
        for number in np.unique(board_channels):
            yield int(number), np.flatnonzero(board_channels == number), 0
    else:
        for number in range(channel_count):
            yield number, np.arange(events.stop - events.start), number


def channel_name(reader_type, number):
    return f"board channel {number}" if reader_type == "WD1" else f"channel {number}"


def time_axis(batch, event, samples, reader_type):
    """The x values of one waveform and their label."""
    index = np.arange(samples)
    if reader_type == "WD2" and batch["sampling_period"][event]:
        return index * float(batch["sampling_period"][event]), "time: sample × sampling_period (unit as recorded)"
    return index, "sample"


def add_batch(run, batch, windows):
    reader_type = run.summary.reader_type
    for events, waveforms in regular_blocks(batch):
        baselines, heights = measure(waveforms, windows)
        for number, rows, column in channel_selections(batch, events, reader_type, waveforms.shape[1]):
            channel = run.channels[number]
            channel.baselines.append(baselines[rows, column])
            channel.heights.append(heights[rows, column])
            for row in rows[:WAVEFORMS_SHOWN - len(channel.waveforms)]:
                time, label = time_axis(batch, events.start + row, waveforms.shape[2], reader_type)
                channel.waveforms.append((time, label, waveforms[row, column].astype(np.float64)))


def read_run(path, reader_type, channels, windows, step_size, progress):
    run = Run(vesk_arrays.summary(path, reader_type, channels=channels))
    try:
        for batch in vesk_arrays.iterate(path, run.summary.reader_type, step_size=step_size, channels=channels):
            add_batch(run, batch, windows)
            progress.update(batch["data"].nbytes)
    except vesk_arrays.FormatError as error:
        run.stopped_by = error  # the events before it are kept
    return run


def statistics(values):
    values = values[np.isfinite(values)]
    if not values.size:
        return "no samples in the window"
    return (f"mean {values.mean():.4g}, median {np.median(values):.4g}, std {values.std():.3g}, "
            f"min {values.min():.4g}, max {values.max():.4g}")


def describe(run, out=sys.stdout):
    summary = run.summary
    layout = ("" if summary.reader_type == "WD1" else
              ", single-channel layout" if summary.channel_count == 1 else
              f", multi-channel layout, {summary.channel_count} channels")
    print(f"{summary.path}: {summary.reader_type}{layout}", file=out)
    print(f"  events:            {summary.events}", file=out)
    if summary.events:
        samples = (f"{summary.samples_min}" if summary.samples_min == summary.samples_max
                   else f"{summary.samples_min} to {summary.samples_max}")
        print(f"  samples/channel:   {samples}", file=out)
        print(f"  timestamps:        {summary.timestamp_min} .. {summary.timestamp_max} "
              f"(span {summary.timestamp_max - summary.timestamp_min}, unit as recorded)", file=out)
    if summary.truncated_offset is not None:
        print(f"  cut short:         the last record, at byte {summary.truncated_offset}, "
              f"lacks {summary.missing_bytes} bytes", file=out)
    if run.stopped_by is not None:
        print(f"  stopped by:        {run.stopped_by}", file=out)
    unit = AMPLITUDE_UNIT[summary.reader_type]
    for number, channel in sorted(run.channels.items()):
        print(f"  {channel_name(summary.reader_type, number)} ({len(channel.values('heights'))} events, {unit}):", file=out)
        print(f"    baseline:        {statistics(channel.values('baselines'))}", file=out)
        print(f"    pulse height:    {statistics(channel.values('heights'))}", file=out)


def spectrum_bins(heights):
    edges = np.histogram_bin_edges(heights, bins="auto")
    return edges if len(edges) <= 201 else np.linspace(heights.min(), heights.max(), 201)


def plot(runs, destination, log_scale):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(len(runs), 2, figsize=(13, 3.6 * len(runs)), squeeze=False)
    for (waveform_axis, spectrum_axis), run in zip(axes, runs):
        unit = AMPLITUDE_UNIT[run.summary.reader_type]
        for colour, (number, channel) in enumerate(sorted(run.channels.items())):
            name = channel_name(run.summary.reader_type, number)
            for shown, (time, label, trace) in enumerate(channel.waveforms):
                waveform_axis.plot(time, trace, color=f"C{colour}", alpha=0.7, lw=0.8,
                                   label=name if shown == 0 else None)
                waveform_axis.set_xlabel(label)
            heights = channel.values("heights")
            heights = heights[np.isfinite(heights)]
            if heights.size:
                spectrum_axis.hist(heights, bins=spectrum_bins(heights), histtype="step", color=f"C{colour}",
                                   label=f"{name} ({heights.size} events)")
        waveform_axis.set_title(f"{run.name}: first {WAVEFORMS_SHOWN} waveforms per channel")
        waveform_axis.set_ylabel(f"amplitude ({unit})")
        spectrum_axis.set_title(f"{run.name}: pulse-height spectrum per channel")
        spectrum_axis.set_xlabel(f"pulse height above baseline ({unit})")
        spectrum_axis.set_ylabel("events per bin")
        if log_scale:
            spectrum_axis.set_yscale("log")
        for axis in (waveform_axis, spectrum_axis):
            if axis.get_legend_handles_labels()[0]:
                axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(destination, dpi=100)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", help="event files (default: the bundled sample runs)")
    parser.add_argument("--format", choices=["WD1", "WD2"], help="format of the files (default: by extension)")
    parser.add_argument("--channels", type=int,
                        help="WD2 channel count, where the layout detection would misjudge a file (1: single-channel)")
    parser.add_argument("--baseline", type=window, default=window(DEFAULT_BASELINE), metavar="START:STOP",
                        help="samples whose median is the baseline (default: %(metavar)s = " + DEFAULT_BASELINE + ")")
    parser.add_argument("--pulse", type=window, metavar="START:STOP",
                        help="samples searched for the pulse (default: the whole trace)")
    parser.add_argument("--negative", action="store_true", help="pulses dip below the baseline")
    parser.add_argument("--log", action="store_true", help="logarithmic counts in the spectra")
    parser.add_argument("--step-size", default="100 MB", help="memory per batch while reading (default: %(default)s)")
    parser.add_argument("--plot", default="events.png", help="where to write the picture (default: %(default)s)")
    args = parser.parse_args(argv)

    paths = args.paths or [os.path.join(SAMPLE_DATA, name) for name in sorted(os.listdir(SAMPLE_DATA))]
    windows = Windows(args.baseline, args.pulse, args.negative)
    from tqdm import tqdm
    total = sum(os.path.getsize(path) for path in paths if os.path.isfile(path))
    # The bar shows itself only when reading takes longer than a moment.
    runs = []
    with tqdm(total=total, unit="B", unit_scale=True, file=sys.stderr, delay=0.5, leave=False) as progress:
        for path in paths:
            try:
                runs.append(read_run(path, args.format, args.channels, windows, args.step_size, progress))
            except (OSError, ValueError) as error:  # unreadable, no format to tell, no layout to tell
                print(f"left out: {error}", file=sys.stderr)
    if not runs:
        raise SystemExit("no file could be read")
    for run in runs:
        describe(run)
    plot(runs, args.plot, args.log)
    print(f"picture: {args.plot}")


if __name__ == "__main__":
    main()
