"""What the commands share: the options that say how to read a file, and the loop
that reports on each file of a list.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any, Callable, Iterable

from .._errors import LayoutError

Report = dict[str, Any]


def add_reading_options(parser: argparse.ArgumentParser, one_file: str | None = None,
                        layout: bool = False) -> None:
    """--format and --channels (and --layout) for a command that reads a list of
    event files, or the one file named by `one_file` ("the source")."""
    whose = f"{one_file}'s" if one_file else "the files'"
    channels = "WD2: read as single-channel (1) or with N channels instead of detecting the layout"
    if not one_file:
        channels += "; WD1 files among the FILEs are read as they are"
    parser.add_argument("-f", "--format", type=str.upper, choices=("WD1", "WD2"),
                        help=f"{whose} format; by default the extension tells it")
    parser.add_argument("--channels", type=channel_count, metavar="N", help=channels)
    if layout:
        parser.add_argument("--layout", choices=("single", "multi"),
                            help="WD2: read in the single- or multi-channel layout instead of detecting it; multi "
                            "with no --channels takes each file's count from its first record (for files whose "
                            "records say 1 channel)")


def channel_count(text: str) -> int:
    count = int(text)
    if count < 1:
        raise argparse.ArgumentTypeError(f"a channel count is 1 or more, not {count}")
    return count


def error_text(error: BaseException) -> str:
    """`error`'s message as a command prints it, its advice in the command line's
    options rather than the functions' keywords."""
    return error._message("--channels {}") if isinstance(error, LayoutError) else str(error)


def report_each(paths: Iterable[str], report_of: Callable[[str], Report], describe: Callable[[Report], str],
                as_json: bool) -> list[Report] | None:
    """Reports on each file in turn, printed as soon as it is made (or all at the
    end as one JSON array). None when whoever reads the output has stopped
    (`| head`): the command then ends quietly, as other tools do."""
    reports = []
    try:
        for path in paths:
            report = report_of(path)
            reports.append(report)
            if not as_json:
                print(describe(report), flush=True)
        if as_json:
            print(json.dumps(reports, indent=2), flush=True)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return None
    return reports
