"""The command `vesk-arrays pulses`: per file and channel, the baseline, its rms and
the amplitude spectrum's quantiles, measured by the reader (`pulses=`); with
--plot, the spectra drawn on common bins.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import Any, Sequence

import numpy as np

from .._libraries import optional_module
from .._pulses import Pulses
from .._reading import ReaderType, _reader_type, iterate
from . import FORMAT_ADVICE
from .options import Report, add_reading_options, error_text, report_each

QUANTILES = (0.05, 0.25, 0.5, 0.75, 0.95)
SPECTRUM_BINS = 100

EPILOG = """\
A channel is a WD1 record's board_channel, or a WD2 layout's channel. The
baseline is the mean of the baseline window's samples; the amplitude is the
highest sample of the pulse window above it (below it with --negative). Events
whose windows hold no samples, or a NaN or an infinity, are counted but not
measured.

exit status:
  0  every file was measured to its end (a record cut short at the end is no failure)
  1  a file could not be read or has a format error
  2  the command line itself is wrong
"""


def parser(prog: str | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Measure the pulses of WD1 and WD2 event files: per channel the baseline,\n"
        "its rms and the quantiles of the amplitude spectrum.", epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="event files (.wd1, .wd2, or any name with --format)")
    parser.add_argument("--baseline", type=sample_window, default=(0, 8), metavar="A:B",
                        help="the baseline window, samples A to B-1 (default 0:8; B may be left out)")
    parser.add_argument("--window", type=sample_window, default=None, metavar="A:B",
                        help="the pulse window (default: the whole trace)")
    parser.add_argument("--negative", action="store_true", help="pulses dip below the baseline")
    parser.add_argument("--fraction", type=float, default=0.5, metavar="F",
                        help="the constant fraction for the pulse time, in (0, 1] (default 0.5)")
    parser.add_argument("--threshold", type=float, default=None, metavar="T",
                        help="also count the samples at or above T over the baseline (time over threshold)")
    add_reading_options(parser)
    parser.add_argument("--json", action="store_true", help="print one JSON array of per-file objects")
    parser.add_argument("--plot", metavar="PNG", help="draw the amplitude spectra into this image (needs matplotlib)")
    return parser


def sample_window(text: str) -> tuple[int, int | None]:
    """A window "A:B" of sample indices; B may be left out (to the trace's end)."""
    start, separator, stop = text.partition(":")
    try:
        if not separator:
            raise ValueError
        window = (int(start) if start else 0, int(stop) if stop else None)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: give a window as A:B, e.g. 0:8 or 40:") from None
    return window


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    command_line = parser(prog)
    options = command_line.parse_args(windows_attached(sys.argv[1:] if argv is None else argv))
    try:
        pulses = Pulses(baseline=options.baseline, window=options.window,
                        polarity="negative" if options.negative else "positive", fraction=options.fraction,
                        threshold=options.threshold)
    except (TypeError, ValueError) as error:
        command_line.error(str(error))
    # Before any file is read: a missing matplotlib is told at once.
    pyplot = plotting_module() if options.plot else None
    spectra = []

    def report_of(path: str) -> Report:
        report, amplitudes = measure_file(path, options.format, options.channels, pulses)
        spectra.append(amplitudes)
        return report

    reports = report_each(options.files, report_of, describe, options.json)
    if reports is None:
        return 1
    if options.plot:
        draw_spectra(pyplot, reports, spectra, options.plot)
    return 0 if all(report["error"] is None for report in reports) else 1


def windows_attached(argv: Sequence[str]) -> list[str]:
    """`--baseline -1:4` as `--baseline=-1:4`: argparse takes a value that starts
    with "-" for an option, and would say the window is missing, not wrong."""
    arguments = list(argv)
    for index in range(len(arguments) - 1, 0, -1):
        if arguments[index - 1] in ("--baseline", "--window") and arguments[index].startswith("-"):
            arguments[index - 1:index + 1] = [f"{arguments[index - 1]}={arguments[index]}"]
    return arguments


def plotting_module() -> Any:
    matplotlib = optional_module("matplotlib", "examples")
    matplotlib.use("Agg")  # an image file, with or without a display
    return optional_module("matplotlib.pyplot", "examples")


def measure_file(path: str, reader_type: ReaderType | None, channels: int | None,
                 pulses: Pulses) -> tuple[dict[str, Any], dict[int, np.ndarray]]:
    """The report of one file, and each channel's amplitudes (measured events only)."""
    columns: dict[int, dict[str, list[np.ndarray]]] = {}
    report: dict[str, Any] = {"path": path, "format": None, "error": None, "channels": []}
    try:
        report["format"] = _reader_type(path, reader_type, advice=FORMAT_ADVICE)
        if channels is not None and report["format"] == "WD1":
            channels = None  # the count is for the WD2 files of the list
        for batch in iterate(path, reader_type, channels=channels, pulses=pulses):
            for number, rows, column in channel_selections(batch):
                parts = columns.setdefault(number, {"baseline": [], "baseline_rms": [], "amplitude": []})
                for name, pieces in parts.items():
                    feature = batch[name]
                    pieces.append(feature[rows] if feature.ndim == 1 else feature[rows, column])
    except (OSError, ValueError) as error:
        report["error"] = f"{type(error).__name__}: {error_text(error)}"
    amplitudes = {}
    for number in sorted(columns):
        values = {name: np.concatenate(parts) for name, parts in columns[number].items()}
        measured = values["amplitude"][~np.isnan(values["amplitude"])]
        amplitudes[number] = measured
        report["channels"].append({
            "channel": number, "events": len(values["amplitude"]), "measured": len(measured),
            "baseline": mean_or_none(values["baseline"]), "baseline_rms": mean_or_none(values["baseline_rms"]),
            "amplitude_quantiles": {f"{round(q * 100)}%": finite_or_none(value) for q, value in
                                    zip(QUANTILES, np.quantile(measured, QUANTILES) if len(measured)
                                        else [math.nan] * len(QUANTILES))},
        })
    return report, amplitudes


def channel_selections(batch: dict[str, np.ndarray]) -> Any:
    """(channel number, event rows, feature column) of each channel in a batch."""
    if "board_channel" in batch:
        board_channels = batch["board_channel"]
        for number in np.unique(board_channels).tolist():
            yield number, board_channels == number, 0
    else:
        everything = slice(None)
        for number in range(batch["amplitude"].shape[1]):
            yield number, everything, number


def mean_or_none(values: np.ndarray) -> float | None:
    """The mean of the measured values (NaN where not measured), None if none was."""
    measured = values[~np.isnan(values)]
    return float(measured.mean()) if len(measured) else None


def finite_or_none(value: float) -> float | None:
    return float(value) if math.isfinite(value) else None


def describe(report: dict[str, Any]) -> str:
    """The report as a few aligned lines of text."""
    lines = [report["path"]]
    if not report["channels"] and report["error"] is None:
        lines.append("  no events")
    for channel in report["channels"]:
        name = f"board channel {channel['channel']}" if report["format"] == "WD1" else f"channel {channel['channel']}"
        quantiles = "  ".join(f"{label} {number(value)}" for label, value in channel["amplitude_quantiles"].items())
        lines.append(f"  {name}: {channel['measured']:,} of {channel['events']:,} events measured")
        lines.append(f"    baseline   {number(channel['baseline'])}  rms {number(channel['baseline_rms'])}")
        lines.append(f"    amplitude  {quantiles}")
    if report["error"] is not None:
        lines.append(f"  stopped: {report['error']}")
    return "\n".join(lines) + "\n"


def number(value: float | None) -> str:
    return "-" if value is None else f"{value:.5g}"


def draw_spectra(pyplot: Any, reports: list[dict[str, Any]], spectra: list[dict[int, np.ndarray]],
                 image: str) -> None:
    """One panel per file that has events, one histogram per channel. The files of
    one format share their bins (their amplitudes share a unit), so that heights
    compare across all the channels and files of a format."""
    drawn = [(report, channels) for report, channels in zip(reports, spectra) if channels]
    bins = {form: common_bins([values for report, channels in drawn if report["format"] == form
                               for values in channels.values()]) for form in ("WD1", "WD2")}
    figure, axes = pyplot.subplots(max(len(drawn), 1), 1, figsize=(8, 3 * max(len(drawn), 1)), squeeze=False)
    for axis, (report, channels) in zip(axes[:, 0], drawn):
        edges = bins[report["format"]]
        for number, values in channels.items():
            label = f"board channel {number}" if report["format"] == "WD1" else f"channel {number}"
            axis.hist(values, bins=edges, histtype="step", label=label)
        unit = "ADC counts" if report["format"] == "WD1" else "as recorded"
        axis.set(title=os.path.basename(report["path"]), xlabel=f"amplitude ({unit})",
                 ylabel=f"events per bin of {edges[1] - edges[0]:.3g}")
        axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(image)
    pyplot.close(figure)


def common_bins(spectra: list[np.ndarray]) -> np.ndarray:
    """SPECTRUM_BINS equal bins over the range of all the amplitudes given."""
    measured = [values for values in spectra if len(values)]
    low = min((float(values.min()) for values in measured), default=0.0)
    high = max((float(values.max()) for values in measured), default=1.0)
    return np.linspace(low, high if high > low else low + 1, SPECTRUM_BINS + 1)
