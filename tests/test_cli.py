"""The command line, run as users run it: `python -m vesk_arrays` and `vesk-arrays`."""

import json
import os
import subprocess
import sys

import pytest

from event_files import wd1_record, wd1_run, wd2_record, wd2_run


def run_cli(*args, cwd, command=(sys.executable, "-m", "vesk_arrays")):
    return subprocess.run([*command, *args], capture_output=True, text=True, cwd=cwd, timeout=120)


def wd1_channels(count):
    return b"".join(wd1_record([i] * 4, board_channel=i % 4, timestamp=10 * i) for i in range(count))


# name, file name, content, extra options, what the JSON report holds
REPORTS = {
    "WD1 of four board channels": ("a.wd1", wd1_channels(8), [], {
        "format": "WD1", "layout": None, "channels": 1, "board_channels": [0, 1, 2, 3], "events": 8,
        "size": 8 * 32, "samples_min": 4, "samples_max": 4, "timestamp_min": 0, "timestamp_max": 70,
        "truncated": None, "format_error": None}),
    "WD2 multi-channel": ("b.wd2", wd2_run(3, samples=5, channels=3), [], {
        "format": "WD2", "layout": "multi-channel", "channels": 3, "board_channels": [], "events": 3,
        "samples_min": 5, "samples_max": 5, "timestamp_min": 1000, "timestamp_max": 1002}),
    "WD2 single-channel, samples vary": ("c.WD2", wd2_run(2, samples=3) + wd2_record([0.5] * 7), [], {
        "layout": "single-channel", "channels": 1, "events": 3, "samples_min": 3, "samples_max": 7}),
    "header cut short": ("d.wd1", wd1_run(3, 4) + b"\x20" * 10, [], {
        "events": 3, "truncated": {"offset": 96, "missing_bytes": 14}, "format_error": None}),
    "payload cut short": ("e.wd1", wd1_run(2, 4) + wd1_record([1] * 4)[:-3], [], {
        "events": 2, "truncated": {"offset": 64, "missing_bytes": 3}}),
    "channels given for a lost trigger": ("f.wd2", wd2_run(1, 2, 3) + wd2_run(2, 2, 3, first_counter=5),
                                          ["--channels", "3"], {"layout": "multi-channel", "events": 3}),
    "format given for another name": ("g.bin", wd2_run(2, samples=2, channels=2), ["-f", "wd2"],
                                      {"format": "WD2", "channels": 2}),
}


@pytest.fixture(scope="module")
def json_reports(tmp_path_factory):
    """The report of each file of REPORTS, from one run per set of options."""
    folder = tmp_path_factory.mktemp("reports")
    names_by_options = {}
    for name, content, options, _ in REPORTS.values():
        (folder / name).write_bytes(content)
        names_by_options.setdefault(tuple(options), []).append(name)
    reports = {}
    for options, names in names_by_options.items():
        result = run_cli(*names, "--json", *options, cwd=folder)
        assert result.returncode == 0, result.stderr
        reports.update((report["path"], report) for report in json.loads(result.stdout))
    return reports


@pytest.mark.parametrize("name, expected", [(name, expected) for name, _, _, expected in REPORTS.values()],
                         ids=REPORTS.keys())
def test_json_report_of_a_readable_file(name, expected, json_reports):
    report = json_reports[name]
    assert report["readable"] and report["error"] is None
    assert {key: report[key] for key in expected} == expected


def test_failures_are_reported_per_file_and_set_the_exit_status(tmp_path):
    (tmp_path / "good.wd1").write_bytes(wd1_run(2, 4))
    (tmp_path / "bad.wd1").write_bytes(wd1_run(2, 4) + wd1_record(event_size=5) + wd1_run(1))
    (tmp_path / "notes.txt").write_bytes(b"")
    result = run_cli("good.wd1", "bad.wd1", "missing.wd1", "notes.txt", "--json", cwd=tmp_path)
    assert result.returncode == 1
    good, bad, missing, notes = json.loads(result.stdout)
    assert list(missing) == list(good)  # the same keys, readable or not
    assert good["events"] == 2 and good["format_error"] is None
    error = bad["format_error"]
    assert (bad["events"], error["entry"], error["offset"], error["field"], error["value"]) == (2, 2, 64, "event_size", 5)
    assert "entry_stop=2" in error["message"]
    assert not missing["readable"] and missing["error"].startswith("FileNotFoundError")
    assert not notes["readable"] and "pass --format WD1" in notes["error"] and "reader_type" not in notes["error"]


def test_text_report(tmp_path):
    (tmp_path / "a.wd1").write_bytes(wd1_channels(8) + b"\x20" * 10)
    (tmp_path / "b.wd2").write_bytes(wd2_run(3, samples=5, channels=3))
    result = run_cli("a.wd1", "b.wd2", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.strip().split("\n\n")
    assert first.splitlines() == [
        "a.wd1",
        "  format      WD1",
        "  channels    1 per record; board_channel 0, 1, 2, 3",
        "  events      8",
        "  samples     4 per channel",
        "  timestamps  0 to 70 (span 70)",
        "  size        266 bytes",
        "  health      last record cut short at byte 256: 14 bytes missing",
    ]
    assert second.splitlines()[1:3] == ["  format      WD2, multi-channel layout", "  channels    3"]
    assert "  health      ok" in second.splitlines()


@pytest.mark.parametrize("options, status, output", [
    (["--help"], 0, "exit status"), (["a.wd1", "--format", "WD3"], 2, "invalid choice"),
    (["a.wd2", "--channels", "0"], 2, "a channel count is 1 or more, not 0"),
    (["a.wd1", "b.wd2", "--channels", "2"], 0, "WD2, multi-channel layout")])
def test_command_line_use(options, status, output, tmp_path):
    (tmp_path / "a.wd1").write_bytes(wd1_run(2, 4))
    (tmp_path / "b.wd2").write_bytes(wd2_run(2, samples=2, channels=2))
    result = run_cli(*options, cwd=tmp_path)
    assert result.returncode == status
    assert output in result.stdout + result.stderr


def test_console_script(tmp_path):
    (tmp_path / "a.wd1").write_bytes(wd1_run(2, 4))
    script = os.path.join(os.path.dirname(sys.executable), "vesk-arrays")
    result = run_cli("a.wd1", "--json", cwd=tmp_path, command=(script,))
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)[0]["events"] == 2
