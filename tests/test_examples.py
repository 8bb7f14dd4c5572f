"""The examples users start from: sample data, the main job, and many files with Dask."""

import json
import os
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)

import make_sample_data  # noqa: E402
import vesk  # noqa: E402
from event_files import wd1_run, wd2_run  # noqa: E402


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


def test_read_events_on_the_sample_runs(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("tqdm")
    result = run_example(os.path.join(EXAMPLES, "read_events.py"), "--plot", "out.png", cwd=tmp_path)
    assert result.stdout.count("events:            100") == 2
    assert "events:            50" in result.stdout and "channels:          4" in result.stdout
    assert "pulse height:" in result.stdout
    assert (tmp_path / "out.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_read_events_on_a_users_file(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("tqdm")
    (tmp_path / "mine.bin").write_bytes(wd2_run(30, samples=40, channels=2))
    result = run_example(os.path.join(EXAMPLES, "read_events.py"), "mine.bin", "--format", "WD2",
                         "--plot", "mine.png", cwd=tmp_path)
    assert "events:            30" in result.stdout and "channels:          2" in result.stdout
    assert (tmp_path / "mine.png").exists()


def test_many_runs_on_a_local_cluster_matches_a_direct_loop(tmp_path):
    pytest.importorskip("dask.distributed")
    runs = tmp_path / "runs"
    runs.mkdir()
    for index in range(6):
        if index % 2:
            (runs / f"run_{index}.wd1").write_bytes(wd1_run(40 + index, 30, first_counter=100 * index))
        else:
            (runs / f"run_{index}.wd2").write_bytes(wd2_run(20 + index, samples=25, channels=3))
    (runs / "notes.txt").write_text("not a run")
    result = run_example(os.path.join(EXAMPLES, "many_runs.py"), str(runs), "--workers", "2", "--json",
                         cwd=tmp_path)
    totals = json.loads(result.stdout.strip().splitlines()[-1])

    import many_runs
    direct = many_runs.combine(many_runs.file_statistics(path, kind) for path, kind in many_runs.run_files(str(runs)))
    assert totals["files"] == direct["files"] == 6
    assert totals["channels"].keys() == direct["channels"].keys()
    for channel, entry in direct["channels"].items():
        assert totals["channels"][channel]["events"] == entry["events"]
        assert totals["channels"][channel]["sum"] == pytest.approx(entry["sum"])
        assert totals["channels"][channel]["max"] == entry["max"]
    assert direct["channels"]["WD1 channel 0"]["events"] == sum(40 + i for i in (1, 3, 5))
    assert direct["channels"]["WD2 channel 2"]["events"] == sum(20 + i for i in (0, 2, 4))
