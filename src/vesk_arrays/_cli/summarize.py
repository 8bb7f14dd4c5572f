"""The command line: what each event file holds and whether it is whole, from a scan
of its record headers (payloads are skipped, so gigabyte files take moments).
"""

from __future__ import annotations

import argparse
from typing import Any, Sequence

from .._reading import ReaderType, _reader_type, summary
from . import FORMAT_ADVICE
from .options import add_reading_options, error_text, report_each

EPILOG = """\
exit status:
  0  every file was read to its end (a record cut short at the end is reported,
     but is no failure: recording often stops inside a record)
  1  a file could not be read (missing, unreadable, unknown extension without
     --format) or has a format error
  2  the command line itself is wrong
"""


def parser(prog: str | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Summarise WD1 and WD2 event files: format and layout, events, channels,\n"
        "samples, timestamps, and the file's health, from a scan of the record headers.", epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="event files (.wd1, .wd2, or any name with --format)")
    add_reading_options(parser, layout=True)
    parser.add_argument("--json", action="store_true", help="print one JSON array of per-file objects")
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    arguments = parser(prog)
    options = arguments.parse_args(argv)
    if options.layout == "single" and options.channels not in (None, 1):
        arguments.error(f"--layout single holds one channel, not --channels {options.channels}")
    reports = report_each(options.files, lambda path: file_report(path, options.format, options.channels,
                                                                 options.layout), describe, options.json)
    if reports is None:
        return 1
    return 0 if all(report["readable"] and report["format_error"] is None for report in reports) else 1


# The keys of a report, in order: an unreadable file's has them too, all None but three.
REPORT_KEYS = ("path", "readable", "error", "format", "layout", "channels", "board_channels", "events", "size",
               "samples_min", "samples_max", "timestamp_min", "timestamp_max", "truncated", "format_error")


def file_report(path: str, reader_type: ReaderType | None, channels: int | None,
                layout: str | None = None) -> dict[str, Any]:
    """Everything the command line says of one file, as JSON-ready values."""
    try:
        reader_type = _reader_type(path, reader_type, advice=FORMAT_ADVICE)
        if reader_type == "WD1":
            channels = layout = None  # they are for the WD2 files of the list
        found = summary(path, reader_type, channels=channels, layout=layout)
    except (OSError, ValueError) as error:
        unread = dict.fromkeys(REPORT_KEYS)
        unread.update(path=path, readable=False, error=f"{type(error).__name__}: {error_text(error)}")
        return unread
    layout = None
    if found.layout is not None:
        layout = f"{found.layout}-channel"
    truncated = None
    if found.truncated_offset is not None:
        truncated = {"offset": found.truncated_offset, "missing_bytes": found.missing_bytes}
    format_error = None
    if found.error is not None:
        format_error = {"entry": found.error.entry, "offset": found.error.offset, "field": found.error.field,
                        "value": found.error.value, "message": str(found.error)}
    return {
        "path": path, "readable": True, "error": None, "format": found.reader_type, "layout": layout,
        "channels": found.channel_count, "board_channels": list(found.board_channels), "events": found.events,
        "size": found.size, "samples_min": found.samples_min, "samples_max": found.samples_max,
        "timestamp_min": found.timestamp_min, "timestamp_max": found.timestamp_max,
        "truncated": truncated, "format_error": format_error,
    }


def describe(report: dict[str, Any]) -> str:
    """The report as a few aligned lines of text."""
    if not report["readable"]:
        return f"{report['path']}\n  cannot read  {report['error']}\n"
    if report["format"] == "WD2":
        kind, channels = f"WD2, {report['layout']} layout", str(report["channels"])
    else:
        board = ", ".join(map(str, report["board_channels"])) or "none"
        kind, channels = "WD1", f"1 per record; board_channel {board}"
    samples = "none"
    if report["samples_min"] is not None:
        low, high = report["samples_min"], report["samples_max"]
        samples = f"{low:,} per channel" if low == high else f"{low:,} to {high:,} per channel"
    timestamps = "none"
    if report["timestamp_min"] is not None:
        low, high = report["timestamp_min"], report["timestamp_max"]
        timestamps = f"{low:,} to {high:,} (span {high - low:,})"
    health = []
    if report["truncated"]:
        health.append(f"last record cut short at byte {report['truncated']['offset']:,}: "
                      f"{report['truncated']['missing_bytes']:,} bytes missing")
    if report["format_error"]:
        health.append(f"format error: {report['format_error']['message']}")
    lines = [("format", kind), ("channels", channels), ("events", f"{report['events']:,}"),
             ("samples", samples), ("timestamps", timestamps), ("size", f"{report['size']:,} bytes"),
             ("health", "; ".join(health) or "ok")]
    return "\n".join([report["path"], *(f"  {name:<11} {value}" for name, value in lines)]) + "\n"
