"""convert: one run written batch by batch as Parquet, HDF5 or zarr, its header columns
and samples exactly as `read` returns them, for colleagues who read those formats.
"""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import stat
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple, Type, TypeVar, Union

import numpy as np

from ._libraries import channel_row_offsets, optional_module
from ._reading import HEADER_DTYPES, Arrays, FileSummary, PathLike, ReaderType, iterate, summary
from ._reading import _path_text as path_text

AnyPath = TypeVar("AnyPath", bound=PathLike)  # convert returns the destination as it was given

# A chunk of HDF5 and zarr arrays holds about this much: large enough for fast
# whole-chunk writes and reads, small enough that reading a few events stays cheap.
CHUNK_BYTES = 1 << 20
# Arrow's list offsets are int32: a batch of more values is written in pieces.
LIST_VALUES_LIMIT = 2**31 - 1


@dataclass(frozen=True)
class Plan:
    """What the destination's columns look like, decided from the run's header scan
    before any batch is read, so that no batch has to be held to learn it."""

    reader_type: str
    channel_count: int
    regular: bool  # every event holds the same number of samples
    samples: int  # per channel, when regular
    events: int
    source: str
    source_size: int

    @classmethod
    def of(cls, found: FileSummary) -> "Plan":
        regular = found.events == 0 or found.samples_min == found.samples_max
        return cls(found.reader_type, found.channel_count, regular, found.samples_min or 0, found.events,
                   os.path.basename(found.path), found.size)

    @property
    def header_dtypes(self) -> Dict[str, "np.dtype[Any]"]:
        return HEADER_DTYPES[self.reader_type]

    @property
    def sample_dtype(self) -> "np.dtype[Any]":
        return np.dtype(np.uint16 if self.reader_type == "WD1" else np.float32)

    @property
    def event_shape(self) -> Tuple[int, ...]:
        """The shape of one event's samples in regular data."""
        if self.reader_type == "WD1":
            return (self.samples,)
        return (self.channel_count, self.samples)

    @property
    def metadata(self) -> Dict[str, Union[str, int]]:
        """The file metadata every destination carries."""
        if self.reader_type == "WD1":
            layout = "WD1"
        else:
            layout = "multi-channel" if self.channel_count >= 2 else "single-channel"
        return {"format": self.reader_type, "layout": layout, "channel_count": self.channel_count,
                "data": "regular" if self.regular else "flat", "events": self.events,
                "source": self.source, "source_size": self.source_size}

    def columns(self, batch: Arrays) -> Arrays:
        """The batch in the destination's layout: regular data as the plan's shape,
        flat data with "offsets" for an irregular run (whose batches may be regular)."""
        if not self.regular:
            return flattened(batch, self)
        if "offsets" in batch or batch["data"].shape[1:] != self.event_shape:
            raise ValueError(f"{self.source}: the run's events changed while it was converted "
                             f"(samples of shape {self.event_shape} expected, a batch holds others)")
        return batch


def flattened(columns: Arrays, plan: Plan) -> Arrays:
    """Columns with flat "data" and "offsets", whatever their data's shape."""
    if "offsets" in columns:
        return columns
    data = columns["data"]
    flat = {name: columns[name] for name in plan.header_dtypes}
    flat["data"] = data.reshape(-1)
    flat["offsets"] = np.arange(len(data) + 1, dtype=np.int64) * int(np.prod(data.shape[1:]))
    return flat


def chunk_rows(row_bytes: int) -> int:
    return max(CHUNK_BYTES // max(row_bytes, 1), 1)


class ParquetSink:
    """Header columns of their own types, and "data" a fixed-size list per event
    (WD2: of fixed-size lists per channel) for a regular run, else a list
    (WD2: a fixed-size list of channel rows of the event's length).

    Events of no samples are lists too: pyarrow reads back no fixed-size list of size 0.
    """

    def __init__(self, path: str, plan: Plan, compression: Optional[str]) -> None:
        pa = self.pa = optional_module("pyarrow", "parquet")
        parquet = optional_module("pyarrow.parquet", "parquet")
        self.plan = plan
        self.fixed = plan.regular and plan.samples > 0
        values = pa.from_numpy_dtype(plan.sample_dtype)
        if plan.reader_type == "WD1":
            data_type = pa.list_(values, plan.samples) if self.fixed else pa.list_(values)
        else:
            rows = pa.list_(values, plan.samples) if self.fixed else pa.list_(values)
            data_type = pa.list_(rows, plan.channel_count)
        fields = [pa.field(name, pa.from_numpy_dtype(dtype), nullable=False)
                  for name, dtype in plan.header_dtypes.items()]
        self.schema = pa.schema([*fields, pa.field("data", data_type, nullable=False)],
                                metadata={key: str(value) for key, value in plan.metadata.items()})
        if compression not in (None, "none"):
            try:
                available = pa.Codec.is_available(compression)
            except ValueError:
                available = False
            if not available:
                raise ValueError(f"Parquet compression {compression!r} is none that pyarrow knows here")
        # Dictionaries and page statistics serve the header columns; on samples
        # they only cost time (a fifth of the writing, for dictionaries).
        headers = list(plan.header_dtypes)
        self.writer = parquet.ParquetWriter(path, self.schema, compression=compression or "snappy",
                                            use_dictionary=headers, write_statistics=headers)

    def write(self, columns: Arrays) -> None:
        if not self.fixed:
            columns = flattened(columns, self.plan)
        for piece in self.pieces(columns):
            arrays = [self.pa.array(piece[name]) for name in self.plan.header_dtypes]
            table = self.pa.Table.from_arrays([*arrays, self.data(piece)], schema=self.schema)
            self.writer.write_table(table)

    def pieces(self, columns: Arrays) -> Iterator[Arrays]:
        """The batch in pieces whose flat samples fit Arrow's int32 list offsets."""
        if self.fixed or columns["offsets"][-1] <= LIST_VALUES_LIMIT:
            yield columns
            return
        offsets = columns["offsets"]
        first = 0
        while first < len(offsets) - 1:
            last = max(int(np.searchsorted(offsets, offsets[first] + LIST_VALUES_LIMIT, side="right")) - 1,
                       first + 1)
            piece = {name: columns[name][first:last] for name in self.plan.header_dtypes}
            piece["data"] = columns["data"][offsets[first]:offsets[last]]
            piece["offsets"] = offsets[first:last + 1] - offsets[first]
            yield piece
            first = last

    def data(self, columns: Arrays) -> Any:
        pa, plan = self.pa, self.plan
        values = pa.array(columns["data"].reshape(-1))
        if self.fixed:
            for size in reversed(plan.event_shape):
                values = pa.FixedSizeListArray.from_arrays(values, size)
            return values
        if plan.reader_type == "WD1":
            return pa.ListArray.from_arrays(pa.array(columns["offsets"].astype(np.int32)), values)
        row_offsets = channel_row_offsets(columns, plan.channel_count).astype(np.int32)
        rows = pa.ListArray.from_arrays(pa.array(row_offsets), values)
        return pa.FixedSizeListArray.from_arrays(rows, plan.channel_count)

    def finish(self) -> None:
        pass  # each batch is a row group of its own, written as it comes

    def close(self) -> None:
        self.writer.close()


class Column:
    """One growing destination array, written in whole chunks as far as the values
    given reach; the rest (less than a chunk) waits for the next batch. Writes that
    start and end inside a chunk would read, rewrite and recompress it each time."""

    def __init__(self, array: Any, chunk: int, append: Callable[[Any, np.ndarray], None]) -> None:
        self.array, self.chunk, self.append = array, chunk, append
        self.waiting: Optional[np.ndarray] = None

    def add(self, values: np.ndarray) -> None:
        if self.waiting is not None:
            missing = self.chunk - len(self.waiting)
            if len(values) < missing:
                self.waiting = np.concatenate((self.waiting, values))
                return
            self.append(self.array, np.concatenate((self.waiting, values[:missing])))
            values = values[missing:]
        whole = len(values) // self.chunk * self.chunk
        if whole:
            self.append(self.array, values[:whole])
        # A copy, so that the batch's memory goes with the batch.
        self.waiting = values[whole:].copy() if whole < len(values) else None

    def finish(self) -> None:
        if self.waiting is not None:
            self.append(self.array, self.waiting)
            self.waiting = None


class ArraySink:
    """One array per column, grown batch by batch: "data" events x samples (WD1) or
    events x channels x samples (WD2) for a regular run, else flat with "offsets"
    (events + 1 starts in "data"). The layout HDF5 and zarr share."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan
        self.columns: Dict[str, Column] = {}
        for name, dtype in plan.header_dtypes.items():
            self.add_column(name, dtype, (), chunk_rows(dtype.itemsize))
        if plan.regular:
            row_bytes = int(np.prod(plan.event_shape)) * plan.sample_dtype.itemsize
            self.add_column("data", plan.sample_dtype, plan.event_shape, chunk_rows(row_bytes))
        else:
            self.add_column("data", plan.sample_dtype, (), chunk_rows(plan.sample_dtype.itemsize))
            self.add_column("offsets", np.dtype(np.int64), (), chunk_rows(8))
            self.columns["offsets"].add(np.zeros(1, np.int64))
            self.values_written = 0
        self.set_metadata(plan.metadata)

    def add_column(self, name: str, dtype: "np.dtype[Any]", event_shape: Tuple[int, ...], rows: int) -> None:
        # A chunk holds whole events; an axis of 0 samples still needs chunks of 1.
        array = self.create(name, dtype, (0, *event_shape), (rows, *(max(size, 1) for size in event_shape)))
        self.columns[name] = Column(array, rows, self.append)

    def write(self, columns: Arrays) -> None:
        for name, column in self.columns.items():
            if name == "offsets":
                column.add(columns["offsets"][1:] + self.values_written)
                self.values_written += int(columns["offsets"][-1])
            else:
                column.add(columns[name])

    def finish(self) -> None:
        for column in self.columns.values():
            column.finish()

    def create(self, name: str, dtype: "np.dtype[Any]", shape: Tuple[int, ...], chunks: Tuple[int, ...]) -> Any:
        raise NotImplementedError

    def append(self, array: Any, values: np.ndarray) -> None:
        raise NotImplementedError

    def set_metadata(self, metadata: Dict[str, Union[str, int]]) -> None:
        raise NotImplementedError


class HDF5Sink(ArraySink):
    def __init__(self, path: str, plan: Plan, compression: Optional[str]) -> None:
        h5py = optional_module("h5py", "hdf5")
        self.options = {} if compression in (None, "none") else {"compression": compression}
        # Datasets listed in the order of read's keys, not by name.
        self.file = h5py.File(path, "w", track_order=True)
        try:
            super().__init__(plan)
        except BaseException:
            self.file.close()
            raise

    def create(self, name: str, dtype: "np.dtype[Any]", shape: Tuple[int, ...], chunks: Tuple[int, ...]) -> Any:
        # Only the events axis grows; an axis of 0 samples is given room to hold chunks of 1.
        maxshape = (None, *(size or None for size in shape[1:]))
        return self.file.create_dataset(name, shape=shape, maxshape=maxshape, dtype=dtype, chunks=chunks,
                                        **self.options)

    def append(self, array: Any, values: np.ndarray) -> None:
        start = array.shape[0]
        array.resize(start + len(values), axis=0)
        array[start:] = values

    def set_metadata(self, metadata: Dict[str, Union[str, int]]) -> None:
        self.file.attrs.update(metadata)

    def close(self) -> None:
        self.file.close()


class ZarrSink(ArraySink):
    def __init__(self, path: str, plan: Plan, compression: Optional[str]) -> None:
        self.zarr = zarr_module()
        self.compressors = zarr_compressors(self.zarr, compression)
        self.group = self.zarr.open_group(path, mode="w", zarr_format=3)
        super().__init__(plan)

    def create(self, name: str, dtype: "np.dtype[Any]", shape: Tuple[int, ...], chunks: Tuple[int, ...]) -> Any:
        return self.group.create_array(name, shape=shape, dtype=dtype, chunks=chunks,
                                       compressors=self.compressors)

    def append(self, array: Any, values: np.ndarray) -> None:
        array.append(values, axis=0)

    def set_metadata(self, metadata: Dict[str, Union[str, int]]) -> None:
        self.group.attrs.update(metadata)

    def close(self) -> None:
        pass  # every write goes to the store as it is made


def zarr_module() -> Any:
    zarr = optional_module("zarr", "zarr")
    if int(zarr.__version__.split(".")[0]) < 3:
        raise ImportError(f'writing zarr needs zarr 3 or later, not {zarr.__version__}: pip install "vesk[zarr]"')
    return zarr


# Names of the zarr codecs that `compression=` may choose.
ZARR_CODECS = {"zstd": "ZstdCodec", "gzip": "GzipCodec", "blosc": "BloscCodec"}


def zarr_compressors(zarr: Any, compression: Optional[str]) -> Any:
    if compression is None:
        return "auto"
    if compression == "none":
        return None
    if compression not in ZARR_CODECS:
        raise ValueError(f"zarr compression must be one of {', '.join(map(repr, ['none', *ZARR_CODECS]))}, "
                         f"not {compression!r}")
    return getattr(zarr.codecs, ZARR_CODECS[compression])()


SINKS: Dict[str, Type[Any]] = {".parquet": ParquetSink, ".h5": HDF5Sink, ".hdf5": HDF5Sink, ".zarr": ZarrSink}
# The library each destination needs and the extra that installs it: checked before
# anything is read or written.
LIBRARIES = {ParquetSink: ("pyarrow.parquet", "parquet"), HDF5Sink: ("h5py", "hdf5")}


def sink_type(destination: str) -> Type[Any]:
    suffix = os.path.splitext(destination.rstrip(os.sep))[1].lower()
    if suffix not in SINKS:
        raise ValueError(f"cannot tell the format to write from the suffix of {destination!r}: "
                         f"use one of {', '.join(SINKS)}")
    found = SINKS[suffix]
    if found is ZarrSink:
        zarr_module()
    else:
        optional_module(*LIBRARIES[found])
    return found


def convert(source: PathLike, destination: AnyPath, reader_type: Optional[ReaderType] = None, *,
            channels: Optional[int] = None, step_size: Union[int, str] = "100 MB",
            progress: Optional[bool] = None, compression: Optional[str] = None,
            overwrite: bool = False) -> AnyPath:
    """Write one run as Parquet, HDF5 or zarr, batch by batch.

    The destination's suffix chooses the format: ``.parquet`` (pyarrow), ``.h5``
    or ``.hdf5`` (h5py), ``.zarr`` (zarr 3, a directory). Every value is the one
    ``read`` returns, of the same type. Parquet holds the header columns and
    ``data``, a fixed-size list per event where the run's events hold the same
    number of samples (WD2: a fixed-size list of channels, each of samples),
    else a list (WD2: a fixed-size list of channel rows). HDF5 and zarr hold an
    array per column of ``read``'s result: ``data`` of shape (events, samples)
    or (events, channels, samples), or flat with ``offsets``. The file metadata
    (Parquet key-value metadata, HDF5 and zarr attributes) says ``format``,
    ``layout``, ``channel_count``, ``data`` (``"regular"`` or ``"flat"``),
    ``events``, ``source`` (the run's file name) and ``source_size`` (bytes).

    The run's header scan (as in ``summary``) decides the layout first; then it
    is read with ``iterate``, so memory stays near one batch for a run of any
    size. The destination is written under a temporary name beside it and takes
    its name only once complete: a failed or interrupted conversion leaves
    nothing behind.

    Parameters
    ----------
    source : str or os.PathLike
        The run, as for ``read``.
    destination : str or os.PathLike
        The file (or zarr directory) to write.
    reader_type : {"WD1", "WD2"}, optional
        The run's format; by default its extension tells it.
    channels : int, optional
        WD2 only: the channel count instead of detecting the layout, as for ``read``.
    step_size : int or str, default "100 MB"
        Events per batch, or the memory of records a batch may take, as for ``iterate``.
    progress : bool, optional
        Show a progress bar (tqdm) on standard error. By default it shows when
        standard error is a terminal and tqdm is installed; True needs tqdm.
    compression : str, optional
        ``"none"``, or a codec of the destination's library: Parquet's
        (``"snappy"``, the default, ``"zstd"``, ``"gzip"``, ...), HDF5's
        (``"gzip"``, ``"lzf"``; uncompressed by default), zarr's (``"zstd"``,
        the default, ``"gzip"``, ``"blosc"``).
    overwrite : bool, default False
        Replace an existing destination (a zarr directory only when it holds a
        zarr store). The source itself is never replaced.

    Returns
    -------
    The destination, as it was given.

    Raises
    ------
    ValueError
        The destination's suffix is none of the formats, it is the source, the
        source is a pipe or device (it is read twice), or the compression is
        unknown.
    FileNotFoundError
        The source or the destination's folder does not exist.
    FileExistsError
        The destination exists and `overwrite` is False.
    ImportError
        The destination's library (or tqdm, for ``progress=True``) is missing;
        the message names the extra that installs it.
    FormatError
        The run holds a record that cannot be read; nothing is written.

    See Also
    --------
    write : writes what is read back from the destination as the run again.

    Examples
    --------
    >>> import os, tempfile, h5py, vesk_arrays
    >>> folder = tempfile.mkdtemp()
    >>> path = vesk_arrays.convert("examples/data/run_0001.wd1", os.path.join(folder, "run_0001.h5"))
    >>> with h5py.File(path) as file:
    ...     file.attrs["format"], file["data"].shape == vesk_arrays.read("examples/data/run_0001.wd1")["data"].shape
    ('WD1', True)
    """
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {type(progress).__name__}")
    if not isinstance(overwrite, bool):
        raise TypeError(f"overwrite must be True or False, not {type(overwrite).__name__}")
    if compression is not None and not isinstance(compression, str):
        raise TypeError(f"compression must be a str or None, not {type(compression).__name__}")
    source_text, destination_text = path_text(source), path_text(destination)
    found_sink = sink_type(destination_text)
    check_source(source_text)
    check_destination(source_text, destination_text, overwrite)
    batches = iterate(source, reader_type, step_size=step_size, channels=channels)
    found = summary(source, reader_type, channels=channels)
    if found.error is not None:
        raise found.error
    plan = Plan.of(found)
    bar = progress_bar(progress, plan.events, os.path.basename(destination_text))
    try:
        with staged(destination_text) as staged_path:
            sink = found_sink(staged_path, plan, compression)
            try:
                written = 0
                for batch in batches:
                    sink.write(plan.columns(batch))
                    written += len(batch["event_counter"])
                    if bar is not None:
                        bar.update(len(batch["event_counter"]))
                if written != plan.events:
                    raise ValueError(f"{source_text}: the run changed while it was converted: its header scan "
                                     f"found {plan.events} events, its reading {written}")
                sink.finish()
            finally:
                sink.close()
    finally:
        if bar is not None:
            bar.close()
    return destination


def check_source(source: str) -> None:
    """Refuse a local source that cannot be read twice, as the header scan and the batches read it."""
    if os.path.exists(source) and not os.path.isdir(source) and not stat.S_ISREG(os.stat(source).st_mode):
        raise ValueError(f"{source}: convert reads the run twice (a scan of its headers, then its batches), "
                         f"which a pipe or device cannot be; copy it to a file first")


def check_destination(source: str, destination: str, overwrite: bool) -> None:
    if not os.path.lexists(destination):
        return
    if os.path.exists(source) and os.path.exists(destination) and os.path.samefile(source, destination):
        raise ValueError(f"{destination!r} is the source run itself; it is never replaced")
    if not overwrite:
        raise FileExistsError(errno.EEXIST, "the destination exists; pass overwrite=True to replace it",
                              destination)
    if os.path.isdir(destination) and not os.path.isfile(os.path.join(destination, "zarr.json")):
        raise IsADirectoryError(errno.EISDIR, "the destination is a directory that holds no zarr store; "
                                "it is not replaced", destination)


@contextlib.contextmanager
def staged(destination: str) -> Iterator[str]:
    """A path in a temporary folder beside `destination`, moved to `destination`
    once the block ends without an error, and removed if it raises."""
    parent, name = os.path.split(os.path.abspath(destination.rstrip(os.sep)))
    if not os.path.isdir(parent):
        raise FileNotFoundError(errno.ENOENT, "the destination's folder does not exist", parent)
    folder = tempfile.mkdtemp(prefix=f".{name}.", suffix=".partial", dir=parent)
    try:
        path = os.path.join(folder, name)
        yield path
        move_into_place(path, destination, os.path.join(folder, f"previous-{name}"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def move_into_place(path: str, destination: str, aside: str) -> None:
    """Move `path` to `destination` so that a complete copy, old or new, is there
    at every moment.

    A file replaces a file (or a link) in one step. A directory cannot be replaced
    over one that is not empty, nor a file by a directory or the reverse: the old
    one is first renamed to `aside` (which the caller removes), and renamed back
    if the new one cannot be moved in.
    """
    is_directory = os.path.isdir(destination) and not os.path.islink(destination)
    if not os.path.lexists(destination) or (not is_directory and not os.path.isdir(path)):
        os.replace(path, destination)
        return
    os.replace(destination, aside)
    try:
        os.replace(path, destination)
    except BaseException:
        os.replace(aside, destination)
        raise


def progress_bar(progress: Optional[bool], events: int, description: str) -> Any:
    """A tqdm bar counting events, or None when there is to be none."""
    if progress is False or (progress is None and not (sys.stderr is not None and sys.stderr.isatty())):
        return None
    try:
        tqdm = optional_module("tqdm", "progress")
    except ImportError:
        if progress is None:
            return None  # a bar asked for by default is a nicety, not a reason to fail
        raise
    return tqdm.tqdm(total=events, unit=" events", unit_scale=True, desc=description, file=sys.stderr,
                     leave=False)
