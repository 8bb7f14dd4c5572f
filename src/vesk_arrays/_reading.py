"""read, iterate, num_entries and summary: the columnar reading of event files."""

from __future__ import annotations

import dataclasses
import operator
import os
import re
import sys
import warnings
from types import FrameType
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, Literal, Mapping, Optional, Tuple, Union, overload

import numpy as np

from . import _engine, _sources
from ._errors import FormatError, LayoutError, TruncatedRecordWarning
from ._libraries import converter
from ._pulses import Pulses, batch_reader

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A path, a URL, or an open binary file object (anything with readinto or read).
Source = Union[PathLike, IO[bytes], Any]
StorageOptions = Optional[Mapping[str, Any]]
# "WD1" or "WD2", or None to go by the extension; checked when called, so that a
# format held in any str (a command-line option) type-checks.
ReaderType = str
Arrays = Dict[str, np.ndarray]

# The header columns of each format as read returns them: file order, exact types.
HEADER_DTYPES: Dict[str, Dict[str, "np.dtype[Any]"]] = {
    "WD1": {name: np.dtype(np.int32) for name in
            ("event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp")},
    "WD2": {"event_counter": np.dtype(np.uint32), "timestamp": np.dtype(np.uint64),
            "samples": np.dtype(np.uint32), "sampling_period": np.dtype(np.uint64),
            "channels": np.dtype(np.int32)},
}

# No limit, for the engine's unsigned 64-bit counts.
_UNLIMITED = 2**64 - 1
_INT32_MAX = 2**31 - 1

_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
          "kib": 2**10, "mib": 2**20, "gib": 2**30, "tib": 2**40}
_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([a-z]*)\s*", re.IGNORECASE)


@dataclasses.dataclass(frozen=True)
class FileSummary:
    """What the record headers of one file show, found without reading the samples.

    ``summary`` returns it; it is frozen, and ``None`` stands for what a file of no
    events does not have.

    Attributes
    ----------
    path : str
        The file, as given.
    reader_type : {"WD1", "WD2"}
        Its format.
    channel_count : int
        Channels per record: 1 for WD1 and the single-channel WD2 layout, the
        detected or given count for the multi-channel layout.
    events : int
        Complete events, the number ``read`` returns for the whole file.
    size : int
        The file's size in bytes.
    samples_min, samples_max : int or None
        The fewest and most samples per channel of an event.
    timestamp_min, timestamp_max : int or None
        The smallest and largest timestamp.
    board_channels : tuple of int
        WD1: the ``board_channel`` values found, in increasing order; WD2: empty.
    truncated_offset, missing_bytes : int or None
        Where a record cut short at the end of the file starts, and the bytes it
        lacks; None when the file ends after a whole record.
    error : FormatError or None
        The first record the format cannot hold; the events before it are counted.

    Examples
    --------
    >>> import vesk_arrays
    >>> found = vesk_arrays.summary("examples/data/run_0001.wd1")
    >>> found.events, found.board_channels, found.error
    (100, (1,), None)
    """

    path: str
    reader_type: str
    channel_count: int
    events: int
    size: int
    samples_min: Optional[int]
    samples_max: Optional[int]
    timestamp_min: Optional[int]
    timestamp_max: Optional[int]
    board_channels: Tuple[int, ...]
    truncated_offset: Optional[int]
    missing_bytes: Optional[int]
    error: Optional[FormatError]


@dataclasses.dataclass(frozen=True)
class BatchReport:
    """Where a batch of ``iterate(..., report=True)`` came from.

    Attributes
    ----------
    path : str
        The input's name, as errors and warnings give it.
    entry_start, entry_stop : int
        The events ``[entry_start, entry_stop)`` of the input that the batch holds.
    byte_start, byte_stop : int
        The bytes their records fill (of the decompressed bytes, for a
        compressed input; from where it stood, for a file object).

    Examples
    --------
    >>> import vesk_arrays
    >>> for batch, report in vesk_arrays.iterate("examples/data/run_0001.wd1", step_size=40, report=True):
    ...     print(report.entry_start, report.entry_stop, report.byte_stop - report.byte_start)
    0 40 41920
    40 80 41920
    80 100 20960
    """

    path: str
    entry_start: int
    entry_stop: int
    byte_start: int
    byte_stop: int


# ---- Arguments ---------------------------------------------------------------------

def _path_text(path: Any) -> str:
    """The input's name, for messages and the errors' `path`."""
    return _sources.resolve(path).name


def _reader_type(path: str, reader_type: Optional[str]) -> str:
    """The format of an input named `path`: from its extension, a compression suffix left aside."""
    if reader_type is None:
        name, compression = _sources.strip_compression(path)
        extension = os.path.splitext(name)[1].lower()
        if extension in (".wd1", ".wd2"):
            return extension[1:].upper()
        inside = f" (a {compression} stream of what?)" if compression else ""
        raise ValueError(f"cannot tell the format of {path!r} from its extension{inside}; "
                         f"pass reader_type='WD1' or reader_type='WD2'")
    if reader_type not in ("WD1", "WD2"):
        raise ValueError(f"unknown reader_type {reader_type!r}, expected 'WD1' or 'WD2'")
    return reader_type


def _channels(reader_type: str, channels: Optional[int]) -> int:
    """The engine's channel argument: 0 to detect the layout."""
    if channels is None:
        return 0
    if isinstance(channels, bool) or not isinstance(channels, int):
        raise TypeError(f"channels must be an int or None, not {type(channels).__name__}")
    if reader_type == "WD1":
        raise ValueError("channels applies to WD2 files only; a WD1 record holds one channel")
    if not 1 <= channels <= _INT32_MAX:
        raise ValueError(f"channels must be 1 (single-channel layout) or a count of 2 or more, not {channels}")
    return channels


def parse_step_size(step_size: Union[int, str]) -> Tuple[int, int]:
    """The events and bytes per batch that a ``step_size`` of `iterate` allows.

    Parameters
    ----------
    step_size : int or str
        A number of events (1 or more), or a memory size of records: a number and
        a unit, decimal (``"B"``, ``"kB"``, ``"MB"``, ``"GB"``, ``"TB"``) or binary
        (``"KiB"``, ``"MiB"``, ``"GiB"``, ``"TiB"``), in any case.

    Returns
    -------
    events, bytes : tuple of int
        The largest batch in events and in bytes of records; the one not limited
        is 2**64 - 1.

    Raises
    ------
    TypeError
        For a step size that is neither an ``int`` nor a ``str`` (``bool`` too).
    ValueError
        For fewer than one event, a size below one byte, or text that is not a size.

    Examples
    --------
    >>> import vesk_arrays
    >>> vesk_arrays.parse_step_size(5000)
    (5000, 18446744073709551615)
    >>> vesk_arrays.parse_step_size("100 MB"), vesk_arrays.parse_step_size("1 GiB")
    ((18446744073709551615, 100000000), (18446744073709551615, 1073741824))
    """
    if isinstance(step_size, bool):
        raise TypeError("step_size must be a number of events (int) or a memory size (str), not bool")
    if isinstance(step_size, int):
        if step_size < 1:
            raise ValueError(f"step_size must be at least 1 event, not {step_size}")
        return min(step_size, _UNLIMITED), _UNLIMITED
    if isinstance(step_size, str):
        match = _SIZE.fullmatch(step_size)
        unit = match.group(2).lower() if match else ""
        if not match or unit not in _UNITS:
            raise ValueError(f"cannot read step_size {step_size!r} as a memory size such as '100 MB' or '1 GiB'")
        size = int(float(match.group(1)) * _UNITS[unit])
        if size < 1:
            raise ValueError(f"step_size {step_size!r} is less than one byte")
        return _UNLIMITED, min(size, _UNLIMITED)
    raise TypeError(f"step_size must be a number of events (int) or a memory size (str), "
                    f"not {type(step_size).__name__}")


def _index(value: Optional[int], name: str) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int or None, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}") from None


# ---- From the engine's stops to errors and warnings ---------------------------------

def _format_error(path: str, stop: Dict[str, Any], channels: int, channel_count: int) -> FormatError:
    field, value = stop["field"], stop["value"]
    if field == "event_size":
        reason = "is below 23, the smallest WD1 record"
    elif field == "channels" and channels:
        reason = f"contradicts channels={channels}"
    elif field == "channels":
        reason = "is negative"
    else:
        reason = f"x {channel_count} channels x 4 bytes is a payload of 2 GiB or more"
    return FormatError(path, stop["entry"], stop["offset"], field, value, reason)


class _File:
    """One open input: its cursor, and the errors and warnings of its stops."""

    def __init__(self, path: Any, reader_type: Optional[str], channels: Optional[int],
                 storage_options: StorageOptions = None) -> None:
        self.input = _sources.resolve(path, storage_options)
        self.path = self.input.name
        self.reader_type = _reader_type(self.path, reader_type)
        self.channels = _channels(self.reader_type, channels)
        try:
            cursor, stop = self.input.open(self.reader_type, self.channels)
            if cursor is None:
                raise self.error_of(stop or {"kind": "os", "errno": 0})
        except BaseException:
            self.input.close()
            raise
        self.cursor: _engine.Cursor = cursor

    def __enter__(self) -> "_File":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        self.cursor.close()
        self.input.close()

    def error_of(self, stop: Dict[str, Any]) -> Exception:
        kind = stop["kind"]
        if kind == "os":
            return OSError(stop["errno"], os.strerror(stop["errno"]), self.path)
        if kind == "undetectable":
            reason = ("the file cannot seek (a pipe?), and the layout is told by reading the start twice"
                      if stop["errno"] else "the file ends before the second record's header")
            return LayoutError(self.path, 0, 0, "channels", 0, reason)
        return _format_error(self.path, stop, self.channels, self.cursor.channel_count)

    def raise_for(self, stop: Dict[str, Any]) -> None:
        """Raises the error of an error stop; warns of a cut-short record; else nothing."""
        kind = stop["kind"]
        if kind == "truncated":
            self.warn_truncated(stop)
        elif kind != "end":
            raise self.error_of(stop)

    def warn_truncated(self, stop: Dict[str, Any]) -> None:
        warnings.warn(TruncatedRecordWarning(self.path, stop["entry"], stop["offset"], stop["missing_bytes"]),
                      stacklevel=_user_stack_level())

    def count(self) -> Tuple[int, Optional[Dict[str, Any]]]:
        """The complete events from here on, and the stop that ended them."""
        summary, stop = self.cursor.scan()
        return summary["events"], stop


def _user_stack_level() -> int:
    """The stacklevel that makes a warning point at the first caller outside this package."""
    package = os.path.dirname(__file__)
    frame: Optional[FrameType] = sys._getframe(1)
    level = 1
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == package:
        frame, level = frame.f_back, level + 1
    return level


def _events(arrays: Arrays) -> int:
    return len(arrays["event_counter"])


# ---- The public functions ---------------------------------------------------------

@overload
def read(path: Source, reader_type: Optional[ReaderType] = ..., *, entry_start: Optional[int] = ...,
         entry_stop: Optional[int] = ..., channels: Optional[int] = ..., library: Literal["np"] = ...,
         pulses: Optional[Pulses] = ..., data: bool = ..., storage_options: StorageOptions = ...) -> Arrays: ...
@overload
def read(path: Source, reader_type: Optional[ReaderType] = ..., *, entry_start: Optional[int] = ...,
         entry_stop: Optional[int] = ..., channels: Optional[int] = ..., library: str,
         pulses: Optional[Pulses] = ..., data: bool = ..., storage_options: StorageOptions = ...) -> Any: ...
def read(path: Source, reader_type: Optional[ReaderType] = None, *, entry_start: Optional[int] = None,
         entry_stop: Optional[int] = None, channels: Optional[int] = None, library: str = "np",
         pulses: Optional[Pulses] = None, data: bool = True, storage_options: StorageOptions = None) -> Any:
    """The events ``[entry_start, entry_stop)`` of one file, as a dict of NumPy arrays.

    Parameters
    ----------
    path : str, bytes, os.PathLike, URL or binary file object
        The file: a path; a file compressed with gzip, bzip2, xz or zstd (by its
        suffix or its first bytes); a URL that fsspec opens (``"s3://…"``,
        ``"https://…"``, ``"simplecache::s3://…"``); or an open binary file
        object, read from where it stands and never closed.
    reader_type : {"WD1", "WD2"}, optional
        Its format; by default the extension tells it (``.wd1``, ``.wd2``, any
        case, a compression suffix left aside).
    entry_start, entry_stop : int, optional
        The first event and the one after the last, as in slicing: negative
        indices count from the end, indices out of range clip. By default the
        whole file.
    channels : int, optional
        WD2 only: 1 for the single-channel layout, N for N channels, where the
        layout detection would misjudge the file (its first two records do not
        continue one another, or it holds one record). By default the layout is
        detected from the first two records.
    library : {"np", "pd", "ak"}, default "np"
        The form of the result: a dict of NumPy arrays, a pandas DataFrame (one
        row per event, each waveform an array in its ``"data"`` cell) or an
        awkward Array of records.
    pulses : Pulses, optional
        Measure each channel's pulse while the samples are read, in place of
        returning them (see `Pulses`).
    data : bool, default True
        False returns the header columns alone, the samples skipped as `summary`
        skips them.
    storage_options : mapping, optional
        For fsspec's filesystem of a URL (for a chain, keyed by protocol).

    Returns
    -------
    dict of str to numpy.ndarray
        The keys of ``vesk.EventReader``'s events, in its order, as 1-D arrays of
        the formats' integer types, then ``"data"``: ``uint16`` of shape (events,
        samples) for WD1, ``float32`` of shape (events, channels, samples) for
        WD2. Where the events differ in their number of samples, ``"data"`` is
        flat and ``"offsets"`` (``int64``, events + 1) says where each starts.
        With `pulses` there is no ``"data"``: the header columns are followed by
        the features, of shape (events,) for WD1 and (events, channels) for WD2.

    Raises
    ------
    FormatError
        For a record the format cannot hold, or one that contradicts `channels`,
        among the events asked for; its message names the ``entry_stop`` that
        reads the events before it.
    LayoutError
        For a WD2 file whose layout cannot be told (too short, or a pipe) and no
        `channels`.
    OSError
        The subclass that ``open`` raises, for a file that cannot be opened or read.
    ValueError, TypeError
        For arguments that make no sense, before the file is read.
    ImportError
        For ``library="pd"`` or ``"ak"`` without pandas or awkward.

    Warns
    -----
    TruncatedRecordWarning
        For a record cut short at the end of the file, which is not returned.

    See Also
    --------
    iterate : the same in batches, over one file or many.
    num_entries : how many events there are.

    Examples
    --------
    >>> import vesk_arrays
    >>> arrays = vesk_arrays.read("examples/data/run_0003_multi.wd2")
    >>> list(arrays)
    ['event_counter', 'timestamp', 'samples', 'sampling_period', 'channels', 'data']
    >>> arrays["data"].shape, arrays["data"].dtype
    ((50, 4, 128), dtype('float32'))
    >>> last = vesk_arrays.read("examples/data/run_0001.wd1", entry_start=-10)
    >>> last["event_counter"]
    array([90, 91, 92, 93, 94, 95, 96, 97, 98, 99], dtype=int32)
    """
    convert = converter(library)
    read_batch = _batch_reading(pulses, data)
    start = _index(entry_start, "entry_start")
    stop = _index(entry_stop, "entry_stop")
    with _File(path, reader_type, channels, storage_options) as file:
        cursor = file.cursor
        if (start is not None and start < 0) or (stop is not None and stop < 0):
            if not cursor.seekable:
                raise ValueError(f"{file.path}: negative entry indices need the file's length, "
                                 f"which a file that cannot seek (a pipe) does not tell")
            count, end = file.count()
            if end is not None and end["kind"] not in ("end", "truncated"):
                raise file.error_of(end)
            start, stop, _ = slice(start, stop).indices(count)
            if end is not None and end["kind"] == "truncated" and (entry_stop is None or entry_stop > count):
                file.warn_truncated(end)
            if cursor.rewind():
                raise ValueError(f"{file.path}: cannot go back to the start of the file")
            # Every stop up to `stop` has been seen by the count.
        # Clipped to the engine's counts, which no file reaches.
        start = min(start or 0, _UNLIMITED)
        wanted = _UNLIMITED if stop is None else min(max(stop - start, 0), _UNLIMITED)
        ended_before_start = False
        if start > 0 and wanted > 0:
            end = cursor.skip(start)
            if end is not None:
                if end["kind"] not in ("end", "truncated"):
                    raise file.error_of(end)
                # The file ends before `start`; a record cut short at `start` is one asked for.
                if end["kind"] == "truncated" and end["entry"] == start:
                    file.warn_truncated(end)
                wanted, ended_before_start = 0, True
        arrays, end = read_batch(cursor, wanted, _UNLIMITED)
        if end is not None and not ended_before_start:
            file.raise_for(end)
        return convert(arrays)


@overload
def iterate(paths: Union[Source, Iterable[Source]], reader_type: Optional[ReaderType] = ..., *,
            step_size: Union[int, str] = ..., channels: Optional[int] = ...,
            library: Literal["np"] = ..., pulses: Optional[Pulses] = ..., data: bool = ...,
            report: Literal[False] = ..., storage_options: StorageOptions = ...) -> Iterator[Arrays]: ...
@overload
def iterate(paths: Union[Source, Iterable[Source]], reader_type: Optional[ReaderType] = ..., *,
            step_size: Union[int, str] = ..., channels: Optional[int] = ...,
            library: str = ..., pulses: Optional[Pulses] = ..., data: bool = ..., report: bool = ...,
            storage_options: StorageOptions = ...) -> Iterator[Any]: ...
def iterate(paths: Union[Source, Iterable[Source]], reader_type: Optional[ReaderType] = None, *,
            step_size: Union[int, str] = "100 MB", channels: Optional[int] = None,
            library: str = "np", pulses: Optional[Pulses] = None, data: bool = True, report: bool = False,
            storage_options: StorageOptions = None) -> Iterator[Any]:
    """Batches of whole events, as dicts like ``read``'s, from one file or several.

    A batch never splits an event and never holds events of two files. Memory
    held stays near one batch, whatever the files' sizes. The arguments are
    checked, and every path's format told, when ``iterate`` is called; the files
    are opened one after the other as the loop reaches them.

    Parameters
    ----------
    paths : a path, URL, binary file object or glob pattern, or an iterable of them
        One file or several, read in the order given, as `read` takes them. A
        glob pattern (``"runs/*.wd1"``, ``"s3://bucket/run_*.wd2"``) stands for
        its matches, sorted; one that matches nothing raises
        ``FileNotFoundError`` from the call.
    reader_type : {"WD1", "WD2"}, optional
        The format of every file; by default each one's extension tells it.
    step_size : int or str, default "100 MB"
        A number of events per batch, or a memory size of records per batch
        (``"50 MB"``, ``"1 GiB"``; every batch holds at least one event); see
        `parse_step_size`.
    channels : int, optional
        WD2 only: the channel count of every file, as in `read`.
    library : {"np", "pd", "ak"}, default "np"
        The form of each batch, as in `read`.
    pulses : Pulses, optional
        Measure each batch's pulses, as in `read`; the batches hold the same
        events with or without it.
    data : bool, default True
        False reads the header columns alone, as in `read`.
    report : bool, default False
        True yields ``(batch, report)`` pairs, `report` a `BatchReport` of
        where the batch came from.
    storage_options : mapping, optional
        For fsspec's filesystem of the URLs, as in `read`.

    Yields
    ------
    dict of str to numpy.ndarray
        A batch, as `read` returns the events it holds.

    Raises
    ------
    FormatError
        For a record the format cannot hold, after every batch before it has
        been yielded.
    LayoutError, OSError
        As `read` does, for the file the loop has reached.
    ValueError, TypeError
        For arguments that make no sense, or a path whose extension tells no
        format, from the call itself.

    Warns
    -----
    TruncatedRecordWarning
        For a record cut short at the end of a file, after the file's last batch.

    See Also
    --------
    read : the events of one file at once.
    dask : many files on a Dask cluster.

    Examples
    --------
    >>> import vesk_arrays
    >>> paths = ["examples/data/run_0002_single.wd2", "examples/data/run_0003_multi.wd2"]
    >>> for batch in vesk_arrays.iterate(paths, step_size=60):
    ...     print(batch["data"].shape)
    (60, 1, 256)
    (40, 1, 256)
    (50, 4, 128)
    """
    max_events, max_bytes = parse_step_size(step_size)
    reading = _Reading(reader_type, channels, _batch_reading(pulses, data), storage_options)
    if not isinstance(report, bool):
        raise TypeError(f"report must be True or False, not {type(report).__name__}")
    convert = converter(library)
    path_list = _sources.expand(paths, storage_options)
    for path in path_list:
        _reader_type(_path_text(path), reader_type)
    return _batches(path_list, reading, max_events, max_bytes, convert, report)


def _data_flag(data: Any) -> bool:
    if not isinstance(data, bool):
        raise TypeError(f"data must be True or False, not {type(data).__name__}")
    return data


BatchRead = Callable[[Any, int, int], Tuple[Arrays, Any]]


def _batch_reading(pulses: Optional[Pulses], data: Any) -> BatchRead:
    """What reads a cursor's next batch: its waveforms, its header columns alone
    (data=False), or with `pulses` the waveforms' features."""
    samples = _data_flag(data)
    if pulses is not None:
        if not samples:
            raise ValueError("pulses are measured from the samples, which data=False leaves unread")
        return batch_reader(pulses)
    return lambda cursor, max_events, max_bytes: cursor.read(max_events, max_bytes, samples)


@dataclasses.dataclass(frozen=True)
class _Reading:
    """How each input of an iteration is opened and read."""

    reader_type: Optional[ReaderType]
    channels: Optional[int]
    read_batch: BatchRead
    storage_options: StorageOptions


def _batches(paths: Iterable[Source], reading: _Reading, max_events: int, max_bytes: int,
             convert: Callable[[Arrays], Any], report: bool) -> Iterator[Any]:
    for path in paths:
        with _File(path, reading.reader_type, reading.channels, reading.storage_options) as file:
            while True:
                entry_start, byte_start = file.cursor.position
                arrays, end = reading.read_batch(file.cursor, max_events, max_bytes)
                # The batch first: a warning turned into an error must not lose it.
                if _events(arrays) and report:
                    entry_stop, byte_stop = file.cursor.position
                    yield convert(arrays), BatchReport(file.path, entry_start, entry_stop, byte_start, byte_stop)
                elif _events(arrays):
                    yield convert(arrays)
                if end is None:
                    continue
                file.raise_for(end)
                break


def num_entries(path: Source, reader_type: Optional[ReaderType] = None, *,
                channels: Optional[int] = None, storage_options: StorageOptions = None) -> int:
    """How many complete events `read` returns for the whole file.

    A walk over the record headers that seeks past the samples: fast on gigabyte
    files.

    Parameters
    ----------
    path : str, bytes, os.PathLike, URL or binary file object
        The file, as `read` takes it.
    reader_type : {"WD1", "WD2"}, optional
        Its format; by default the extension tells it.
    channels : int, optional
        WD2 only: the channel count, as in `read`.
    storage_options : mapping, optional
        For fsspec's filesystem of a URL, as in `read`.

    Returns
    -------
    int
        The number of complete events.

    Raises
    ------
    FormatError, LayoutError, OSError, ValueError, TypeError
        As `read` does for the whole file.

    Warns
    -----
    TruncatedRecordWarning
        For a record cut short at the end of the file, which is not counted.

    Examples
    --------
    >>> import vesk_arrays
    >>> vesk_arrays.num_entries("examples/data/run_0001.wd1")
    100
    """
    with _File(path, reader_type, channels, storage_options) as file:
        count, end = file.count()
        if end is not None:
            file.raise_for(end)
        return count


def summary(path: Source, reader_type: Optional[ReaderType] = None, *,
            channels: Optional[int] = None, storage_options: StorageOptions = None) -> FileSummary:
    """What the record headers of a file show, found by a walk that skips the samples.

    Fast on gigabyte files. It neither raises nor warns for the content of the
    file: a format error is returned as ``error``, a cut-short last record as
    ``truncated_offset`` and ``missing_bytes``.

    Parameters
    ----------
    path : str, bytes, os.PathLike, URL or binary file object
        The file, as `read` takes it.
    reader_type : {"WD1", "WD2"}, optional
        Its format; by default the extension tells it.
    channels : int, optional
        WD2 only: the channel count, as in `read`.
    storage_options : mapping, optional
        For fsspec's filesystem of a URL, as in `read`.

    Returns
    -------
    FileSummary
        Events, sample and timestamp ranges, board channels and the file's health.
        Its ``size`` is the input's as stored (compressed, for a compressed
        file), or the bytes walked for a stream that does not tell it.

    Raises
    ------
    LayoutError
        For a WD2 file whose layout cannot be told and no `channels`.
    OSError
        For a file that cannot be opened or read.
    ValueError, TypeError
        For arguments that make no sense.

    Examples
    --------
    >>> import vesk_arrays
    >>> found = vesk_arrays.summary("examples/data/run_0003_multi.wd2")
    >>> found.channel_count, found.events, found.samples_min, found.truncated_offset
    (4, 50, 128, None)
    """
    with _File(path, reader_type, channels, storage_options) as file:
        found, end = file.cursor.scan()
        size = file.input.size_now()
        if size is None:
            size = file.cursor.position[1]
        events = found["events"]
        end = end or {"kind": "end"}
        truncated = end["kind"] == "truncated"
        error = file.error_of(end) if end["kind"] not in ("end", "truncated") else None
        if error is not None and not isinstance(error, FormatError):
            raise error
        return FileSummary(
            path=file.path, reader_type=file.reader_type,
            channel_count=file.cursor.channel_count, events=events, size=size,
            samples_min=found["samples_min"] if events else None,
            samples_max=found["samples_max"] if events else None,
            timestamp_min=found["timestamp_min"] if events else None,
            timestamp_max=found["timestamp_max"] if events else None,
            board_channels=found["board_channels"] if file.reader_type == "WD1" else (),
            truncated_offset=end["offset"] if truncated else None,
            missing_bytes=end["missing_bytes"] if truncated else None,
            error=error)
