# Type stubs for the extension module vesk.
#
# Besides the errors documented on EventReader, any call may raise
# InternalFailure: a direct subclass of BaseException (so `except Exception`
# does not catch it) for failures inside vesk rather than user errors, such as a
# record larger than the format allows ("capacity overflow"), memory that cannot
# be had, or NumPy's C API being unavailable. It is not an attribute of the
# module; catch it as BaseException.

from typing import Iterator, Literal, TypedDict, overload

import numpy as np
import numpy.typing as npt

__all__ = ["EventReader"]

class WD1Event(TypedDict):
    event_size: int
    board_id: int
    pattern: int
    board_channel: int
    event_counter: int
    timestamp: int
    data: npt.NDArray[np.uint16]

class WD2Event(TypedDict):
    event_counter: int
    timestamp: int
    samples: int
    sampling_period: int
    channels: int
    data: npt.NDArray[np.float32]

class EventReader:
    """Reads the events of one file, in file order.

    Raises TypeError for arguments of the wrong type, an OSError subclass for a
    file that cannot be opened, ValueError for a reader type other than "WD1" or
    "WD2", and OSError when a WD2 file is too short for its layout to be told.
    """

    @overload
    def __new__(cls, path: str, reader_type: Literal["WD1"]) -> _WD1Reader: ...
    @overload
    def __new__(cls, path: str, reader_type: Literal["WD2"]) -> _WD2Reader: ...
    # A reader type known only at run time (a command-line option, say) gives the
    # general reader, whose events are of either format.
    @overload
    def __new__(cls, path: str, reader_type: str) -> EventReader: ...
    def __iter__(self) -> Iterator[WD1Event | WD2Event]: ...
    def __next__(self) -> WD1Event | WD2Event: ...

# What EventReader(path, "WD1") and EventReader(path, "WD2") give to a type
# checker: the same class, with the events of that format. Not names of the module.
class _WD1Reader(EventReader):
    def __iter__(self) -> _WD1Reader: ...
    def __next__(self) -> WD1Event: ...

class _WD2Reader(EventReader):
    def __iter__(self) -> _WD2Reader: ...
    def __next__(self) -> WD2Event: ...
