"""The command `vesk-arrays check FILE...`: whether each event file is whole, with
every damaged range listed, from a walk of the record headers that reads past damage.
"""

from __future__ import annotations

import argparse
from typing import Any, Sequence

from .._reading import FileSummary, ReaderType, _reader_type, summary
from .options import add_reading_options, error_text, report_each

EPILOG = """\
exit status:
  0  every file is whole (a record cut short at the end is reported, but is no
     damage: recording often stops inside a record)
  1  a file is damaged, or could not be read at all
  2  the command line itself is wrong
"""


def parser(prog: str | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Check WD1 and WD2 event files for damage: every range of bytes that holds no\n"
        "valid record, the events it held where the counters tell, and a record cut short at the end.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="event files (.wd1, .wd2, or any name with --format)")
    add_reading_options(parser)
    parser.add_argument("--json", action="store_true", help="print one JSON array of per-file objects")
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    options = parser(prog).parse_args(argv)
    reports = report_each(options.files, lambda path: file_report(path, options.format, options.channels),
                          describe, options.json)
    if reports is None:
        return 1
    return 0 if all(report["readable"] and not report["damage"] for report in reports) else 1


def file_report(path: str, reader_type: ReaderType | None, channels: int | None) -> dict[str, Any]:
    """What check says of one file, as JSON-ready values."""
    try:
        if channels is not None and _reader_type(path, reader_type) == "WD1":
            channels = None  # the count is for the WD2 files of the list
        found = summary(path, reader_type, channels=channels, on_damage="skip")
        if found.error is not None:
            raise found.error
    except (OSError, ValueError) as error:
        return {"path": path, "readable": False, "error": f"{type(error).__name__}: {error_text(error)}", "events": None,
                "damage": [], "truncated": None}
    return {"path": path, "readable": True, "error": None, "events": found.events,
            "damage": damage_of(found), "truncated": truncation_of(found)}


def damage_of(found: FileSummary) -> list[dict[str, Any]]:
    return [{"offset": offset, "length": length, "events_lost": lost}
            for (offset, length), lost in zip(found.damage, found.damage_events)]


def truncation_of(found: FileSummary) -> dict[str, int] | None:
    if found.truncated_offset is None:
        return None
    return {"offset": found.truncated_offset, "missing_bytes": found.missing_bytes or 0}


def describe(report: dict[str, Any]) -> str:
    """The report as a few lines of text: the verdict, then each damaged range."""
    if not report["readable"]:
        return f"{report['path']}: cannot read  {report['error']}"
    verdict = "damaged" if report["damage"] else "ok"
    lines = [f"{report['path']}: {verdict}, {report['events']:,} events"]
    for piece in report["damage"]:
        count = piece["events_lost"]
        lost = "" if count is None else f", {count:,} event{'' if count == 1 else 's'} lost"
        lines.append(f"  damaged  bytes {piece['offset']:,} to {piece['offset'] + piece['length']:,} "
                     f"({piece['length']:,} bytes{lost})")
    if report["truncated"]:
        lines.append(f"  cut short at the end  the record at byte {report['truncated']['offset']:,} misses "
                     f"{report['truncated']['missing_bytes']:,} bytes")
    return "\n".join(lines)
