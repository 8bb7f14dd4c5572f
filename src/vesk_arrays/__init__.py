"""vesk_arrays: WD1 and WD2 event files read as columns of NumPy arrays.

Whole files or slices of them with ``read``, event-aligned batches over one file
or many with ``iterate``, counts and header summaries with ``num_entries`` and
``summary``. It reads the same files as ``vesk.EventReader``, on the same core,
at the speed of the disk rather than of Python objects.
"""

from ._errors import FormatError, LayoutError, TruncatedRecordWarning
from ._reading import BatchReport, FileSummary, iterate, num_entries, parse_step_size, read, summary
from ._writing import write
from ._dask import dask  # many files on a Dask cluster; imports Dask only when called

__all__ = [
    "BatchReport",
    "FileSummary",
    "FormatError",
    "LayoutError",
    "TruncatedRecordWarning",
    "dask",
    "iterate",
    "num_entries",
    "parse_step_size",
    "read",
    "summary",
    "write",
]
