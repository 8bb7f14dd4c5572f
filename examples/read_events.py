"""Reads event files with vesk, prints a summary of each and draws a picture.

    python examples/read_events.py                         # the bundled sample runs
    python examples/read_events.py run7.wd2 --format WD2   # your own files
    python examples/read_events.py --plot waveforms.png

Per file it prints the number of events, the channels and samples per event, the
timestamp span, and baseline and pulse-height statistics; the picture shows the
first waveforms of each channel and the pulse-height histogram. A progress bar
appears on standard error when reading takes more than a moment.
"""

import argparse
import os
import sys
from dataclasses import dataclass, field

import numpy as np

import vesk

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_DATA = os.path.join(HERE, "data")
BASELINE_SAMPLES = 20  # the pulses of the sample runs start well after these
WAVEFORMS_SHOWN = 5


@dataclass
class RunSummary:
    path: str
    reader_type: str
    events: int = 0
    channels: set = field(default_factory=set)
    samples: set = field(default_factory=set)
    first_timestamp: int | None = None
    last_timestamp: int | None = None
    baselines: list = field(default_factory=list)
    heights: list = field(default_factory=list)
    waveforms: list = field(default_factory=list)  # per shown event: channels x samples


def channels_of(event, reader_type):
    """The event's samples as channels x samples."""
    data = event["data"]
    if reader_type == "WD1" or event["channels"] < 2 or data.size == 0:
        return data.reshape(1, -1)
    return data.reshape(event["channels"], -1)


def summarise(path, reader_type, progress=None):
    summary = RunSummary(path, reader_type)
    for event in vesk.EventReader(path, reader_type):
        waveforms = channels_of(event, reader_type).astype(np.float64)
        summary.events += 1
        summary.channels.add(waveforms.shape[0])
        summary.samples.add(waveforms.shape[1])
        timestamp = event["timestamp"]
        summary.first_timestamp = timestamp if summary.first_timestamp is None else summary.first_timestamp
        summary.last_timestamp = timestamp
        if waveforms.shape[1] > BASELINE_SAMPLES:
            baseline = waveforms[:, :BASELINE_SAMPLES].mean(axis=1)
            summary.baselines.extend(baseline)
            summary.heights.extend(waveforms.max(axis=1) - baseline)
        if len(summary.waveforms) < WAVEFORMS_SHOWN:
            summary.waveforms.append(waveforms)
        if progress is not None:
            progress.update(event["data"].nbytes + 24)
    return summary


def statistics(values):
    values = np.asarray(values)
    return f"mean {values.mean():.4g}, std {values.std():.3g}, min {values.min():.4g}, max {values.max():.4g}"


def print_summary(summary, out=sys.stdout):
    print(f"{summary.path} ({summary.reader_type})", file=out)
    print(f"  events:            {summary.events}", file=out)
    if not summary.events:
        return
    print(f"  channels:          {', '.join(map(str, sorted(summary.channels)))}", file=out)
    print(f"  samples/channel:   {', '.join(map(str, sorted(summary.samples)))}", file=out)
    print(f"  timestamps:        {summary.first_timestamp} .. {summary.last_timestamp} "
          f"(span {summary.last_timestamp - summary.first_timestamp})", file=out)
    if summary.heights:
        print(f"  baseline:          {statistics(summary.baselines)}", file=out)
        print(f"  pulse height:      {statistics(summary.heights)}", file=out)


def plot(summaries, destination):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(len(summaries), 2, figsize=(12, 3.2 * len(summaries)), squeeze=False)
    for (waveform_axis, histogram_axis), summary in zip(axes, summaries):
        name = os.path.basename(summary.path)
        for event_index, waveforms in enumerate(summary.waveforms):
            for channel, trace in enumerate(waveforms):
                waveform_axis.plot(trace, color=f"C{channel}", alpha=0.8, lw=0.8,
                                   label=f"channel {channel}" if event_index == 0 else None)
        waveform_axis.set_title(f"{name}: first {len(summary.waveforms)} events")
        waveform_axis.set_xlabel("sample")
        if summary.waveforms and summary.waveforms[0].shape[0] > 1:
            waveform_axis.legend(fontsize="small")
        if summary.heights:
            histogram_axis.hist(summary.heights, bins=40, color="C3")
        histogram_axis.set_title(f"{name}: pulse heights")
        histogram_axis.set_xlabel("height above baseline")
        histogram_axis.set_ylabel("events")
    figure.tight_layout()
    figure.savefig(destination, dpi=100)
    plt.close(figure)


def format_of(path, given):
    if given:
        return given
    extension = os.path.splitext(path)[1].upper().lstrip(".")
    if extension in ("WD1", "WD2"):
        return extension
    raise SystemExit(f"{path}: cannot tell the format from the name; give --format WD1 or WD2")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", help="event files (default: the bundled sample runs)")
    parser.add_argument("--format", choices=["WD1", "WD2"], help="format of the files (default: by extension)")
    parser.add_argument("--plot", default="events.png", help="where to write the picture (default: %(default)s)")
    args = parser.parse_args(argv)

    paths = args.paths or [os.path.join(SAMPLE_DATA, name) for name in sorted(os.listdir(SAMPLE_DATA))]
    from tqdm import tqdm
    summaries = []
    total = sum(os.path.getsize(path) for path in paths)
    # The bar shows itself only when reading takes longer than a moment.
    with tqdm(total=total, unit="B", unit_scale=True, file=sys.stderr, delay=0.5, leave=False) as progress:
        for path in paths:
            summaries.append(summarise(path, format_of(path, args.format), progress))
    for summary in summaries:
        print_summary(summary)
    plot(summaries, args.plot)
    print(f"picture: {args.plot}")


if __name__ == "__main__":
    main()
