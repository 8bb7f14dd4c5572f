"""Writes event columns, in the form `read` returns them, as WD1 or WD2 files.

A file is assembled in blocks of whole records, each block one NumPy array of
little-endian words (16-bit for WD1, 32-bit for WD2: every header and sample
boundary of a format falls on its word size), so that writing costs a few array
operations per block and no Python work per event.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
import sys
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np

from . import _engine
from ._errors import LayoutError
from ._reading import HEADER_DTYPES, FileSummary, PathLike, ReaderType, summary
from ._reading import _path_text as path_text, _reader_type as resolve_reader_type

AnyPath = TypeVar("AnyPath", bound=PathLike)  # write returns the path as it was given

WD1_COLUMNS = tuple(HEADER_DTYPES["WD1"])
WD2_COLUMNS = tuple(HEADER_DTYPES["WD2"])
# Packed, little-endian: 28 bytes.
WD2_HEADER = np.dtype([(name, dtype.newbyteorder("<")) for name, dtype in HEADER_DTYPES["WD2"].items()])

WD1_HEADER_SIZE = 24
WD2_SINGLE_CHANNEL_HEADER_SIZE = 24
WD2_MULTI_CHANNEL_HEADER_SIZE = 28
# Both formats keep a record's payload below 2 GiB; a WD1 event_size is an int32.
PAYLOAD_LIMIT = 1 << 31
WD1_MAX_SAMPLES = (np.iinfo(np.int32).max - WD1_HEADER_SIZE) // 2

# Bytes assembled before each write: large enough that the per-block work is
# nothing beside the copying, small enough to add little to the caller's memory.
BLOCK_BYTES = 32 << 20


@dataclass
class Records:
    """A file's records as words: header words per event, then each event's samples."""

    header_words: np.ndarray  # (events, header words)
    data_words: np.ndarray  # every sample of every event, in file order
    offsets: np.ndarray  # int64, events + 1: where each event's samples start in data_words
    regular: bool  # every event holds the same number of samples

    @property
    def events(self) -> int:
        return len(self.header_words)

    def record_words(self) -> np.ndarray:
        words: np.ndarray = self.header_words.shape[1] + np.diff(self.offsets)
        return words

    def words_at(self, start: int, count: int) -> np.ndarray | None:
        """The `count` words of the file from word `start`; None where the file ends first."""
        header_size = self.header_words.shape[1]
        record_starts = np.concatenate(([0], np.cumsum(self.record_words())))
        if start + count > record_starts[-1]:
            return None
        pieces, index, position = [], int(np.searchsorted(record_starts, start, side="right")) - 1, start
        while count > 0:
            within = position - int(record_starts[index])
            record = self.header_words[index, within:] if within < header_size else np.empty(0, self.data_words.dtype)
            data_start = int(self.offsets[index]) + max(within - header_size, 0)
            data = self.data_words[data_start:min(data_start + count, int(self.offsets[index + 1]))]
            piece = np.concatenate((record, data))[:count]
            pieces.append(piece)
            count, position, index = count - len(piece), position + len(piece), index + 1
        return np.concatenate(pieces)


def write(path: AnyPath, arrays: Any, reader_type: ReaderType | None = None, *, mode: str = "w",
          check_layout: bool = True) -> AnyPath:
    """Write event columns, in the forms `read` returns them, as a WD1 or WD2 file.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.
    arrays : mapping of str to array-like, pandas DataFrame or awkward Array
        The columns of `read`'s result for `reader_type`: the header keys, and
        ``"data"`` either regular (WD1: events x samples; WD2: events x channels x
        samples) or flat with ``"offsets"`` (events + 1 starts in ``data``).
        Integer columns may be of any integer type whose values fit the field;
        WD2 samples of another float type are rounded to float32. What
        ``read(library="pd")`` and ``read(library="ak")`` return is taken too:
        a DataFrame with a waveform per ``"data"`` cell, or an awkward Array of
        records, regular or variable-length.
    reader_type : {"WD1", "WD2"}, optional
        The format; by default the extension of `path` tells it, as for `read`.
        A WD2 file of one channel is written in the single-channel layout, of
        more channels in the multi-channel layout.
    mode : {"w", "a"}, default "w"
        ``"w"`` replaces an existing file: the new one is written beside it
        under a temporary name and takes its place, with its permissions, only
        once complete, so that a failed or interrupted write leaves the old
        file as it was. ``"a"`` appends the records to it (or creates it; a
        failed append cuts the file back): the file must be whole, in the same
        format and, for WD2, hold the same channel count, in the layout that
        the detection finds in the file once appended (unless `check_layout`
        is False); when it is not, nothing is written and the file is left as
        it was.
    check_layout : bool, default True
        WD2 only: refuse a file that the layout detection would not read back in
        its own layout. The detection looks at the first two records only: a
        multi-channel file whose first two events do not continue one another
        (counter + 1, same ``samples`` and ``sampling_period``), a file of one
        multi-channel record, or, rarely, a single-channel file whose first
        samples look like a multi-channel header would otherwise be written, but
        read back without ``channels=`` as other events, silently. False writes
        such a file anyway; read it with ``read(path, channels=N)``.

    Returns
    -------
    str or os.PathLike
        `path`, so that ``read(write(path, arrays, kind))`` reads the file back.

    Raises
    ------
    ValueError
        Nothing is written when a key is missing or unknown, a shape or length
        disagrees with the others, a value lies outside its field's range,
        ``event_size`` or ``samples`` disagrees with the samples, a record is
        larger than the format holds, or the layout check fails; with
        ``mode="a"``, when the file does not read as the format asked, has a
        format error, a record cut short at its end, or another channel count
        or layout.

    See Also
    --------
    read : reads the file back.

    Examples
    --------
    >>> import os, tempfile, vesk_arrays
    >>> run = vesk_arrays.read("examples/data/run_0003_multi.wd2")
    >>> first_ten = {key: value[:10] for key, value in run.items()}
    >>> path = vesk_arrays.write(os.path.join(tempfile.mkdtemp(), "first_ten.wd2"), first_ten)
    >>> vesk_arrays.read(path)["data"].shape
    (10, 4, 128)

    What ``read(library="pd")`` returns, and appended to:

    >>> events = vesk_arrays.read("examples/data/run_0001.wd1", library="pd")
    >>> path = vesk_arrays.write(os.path.join(tempfile.mkdtemp(), "twice.wd1"), events[:10])
    >>> path = vesk_arrays.write(path, events[10:20], mode="a")
    >>> vesk_arrays.num_entries(path)
    20
    """
    if mode not in ("w", "a"):
        raise ValueError(f'mode must be "w" (write) or "a" (append), not {mode!r}')
    text = path_text(path)
    reader_type = resolve_reader_type(text, reader_type)
    columns = event_arrays(arrays, reader_type)
    channel_count = 1
    if reader_type == "WD1":
        records = wd1_records(columns)
    else:
        records, channel_count = wd2_records(columns)
    if mode == "a" and os.path.exists(path) and os.path.getsize(path) > 0:
        append(path, text, records, reader_type, channel_count, check_layout)
        return path
    if reader_type == "WD2" and check_layout and records.events:
        check_detection(records, channel_count)
    write_replacing(text, records)
    return path


def write_replacing(text: str, records: Records) -> None:
    """Write the file into a temporary file beside it, moved over the old one only
    once complete: a write that fails or is interrupted leaves the old file as it was
    (a partial file would read back as a valid, shorter run)."""
    destination = os.path.realpath(text)  # through a link, as opening it would write
    if os.path.exists(destination) and not stat.S_ISREG(os.stat(destination).st_mode):
        with open(text, "wb") as file:  # a device or pipe cannot be replaced; a directory raises
            for block in record_blocks(records):
                file.write(block.data)
        return
    folder, name = os.path.split(destination)
    descriptor, temporary = new_file_beside(folder, name)
    try:
        with os.fdopen(descriptor, "wb") as file:
            for block in record_blocks(records):
                file.write(block.data)
            file.flush()
            os.fsync(file.fileno())
        if os.path.exists(destination):
            os.chmod(temporary, stat.S_IMODE(os.stat(destination).st_mode))
        os.replace(temporary, destination)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def new_file_beside(folder: str, name: str) -> tuple[int, str]:
    """An open descriptor and the path of a new, hidden file in `folder`, created
    with the permissions a new file gets (tempfile's are private to the owner)."""
    for _ in range(100):
        path = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.partial")
        try:
            return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name for a temporary file", folder)


def append(path: PathLike, text: str, records: Records, reader_type: str, channel_count: int,
           check_layout: bool) -> None:
    """Append `records` to the file at `path` once it is known to take them; on a
    failed write, cut the file back to its old end."""
    found = existing_file(path, text, reader_type, channel_count, check_layout)
    if found.error is not None or found.truncated_offset is not None:
        other = whole_reading(path, reader_type, channel_count)
        if other is not None:
            raise ValueError(f"{text}: the file does not read as {file_kind(reader_type, channel_count)}, "
                             f"as the appended records are: it reads whole as {other}")
    if found.error is not None:
        raise ValueError(f"{text}: cannot append to a file that cannot be read to its end: {found.error}")
    if found.truncated_offset is not None:
        raise ValueError(f"{text}: cannot append after the record cut short at byte {found.truncated_offset}: "
                         f"the appended records would be read as its missing bytes")
    if reader_type == "WD2" and check_layout and records.events:
        detected = appended_channel_count(path, found.size, records)
        if detected != channel_count:
            found_text = "no layout" if detected is None else f"{detected} channel(s)"
            raise ValueError(
                f"{text}: the WD2 layout detection would find {found_text} in the file with the records of "
                f"{channel_count} channel(s) appended: its one record and the first appended event do not "
                f"continue one another. Pass check_layout=False to append anyway")
    with open(path, "r+b") as file:
        file.seek(found.size)
        try:
            for block in record_blocks(records):
                file.write(block.data)
        except BaseException:
            file.truncate(found.size)
            raise


def existing_file(path: PathLike, text: str, reader_type: str, channel_count: int,
                  check_layout: bool) -> FileSummary:
    """The header scan of the file to append to, refusing another WD2 layout."""
    if reader_type == "WD1":
        return summary(path, "WD1")
    if check_layout:
        try:
            found = summary(path, "WD2")
        except LayoutError:
            pass  # a single record, whose layout the appended records tell
        else:
            whole = found.error is None and found.truncated_offset is None
            if whole and found.channel_count != channel_count:  # else: is it a WD2 file at all?
                raise ValueError(f"{text}: cannot append records of {channel_count} channel(s) to a file of "
                                 f"{found.channel_count} channel(s)")
    return summary(path, "WD2", channels=channel_count)


def whole_reading(path: PathLike, reader_type: str, channel_count: int) -> str | None:
    """What a file that does not read whole as `reader_type` of `channel_count`
    channels reads whole as instead, or None: then it is one of that kind whose
    end is damaged."""
    readings: tuple[tuple[str, dict[str, Any]], ...] = (("WD1", {}), ("WD2", {}), ("WD2", {"channels": 1}))
    for other_type, options in readings:
        try:
            found = summary(path, other_type, **options)
        except ValueError:  # a layout the detection cannot tell
            continue
        if ((other_type, found.channel_count) != (reader_type, channel_count) and found.events
                and found.error is None and found.truncated_offset is None):
            return file_kind(other_type, found.channel_count)
    return None


def file_kind(reader_type: str, channel_count: int) -> str:
    return "a WD1 file" if reader_type == "WD1" else f"a WD2 file of {channel_count} channel(s)"


def appended_channel_count(path: PathLike, size: int, records: Records) -> int | None:
    """The channel count that the layout detection finds in the file of `size`
    bytes followed by `records`; None when it fails."""
    with open(path, "rb") as file:
        def read_at(offset: int, count: int) -> bytes:
            file.seek(offset)
            present = file.read(max(min(count, size - offset), 0))
            if len(present) == count:
                return present
            # The detection reads whole words: a whole WD2 file ends on one.
            words = records.words_at((offset + len(present) - size) // 4, (count - len(present)) // 4)
            return b"" if words is None else present + words.tobytes()

        return _engine.detect_channel_count(read_at)


def event_arrays(arrays: Any, reader_type: str) -> Mapping[str, Any]:
    """The columns of `arrays`, which may also be a pandas DataFrame or an awkward
    Array as `read` returns them (recognised without importing either library)."""
    library = type(arrays).__module__.partition(".")[0]
    if library == "pandas" and hasattr(arrays, "columns"):
        return frame_columns(arrays, reader_type)
    if library == "awkward":
        return awkward_columns(sys.modules["awkward"], arrays)
    return arrays  # type: ignore[no-any-return]


def frame_columns(frame: Any, reader_type: str) -> dict[str, Any]:
    """A DataFrame's columns, its waveforms stacked when all have one shape, else flat with offsets."""
    columns = {str(name): frame[name].to_numpy() for name in frame.columns if name != "data"}
    if "data" not in frame.columns:
        return columns  # the check of keys names what is missing
    waveforms = [waveform_array(waveform) for waveform in frame["data"]]
    if not waveforms:
        columns["data"] = (np.empty((0, 0), np.uint16) if reader_type == "WD1" else np.empty((0, 1, 0), np.float32))
    elif len({waveform.shape for waveform in waveforms}) == 1:
        columns["data"] = np.stack(waveforms)
    else:
        columns["data"] = np.concatenate([waveform.reshape(-1) for waveform in waveforms])
        columns["offsets"] = np.concatenate(([0], np.cumsum([waveform.size for waveform in waveforms])))
    return columns


def waveform_array(cell: Any) -> np.ndarray:
    """One event's samples from a DataFrame cell: a WD2 waveform read back from
    Arrow or Parquet comes as an object array of channel rows."""
    waveform = np.asarray(cell)
    if waveform.dtype == object and waveform.ndim == 1 and len(waveform):
        waveform = np.stack([np.asarray(row) for row in waveform])
    return waveform


def awkward_columns(awkward: Any, array: Any) -> dict[str, Any]:
    """An awkward Array's fields, variable-length "data" made flat with offsets."""
    columns = {name: awkward.to_numpy(array[name]) for name in awkward.fields(array) if name != "data"}
    if "data" not in awkward.fields(array):
        return columns
    data = array["data"]
    try:
        columns["data"] = awkward.to_numpy(data)
    except ValueError:  # not regular
        values_per_event = awkward.num(data, axis=1)
        if data.ndim == 3:  # WD2: channel rows of each event's length
            values_per_event = awkward.sum(awkward.num(data, axis=2), axis=1)
        columns["data"] = awkward.to_numpy(awkward.flatten(data, axis=None))
        columns["offsets"] = np.concatenate(([0], np.cumsum(awkward.to_numpy(values_per_event))))
    return columns


def record_blocks(records: Records) -> Iterator[np.ndarray]:
    """The file's bytes in blocks of whole records of about BLOCK_BYTES each.

    Each block is a view of one buffer that the next block overwrites: reusing it
    spares the page faults of fresh memory, which cost more than the copying.
    """
    if not records.events:
        return
    header_size = records.header_words.shape[1]
    block_words = max(BLOCK_BYTES // records.data_words.itemsize, 1)
    if records.regular:
        record_words = header_size + int(records.offsets[1])
        rows = min(max(block_words // record_words, 1), records.events)
        buffer = np.empty((rows, record_words), records.data_words.dtype)
        data = records.data_words.reshape(records.events, record_words - header_size)
        for first in range(0, records.events, rows):
            block = buffer[:min(rows, records.events - first)]
            block[:, :header_size] = records.header_words[first:first + rows]
            block[:, header_size:] = data[first:first + rows]
            yield block
        return
    record_words = records.record_words()
    ends = np.cumsum(record_words)
    capacity = max(min(block_words, int(ends[-1])), int(record_words.max()))
    buffer = np.empty(capacity, records.data_words.dtype)
    first = 0
    while first < records.events:
        base = int(ends[first - 1]) if first else 0
        last = max(int(np.searchsorted(ends, base + capacity, side="right")), first + 1)
        block = buffer[:int(ends[last - 1]) - base]
        # Runs of header words and of samples, alternating: the mask that interleaves them.
        runs = np.empty(2 * (last - first), np.int64)
        runs[0::2] = header_size
        runs[1::2] = record_words[first:last] - header_size
        is_header = np.repeat(np.arange(len(runs)) % 2 == 0, runs)
        block[is_header] = records.header_words[first:last].ravel()
        block[~is_header] = records.data_words[records.offsets[first]:records.offsets[last]]
        yield block
        first = last


def wd1_records(arrays: Mapping[str, Any]) -> Records:
    events, columns, data, offsets = event_columns(arrays, WD1_COLUMNS, data_ndim=2)
    header = np.empty((events, len(WD1_COLUMNS)), "<i4")
    for index, name in enumerate(WD1_COLUMNS):
        header[:, index] = fitted(columns[name], np.dtype("<i4"), name)
    data = fitted(data, np.dtype("<u2"), "data")
    samples = np.diff(offsets) if data.ndim == 1 else np.full(events, data.shape[-1], np.int64)
    check_wd1_sizes(header[:, 0].astype(np.int64), samples)
    return Records(header.view("<u2"), data.reshape(-1), offsets, regular=data.ndim == 2)


def check_wd1_sizes(event_size: np.ndarray, samples: np.ndarray) -> None:
    events_where(samples > WD1_MAX_SAMPLES,
                 f"a WD1 record holds at most {WD1_MAX_SAMPLES} samples (its event_size is an int32)",
                 samples=samples)
    # The reader's payload rule: event_size - 24 rounded toward zero to even; 23 holds none.
    payload = np.where(event_size >= WD1_HEADER_SIZE, (event_size - WD1_HEADER_SIZE) // 2 * 2, 0)
    events_where((event_size < WD1_HEADER_SIZE - 1) | (payload != 2 * samples),
                 "event_size must be 24 + 2 x samples (or one more, or 23 for no samples)",
                 event_size=event_size, samples=samples)


def wd2_records(arrays: Mapping[str, Any]) -> tuple[Records, int]:
    events, columns, data, offsets = event_columns(arrays, WD2_COLUMNS, data_ndim=3)
    header = np.empty(events, WD2_HEADER)
    for name in WD2_COLUMNS:
        header[name] = fitted(columns[name], WD2_HEADER[name], name)
    data = fitted(data, np.dtype("<f4"), "data")
    samples = header["samples"].astype(np.int64)
    if data.ndim == 3:
        channel_count = data.shape[1]
        events_where(samples != data.shape[2], f"samples must be the data's {data.shape[2]} per channel",
                     samples=samples)
    else:
        channel_count = int(header["channels"][0]) if events else 1
        events_where(np.diff(offsets) != samples * channel_count,
                     f"an event holds samples x {channel_count} channels values", samples=samples,
                     values=np.diff(offsets))
    if events and channel_count < 1:
        raise ValueError(f"a WD2 file holds 1 channel or more, not {channel_count}")
    events_where(header["channels"] != channel_count,
                 f"channels must be the file's channel count, {channel_count}", channels=header["channels"])
    events_where(samples * channel_count * 4 >= PAYLOAD_LIMIT,
                 "a WD2 record holds less than 2 GiB of samples", samples=samples)
    header_size = WD2_MULTI_CHANNEL_HEADER_SIZE if channel_count >= 2 else WD2_SINGLE_CHANNEL_HEADER_SIZE
    header_words = header.view("<u4").reshape(events, WD2_HEADER.itemsize // 4)[:, :header_size // 4]
    return Records(header_words, data.reshape(-1).view("<u4"), offsets,
                   regular=data.ndim == 3), channel_count


def check_detection(records: Records, channel_count: int) -> None:
    """Refuse a WD2 file in which the layout detection would not find `channel_count`."""
    detected = detected_channel_count(records)
    if detected == channel_count:
        return
    if detected is None:
        reason = "the file ends before the second header the detection reads"
    elif channel_count >= 2:
        a, b = (records.header_words[index].view(WD2_HEADER)[0] for index in (0, 1))
        reason = (f"its first two events do not continue one another (event_counter {a['event_counter']} "
                  f"then {b['event_counter']}, samples {a['samples']} then {b['samples']}, "
                  f"sampling_period {a['sampling_period']} then {b['sampling_period']})")
    else:
        reason = "its first samples happen to read as a multi-channel header that the next record continues"
    found = "no layout" if detected is None else f"{detected} channel(s)"
    raise ValueError(
        f"the WD2 layout detection would find {found} in this file of {channel_count} channel(s): {reason}. "
        f"Pass check_layout=False to write it anyway, and read it back with channels={channel_count}")


def detected_channel_count(records: Records) -> int | None:
    """The channel count that the readers' layout detection finds in the file; None when it fails."""

    def read_at(offset: int, count: int) -> bytes:
        # The detection reads whole header words and skips whole samples.
        words = records.words_at(offset // 4, count // 4)
        return b"" if words is None else words.tobytes()

    return _engine.detect_channel_count(read_at)


def event_columns(arrays: Mapping[str, Any], header_names: tuple[str, ...],
                  data_ndim: int) -> tuple[int, dict[str, np.ndarray], np.ndarray, np.ndarray]:
    """The event count, the header columns, "data" and where each event's samples
    start in it, with keys and shapes checked."""
    keys = (*header_names, "data")
    missing = [name for name in keys if name not in arrays]
    unknown = sorted(set(arrays) - set(keys) - {"offsets"})
    if missing or unknown:
        faults = ([f"missing {missing}"] if missing else []) + ([f"unknown {unknown}"] if unknown else [])
        raise ValueError(f"the arrays must have exactly the keys {', '.join(map(repr, keys))} "
                         f'(and "offsets" for flat data): {"; ".join(faults)}')
    columns = {name: np.asarray(arrays[name]) for name in header_names}
    events = len(columns[header_names[0]])
    for name, column in columns.items():
        if column.shape != (events,):
            raise ValueError(f"{name!r} must be 1-D with one value per event ({events}), not of shape {column.shape}")
    data = np.asarray(arrays["data"])
    if "offsets" not in arrays:
        if data.ndim != data_ndim or len(data) != events:
            raise ValueError(f'"data" must have shape ({events}, {", ".join(["..."] * (data_ndim - 1))}) '
                             f'for {events} events, or be flat with "offsets"; its shape is {data.shape}')
        return events, columns, data, np.arange(events + 1, dtype=np.int64) * int(np.prod(data.shape[1:]))
    offsets = fitted(np.asarray(arrays["offsets"]), np.dtype(np.int64), "offsets")
    if data.ndim != 1 or offsets.shape != (events + 1,):
        raise ValueError(f'flat "data" is 1-D and "offsets" has events + 1 = {events + 1} entries; '
                         f'their shapes are {data.shape} and {offsets.shape}')
    if offsets[0] != 0 or offsets[-1] != len(data) or (np.diff(offsets) < 0).any():
        raise ValueError(f'"offsets" must rise from 0 to the length of "data" ({len(data)})')
    return events, columns, data, offsets


def fitted(values: np.ndarray, dtype: np.dtype, name: str) -> np.ndarray:
    """`values` as `dtype`, refusing what the field cannot hold exactly."""
    if values.dtype == dtype:
        return values
    if dtype.kind == "f" and values.dtype.kind == "f":
        with np.errstate(over="ignore"):
            converted = values.astype(dtype)
        if (np.isinf(converted) & np.isfinite(values)).any():
            raise ValueError(f"{name!r} holds values beyond the range of {dtype.name}")
        return converted
    if values.dtype.kind not in "biu" or dtype.kind == "f":
        raise ValueError(f"{name!r} must hold {'floats' if dtype.kind == 'f' else 'integers'}, not {values.dtype}")
    if values.size:
        low, high, info = int(values.min()), int(values.max()), np.iinfo(dtype)
        if low < info.min or high > info.max:
            bad = low if low < info.min else high
            raise ValueError(f"{name!r} holds {bad}, outside the field's range {info.min} to {info.max} ({dtype.name})")
    return values.astype(dtype)


def events_where(bad: np.ndarray, rule: str, **columns: np.ndarray) -> None:
    """Raise ValueError naming the first event where `bad` holds, with its values."""
    if not bad.any():
        return
    entry = int(np.argmax(bad))
    values = ", ".join(f"{name} {int(column[entry])}" for name, column in columns.items())
    raise ValueError(f"event {entry} ({values}): {rule}")


