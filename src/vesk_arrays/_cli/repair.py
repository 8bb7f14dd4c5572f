"""The command `vesk-arrays repair SOURCE DESTINATION`: writes the undamaged
records of an event file to another file, byte for byte, and says what it left out.
"""

from __future__ import annotations

import argparse
from typing import Sequence

from .._damage import repair
from .check import damage_of, describe, truncation_of
from .options import add_reading_options, error_text

EPILOG = """\
exit status:
  0  the repaired file was written (also when there was nothing to leave out)
  1  the source could not be read, or the destination is the source
  2  the command line itself is wrong
"""


def parser(prog: str | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Copy the undamaged records of a WD1 or WD2 event file, byte for byte, leaving\n"
        "out damaged ranges and a record cut short at the end. The source is never changed.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", metavar="SOURCE", help="the damaged event file")
    parser.add_argument("destination", metavar="DESTINATION", help="the file to write (replaced if it exists)")
    add_reading_options(parser, "the source")
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    options = parser(prog).parse_args(argv)
    try:
        found = repair(options.source, options.destination, options.format, channels=options.channels)
    except (OSError, ValueError) as error:
        print(f"{prog or 'vesk-arrays repair'}: {type(error).__name__}: {error_text(error)}")
        return 1
    report = {"path": options.source, "readable": True, "events": found.events, "damage": damage_of(found),
              "truncated": truncation_of(found)}
    print(describe(report))
    print(f"wrote {found.events:,} events to {options.destination}")
    return 0
