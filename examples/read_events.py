"""Reads event files with vesk_arrays: a summary per file and channel, and a picture.
==================================================================================

    python examples/read_events.py                          # the bundled sample runs
    python examples/read_events.py run7.dat --format WD2    # your own files
    python examples/read_events.py --baseline 0:30 --pulse 40:200 --negative --log

Per file it prints the format and layout, the events, the samples per channel,
the timestamp span and the file's health, and per channel the baseline and the
pulse heights, which the reader measures as it reads (`pulses=`), without
building the waveforms. Channels are WD1's `board_channel` values and WD2's
channels of the layout. The picture (events.png) shows, per file, the first
waveforms of each channel and one pulse-height spectrum per channel; the
spectra of one format share their bins, so their heights can be compared.

The baseline of a waveform is the mean of the samples in the baseline window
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

import pulses
import vesk_arrays

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_DATA = os.path.join(HERE, "data")
WAVEFORMS_SHOWN = 5  # per channel
# The first events of a file, read with their waveforms to show a few of each channel.
EVENTS_SHOWN = 200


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


def time_axis(batch, event, samples, reader_type):
    """The x values of one waveform and their label."""
    index = np.arange(samples)
    if reader_type == "WD2" and batch["sampling_period"][event]:
        return index * float(batch["sampling_period"][event]), "time: sample × sampling_period (unit as recorded)"
    return index, "sample"


def event_traces(batch, event, channel_count):
    """One event's waveforms, (channels, samples), whether the batch is regular or not."""
    data = batch["data"]
    if "offsets" in batch:
        data = data[batch["offsets"][event]:batch["offsets"][event + 1]]
    else:
        data = data[event]
    return data.reshape(channel_count, -1) if channel_count else data.reshape(0, 0)


def add_batch(run, batch):
    reader_type = run.summary.reader_type
    for number, rows, column in pulses.channel_selections(batch, reader_type):
        channel = run.channels[number]
        channel.baselines.append(pulses.channel_values(batch, "baseline", rows, column))
        channel.heights.append(pulses.channel_values(batch, "amplitude", rows, column))


def add_first_waveforms(run, path, reader_type, channels):
    """A few waveforms of each channel, from the first events of the file."""
    batch = vesk_arrays.read(path, reader_type, entry_stop=EVENTS_SHOWN, channels=channels)
    channel_count = 1 if reader_type == "WD1" else run.summary.channel_count
    for event in range(len(batch["event_counter"])):
        traces = event_traces(batch, event, channel_count)
        for column, trace in enumerate(traces):
            number = int(batch["board_channel"][event]) if reader_type == "WD1" else column
            shown = run.channels[number].waveforms
            if len(shown) < WAVEFORMS_SHOWN:
                time, label = time_axis(batch, event, len(trace), reader_type)
                shown.append((time, label, trace.astype(np.float64)))


def record_bytes(batch, reader_type, channel_count):
    """The bytes in the file of a batch's records, for the progress bar."""
    if reader_type == "WD1":
        return int(batch["event_size"].sum())
    header = 28 if channel_count >= 2 else 24
    return int((header + batch["samples"].astype(np.int64) * max(channel_count, 0) * 4).sum())


def read_run(path, reader_type, channels, settings, step_size, progress):
    run = Run(vesk_arrays.summary(path, reader_type, channels=channels))
    reader_type = run.summary.reader_type
    try:
        for batch in vesk_arrays.iterate(path, reader_type, step_size=step_size, channels=channels,
                                         pulses=settings):
            add_batch(run, batch)
            progress.update(record_bytes(batch, reader_type, run.summary.channel_count))
        add_first_waveforms(run, path, reader_type, channels)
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
    unit = pulses.AMPLITUDE_UNIT[summary.reader_type]
    for number, channel in sorted(run.channels.items()):
        print(f"  {pulses.channel_name(summary.reader_type, number)} ({len(channel.values('heights'))} events, {unit}):", file=out)
        print(f"    baseline:        {statistics(channel.values('baselines'))}", file=out)
        print(f"    pulse height:    {statistics(channel.values('heights'))}", file=out)


def plot(runs, destination, log_scale):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # One set of bins for all the spectra of a format: their heights compare.
    bins = {reader_type: pulses.common_bins([channel.values("heights") for run in runs
                                             if run.summary.reader_type == reader_type
                                             for channel in run.channels.values()])
            for reader_type in ("WD1", "WD2")}
    figure, axes = plt.subplots(len(runs), 2, figsize=(13, 3.6 * len(runs)), squeeze=False)
    for (waveform_axis, spectrum_axis), run in zip(axes, runs):
        unit = pulses.AMPLITUDE_UNIT[run.summary.reader_type]
        edges = bins[run.summary.reader_type]
        for colour, (number, channel) in enumerate(sorted(run.channels.items())):
            name = pulses.channel_name(run.summary.reader_type, number)
            for shown, (time, label, trace) in enumerate(channel.waveforms):
                waveform_axis.plot(time, trace, color=f"C{colour}", alpha=0.7, lw=0.8,
                                   label=name if shown == 0 else None)
                waveform_axis.set_xlabel(label)
            heights = channel.values("heights")
            heights = heights[np.isfinite(heights)]
            if heights.size:
                spectrum_axis.hist(heights, bins=edges, histtype="step", color=f"C{colour}",
                                   label=f"{name} ({heights.size} events)")
        waveform_axis.set_title(f"{run.name}: first {WAVEFORMS_SHOWN} waveforms per channel")
        waveform_axis.set_ylabel(f"amplitude ({unit})")
        spectrum_axis.set_title(f"{run.name}: pulse-height spectrum per channel")
        spectrum_axis.set_xlabel(f"pulse height above baseline ({unit})")
        spectrum_axis.set_ylabel(f"events per bin of {edges[1] - edges[0]:.3g}")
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
    pulses.add_arguments(parser)
    parser.add_argument("--log", action="store_true", help="logarithmic counts in the spectra")
    parser.add_argument("--step-size", default="100 MB", help="memory per batch while reading (default: %(default)s)")
    parser.add_argument("--plot", default="events.png", help="where to write the picture (default: %(default)s)")
    args = parser.parse_args(argv)

    paths = args.paths or [os.path.join(SAMPLE_DATA, name) for name in sorted(os.listdir(SAMPLE_DATA))]
    settings = pulses.from_arguments(args)
    from tqdm import tqdm
    total = sum(os.path.getsize(path) for path in paths if os.path.isfile(path))
    # The bar shows itself only when reading takes longer than a moment.
    runs = []
    with tqdm(total=total, unit="B", unit_scale=True, file=sys.stderr, delay=0.5, leave=False) as progress:
        for path in paths:
            try:
                runs.append(read_run(path, args.format, args.channels, settings, args.step_size, progress))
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
