"""The examples users start from: sample data, pulse heights, the main job, many files with Dask."""

import argparse
import json
import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)

import numpy as np  # noqa: E402

import make_sample_data  # noqa: E402
import pulses  # noqa: E402
import vesk  # noqa: E402
import vesk_arrays  # noqa: E402
from event_files import wd1_record, wd2_record, wd2_run  # noqa: E402


def run_example(*args, cwd):
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, cwd=cwd,
                          timeout=300, check=True)


def test_sample_data_is_regenerated_byte_for_byte(tmp_path):
    names = make_sample_data.write_all(str(tmp_path))
    assert names == sorted(os.listdir(os.path.join(EXAMPLES, "data")))
    for name in names:
        with open(os.path.join(EXAMPLES, "data", name), "rb") as shipped:
            assert (tmp_path / name).read_bytes() == shipped.read(), name


@pytest.mark.parametrize("name, reader_type, channels", [
    ("run_0001.wd1", "WD1", None), ("run_0002_single.wd2", "WD2", 1), ("run_0003_multi.wd2", "WD2", 4)])
def test_sample_runs_read_as_their_layouts(name, reader_type, channels):
    events = list(vesk.EventReader(os.path.join(EXAMPLES, "data", name), reader_type))
    assert [event["event_counter"] for event in events] == list(range(len(events)))
    assert all(b["timestamp"] > a["timestamp"] for a, b in zip(events, events[1:]))
    if channels is not None:
        assert {event["channels"] for event in events} == {channels}


BASELINE = 1000


def pulse(height, start=10, samples=40, negative=False):
    """A noiseless trace: a flat baseline, then a pulse of `height` that halves each sample."""
    trace = np.full(samples, float(BASELINE))
    trace[start:] += (-1 if negative else 1) * height * 0.5 ** np.arange(samples - start)
    return trace


@pytest.mark.parametrize("trace, options, baseline, height", [
    (pulse(100), [], BASELINE, 100),
    # The pulse reaches three samples into the eight of the baseline window: the mean moves with it.
    (pulse(100, start=5), [], BASELINE + 175 / 8, 100 - 175 / 8),
    (pulse(60, negative=True), ["--negative"], BASELINE, 60),
    (pulse(80, start=30), ["--baseline", "20:28", "--pulse", "28:"], BASELINE, 80),
    (pulse(100, start=2, samples=6), ["--baseline", "10:18"], np.nan, np.nan),  # past the trace
])
def test_pulse_heights_with_the_examples_options(write_file, trace, options, baseline, height):
    parser = argparse.ArgumentParser()
    pulses.add_arguments(parser)
    settings = pulses.from_arguments(parser.parse_args(options))
    path = write_file(wd1_record(trace.astype(np.uint16)) * 2, "two.wd1")
    measured = vesk_arrays.read(path, pulses=settings)
    np.testing.assert_array_equal(measured["baseline"], [baseline, baseline])
    np.testing.assert_array_equal(measured["amplitude"], [height, height])


@pytest.mark.parametrize("text, expected", [("0:8", (0, 8)), ("8:", (8, None)), (":5", (0, 5))])
def test_windows_from_the_command_line(text, expected):
    assert pulses.window(text) == expected


def test_channel_selections_name_wd1_board_channels_and_wd2_channels(write_file):
    wd1 = vesk_arrays.read(write_file(b"".join(wd1_record(pulse(10 * (i + 1)).astype(np.uint16), board_channel=c)
                                               for i, c in enumerate([4, 1, 4])), "a.wd1"), pulses=vesk_arrays.Pulses())
    selected = [(number, pulses.channel_values(wd1, "amplitude", rows, column).tolist())
                for number, rows, column in pulses.channel_selections(wd1, "WD1")]
    assert selected == [(1, [20.0]), (4, [10.0, 30.0])]
    wd2 = vesk_arrays.read(write_file(wd2_run(3, samples=4, channels=2), "b.wd2"), pulses=vesk_arrays.Pulses())
    assert [number for number, _, _ in pulses.channel_selections(wd2, "WD2")] == [0, 1]


def test_make_sample_data_takes_help_for_help(tmp_path):
    result = run_example(os.path.join(EXAMPLES, "make_sample_data.py"), "--help", cwd=tmp_path)
    assert result.stdout.startswith("usage: make_sample_data.py")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, expected", [
    ("event_by_event.py", "event 3 at 15992: board channel 1 reaches 1805"),
    ("watch_run.py", "done: 50 events, counters 0 to 49, 0 missing"),
    ("live_run.py", "wrote "),
])
def test_examples_run_with_no_arguments_on_the_bundled_runs(tmp_path, name, expected):
    result = run_example(os.path.join(EXAMPLES, name), cwd=tmp_path)
    assert expected in result.stdout
    assert list(tmp_path.iterdir()) == []


def test_read_events_on_the_sample_runs(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("tqdm")
    result = run_example(os.path.join(EXAMPLES, "read_events.py"), "--plot", "out.png", cwd=tmp_path)
    assert "run_0001.wd1: WD1\n" in result.stdout
    assert "board channel 1 (100 events, ADC counts)" in result.stdout
    assert "run_0002_single.wd2: WD2, single-channel layout" in result.stdout
    assert "run_0003_multi.wd2: WD2, multi-channel layout, 4 channels" in result.stdout
    assert "channel 3 (50 events, as recorded)" in result.stdout
    assert (tmp_path / "out.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def wd1_pulses(heights_by_board_channel, events):
    return b"".join(
        wd1_record(pulse(heights_by_board_channel[channel]).astype(np.uint16), board_channel=channel,
                   event_counter=i)
        for i, channel in zip(range(events), [*heights_by_board_channel] * events))


def test_read_events_keeps_wd1_board_channels_apart_measures_whole_pulses_and_goes_on(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("tqdm")
    (tmp_path / "mine.bin").write_bytes(wd1_pulses({0: 100, 2: 300}, events=10))
    result = run_example(os.path.join(EXAMPLES, "read_events.py"), "missing.bin", "mine.bin", "--format", "WD1",
                         "--log", "--plot", "mine.png", cwd=tmp_path)
    assert "left out: [Errno 2] No such file or directory: 'missing.bin'" in result.stderr
    lines = result.stdout.splitlines()
    for channel, height in [(0, 100), (2, 300)]:
        at = lines.index(f"  board channel {channel} (5 events, ADC counts):")
        assert lines[at + 1].startswith(f"    baseline:        mean {BASELINE},")
        assert lines[at + 2].startswith(f"    pulse height:    mean {height},")
    assert (tmp_path / "mine.png").exists()


def test_event_by_event_stops_at_the_count(tmp_path):
    records = [wd2_record(np.concatenate([pulse(h), pulse(h / 2)]), event_counter=i, timestamp=7 * i,
                          sampling_period=4, channels=2) for i, h in enumerate([10, 500, 20, 800, 900])]
    (tmp_path / "run.wd2").write_bytes(b"".join(records))
    result = run_example(os.path.join(EXAMPLES, "event_by_event.py"), "run.wd2", "--threshold", "1300",
                         "--count", "3", cwd=tmp_path)
    assert result.stdout.splitlines() == ["event 1 at 7: channel 0 reaches 1500",
                                          "event 3 at 21: channel 0 reaches 1800",
                                          "event 3 at 21: channel 1 reaches 1400"]


def direct_statistics(paths, settings):
    """What many_runs must find, from a plain loop over read(), per channel name."""
    heights = {}
    for path in paths:
        batch = vesk_arrays.read(path, pulses=settings)
        amplitudes = batch["amplitude"]
        for row, per_channel in enumerate(amplitudes.reshape(len(amplitudes), -1)):
            for channel, height in enumerate(per_channel):
                if amplitudes.ndim == 1:
                    name = f"WD1 board channel {batch['board_channel'][row]}"
                else:
                    name = f"WD2 {amplitudes.shape[1]}-channel layout, channel {channel}"
                heights.setdefault(name, []).append(height)
    return {name: np.array(values) for name, values in heights.items()}


def test_many_runs_on_a_local_cluster_leaves_out_a_bad_file_by_name(tmp_path):
    pytest.importorskip("dask.distributed")
    runs = tmp_path / "runs"
    runs.mkdir()
    good = []
    for index in range(5):
        if index % 2:
            content = wd1_pulses({1: 50 + index, 4: 200}, events=6 + index)
            name = f"run_{index}.wd1"
        else:
            channels = None if index == 0 else 3
            content = b"".join(wd2_record(np.tile(pulse(0.5 + i), channels or 1), event_counter=i,
                                          sampling_period=8, channels=channels) for i in range(4 + index))
            name = f"run_{index}.wd2"
        (runs / name).write_bytes(content)
        good.append(str(runs / name))
    bad = [str(runs / "mislabelled.wd1"), str(runs / "no_channels.wd2"), str(runs / "one_record.wd2")]
    (runs / "mislabelled.wd1").write_bytes(wd2_run(5, samples=16, channels=2))
    (runs / "no_channels.wd2").write_bytes(wd2_run(3, samples=0, channels=0))  # readable, but no samples
    (runs / "one_record.wd2").write_bytes(wd2_run(1, samples=16, channels=2))  # no layout to tell
    (runs / "notes.txt").write_text("not a run")
    result = run_example(os.path.join(EXAMPLES, "many_runs.py"), "runs", "--workers", "2", "--json", cwd=tmp_path)
    totals = json.loads(result.stdout.strip().splitlines()[-1])

    assert totals["files"] == len(good)
    assert list(totals["left_out"]) == bad
    assert all(f"left out: {path}" in result.stderr for path in bad)
    expected = direct_statistics(good, vesk_arrays.Pulses())
    assert sorted(totals["channels"]) == sorted(expected) == [
        "WD1 board channel 1", "WD1 board channel 4", "WD2 1-channel layout, channel 0",
        "WD2 3-channel layout, channel 0", "WD2 3-channel layout, channel 1", "WD2 3-channel layout, channel 2"]
    for name, heights in expected.items():
        found = totals["channels"][name]
        assert found["count"] == len(heights), name
        assert found["mean"] == pytest.approx(heights.mean()), name
        assert found["std"] == pytest.approx(heights.std(ddof=1)), name
        assert found["max"] == heights.max(), name
