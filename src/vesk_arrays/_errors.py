"""The errors and warnings of vesk_arrays: ordinary, picklable, naming the file."""

from __future__ import annotations

from typing import Any


class FormatError(ValueError):
    """A record the format cannot hold, or one that contradicts the `channels` given.

    Attributes: `path`, `entry` (index of the bad event in the file), `offset`
    (byte offset of its record), `field` and `value` (the offending header field),
    `reason` (what is wrong with it, in words).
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
    """A WD2 file whose channel layout cannot be told from its start (too short to
    show two records, or a pipe); passing `channels` reads it."""

    def _message(self) -> str:
        return (f"{self.path}: cannot tell the WD2 channel layout: {self.reason}; pass channels=1 for the "
                f"single-channel layout or channels=N for N channels")


class TruncatedRecordWarning(UserWarning):
    """A record cut short at the end of the file, which is not returned.

    Attributes: `path`, `entry` (the index it would have had), `offset` (where it
    starts), `missing_bytes` (to complete it, or its header when that is cut).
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
