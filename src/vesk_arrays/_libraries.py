"""The `library=` choices of `read` and `iterate`: the NumPy dict as it is, a pandas
DataFrame, or an awkward Array. The conversions share the samples with the dict
instead of copying them; pandas and awkward are imported only when asked for.
"""

from __future__ import annotations

import functools
import importlib
from collections.abc import Callable
from typing import Any

import numpy as np

from ._pulses import flat_columns

LIBRARIES = ("np", "pd", "ak")


def converter(library: str) -> Callable[[dict[str, np.ndarray]], Any]:
    """The conversion for `library`, with its module imported now, so that a wrong
    or missing library is told before anything is read.

    ``"np"``: the dict itself.

    ``"pd"``: a pandas ``DataFrame`` with one row per event, a column per header
    key with the key's exact dtype, and a column ``"data"`` of objects, each the
    event's waveform as a NumPy array (WD1: samples; WD2: channels x samples),
    a view of the samples rather than a copy. The waveforms stay on their
    event's row however the frame is filtered, sorted or grouped, which is what
    a frame of events is for; ``np.stack(frame["data"])`` makes one array again.

    ``"ak"``: an awkward ``Array`` of records with the header fields and
    ``"data"``, regular where every event holds the same number of samples
    (``n * 1024 * uint16``, ``n * 4 * 1024 * float32``) and variable-length where
    not (``n * var * uint16``, ``n * 4 * var * float32``).

    Results of ``pulses=`` have no ``"data"``: pandas gets a column per header
    key and feature, a WD2 feature of several channels as one column per
    channel (``amplitude_0``, ``amplitude_1``, ...); awkward gets a record per
    event with a WD2 feature as a regular list of its channels.
    """
    if library == "np":
        return lambda arrays: arrays
    if library == "pd":
        return functools.partial(to_pandas, optional_module("pandas", "pandas"))
    if library == "ak":
        return functools.partial(to_awkward, optional_module("awkward", "awkward"))
    raise ValueError(f"library must be one of {', '.join(map(repr, LIBRARIES))}, not {library!r}")


def optional_module(name: str, extra: str) -> Any:
    try:
        return importlib.import_module(name)
    except ImportError as error:
        raise ImportError(f'this needs {name}, which is not installed: pip install "vesk[{extra}]"') from error


def header_names(arrays: dict[str, np.ndarray]) -> list[str]:
    return [name for name in arrays if name not in ("data", "offsets")]


def channel_count(arrays: dict[str, np.ndarray]) -> int | None:
    """WD2's channels per event (the middle axis of regular data); None for WD1."""
    if "sampling_period" not in arrays:
        return None
    data = arrays["data"]
    if data.ndim == 3:
        return int(data.shape[1])
    values, samples = np.diff(arrays["offsets"]), arrays["samples"].astype(np.int64)
    with_samples = np.flatnonzero(samples)
    count = int(values[with_samples[0]] // samples[with_samples[0]]) if len(with_samples) else 1
    if (values != samples * count).any():
        raise ValueError("the WD2 events hold different numbers of channels")
    return count


def channel_row_offsets(arrays: dict[str, np.ndarray], count: int) -> np.ndarray:
    """Where each channel's row of samples starts in flat WD2 data, then the end:
    each event is `count` rows of its own length, so row starts step through it."""
    lengths = arrays["samples"].astype(np.int64)
    starts = arrays["offsets"][:-1, None] + np.arange(count) * lengths[:, None]
    return np.append(starts.ravel(), arrays["offsets"][-1]).astype(np.int64)


def event_waveforms(arrays: dict[str, np.ndarray]) -> list[np.ndarray]:
    """Each event's samples as a view: (samples,) for WD1, (channels, samples) for WD2."""
    data = arrays["data"]
    if "offsets" not in arrays:
        return list(data)
    waveforms = np.split(data, arrays["offsets"][1:-1])
    count = channel_count(arrays)
    if count is None:
        return waveforms
    return [waveform.reshape(count, samples) for waveform, samples in zip(waveforms, arrays["samples"].tolist())]


def to_pandas(pandas: Any, arrays: dict[str, np.ndarray]) -> Any:
    if "data" not in arrays:
        flat = {name: column for key, values in arrays.items() for name, column in flat_columns(key, values)}
        return pandas.DataFrame(flat, copy=False)
    names = header_names(arrays)
    waveforms = np.empty(len(arrays[names[0]]), dtype=object)
    # Filled one by one: handing NumPy the list would stack equal-length waveforms.
    for index, waveform in enumerate(event_waveforms(arrays)):
        waveforms[index] = waveform
    columns = {name: arrays[name] for name in names}
    columns["data"] = waveforms
    return pandas.DataFrame(columns, copy=False)


def to_awkward(awkward: Any, arrays: dict[str, np.ndarray]) -> Any:
    contents = awkward.contents
    names = header_names(arrays)
    events = len(arrays[names[0]])
    if "data" not in arrays:
        fields = [awkward.to_layout(awkward.from_numpy(arrays[name], regulararray=True)) for name in names]
        return awkward.Array(contents.RecordArray(fields, names, length=events))
    data = arrays["data"]
    if "offsets" not in arrays:
        samples = awkward.to_layout(awkward.from_numpy(data, regulararray=True))
    else:
        count = channel_count(arrays)
        if count is None:
            samples = contents.ListOffsetArray(awkward.index.Index64(arrays["offsets"]), contents.NumpyArray(data))
        else:
            rows = contents.ListOffsetArray(awkward.index.Index64(channel_row_offsets(arrays, count)),
                                            contents.NumpyArray(data))
            samples = contents.RegularArray(rows, count, zeros_length=events)
    fields = [contents.NumpyArray(arrays[name]) for name in names]
    return awkward.Array(contents.RecordArray([*fields, samples], [*names, "data"], length=events))
