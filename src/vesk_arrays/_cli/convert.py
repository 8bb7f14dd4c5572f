"""`vesk-arrays convert SOURCE DESTINATION`: one run written as Parquet, HDF5 or zarr,
the format told by the destination's suffix.
"""

from __future__ import annotations

import argparse
import sys
from typing import Sequence

from .._convert import convert
from .._reading import _reader_type
from . import FORMAT_ADVICE
from .options import add_reading_options, error_text

EPILOG = """\
destinations:
  .parquet      Parquet (needs pyarrow: pip install "vesk[parquet]")
  .h5, .hdf5    HDF5 (needs h5py: pip install "vesk[hdf5]")
  .zarr         a zarr 3 store, a directory (needs zarr: pip install "vesk[zarr]")

exit status:
  0  the run was converted (a record cut short at its end is left out, with a warning)
  1  it was not: the source cannot be read or has a format error, the destination
     exists (without --overwrite) or cannot be written, or a library is missing;
     nothing is left at the destination
  2  the command line itself is wrong
"""


def parser(prog: str | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Convert a WD1 or WD2 run to Parquet, HDF5 or zarr, batch by batch, every value "
        "as vesk_arrays.read returns it.", epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", metavar="SOURCE", help="the run (.wd1, .wd2, or any name with --format)")
    parser.add_argument("destination", metavar="DESTINATION", help="the file or zarr directory to write")
    add_reading_options(parser, "the run")
    parser.add_argument("--step-size", default="100 MB", metavar="SIZE",
                        help='the memory a batch of records may take ("100 MB", the default), or a number of events')
    parser.add_argument("--compression", metavar="CODEC",
                        help='"none" or a codec of the destination\'s library (Parquet: snappy, the default, '
                        'zstd, gzip; HDF5: gzip, lzf, none by default; zarr: zstd, the default, gzip, blosc)')
    parser.add_argument("--overwrite", action="store_true", help="replace an existing destination")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (one shows on a terminal when tqdm is installed)")
    return parser


def step_size(text: str) -> int | str:
    return int(text) if text.strip().isdigit() else text


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    options = parser(prog).parse_args(argv)
    try:
        _reader_type(options.source, options.format, advice=FORMAT_ADVICE)
        convert(options.source, options.destination, options.format, channels=options.channels,
                step_size=step_size(options.step_size), progress=False if options.no_progress else None,
                compression=options.compression, overwrite=options.overwrite)
    except FileExistsError as error:
        print(f"{parser(prog).prog}: {error.filename}: the destination exists; pass --overwrite to replace it",
              file=sys.stderr)
        return 1
    except (OSError, ValueError, ImportError) as error:
        print(f"{parser(prog).prog}: {error_text(error)}", file=sys.stderr)
        return 1
    return 0
