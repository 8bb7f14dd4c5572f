"""Damaged runs: the `on_damage` choice, the warning for bytes read past, the
events lost by the counters' gap, and `repair`, which keeps the undamaged records."""

from __future__ import annotations

import os
import warnings
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Tuple

if TYPE_CHECKING:
    from ._reading import FileSummary, PathLike, ReaderType

ON_DAMAGE = ("raise", "skip")
# Bytes copied at a time by repair.
_COPY_SIZE = 1 << 20


class DamageWarning(UserWarning):
    """Damaged bytes that were read past with ``on_damage="skip"``: no event was
    returned from them.

    Attributes
    ----------
    path : str
        The file.
    offset : int
        The first damaged byte.
    length : int
        The bytes skipped.
    entry : int
        The index, in the result, of the first event after them.

    Examples
    --------
    >>> import pickle, vesk_arrays
    >>> warning = vesk_arrays.DamageWarning("run.wd1", 560, 56, 10)
    >>> pickle.loads(pickle.dumps(warning)).entry
    10
    """

    def __init__(self, path: str, offset: int, length: int, entry: int) -> None:
        self.path = path
        self.offset = offset
        self.length = length
        self.entry = entry
        super().__init__(f"{path}: bytes {offset} to {offset + length} ({length} bytes) are damaged and were "
                         f"skipped; valid records resume there with event {entry} of the result")

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.path, self.offset, self.length, self.entry), self.__dict__)


def skips_damage(on_damage: str) -> bool:
    """Whether `on_damage` asks to read past damage; raises for a value that is neither choice."""
    if not isinstance(on_damage, str):
        raise TypeError(f"on_damage must be 'raise' or 'skip', not {type(on_damage).__name__}")
    if on_damage not in ON_DAMAGE:
        raise ValueError(f"on_damage must be 'raise' or 'skip', not {on_damage!r}")
    return on_damage == "skip"


def warn_damage(path: str, ranges: Iterable[Dict[str, Any]], first_entry: int, stacklevel: int) -> None:
    """A DamageWarning for each range the engine read past; `first_entry` is the
    file's entry that is index 0 of the result."""
    for found in ranges:
        warnings.warn(DamageWarning(path, found["offset"], found["length"], max(0, found["entry"] - first_entry)),
                      stacklevel=stacklevel + 1)


def events_lost(found: Dict[str, Any]) -> Optional[int]:
    """How many events a damaged range held, by the gap of the counters around it,
    or None where that cannot be told (no event on a side, counters that restart)."""
    before, after = found["counter_before"], found["counter_after"]
    if before is None or after is None or after <= before:
        return None
    return int(after - before - 1)


def repair(source: PathLike, destination: PathLike, reader_type: Optional[ReaderType] = None, *,
           channels: Optional[int] = None) -> FileSummary:
    """Writes the undamaged records of `source` to `destination`, byte for byte.

    Damaged ranges and a record cut short at the end are left out; every record
    kept is copied unchanged, so `destination` reads as `read(source,
    on_damage="skip")` does, without warnings.

    Parameters
    ----------
    source, destination
        The damaged file and the file to write (replaced if it exists). A
        compressed run (``run.wd1.gz``) is written decompressed.
    reader_type
        "WD1" or "WD2"; by default the source's extension tells it.
    channels
        WD2 only: the channel count, as for ``read``, instead of detecting the layout.

    Returns
    -------
    FileSummary
        The source's summary, read past damage: ``damage`` lists the ranges
        dropped, ``truncated_offset`` a cut-short end that was dropped.

    Raises
    ------
    ValueError
        `destination` is `source` (the same path, or a link to the same file).
    FormatError
        The source holds no valid records to start from (a file of another format).
    OSError
        A file cannot be read or written.

    Examples
    --------
    >>> import os, tempfile, vesk_arrays
    >>> found = vesk_arrays.repair("examples/data/run_0001.wd1", os.path.join(tempfile.mkdtemp(), "copy.wd1"))
    >>> found.damage
    ()
    """
    from ._reading import summary

    if _same_file(source, destination):
        raise ValueError(f"repair would overwrite its source {os.fsdecode(os.fspath(source))!r}; "
                         f"write the repaired file elsewhere")
    found = summary(source, reader_type, channels=channels, on_damage="skip")
    if found.error is not None:
        raise found.error
    with open(os.fspath(source), "rb") as raw, open(os.fspath(destination), "wb") as writer:
        reader = _records_of(source, raw)
        # A compressed run's size is that of its compressed bytes: its records run to the stream's end.
        end = found.truncated_offset if found.truncated_offset is not None else (
            found.size if reader is raw else None)
        for start, stop in _kept_ranges(found.damage, _UNTIL_THE_END if end is None else end):
            reader.seek(start)
            _copy(reader, writer, stop - start, may_end=end is None)
    return found


# The end of the kept ranges of a stream whose end is found by reading it.
_UNTIL_THE_END = 1 << 62


def _records_of(source: PathLike, raw: Any) -> Any:
    """What the records of `source`, open as `raw`, are read from: the file itself,
    or the bytes a compressed run decompresses to (offsets are theirs)."""
    from ._sources import _Decompressed, compression_of_head, strip_compression

    name = os.fsdecode(os.fspath(source))
    head = raw.read(16)
    raw.seek(0)
    kind = strip_compression(name)[1] or compression_of_head(head)
    return raw if kind is None else _ReadByReadinto(_Decompressed(kind, raw, 0, None, name), name)


class _ReadByReadinto:
    """read() and a forward seek() over an object of readinto() and seek()."""

    def __init__(self, stream: Any, name: str) -> None:
        self.stream = stream
        self.name = name

    def seek(self, offset: int) -> None:
        self.stream.seek(offset)

    def read(self, size: int) -> bytes:
        piece = bytearray(size)
        return bytes(piece[:self.stream.readinto(memoryview(piece))])


def _same_file(source: PathLike, destination: PathLike) -> bool:
    if os.path.abspath(os.fspath(source)) == os.path.abspath(os.fspath(destination)):
        return True
    try:
        return os.path.samefile(os.fspath(source), os.fspath(destination))
    except OSError:  # the destination does not exist yet
        return False


def _kept_ranges(damage: Tuple[Tuple[int, int], ...], end: int) -> List[Tuple[int, int]]:
    """The byte ranges of [0, end) outside the damaged ones."""
    kept, start = [], 0
    for offset, length in sorted(damage):
        if offset > start:
            kept.append((start, min(offset, end)))
        start = max(start, offset + length)
    if start < end:
        kept.append((start, end))
    return [(low, high) for low, high in kept if high > low]


def _copy(reader: Any, writer: Any, count: int, may_end: bool = False) -> None:
    while count > 0:
        piece = reader.read(min(count, _COPY_SIZE))
        if not piece and may_end:
            return
        if not piece:
            raise OSError(f"{reader.name}: the file ended while it was copied (is it being written?)")
        writer.write(piece)
        count -= len(piece)

