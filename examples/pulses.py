"""Baselines and pulse heights of whole batches of waveforms at once.
==================================================================

The examples' one definition of a pulse height: the baseline is the median of a
window of samples before the pulse (the median, so that a pulse reaching into
the window, or a spike of noise, barely moves it); the height is how far the
waveform gets from the baseline inside the pulse window, upwards for positive
pulses, downwards for negative ones.
"""

from dataclasses import dataclass, field

import numpy as np

# Eight samples: short enough to end before pulses that start as early as
# sample 10, long enough for a median that noise does not throw.
DEFAULT_BASELINE = "0:8"


def window(text):
    """A window of sample indices from "START:STOP" (either may be left out), as a slice."""
    start, separator, stop = text.partition(":")
    if not separator:
        raise ValueError(f"{text!r}: give a window as START:STOP, e.g. 0:8 or 8:")
    return slice(int(start) if start else None, int(stop) if stop else None)


@dataclass(frozen=True)
class Windows:
    baseline: slice = field(default_factory=lambda: window(DEFAULT_BASELINE))
    # The whole trace by default: a pulse that starts inside the baseline window
    # peaks there too, and the median keeps the baseline right all the same.
    pulse: slice | None = None
    negative: bool = False  # pulses dip below the baseline


def measure(waveforms, windows):
    """Baselines and heights of waveforms shaped (events, channels, samples): two (events, channels) arrays.

    NaN where a window holds no samples of the trace.
    """
    baseline_samples = waveforms[..., windows.baseline]
    pulse_samples = waveforms[..., windows.pulse or slice(None)]
    if baseline_samples.shape[-1] == 0 or pulse_samples.shape[-1] == 0:
        nothing = np.full(waveforms.shape[:-1], np.nan)
        return nothing, nothing.copy()
    # float64: WD1's unsigned samples would wrap below the baseline.
    baselines = np.median(baseline_samples, axis=-1).astype(np.float64)
    if windows.negative:
        heights = baselines - pulse_samples.min(axis=-1)
    else:
        heights = pulse_samples.max(axis=-1) - baselines
    return baselines, heights


def regular_blocks(batch):
    """The batch's waveforms as runs of events of one shape: (event slice, (events, channels, samples) array).

    A regular batch is one block; a ragged one (flat "data" with "offsets") is cut
    where the number of samples changes. A WD1 record is one channel.
    """
    data = batch["data"]
    if "offsets" not in batch:
        yield slice(0, len(data)), (data[:, np.newaxis, :] if data.ndim == 2 else data)
        return
    offsets = batch["offsets"]
    lengths = np.diff(offsets)
    per_channel = batch["samples"].astype(np.int64) if "samples" in batch else lengths
    changes = np.flatnonzero((np.diff(lengths) != 0) | (np.diff(per_channel) != 0)) + 1
    bounds = [0, *changes.tolist(), len(lengths)]
    for start, stop in zip(bounds, bounds[1:]):
        samples = int(per_channel[start])
        channels = int(lengths[start]) // samples if samples else 1
        block = data[offsets[start]:offsets[stop]].reshape(stop - start, channels, samples)
        yield slice(start, stop), block
