"""Pulses: what the reader measures of each channel's pulse when ``pulses=`` is given,
its checks, and the feature columns' names in the forms that hold one column per
channel (pandas, Dask).
"""

from __future__ import annotations

import dataclasses
import math
import numbers
from typing import Any, Callable, Dict, Iterator, Optional, Tuple

import numpy as np

# The features in the order read returns them; time_over_threshold only with a threshold.
FEATURES = ("baseline", "baseline_rms", "amplitude", "peak_index", "integral", "cfd_index")
THRESHOLD_FEATURE = "time_over_threshold"
FEATURE_DTYPES = {name: np.dtype(np.int64 if name in ("peak_index", THRESHOLD_FEATURE) else np.float64)
                  for name in (*FEATURES, THRESHOLD_FEATURE)}
POLARITIES = ("positive", "negative")

# The engine's "to the trace's end".
_TO_THE_END = 2**64 - 1

Window = Tuple[int, Optional[int]]


@dataclasses.dataclass(frozen=True)
class Pulses:
    """What to measure of each channel's pulse, for the ``pulses=`` keyword of
    ``read``, ``iterate`` and ``dask``.

    With it the result holds the header columns, then, per event and channel,
    ``baseline``, ``baseline_rms``, ``amplitude``, ``peak_index``, ``integral``
    and ``cfd_index``, and ``time_over_threshold`` when a threshold is given;
    the waveforms themselves are never built.

    Parameters
    ----------
    baseline : (int, int or None)
        The samples ``[start, stop)`` whose mean is the baseline; a ``stop`` of
        None runs to the trace's end.
    window : (int, int or None) or None
        The samples ``[start, stop)`` the pulse is measured in; None is the
        whole trace.
    polarity : {"positive", "negative"}
        Whether pulses rise above the baseline or dip below it.
    fraction : float
        The constant fraction of the amplitude that ``cfd_index`` marks, in (0, 1].
    threshold : float or None
        A finite level above the baseline (in the pulse's direction) for
        ``time_over_threshold``; None leaves that feature out.

    Raises
    ------
    TypeError
        A parameter of the wrong type.
    ValueError
        A parameter out of range.

    Examples
    --------
    >>> import vesk_arrays
    >>> pulses = vesk_arrays.read("examples/data/run_0001.wd1", pulses=vesk_arrays.Pulses(baseline=(0, 8)))
    >>> pulses["amplitude"].shape, pulses["peak_index"].dtype
    ((100,), dtype('int64'))
    """

    baseline: Window = (0, 8)
    window: Optional[Window] = None
    polarity: str = "positive"
    fraction: float = 0.5
    threshold: Optional[float] = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "baseline", _window(self.baseline, "baseline"))
        if self.window is not None:
            object.__setattr__(self, "window", _window(self.window, "window"))
        if not isinstance(self.polarity, str):
            raise TypeError(f"polarity must be a str, not {type(self.polarity).__name__}")
        if self.polarity not in POLARITIES:
            raise ValueError(f"polarity must be 'positive' or 'negative', not {self.polarity!r}")
        fraction = _real(self.fraction, "fraction")
        if not 0 < fraction <= 1:
            raise ValueError(f"fraction must be in (0, 1], not {self.fraction!r}")
        object.__setattr__(self, "fraction", fraction)
        if self.threshold is not None:
            threshold = _real(self.threshold, "threshold", "or None")
            if not math.isfinite(threshold):
                raise ValueError(f"threshold must be a finite number or None, not {self.threshold!r}")
            object.__setattr__(self, "threshold", threshold)

    @property
    def features(self) -> Tuple[str, ...]:
        """The feature columns' names, in the order the results hold them."""
        return (*FEATURES, THRESHOLD_FEATURE) if self.threshold is not None else FEATURES

    def engine_settings(self) -> Tuple[int, int, int, int, bool, float, Optional[float]]:
        """The settings as the engine's ``read_pulses`` takes them."""
        baseline_start, baseline_stop = self.baseline
        window_start, window_stop = self.window if self.window is not None else (0, None)
        return (baseline_start, _TO_THE_END if baseline_stop is None else baseline_stop,
                window_start, _TO_THE_END if window_stop is None else window_stop,
                self.polarity == "negative", self.fraction, self.threshold)


def _window(value: Any, name: str) -> Window:
    if not isinstance(value, (tuple, list)):
        raise TypeError(f"{name} must be a (start, stop) pair of sample indices, not {type(value).__name__}")
    if len(value) != 2:
        raise ValueError(f"{name} must be a (start, stop) pair of sample indices, not {len(value)} values")
    start, stop = value
    if not _is_index(start):
        raise TypeError(f"{name}'s start must be an int, not {type(start).__name__}")
    if stop is not None and not _is_index(stop):
        raise TypeError(f"{name}'s stop must be an int or None, not {type(stop).__name__}")
    start, stop = int(start), None if stop is None else int(stop)
    if start < 0 or (stop is not None and stop < 0):
        raise ValueError(f"{name} must be of non-negative sample indices, not {tuple(value)}")
    if stop is not None and start > stop:
        raise ValueError(f"{name}'s start must not be past its stop, as in {tuple(value)}")
    if max(start, stop or 0) >= _TO_THE_END:
        raise ValueError(f"{name} {tuple(value)} is beyond any trace's length")
    return start, stop


def _is_index(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_))


def _real(value: Any, name: str, alternative: str = "") -> float:
    if not isinstance(value, numbers.Real) or isinstance(value, (bool, np.bool_)):
        kind = f"a number {alternative}".strip()
        raise TypeError(f"{name} must be {kind}, not {type(value).__name__}")
    return float(value)


def checked(pulses: Optional[Pulses]) -> Optional[Pulses]:
    """`pulses` itself, once known to be a Pulses or None."""
    if pulses is not None and not isinstance(pulses, Pulses):
        raise TypeError(f"pulses must be a vesk_arrays.Pulses or None, not {type(pulses).__name__}")
    return pulses


def batch_reader(pulses: Optional[Pulses], threads: int = 1,
                 part_bytes: int = 0) -> Callable[[Any, int, int], Tuple[Dict[str, np.ndarray], Any]]:
    """What reads a cursor's next batch: its waveforms, or with `pulses` their
    features, by up to `threads` threads (parts of `part_bytes`, 0 for the engine's own)."""
    checked(pulses)
    if pulses is None:
        return lambda cursor, max_events, max_bytes: cursor.read(max_events, max_bytes)
    settings = pulses.engine_settings()
    return lambda cursor, max_events, max_bytes: cursor.read_pulses(max_events, max_bytes, settings, threads,
                                                                    part_bytes)


def is_feature(name: str) -> bool:
    return name in FEATURE_DTYPES


def flat_columns(name: str, values: np.ndarray) -> Iterator[Tuple[str, np.ndarray]]:
    """A feature as 1-D columns: itself for WD1, one ``name_c`` column per channel c for WD2."""
    if values.ndim == 1:
        yield name, values
        return
    for channel in range(values.shape[1]):
        yield channel_column(name, channel), values[:, channel]


def channel_column(name: str, channel: int) -> str:
    return f"{name}_{channel}"
