"""Many files as one Dask DataFrame, computed on a cluster a batch at a time.

The graph holds absolute paths or URLs and the user's function, never events: each task
opens its files itself, iterates them in batches of `step_size` and keeps only
one row per event (the header columns and what `per_event` computes from the
batch's waveforms), so a task's memory stays near one batch plus its rows.
"""

from __future__ import annotations

import importlib
import logging
import os
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _pulses, _reading, _sources
from ._damage import skips_damage
from ._errors import FormatError
from ._pulses import Pulses
from ._reading import HEADER_DTYPES, Arrays, PathLike, ReaderType

if TYPE_CHECKING:
    from dask.dataframe import DataFrame as DaskDataFrame

PandasDataFrame = Any  # pandas ships no type hints of its own
PerEvent = Callable[[Arrays], Any]

# Every row says where it came from, so an interesting event can be read again
# with read(path, entry_start=entry, entry_stop=entry + 1). The path is a
# categorical of all the paths: a small code per row, not a string.
SOURCE_COLUMNS = ("path", "entry")
SAMPLE_EVENTS = 2  # read on the client to learn the dtypes of per_event's columns
# Opening a file and making its rows costs about as much as reading this many
# bytes; Dask's own cost per task, a few milliseconds, about as much as this many.
FILE_COST_BYTES = 100_000
SMALLEST_PARTITION = 4_000_000
ON_ERROR = ("raise", "skip")
# Where a task names the files that on_error="skip" left out.
LOG = logging.getLogger("vesk_arrays")


def dask(paths: PathLike | Iterable[PathLike], reader_type: ReaderType | None = None, *,
         step_size: int | str = "100 MB", channels: int | None = None,
         per_event: PerEvent | None = None, meta: Any = None,
         partition_size: int | str = "256 MB", pulses: Pulses | None = None,
         layout: str | None = None, data: bool = True, storage_options: Mapping[str, Any] | None = None,
         on_damage: str = "raise", on_error: str = "raise") -> DaskDataFrame:
    """A Dask DataFrame of one row per event of all `paths`, in file order.

    Only paths and URLs travel to the workers, paths made absolute: each task opens its files
    itself, iterates them in batches of `step_size` and keeps only the rows, so
    a task's memory stays near one batch plus its rows. Consecutive files are
    grouped into partitions: enough of them for every thread of the current Dask
    client (or every core), none larger than `partition_size` bytes but a file
    that is larger on its own.

    Parameters
    ----------
    paths : str, bytes, os.PathLike, or an iterable of them
        The files, all of one format: paths, URLs that fsspec opens, and glob
        patterns, expanded here in sorted order (one that matches nothing
        raises ``FileNotFoundError``). Each worker opens its URLs itself.
    reader_type : {"WD1", "WD2"}, optional
        Their format; by default the extensions tell it.
    step_size : int or str, default "100 MB"
        The batches each task reads, as in `iterate`.
    channels : int, optional
        WD2 only: the channel count of every file, as in `read`.
    per_event : callable, optional
        ``per_event(batch)`` gets each batch as `iterate` yields it (a dict with
        ``"data"``, and ``"offsets"`` where the batch is ragged; the features
        instead with `pulses`) and returns a dict of 1-D arrays, or a pandas
        DataFrame, of one value per event: the collection's further columns.
    meta : pandas.DataFrame or mapping of str to dtype, optional
        The dtypes of `per_event`'s columns. By default `per_event` is called on
        the first events of the first file that has any, read here, to learn them.
    partition_size : int or str, default "256 MB"
        The bytes of files a partition holds at most, as a number or a size such
        as ``"1 GB"``.
    pulses : Pulses, optional
        Measure each event's pulses, as in `read`: the features become columns
        after the header fields. A WD1 feature is one column of its name; a WD2
        feature one column per channel of the layout, ``amplitude_0``,
        ``amplitude_1``, ..., whose count is `channels` or else the first file's
        (a file of another count raises ``ValueError`` from ``.compute()``).
    layout : {None, "single", "multi"}, optional
        WD2 only: the layout of every file, as in `read`.
    data : bool, default True
        False reads the header columns alone; `per_event` then gets batches
        without samples.
    storage_options : mapping, optional
        For fsspec's filesystem of the URLs, on the client and on every worker.
    on_damage : {"raise", "skip"}, default "raise"
        ``"skip"`` reads past damage in each file, as `read` does; ``entry``
        then counts the events returned.
    on_error : {"raise", "skip"}, default "raise"
        ``"skip"`` leaves out, whole, a file that cannot be opened or read
        (missing, unreadable, a format error). Each one left out is logged as a
        warning by the logger ``"vesk_arrays"`` of the process that read it,
        which on a distributed cluster ``client.forward_logging("vesk_arrays")``
        brings to the client.

    Returns
    -------
    dask.dataframe.DataFrame
        Columns ``path`` (absolute, a categorical) and ``entry`` (the event's
        index in its file), the header fields with the formats' dtypes, then the
        pulse features with `pulses`, then the columns of `per_event`.

    Raises
    ------
    ImportError
        Without Dask's DataFrame (``pip install "vesk[dask]"``).
    ValueError, TypeError
        For arguments that make no sense, files of more than one format, or
        `per_event` columns that would hide the header columns.
    FormatError, OSError
        For a file that cannot be read: from ``.compute()``, or from here for the
        file read to learn the dtypes of `per_event`. An exception raised by
        `per_event` carries a note naming the file and the batch.

    See Also
    --------
    iterate : the batches that each task reads.

    Examples
    --------
    >>> import numpy as np, vesk_arrays
    >>> def height(batch):
    ...     data = batch["data"].astype(np.float64)
    ...     return {"height": data.max(axis=1) - np.median(data[:, :8], axis=1)}
    >>> events = vesk_arrays.dask(["examples/data/run_0001.wd1"], per_event=height,
    ...                           meta={"height": np.float64})
    >>> table = events.compute(scheduler="synchronous")
    >>> len(table), list(table.columns[:3]), bool(table["height"].gt(0).all())
    (100, ['path', 'entry', 'event_size'], True)
    """
    dd, pd = _dataframe_modules()
    paths = _absolute_paths(_sources.expand(paths, storage_options))
    _reading._data_flag(data)
    reader_type = _common_reader_type(paths, reader_type)
    # Bad arguments fail here, not on every worker.
    _reading.parse_step_size(step_size)
    _reading._wd2_layout(reader_type, channels, layout)
    _pulses.checked(pulses)
    skips_damage(on_damage)
    if on_error not in ON_ERROR:
        raise ValueError(f"on_error must be 'raise' or 'skip', not {on_error!r}")
    path_dtype = pd.CategoricalDtype(list(dict.fromkeys(paths)))
    columns: dict[str, Any] = {"path": path_dtype, "entry": np.dtype(np.int64), **HEADER_DTYPES[reader_type]}
    features = ({} if pulses is None
                else _feature_dtypes(pulses, paths[0], reader_type, channels, layout, storage_options))
    columns.update(features)
    if per_event is not None:
        computed = _per_event_dtypes(meta, per_event, paths, reader_type, channels, pulses, layout, data,
                                     storage_options, on_damage)
        taken = sorted(set(computed) & set(columns))
        if taken:
            raise ValueError(f"per_event's columns {taken} would hide the columns of the same names")
        columns.update(computed)
    empty = pd.DataFrame({name: pd.Series([], dtype=dtype) for name, dtype in columns.items()})
    options = dict(storage_options or {})
    task = PartitionReader(reader_type, step_size, channels, per_event, columns, pulses, tuple(features), layout,
                           data, options, on_damage, on_error)
    groups = _group_by_size(paths, _partition_bytes(partition_size))
    collection: DaskDataFrame = dd.from_map(task, groups, meta=empty, label="vesk-arrays",
                                            enforce_metadata=False)
    return collection


class PartitionReader:
    """What one task runs: reads a group of files into one DataFrame.

    A class rather than a closure so that it pickles by reference wherever
    `vesk_arrays` is installed, carrying only its few settings.
    """

    def __init__(self, reader_type: ReaderType, step_size: int | str, channels: int | None,
                 per_event: PerEvent | None, dtypes: dict[str, Any], pulses: Pulses | None = None,
                 feature_names: tuple[str, ...] = (), layout: str | None = None, data: bool = True,
                 storage_options: dict[str, Any] | None = None, on_damage: str = "raise",
                 on_error: str = "raise"):
        self.reader_type = reader_type
        self.data = data
        self.storage_options = storage_options or {}
        self.on_damage = on_damage
        self.on_error = on_error
        self.step_size = step_size
        self.channels = channels
        self.layout = layout
        self.per_event = per_event
        self.dtypes = dtypes
        self.pulses = pulses
        self.feature_names = feature_names
        fixed = len(SOURCE_COLUMNS) + len(HEADER_DTYPES[reader_type]) + len(feature_names)
        self.per_event_names = tuple(dtypes)[fixed:]

    def __call__(self, paths: tuple[str, ...]) -> PandasDataFrame:
        pd = importlib.import_module("pandas")
        pieces: dict[str, list[np.ndarray]] = {name: [] for name in self.dtypes}
        path_codes = {path: code for code, path in enumerate(self.dtypes["path"].categories)}
        for path in paths:
            try:
                file_pieces = self._file_pieces(path, path_codes[path])
            except (OSError, FormatError) as error:
                if self.on_error != "skip":
                    raise
                LOG.warning("vesk_arrays.dask left out %s: %s", path, error)
                continue
            for name, parts in file_pieces.items():
                pieces[name].extend(parts)
        columns: dict[str, Any] = {name: _concatenate(parts, self.dtypes[name])
                                   for name, parts in pieces.items() if name != "path"}
        columns["path"] = pd.Categorical.from_codes(_concatenate(pieces["path"], np.dtype(np.int32)),
                                                    dtype=self.dtypes["path"])
        return pd.DataFrame(columns, columns=list(self.dtypes))

    def _file_pieces(self, path: str, path_code: int) -> dict[str, list[np.ndarray]]:
        """The columns of one file's rows, in pieces of a batch each."""
        pieces: dict[str, list[np.ndarray]] = {name: [] for name in self.dtypes}
        entry = 0
        for batch in _reading.iterate(path, self.reader_type, step_size=self.step_size,
                                      channels=self.channels, pulses=self.pulses, layout=self.layout,
                                      data=self.data, storage_options=self.storage_options,
                                      on_damage=self.on_damage):
            events = len(batch["event_counter"])
            pieces["path"].append(np.full(events, path_code, dtype=np.int32))
            pieces["entry"].append(np.arange(entry, entry + events, dtype=np.int64))
            entry += events
            for name in HEADER_DTYPES[self.reader_type]:
                # Each header column is an allocation of its own: keeping it
                # until the concatenation keeps none of the samples alive.
                pieces[name].append(batch[name])
            if self.pulses is not None:
                for name, values in self._feature_columns(batch, path).items():
                    pieces[name].append(values)
            if self.per_event is not None:
                for name, values in self._per_event_columns(batch, path, entry - events).items():
                    pieces[name].append(values)
        return pieces

    def _feature_columns(self, batch: dict[str, np.ndarray], path: str) -> dict[str, np.ndarray]:
        columns = {name: values for key in _pulses.FEATURE_DTYPES if key in batch
                   for name, values in _pulses.flat_columns(key, batch[key])}
        if tuple(columns) != self.feature_names:
            assert self.pulses is not None
            found, expected = (len(names) // len(self.pulses.features) for names in (columns, self.feature_names))
            raise ValueError(f"{path} is read with {found} channels where the collection's first file has "
                             f"{expected}; make one collection per layout, or pass channels=")
        return columns

    def _per_event_columns(self, batch: dict[str, np.ndarray], path: str,
                           first_entry: int) -> dict[str, np.ndarray]:
        assert self.per_event is not None
        try:
            result = self.per_event(batch)
        except Exception as error:
            _add_note(error, f"in per_event on {path}, the events entry_start={first_entry}, "
                             f"entry_stop={first_entry + len(batch['event_counter'])}")
            raise
        values = _columns_of(result)
        if tuple(values) != self.per_event_names:
            raise ValueError(f"per_event returned the columns {list(values)} on {path}, "
                             f"where the collection has {list(self.per_event_names)}")
        events = len(batch["event_counter"])
        for name, column in values.items():
            if column.shape != (events,):
                raise ValueError(f"per_event returned {name!r} of shape {column.shape} on {path} "
                                 f"for a batch of {events} events; it must give one value per event")
        # Copies: a result may be a view of the batch's samples, which it would keep alive.
        return {name: np.array(column) for name, column in values.items()}


def _dataframe_modules() -> tuple[Any, Any]:
    """Dask's DataFrame and pandas, imported only when asked for."""
    try:
        return importlib.import_module("dask.dataframe"), importlib.import_module("pandas")
    except ImportError as missing:
        raise ImportError(f"vesk_arrays.dask needs Dask's DataFrame ({missing.name} is missing): "
                          'pip install "vesk[dask]"') from missing


def _absolute_paths(paths: list[Any]) -> list[str]:
    """Names the workers can open: absolute paths, and URLs as they are."""
    absolute = []
    for path in paths:
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise TypeError(f"vesk_arrays.dask takes paths and URLs, which each worker opens itself, "
                            f"not {type(path).__name__}")
        text = os.fsdecode(os.fspath(path))
        absolute.append(text if _sources.is_url(text) else os.path.abspath(text))
    if not absolute:
        raise ValueError("vesk_arrays.dask needs at least one path")
    return absolute


def _common_reader_type(paths: list[str], reader_type: ReaderType | None) -> ReaderType:
    found = {_reading._reader_type(path, reader_type) for path in paths}
    if len(found) > 1:
        raise ValueError(f"the files mix the formats {sorted(found)}; their columns differ, so "
                         "make one collection per format (pass reader_type to each)")
    return found.pop()


def _partition_bytes(size: int | str) -> int:
    """A partition size: a number of bytes, or a memory size such as "256 MB"."""
    if isinstance(size, int) and not isinstance(size, bool):
        return size
    _, limit = _reading.parse_step_size(str(size))
    return limit


def _group_by_size(paths: list[str], partition_bytes: int) -> list[tuple[str, ...]]:
    """Consecutive paths in groups of about equal work, enough to keep the cluster busy.

    A group's work is its files' bytes plus a fixed cost per file. Groups are
    made small enough that every thread of the cluster gets one, but no smaller
    than SMALLEST_PARTITION, below which Dask's cost per task outweighs the
    reading, and no larger than `partition_bytes`; a larger file is a group of
    its own.
    """
    work = [_file_size(path) + FILE_COST_BYTES for path in paths]
    target = min(partition_bytes, max(SMALLEST_PARTITION, sum(work) // _cluster_threads()))
    groups: list[tuple[str, ...]] = []
    group: list[str] = []
    group_work = 0
    for path, file_work in zip(paths, work):
        if group and group_work + file_work > target:
            groups.append(tuple(group))
            group, group_work = [], 0
        group.append(path)
        group_work += file_work
    groups.append(tuple(group))
    return groups


def _file_size(path: str) -> int:
    if _sources.is_url(path):
        return 0  # asking a remote store for every size would cost a request each
    try:
        return os.path.getsize(path)
    except OSError:
        return 0  # the task that opens it reports why it cannot


def _cluster_threads() -> int:
    """How many tasks run at once: the current Dask client's threads, or this machine's cores."""
    try:
        from distributed import default_client

        return max(1, sum(default_client().nthreads().values()))  # type: ignore[no-untyped-call]
    except (ImportError, ValueError):  # no distributed, or no client
        return os.cpu_count() or 1


def _feature_dtypes(pulses: Pulses, path: str, reader_type: ReaderType, channels: int | None,
                    layout: str | None, storage_options: Mapping[str, Any] | None = None) -> dict[str, np.dtype]:
    """The feature columns: one per feature for WD1, one per feature and channel of
    the layout for WD2, whose count is `channels` or else the first file's."""
    names = pulses.features
    if reader_type == "WD1":
        return {name: _pulses.FEATURE_DTYPES[name] for name in names}
    if channels is None:
        with _reading._File(path, _reading._FileArguments.of(path, reader_type, None, layout),
                            storage_options) as file:
            channels = file.cursor.channel_count
    return {_pulses.channel_column(name, channel): _pulses.FEATURE_DTYPES[name]
            for name in names for channel in range(max(channels, 0))}


def _per_event_dtypes(meta: Any, per_event: PerEvent, paths: list[str], reader_type: ReaderType,
                      channels: int | None, pulses: Pulses | None, layout: str | None, data: bool,
                      storage_options: Mapping[str, Any] | None, on_damage: str) -> dict[str, np.dtype]:
    if meta is not None:
        dtypes = meta.dtypes.items() if hasattr(meta, "dtypes") else meta.items()
        return {name: np.dtype(dtype) for name, dtype in dtypes}
    sample = None
    for path in paths:
        sample = _reading.read(path, reader_type, entry_stop=SAMPLE_EVENTS, channels=channels, pulses=pulses,
                               layout=layout, data=data, storage_options=storage_options, on_damage=on_damage)
        if len(sample["event_counter"]):
            break
    assert sample is not None
    return {name: column.dtype for name, column in _columns_of(per_event(sample)).items()}


def _columns_of(result: Any) -> dict[str, np.ndarray]:
    """per_event's result as named NumPy columns, whichever of the two forms it has."""
    if isinstance(result, Mapping):
        return {str(name): np.asarray(values) for name, values in result.items()}
    if hasattr(result, "columns") and hasattr(result, "to_numpy"):
        return {str(name): result[name].to_numpy() for name in result.columns}
    raise TypeError(f"per_event must return a dict of 1-D arrays or a DataFrame, not {type(result).__name__}")


def _concatenate(parts: list[np.ndarray], dtype: np.dtype) -> np.ndarray:
    if not parts:
        return np.empty(0, dtype)
    return np.concatenate(parts).astype(dtype, copy=False)


def _add_note(error: BaseException, note: str) -> None:
    if hasattr(error, "add_note"):  # Python 3.11 and later
        error.add_note(note)
