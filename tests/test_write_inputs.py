"""write takes what read returns for pandas and awkward, and appends (mode="a") only
to a whole file of the same format and layout, leaving any other untouched."""

import os
import re

import numpy as np
import pytest

import vesk_arrays
import vesk_arrays._writing
from event_files import wd1_record, wd1_run, wd2_run
from test_convert import RUNS


@pytest.fixture
def source(tmp_path):
    def make(name):
        file_name, content = RUNS[name]
        path = tmp_path / f"source-{file_name}"
        path.write_bytes(content)
        return str(path)

    return make


@pytest.mark.parametrize("name", RUNS)
@pytest.mark.parametrize("library", ["pd", "ak"])
def test_library_results_write_the_run_back(source, tmp_path, library, name):
    pytest.importorskip({"pd": "pandas", "ak": "awkward"}[library])
    path = source(name)
    copy = str(tmp_path / f"copy{os.path.splitext(path)[1]}")
    vesk_arrays.write(copy, vesk_arrays.read(path, library=library))
    assert open(copy, "rb").read() == RUNS[name][1]


def object_rows(waveform):
    rows = np.empty(len(waveform), object)
    for index, row in enumerate(waveform):
        rows[index] = row
    return rows


@pytest.mark.parametrize("name", RUNS)
def test_frame_of_nested_rows_writes_the_run_back(source, tmp_path, name):
    """As pandas holds waveforms read from Parquet: each cell an object array of rows."""
    pytest.importorskip("pandas")
    path = source(name)
    frame = vesk_arrays.read(path, library="pd")
    frame["data"] = [object_rows(waveform) if waveform.ndim == 2 else waveform for waveform in frame["data"]]
    copy = str(tmp_path / f"copy{os.path.splitext(path)[1]}")
    vesk_arrays.write(copy, frame)
    assert open(copy, "rb").read() == RUNS[name][1]


def test_filtered_frame_writes_its_rows(source, tmp_path):
    pytest.importorskip("pandas")
    path = source("WD1 samples vary")
    frame = vesk_arrays.read(path, library="pd")
    kept = frame[frame["event_counter"] % 2 == 0]
    back = vesk_arrays.read(vesk_arrays.write(str(tmp_path / "even.wd1"), kept))
    np.testing.assert_array_equal(back["event_counter"], [0, 2, 0])
    np.testing.assert_array_equal(back["data"], np.concatenate(list(kept["data"])))


@pytest.mark.parametrize("name, split", [
    ("WD1", 2), ("WD1 samples vary", 3), ("WD2 single-channel", 4),
    ("WD2 single-channel, samples vary", 1),
    # One multi-channel record, whose layout only the appended records show.
    ("WD2 multi-channel", 1), ("WD2 multi-channel, samples vary", 3),
    ("WD1", 0),  # an empty file takes any records
])
@pytest.mark.parametrize("library", ["np", "pd"])
def test_appended_records_make_the_whole_run(source, tmp_path, library, name, split):
    pytest.importorskip("pandas")
    path = source(name)
    target = str(tmp_path / f"target{os.path.splitext(path)[1]}")
    vesk_arrays.write(target, vesk_arrays.read(path, entry_stop=split, library=library), check_layout=False)
    assert vesk_arrays.write(target, vesk_arrays.read(path, entry_start=split, library=library), mode="a") == target
    assert open(target, "rb").read() == RUNS[name][1]


def test_append_creates_a_missing_file(source, tmp_path):
    path = source("WD2 multi-channel")
    target = vesk_arrays.write(str(tmp_path / "new.wd2"), vesk_arrays.read(path), mode="a")
    assert open(target, "rb").read() == RUNS["WD2 multi-channel"][1]


# name -> (existing file, its content, format and content of the records to append, what the error says)
APPEND_ERRORS = {
    "more channels": ("a.wd2", wd2_run(3, samples=2), "WD2", wd2_run(2, samples=2, channels=3, first_counter=3),
                      "cannot append records of 3 channel(s) to a file of 1 channel(s)"),
    "fewer channels": ("a.wd2", wd2_run(3, samples=2, channels=3), "WD2", wd2_run(2, samples=2, first_counter=3),
                       "cannot append records of 1 channel(s) to a file of 3 channel(s)"),
    "one record, not continued": ("a.wd2", wd2_run(1, samples=2, channels=3), "WD2",
                                  wd2_run(2, samples=2, channels=3, first_counter=7), "do not continue one another"),
    "record cut short": ("a.wd1", wd1_run(2, 4) + wd1_record([1] * 4)[:-2], "WD1", wd1_run(2, 4),
                         "cannot append after the record cut short at byte 64"),
    "format error": ("a.wd1", wd1_run(2, 4) + wd1_record(event_size=3), "WD1", wd1_run(2, 4),
                     "cannot append to a file that cannot be read to its end"),
    "WD2 records to a WD1 file": ("a.wd1", wd1_run(3, 4), "WD2", wd2_run(2, samples=2),
                                  "the file does not read as a WD2 file of 1 channel(s), as the appended "
                                  "records are: it reads whole as a WD1 file"),
    "WD2 records of 3 channels to a WD1 file": ("a.wd1", wd1_run(3, 4), "WD2", wd2_run(2, samples=2, channels=3),
                                                "does not read as a WD2 file of 3 channel(s)"),
    "WD1 records to a WD2 file": ("a.wd2", wd2_run(3, samples=2, channels=3), "WD1", wd1_run(2, 4),
                                  "the file does not read as a WD1 file, as the appended records are: "
                                  "it reads whole as a WD2 file of 3 channel(s)"),
}


@pytest.mark.parametrize("name", APPEND_ERRORS)
def test_refused_append_leaves_the_file_untouched(write_file, name):
    file_name, existing, records_type, appended, message = APPEND_ERRORS[name]
    target = write_file(existing, file_name)
    records = vesk_arrays.read(write_file(appended, f"more.{records_type.lower()}"), channels=None)
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        vesk_arrays.write(target, records, records_type, mode="a")
    assert target in str(raised.value)
    assert open(target, "rb").read() == existing


def test_failed_append_cuts_the_file_back(write_file, monkeypatch):
    existing = wd1_run(3, 4)
    target = write_file(existing, "a.wd1")
    blocks = vesk_arrays._writing.record_blocks

    def first_then_full(records):
        yield next(blocks(records))
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(vesk_arrays._writing, "record_blocks", first_then_full)
    with pytest.raises(OSError, match="No space"):
        vesk_arrays.write(target, vesk_arrays.read(target), mode="a")
    assert open(target, "rb").read() == existing


# name -> (what the file holds before, or None for no file; mode; what the later block raises)
FAILED_WRITES = {
    "replacing, disk full": (wd1_run(2, 6), "w", OSError(28, "No space left on device")),
    "replacing, interrupted": (wd1_run(2, 6), "w", KeyboardInterrupt()),
    "appending to an empty file": (b"", "a", OSError(28, "No space left on device")),
    "appending to no file": (None, "a", KeyboardInterrupt()),
}


@pytest.mark.parametrize("name", FAILED_WRITES)
def test_failed_write_leaves_the_old_file(tmp_path, monkeypatch, name):
    before, mode, failure = FAILED_WRITES[name]
    target = tmp_path / "a.wd1"
    if before is not None:
        target.write_bytes(before)
        target.chmod(0o640)
    blocks = vesk_arrays._writing.record_blocks

    def first_then_failure(records):
        yield next(blocks(records))
        raise failure

    monkeypatch.setattr(vesk_arrays._writing, "record_blocks", first_then_failure)
    with pytest.raises(type(failure)):
        vesk_arrays.write(str(target), vesk_arrays.read(wd1_file(tmp_path)), mode=mode)
    assert sorted(os.listdir(tmp_path)) == (["a.wd1"] if before is not None else []) + ["source.wd1"]
    if before is not None:
        assert target.read_bytes() == before
        assert target.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("mode", ["w", "a"])
def test_replaced_file_keeps_its_permissions(tmp_path, mode):
    target = tmp_path / "a.wd1"
    target.write_bytes(b"" if mode == "a" else wd1_run(1, 2))
    target.chmod(0o604)
    vesk_arrays.write(str(target), vesk_arrays.read(wd1_file(tmp_path)), mode=mode)
    assert target.read_bytes() == wd1_run(3, 4)
    assert target.stat().st_mode & 0o777 == 0o604
    assert sorted(os.listdir(tmp_path)) == ["a.wd1", "source.wd1"]


def test_write_through_a_link_replaces_its_target(tmp_path):
    target, link = tmp_path / "a.wd1", tmp_path / "link.wd1"
    target.write_bytes(wd1_run(1, 2))
    link.symlink_to(target)
    vesk_arrays.write(str(link), vesk_arrays.read(wd1_file(tmp_path)))
    assert link.is_symlink()
    assert target.read_bytes() == wd1_run(3, 4)


def wd1_file(folder):
    source = folder / "source.wd1"
    source.write_bytes(wd1_run(3, 4))
    return str(source)


def test_unknown_mode(write_file):
    target = write_file(wd1_run(2, 4), "a.wd1")
    with pytest.raises(ValueError, match='mode must be "w"'):
        vesk_arrays.write(target, vesk_arrays.read(target), mode="x")
    assert open(target, "rb").read() == wd1_run(2, 4)
