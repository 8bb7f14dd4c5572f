"""vesk_arrays: WD1 and WD2 event files read as columns of NumPy arrays.

Whole files or slices of them with ``read``, event-aligned batches over one file
or many with ``iterate``, counts and header summaries with ``num_entries`` and
``summary``. It reads the same files as ``vesk.EventReader``, on the same core,
at the speed of the disk rather than of Python objects.
"""

from importlib.metadata import PackageNotFoundError, version as _distribution_version

from ._damage import DamageWarning, repair
from ._errors import FormatError, LayoutError, TruncatedRecordWarning
from ._pulses import Pulses
from ._reading import BatchReport, FileSummary, iterate, num_entries, parse_step_size, read, summary
from ._writing import write
from ._convert import convert  # Parquet, HDF5 and zarr; imports their libraries only when called
from ._dask import dask  # many files on a Dask cluster; imports Dask only when called

try:
    # The installed distribution's version, so that it is stated once, in pyproject.toml.
    __version__ = _distribution_version("vesk")
except PackageNotFoundError:  # the sources imported without being installed
    __version__ = "0+unknown"

__all__ = [
    "BatchReport",
    "DamageWarning",
    "FileSummary",
    "FormatError",
    "LayoutError",
    "Pulses",
    "TruncatedRecordWarning",
    "convert",
    "dask",
    "iterate",
    "num_entries",
    "parse_step_size",
    "read",
    "repair",
    "summary",
    "write",
]
