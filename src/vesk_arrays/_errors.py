"""The errors and warnings of vesk_arrays: ordinary, picklable, naming the file."""

from __future__ import annotations

from typing import Any


class FormatError(ValueError):
    """A record the format cannot hold, or one that contradicts the `channels` given.

    A `ValueError`; it pickles with its attributes (and notes), so it arrives
    whole from a Dask worker.

    Parameters
    ----------
    path : str
        The file.
    entry : int
        The index of the bad event in the file.
    offset : int
        The byte offset of its record.
    field : str
        The header field that is wrong.
    value : int
        Its value.
    reason : str, optional
        What is wrong with it, in words.

    Attributes
    ----------
    path, entry, offset, field, value, reason
        As given.

    Examples
    --------
    >>> import vesk_arrays
    >>> error = vesk_arrays.FormatError("run.wd1", 7, 2048, "event_size", 12, "is below 23, the smallest WD1 record")
    >>> print(error)
    run.wd1: event 7 (the record at byte 2048) cannot be read: event_size 12 is below 23, the smallest WD1 record; the events before it are read with entry_stop=7
    >>> isinstance(error, ValueError)
    True
    """

    def __init__(self, path: str, entry: int, offset: int, field: str, value: int, reason: str = "") -> None:
        self.path = path
        self.entry = entry
        self.offset = offset
        self.field = field
        self.value = value
        self.reason = reason
        super().__init__(self._message())

    def _message(self) -> str:
        what = f"{self.field} {self.value}" + (f" {self.reason}" if self.reason else "")
        return (f"{self.path}: event {self.entry} (the record at byte {self.offset}) cannot be read: {what}; "
                f"the events before it are read with entry_stop={self.entry}")

    def __reduce__(self) -> tuple[Any, ...]:
        # The instance's own dict goes along, so that notes added on a worker arrive too.
        return (type(self), (self.path, self.entry, self.offset, self.field, self.value, self.reason),
                self.__dict__)


class LayoutError(FormatError):
    """A WD2 file whose channel layout cannot be told from its start.

    A `FormatError` whose `field` is ``"channels"``: the file is too short to show
    two records, or cannot seek (a pipe) to read its start twice. Passing
    ``channels`` to `read` reads it.

    Parameters
    ----------
    path, entry, offset, field, value, reason
        As for `FormatError`.

    Examples
    --------
    >>> import os, tempfile, vesk_arrays
    >>> path = os.path.join(tempfile.mkdtemp(), "one_header.wd2")
    >>> with open(path, "wb") as file:
    ...     _ = file.write(bytes(28))
    >>> try:
    ...     vesk_arrays.read(path)
    ... except vesk_arrays.LayoutError as error:
    ...     print(error.reason)
    the file ends before the second record's header
    """

    def _message(self, channels_option: str = "channels={}") -> str:
        return (f"{self.path}: cannot tell the WD2 channel layout: {self.reason}; pass "
                f"{channels_option.format(1)} for the single-channel layout or {channels_option.format('N')} "
                f"for N channels")


class TruncatedRecordWarning(UserWarning):
    """A record cut short at the end of the file, which is not returned.

    A `UserWarning`: ``warnings.simplefilter("error", TruncatedRecordWarning)``
    makes it an error.

    Parameters
    ----------
    path : str
        The file.
    entry : int
        The index the record would have had.
    offset : int
        Where it starts.
    missing_bytes : int
        The bytes that would complete it (or its header, when that is cut).

    Attributes
    ----------
    path, entry, offset, missing_bytes
        As given.

    Examples
    --------
    >>> import os, shutil, tempfile, warnings, vesk_arrays
    >>> path = os.path.join(tempfile.mkdtemp(), "cut.wd1")
    >>> _ = shutil.copy("examples/data/run_0001.wd1", path)
    >>> os.truncate(path, os.path.getsize(path) - 100)  # the last record loses 100 bytes
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     events = vesk_arrays.read(path)
    >>> len(events["event_counter"]), caught[0].message.missing_bytes
    (99, 100)
    """

    def __init__(self, path: str, entry: int, offset: int, missing_bytes: int) -> None:
        self.path = path
        self.entry = entry
        self.offset = offset
        self.missing_bytes = missing_bytes
        super().__init__(f"{path}: the record at byte {offset} (event {entry}) is cut short, "
                         f"{missing_bytes} bytes missing; it is not returned")

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.path, self.entry, self.offset, self.missing_bytes), self.__dict__)
