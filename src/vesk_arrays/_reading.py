"""read, iterate, num_entries and summary: the columnar reading of event files."""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import operator
import os
import re
import sys
import warnings
from types import FrameType
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, Literal, Mapping, Optional, Tuple, TypeVar, Union, overload

import numpy as np

from . import _engine, _sources
from ._damage import events_lost, skips_damage, warn_damage
from ._errors import FormatError, LayoutError, TruncatedRecordWarning
from ._libraries import converter
from ._pulses import Pulses, batch_reader

# A stream (a compressed run, a file object) is looked ahead a few megabytes to
# judge damage; what needs more is told as this error rather than guessed.
_BEYOND_LOOK_AHEAD = ("the damage here needs more of the stream than the engine looks ahead to be judged; "
                      "decompress or copy the run to a file on disk to read it")

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A path, a URL, or an open binary file object (anything with readinto or read).
Source = Union[PathLike, IO[bytes], Any]
StorageOptions = Optional[Mapping[str, Any]]
# "WD1" or "WD2", or None to go by the extension; checked when called, so that a
# format held in any str (a command-line option) type-checks.
ReaderType = str
# The WD2 layout: None to detect it (or take it from `channels`), "single" or "multi".
Layout = Optional[str]
Arrays = Dict[str, np.ndarray]

# The header columns of each format as read returns them: file order, exact types.
HEADER_DTYPES: Dict[str, Dict[str, "np.dtype[Any]"]] = {
    "WD1": {name: np.dtype(np.int32) for name in
            ("event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp")},
    "WD2": {"event_counter": np.dtype(np.uint32), "timestamp": np.dtype(np.uint64),
            "samples": np.dtype(np.uint32), "sampling_period": np.dtype(np.uint64),
            "channels": np.dtype(np.int32)},
}

# The smallest part a batch read by several threads is split into, 0 for the
# engine's own (8 MiB); the tests set it far smaller, to split small files.
_PART_BYTES = 0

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
        The first record the format cannot hold, or the first damage with
        ``on_damage="raise"``; the events before it are counted.
    damage : tuple of (int, int)
        The damaged ranges as (offset, length), in file order: every one with
        ``on_damage="skip"``, the one the walk stopped at with ``"raise"``.
    damage_events : tuple of int or None
        For each damaged range, the events it held by the gap of the counters
        around it; None where that cannot be told.
        The first record the format cannot hold; the events before it are counted.
    layout : {"single", "multi"} or None
        WD2: the layout the file was read in (detected, or as `channels` or
        `layout` said); None for WD1.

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
    damage: Tuple[Tuple[int, int], ...] = ()
    damage_events: Tuple[Optional[int], ...] = ()
    layout: Optional[str] = None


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


def _reader_type(path: str, reader_type: Optional[str],
                 advice: str = "pass reader_type='WD1' or reader_type='WD2'") -> str:
    """The format of `path`, a compression suffix left aside; `advice` says how to
    name it where the extension does not."""
    if reader_type is None:
        name, compression = _sources.strip_compression(path)
        extension = os.path.splitext(name)[1].lower()
        if extension in (".wd1", ".wd2"):
            return extension[1:].upper()
        inside = f" (a {compression} stream of what?)" if compression else ""
        raise ValueError(f"cannot tell the format of {path!r} from its extension{inside}; {advice}")
    if reader_type not in ("WD1", "WD2"):
        raise ValueError(f"unknown reader_type {reader_type!r}, expected 'WD1' or 'WD2'")
    return reader_type


def _integer(value: Any, name: str, what: str) -> int:
    """`value` as an int: any integer (NumPy's too), but no bool."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be {what}, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {what}, not {type(value).__name__}") from None


_LAYOUTS = (None, "single", "multi")


def _wd2_layout(reader_type: str, channels: Optional[int], layout: Layout) -> Tuple[int, Optional[str]]:
    """The engine's channel and layout arguments: channels 0 to take the count
    from the file, layout None to go by the count (or detect it)."""
    if layout is not None and not isinstance(layout, str):
        raise TypeError(f"layout must be None, 'single' or 'multi', not {type(layout).__name__}")
    if layout not in _LAYOUTS:
        raise ValueError(f"unknown layout {layout!r}, expected None, 'single' or 'multi'")
    count = None if channels is None else _integer(channels, "channels", "an int or None")
    if reader_type == "WD1" and (count is not None or layout is not None):
        raise ValueError(f"{'channels' if count is not None else 'layout'} applies to WD2 files only; "
                         f"a WD1 record holds one channel")
    if count is not None and not 1 <= count <= _INT32_MAX:
        raise ValueError(f"channels must be 1 (single-channel layout) or a count of 2 or more, not {count}")
    if layout == "single" and count not in (None, 1):
        raise ValueError(f"the single-channel layout holds one channel, not channels={count}; "
                         f"layout='multi' reads records of {count} channels")
    return count or 0, layout


def _threads(threads: Optional[int]) -> int:
    """The engine's thread count: by default the cores this process may use, at most 4."""
    if threads is None:
        usable = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else range(os.cpu_count() or 1)
        return min(4, len(usable))
    count = _index(threads, "threads")
    assert count is not None
    if not 1 <= count <= 1024:
        raise ValueError(f"threads must be a count from 1 to 1024, not {count}")
    return count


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
    if isinstance(step_size, str):
        match = _SIZE.fullmatch(step_size)
        unit = match.group(2).lower() if match else ""
        if not match or unit not in _UNITS:
            raise ValueError(f"cannot read step_size {step_size!r} as a memory size such as '100 MB' or '1 GiB'")
        size = int(float(match.group(1)) * _UNITS[unit])
        if size < 1:
            raise ValueError(f"step_size {step_size!r} is less than one byte")
        return _UNLIMITED, min(size, _UNLIMITED)
    events = _integer(step_size, "step_size", "a number of events (int) or a memory size (str)")
    if events < 1:
        raise ValueError(f"step_size must be at least 1 event, not {events}")
    return min(events, _UNLIMITED), _UNLIMITED


def _index(value: Optional[int], name: str) -> Optional[int]:
    return None if value is None else _integer(value, name, "an int or None")


@dataclasses.dataclass(frozen=True)
class _FileArguments:
    """One file's arguments, checked: what the engine is given to open it."""

    path: str
    reader_type: str
    channels: int  # 0: from the file
    layout: Optional[str]
    on_damage: str = "raise"

    @classmethod
    def of(cls, path: Any, reader_type: Optional[str], channels: Optional[int],
           layout: Layout, on_damage: str = "raise") -> "_FileArguments":
        text = _path_text(path)
        kind = _reader_type(text, reader_type)
        skips_damage(on_damage)
        return cls(text, kind, *_wd2_layout(kind, channels, layout), on_damage)


# ---- From the engine's stops to errors and warnings ---------------------------------

def _format_error(path: str, stop: Dict[str, Any], channels: int, cursor: "_engine.Cursor") -> FormatError:
    field, value = stop["field"], stop["value"]
    if stop["kind"] == "damage":
        reason = (f"does not lead to a valid record: the file is damaged from byte {stop['offset']} to byte "
                  f"{stop['resume']}, where valid records resume; on_damage='skip' reads past it")
    elif field == "event_counter":
        reason = ("is no record its run vouches for (it does not follow the record before it, or its end meets "
                  "no valid record), and no valid record comes after it")
    elif field == "event_size":
        reason = "is below 23, the smallest WD1 record"
    elif field == "channels" and value < 0:
        reason = "is negative"
    elif field == "channels" and channels:
        reason = f"contradicts channels={channels}"
    elif field == "channels":
        reason = f"contradicts the {cursor.channel_count} channels of the file's first record"
    else:
        reason = f"x {cursor.channel_count} channels x 4 bytes is a payload of 2 GiB or more"
    guess = cursor.uncontinued_channel_count
    if guess:
        reason += (f" (read in the single-channel layout, since the second record does not continue the first, "
                   f"whose header says {guess} channels: a lost trigger? channels={guess} reads the file)")
    return FormatError(path, stop["entry"], stop["offset"], field, value, reason)


class _File:
    """One open input: its cursor, and the errors and warnings of its stops."""

    def __init__(self, path: Any, arguments: _FileArguments, storage_options: StorageOptions = None) -> None:
        self.input = _sources.resolve(path, storage_options)
        self.path = arguments.path
        self.reader_type = arguments.reader_type
        self.channels = arguments.channels
        try:
            with self.naming_file():
                cursor, stop = self.input.open(self.reader_type, self.channels, arguments.layout,
                                               skips_damage(arguments.on_damage))
            if cursor is None:
                raise self.error_of(stop or {"kind": "os", "errno": 0}, opening=True)
        except BaseException:
            self.input.close()
            raise
        self.cursor: _engine.Cursor = cursor

    def __enter__(self) -> "_File":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        offset = None if self.cursor.closed else self.cursor.position[1]
        self.cursor.close()
        self.input.close(offset)

    @contextlib.contextmanager
    def naming_file(self) -> Iterator[None]:
        """Puts the file's name in front of a MemoryError of the engine's."""
        try:
            yield
        except MemoryError as error:
            raise MemoryError(f"{self.path}: {error}") from None

    def read(self, max_events: int, max_bytes: int,
             read_batch: Callable[[Any, int, int], Tuple[Arrays, Any]]) -> Tuple[Arrays, Optional[Dict[str, Any]]]:
        """The next batch, as `read_batch(cursor, ...)` reads it (see _pulses.batch_reader)."""
        with self.naming_file():
            return read_batch(self.cursor, max_events, max_bytes)

    def skip(self, count: int) -> Optional[Dict[str, Any]]:
        with self.naming_file():
            return self.cursor.skip(count)

    def scan(self) -> Tuple[Dict[str, Any], Optional[Dict[str, Any]]]:
        with self.naming_file():
            return self.cursor.scan()

    def error_of(self, stop: Dict[str, Any], opening: bool = False) -> Exception:
        kind = stop["kind"]
        if kind == "os" and opening:
            return OSError(stop["errno"], os.strerror(stop["errno"]), self.path)
        if kind == "os":
            # Where in the file it failed, in the text and as attributes (which pickle with it).
            reason = _BEYOND_LOOK_AHEAD if stop["errno"] == errno.ENOBUFS else os.strerror(stop["errno"])
            error = OSError(stop["errno"], f"{reason} while reading event {stop['entry']} "
                            f"(the record at byte {stop['offset']})", self.path)
            error.entry, error.offset = stop["entry"], stop["offset"]  # type: ignore[attr-defined]
            return error
        if kind == "undetectable":
            reason = ("the file cannot seek (a pipe?), and the layout is told by reading the start twice"
                      if stop["errno"] else "the file ends before the second record's header")
            return LayoutError(self.path, 0, 0, "channels", 0, reason)
        return _format_error(self.path, stop, self.channels, self.cursor)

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

    def warn_damage(self, first_entry: int = 0) -> None:
        """A DamageWarning for each range read past since the last call."""
        found = self.cursor.take_damage()
        if found:
            warn_damage(self.path, found, first_entry, _user_stack_level())

    def count(self) -> Tuple[int, Optional[Dict[str, Any]]]:
        """The complete events from here on, and the stop that ended them."""
        summary, stop = self.scan()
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
         entry_stop: Optional[int] = ..., channels: Optional[int] = ..., layout: Layout = ...,
         library: Literal["np"] = ..., pulses: Optional[Pulses] = ..., data: bool = ...,
         threads: Optional[int] = ..., storage_options: StorageOptions = ...,
         on_damage: str = ...) -> Arrays: ...
@overload
def read(path: Source, reader_type: Optional[ReaderType] = ..., *, entry_start: Optional[int] = ...,
         entry_stop: Optional[int] = ..., channels: Optional[int] = ..., layout: Layout = ...,
         library: str, pulses: Optional[Pulses] = ..., data: bool = ...,
         threads: Optional[int] = ..., storage_options: StorageOptions = ...,
         on_damage: str = ...) -> Any: ...
def read(path: Source, reader_type: Optional[ReaderType] = None, *, entry_start: Optional[int] = None,
         entry_stop: Optional[int] = None, channels: Optional[int] = None, layout: Layout = None,
         library: str = "np", pulses: Optional[Pulses] = None, data: bool = True,
         threads: Optional[int] = None, storage_options: StorageOptions = None,
         on_damage: str = "raise") -> Any:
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
    layout : {None, "single", "multi"}, optional
        WD2 only: the layout, instead of detecting it or going by `channels`.
        ``"multi"`` reads the multi-channel layout whatever the count, with
        ``channels=N`` or, without it, the count of the first record's channel
        word: for files whose records all say 1 channel, which the detection and
        ``channels=1`` take for the single-channel layout. In the multi-channel
        layout every record's own channel word must agree with the count,
        however it was found.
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
    threads : int, optional
        How many threads read a large run of records, each into its own part
        of the same arrays, with `pulses` and ``data=False`` too; the result,
        warnings and errors are those of one thread. By default the number of
        cores this process may use, at most 4. An input other than a file on
        disk (or a file object of ``open(path, "rb")`` at its start), and a run
        of varying record sizes whose records never follow one another, one
        thread reads.
    storage_options : mapping, optional
        For fsspec's filesystem of a URL (for a chain, keyed by protocol).
    on_damage : {"raise", "skip"}, default "raise"
        What a damaged record does (see the damaged-runs guide): ``"raise"``
        raises a `FormatError` at the first one; ``"skip"`` reads past each
        damaged range, warning of it with a `DamageWarning`.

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
        For a record the format cannot hold, or whose channel word contradicts
        the channel count, among the events asked for; its message names the
        ``entry_stop`` that reads the events before it, and ``channels=N`` where
        the layout detection was misled by a first record that no second
        continues (a lost trigger).
    LayoutError
        For a WD2 file whose layout cannot be told (too short, or a pipe) and no
        `channels`.
    OSError
        The subclass that ``open`` raises, for a file that cannot be opened or
        read (``IsADirectoryError`` for a directory); an error in the middle of
        the file says at which event and byte, also as ``entry`` and ``offset``.
    MemoryError
        For memory that cannot be had, naming the file, the event and the bytes
        asked for.
    KeyboardInterrupt
        On Ctrl-C, at once, even while a pipe sends nothing.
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
    read_batch = _batch_reading(pulses, data, threads)
    start = _index(entry_start, "entry_start")
    stop = _index(entry_stop, "entry_stop")
    with _File(path, _FileArguments.of(path, reader_type, channels, layout, on_damage), storage_options) as file:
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
            cursor.take_damage()  # found again by the read
            # Every stop up to `stop` has been seen by the count.
        # Clipped to the engine's counts, which no file reaches.
        start = min(start or 0, _UNLIMITED)
        wanted = _UNLIMITED if stop is None else min(max(stop - start, 0), _UNLIMITED)
        ended_before_start = False
        if start > 0 and wanted > 0:
            end = file.skip(start)
            if end is not None:
                if end["kind"] not in ("end", "truncated"):
                    raise file.error_of(end)
                # The file ends before `start`; a record cut short at `start` is one asked for.
                if end["kind"] == "truncated" and end["entry"] == start:
                    file.warn_truncated(end)
                wanted, ended_before_start = 0, True
        arrays, end = file.read(wanted, _UNLIMITED, read_batch)
        file.warn_damage(start)
        if end is not None and not ended_before_start:
            file.raise_for(end)
        return convert(arrays)


@overload
def iterate(paths: Union[Source, Iterable[Source]], reader_type: Optional[ReaderType] = ..., *,
            step_size: Union[int, str] = ..., channels: Optional[int] = ..., layout: Layout = ...,
            library: Literal["np"] = ..., pulses: Optional[Pulses] = ..., data: bool = ...,
            report: Literal[False] = ..., threads: Optional[int] = ...,
            storage_options: StorageOptions = ..., on_damage: str = ...) -> Iterator[Arrays]: ...
@overload
def iterate(paths: Union[Source, Iterable[Source]], reader_type: Optional[ReaderType] = ..., *,
            step_size: Union[int, str] = ..., channels: Optional[int] = ..., layout: Layout = ...,
            library: str = ..., pulses: Optional[Pulses] = ..., data: bool = ..., report: bool = ...,
            threads: Optional[int] = ..., storage_options: StorageOptions = ...,
            on_damage: str = ...) -> Iterator[Any]: ...
def iterate(paths: Union[Source, Iterable[Source]], reader_type: Optional[ReaderType] = None, *,
            step_size: Union[int, str] = "100 MB", channels: Optional[int] = None, layout: Layout = None,
            library: str = "np", pulses: Optional[Pulses] = None, data: bool = True, report: bool = False,
            threads: Optional[int] = None, storage_options: StorageOptions = None,
            on_damage: str = "raise") -> Iterator[Any]:
    """Batches of whole events, as dicts like ``read``'s, from one file or several.

    A batch never splits an event and never holds events of two files. Memory
    held stays near one batch, whatever the files' sizes. Every argument is
    checked, for every path of the list, when ``iterate`` is called, before any
    file is read; the files are opened one after the other as the loop reaches
    them.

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
    layout : {None, "single", "multi"}, optional
        WD2 only: the layout of every file, as in `read`.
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
    threads : int, optional
        How many threads read each batch, as in `read`.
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
    read_batch = _batch_reading(pulses, data, threads)
    if not isinstance(report, bool):
        raise TypeError(f"report must be True or False, not {type(report).__name__}")
    convert = converter(library)
    path_list = _sources.expand(paths, storage_options)
    files = [(path, _FileArguments.of(path, reader_type, channels, layout, on_damage)) for path in path_list]
    return _batches(files, max_events, max_bytes, convert, read_batch, report, storage_options)


def _data_flag(data: Any) -> bool:
    if not isinstance(data, bool):
        raise TypeError(f"data must be True or False, not {type(data).__name__}")
    return data


BatchRead = Callable[[Any, int, int], Tuple[Arrays, Any]]


def _batch_reading(pulses: Optional[Pulses], data: Any, threads: Optional[int]) -> BatchRead:
    """What reads a cursor's next batch: its waveforms by `threads` threads, its
    header columns alone (data=False), or with `pulses` the waveforms' features."""
    samples = _data_flag(data)
    count = _threads(threads)
    part_bytes = _PART_BYTES
    if pulses is not None:
        if not samples:
            raise ValueError("pulses are measured from the samples, which data=False leaves unread")
        return batch_reader(pulses, count, part_bytes)
    batch_reader(None)
    return lambda cursor, max_events, max_bytes: cursor.read_parallel(max_events, max_bytes, count, samples,
                                                                      part_bytes)


def _batches(files: List[Tuple[Source, _FileArguments]], max_events: int, max_bytes: int,
             convert: Callable[[Arrays], Any], read_batch: BatchRead, report: bool,
             storage_options: StorageOptions) -> Iterator[Any]:
    for path, arguments in files:
        with _File(path, arguments, storage_options) as file:
            while True:
                entry_start, byte_start = file.cursor.position
                arrays, end = file.read(max_events, max_bytes, read_batch)
                # The batch first: a warning turned into an error must not lose it.
                if _events(arrays) and report:
                    entry_stop, byte_stop = file.cursor.position
                    yield convert(arrays), BatchReport(file.path, entry_start, entry_stop, byte_start, byte_stop)
                elif _events(arrays):
                    yield convert(arrays)
                file.warn_damage()
                if end is None:
                    continue
                file.raise_for(end)
                break


F = TypeVar("F", bound=Callable[..., Any])

# The parameters of the calls that walk one whole file (num_entries, summary).
_FILE_PARAMETERS = """\
    path : str, bytes, os.PathLike, URL or binary file object
        The file, as `read` takes it.
    reader_type : {"WD1", "WD2"}, optional
        Its format; by default the extension tells it.
    channels : int, optional
        WD2 only: the channel count, as in `read`.
    layout : {None, "single", "multi"}, optional
        WD2 only: the layout, as in `read`.
    storage_options : mapping, optional
        For fsspec's filesystem of a URL, as in `read`.
"""


def _with_file_parameters(function: F) -> F:
    """Writes the shared parameters into a docstring where it says ``{file parameters}``."""
    function.__doc__ = (function.__doc__ or "").replace("    {file parameters}\n", _FILE_PARAMETERS)
    return function


@_with_file_parameters
def num_entries(path: Source, reader_type: Optional[ReaderType] = None, *,
                channels: Optional[int] = None, layout: Layout = None,
                storage_options: StorageOptions = None, on_damage: str = "raise") -> int:
    """How many complete events `read` returns for the whole file.

    A walk over the record headers that seeks past the samples: fast on gigabyte
    files.

    Parameters
    ----------
    {file parameters}
    on_damage : {"raise", "skip"}, default "raise"
        What a damaged record does, as in `read` (see the damaged-runs guide): ``"raise"``
        raises a `FormatError` at the first one; ``"skip"`` reads past each
        damaged range, warning of it with a `DamageWarning`.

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
    DamageWarning
        With ``on_damage="skip"``, for each damaged range read past.

    Examples
    --------
    >>> import vesk_arrays
    >>> vesk_arrays.num_entries("examples/data/run_0001.wd1")
    100
    """
    with _File(path, _FileArguments.of(path, reader_type, channels, layout, on_damage), storage_options) as file:
        count, end = file.count()
        file.warn_damage()
        if end is not None:
            file.raise_for(end)
        return count


@_with_file_parameters
def summary(path: Source, reader_type: Optional[ReaderType] = None, *,
            channels: Optional[int] = None, layout: Layout = None,
            storage_options: StorageOptions = None, on_damage: str = "raise") -> FileSummary:
    """What the record headers of a file show, found by a walk that skips the samples.

    Fast on gigabyte files. It neither raises nor warns for the content of the
    file: a format error is returned as ``error``, a cut-short last record as
    ``truncated_offset`` and ``missing_bytes``, damaged ranges as ``damage``
    and the events each held, by the counters' gap, as ``damage_events``.

    Parameters
    ----------
    {file parameters}
    on_damage : {"raise", "skip"}, default "raise"
        ``"raise"`` ends the walk at the first damaged range, which ``damage``
        holds, with ``error``; ``"skip"`` reads past every one and lists them all.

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
    with _File(path, _FileArguments.of(path, reader_type, channels, layout, on_damage), storage_options) as file:
        found, end = file.scan()
        damaged = file.cursor.take_damage() or []
        size = file.input.size_now()
        if size is None:
            size = file.cursor.position[1]
        events = found["events"]
        end = end or {"kind": "end"}
        truncated = end["kind"] == "truncated"
        error = file.error_of(end) if end["kind"] not in ("end", "truncated") else None
        if end["kind"] == "damage":
            damaged.append({"offset": end["offset"], "length": end["resume"] - end["offset"],
                            "counter_before": None, "counter_after": None})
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
            error=error,
            layout=None if file.reader_type == "WD1" else "multi" if file.cursor.multi_channel else "single",
            damage=tuple((piece["offset"], piece["length"]) for piece in damaged),
            damage_events=tuple(events_lost(piece) for piece in damaged))
