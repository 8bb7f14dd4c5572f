"""The examples' pulse settings, and their features per channel.
================================================================

A thin layer over `vesk_arrays.Pulses`, with which the reader measures every
event while it reads.

The baseline of a waveform is the mean of the samples in the baseline window
(default 0:8); its amplitude is how far the waveform gets from that baseline
inside the pulse window (default: the whole trace), upwards, or downwards for
negative pulses. WD1 samples are ADC counts; WD2 stores floats without saying
their unit, so amplitudes are as recorded.
"""

import numpy as np

import vesk_arrays

# Eight samples: short enough to end before pulses that start as early as
# sample 10, long enough for a mean that noise does not throw.
DEFAULT_BASELINE = "0:8"
AMPLITUDE_UNIT = {"WD1": "ADC counts", "WD2": "as recorded"}


def window(text):
    """A window of sample indices from "START:STOP" (either may be left out), as (start, stop)."""
    start, separator, stop = text.partition(":")
    if not separator:
        raise ValueError(f"{text!r}: give a window as START:STOP, e.g. 0:8 or 8:")
    return int(start) if start else 0, int(stop) if stop else None


def add_arguments(parser):
    """The options --baseline, --pulse and --negative of the examples."""
    parser.add_argument("--baseline", type=window, default=window(DEFAULT_BASELINE), metavar="START:STOP",
                        help=f"samples whose mean is the baseline (default: {DEFAULT_BASELINE})")
    parser.add_argument("--pulse", type=window, metavar="START:STOP",
                        help="samples searched for the pulse (default: the whole trace)")
    parser.add_argument("--negative", action="store_true", help="pulses dip below the baseline")


def from_arguments(args):
    """The Pulses that the options of add_arguments describe."""
    return vesk_arrays.Pulses(baseline=args.baseline, window=args.pulse,
                              polarity="negative" if args.negative else "positive")


def channel_selections(batch, reader_type):
    """Which features of a batch belong to which channel: (channel number, rows, column) each.

    Channels are WD1's `board_channel` values and WD2's channels of the layout.
    """
    if reader_type == "WD1":
        board_channels = batch["board_channel"]
        for number in np.unique(board_channels).tolist():
            yield number, np.flatnonzero(board_channels == number), 0
    else:
        for number in range(batch["amplitude"].shape[1]):
            yield number, slice(None), number


def channel_values(batch, name, rows, column):
    """One feature of one channel's events, as channel_selections names them."""
    values = batch[name]
    return values[rows] if values.ndim == 1 else values[rows, column]


def channel_name(reader_type, number):
    return f"board channel {number}" if reader_type == "WD1" else f"channel {number}"


def common_bins(spectra, count=100):
    """`count` equal bins over the range of all the finite values given, so that the
    heights of spectra drawn on them can be compared."""
    finite = [values[np.isfinite(values)] for values in spectra]
    finite = [values for values in finite if values.size]
    if not finite:
        return np.linspace(0.0, 1.0, count + 1)
    low, high = min(v.min() for v in finite), max(v.max() for v in finite)
    return np.linspace(low, high if high > low else low + 1, count + 1)
