"""convert to Parquet, HDF5 and zarr: values read back by those libraries alone equal
read's, write of them gives the run back byte for byte, and failures leave nothing."""

import dataclasses
import os
import sys

import numpy as np
import pytest

import vesk_arrays
from conftest import run_python
from event_files import wd1_record, wd1_run, wd2_record, wd2_run
from test_load import without_quarantine
from vesk_arrays._cli import main as cli_main


def zarr_3_missing():
    try:
        import zarr
    except ImportError:
        return True
    return int(zarr.__version__.split(".")[0]) < 3


needs_zarr = pytest.mark.skipif(zarr_3_missing(), reason="zarr 3 (Python 3.11 or later) is not installed")

# name -> (file name, content): every format and layout, regular and not.
RUNS = {
    "WD1": ("run.wd1", wd1_run(5, 6)),
    "WD1 samples vary": ("run.wd1", wd1_run(3, 4) + wd1_record([9] * 7, event_counter=3) + wd1_run(2, 2)),
    "WD1 no samples": ("run.wd1", wd1_run(3, 0)),
    "WD2 single-channel": ("run.wd2", wd2_run(5, samples=3)),
    "WD2 single-channel, samples vary": ("run.wd2", wd2_run(3, samples=3) + wd2_record([0.5] * 7)),
    "WD2 multi-channel": ("run.wd2", wd2_run(5, samples=4, channels=3)),
    "WD2 multi-channel, samples vary": ("run.wd2", wd2_run(3, samples=2, channels=3)
                                        + wd2_run(2, samples=5, channels=3, first_counter=3)),
}


def read_parquet(path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pq.read_table(path)
    columns = {name: table[name].to_numpy() for name in table.column_names if name != "data"}
    data = table["data"].combine_chunks()
    sizes = []
    while pa.types.is_fixed_size_list(data.type):
        sizes.append(data.type.list_size)
        data = data.flatten()
    if pa.types.is_list(data.type):  # one list per event or, under fixed-size channels, per channel row
        row_offsets = data.offsets.to_numpy() - data.offsets[0].as_py()
        columns["data"] = data.flatten().to_numpy()
        channels = sizes[0] if sizes else 1
        columns["offsets"] = row_offsets[::channels].astype(np.int64)
    else:
        columns["data"] = data.to_numpy().reshape(len(table), *sizes)
    metadata = {key.decode(): value.decode() for key, value in table.schema.metadata.items()
                if not key.startswith(b"ARROW")}
    return columns, metadata


def read_hdf5(path):
    import h5py

    with h5py.File(path, "r") as file:
        return {name: file[name][()] for name in file}, dict(file.attrs)


def read_zarr(path):
    import zarr

    group = zarr.open_group(path, mode="r")
    return {name: array[...] for name, array in group.arrays()}, dict(group.attrs)


DESTINATIONS = {
    ".parquet": read_parquet,
    ".h5": read_hdf5,
    ".hdf5": read_hdf5,
    ".zarr": read_zarr,
}
SUFFIXES = [".parquet", ".h5", pytest.param(".zarr", marks=needs_zarr)]


@pytest.fixture
def run(tmp_path):
    def make(name):
        file_name, content = RUNS[name]
        path = tmp_path / file_name
        path.write_bytes(content)
        return str(path)

    return make


@pytest.mark.parametrize("name", RUNS)
@pytest.mark.parametrize("suffix", [*SUFFIXES, ".hdf5"])
def test_round_trip(run, tmp_path, suffix, name):
    source = run(name)
    destination = str(tmp_path / f"out{suffix}")
    # Batches of two events: an irregular run's first batch is regular.
    assert vesk_arrays.convert(source, destination, step_size=2, progress=False) == destination
    back, metadata = DESTINATIONS[suffix](destination)
    expected = vesk_arrays.read(source)
    reader_type = name[:3]
    if "offsets" in back and "offsets" not in expected:  # Parquet keeps events of no samples as lists
        assert suffix == ".parquet" and expected["data"].size == 0
        expected = {**expected, "data": expected["data"].reshape(-1),
                    "offsets": np.zeros(len(expected["event_counter"]) + 1, np.int64)}
    if suffix in (".h5", ".hdf5"):
        assert list(back) == list(expected)  # in read's order
    assert sorted(back) == sorted(expected)
    for key, values in expected.items():
        assert back[key].dtype == values.dtype, key
        np.testing.assert_array_equal(back[key], values, err_msg=key)
    channel_count = int(expected["channels"][0]) if reader_type == "WD2" else 1
    layout = "WD1" if reader_type == "WD1" else "multi-channel" if channel_count > 1 else "single-channel"
    assert {key: str(value) for key, value in metadata.items()} == {
        "format": reader_type, "layout": layout, "channel_count": str(channel_count),
        "data": "flat" if "samples vary" in name else "regular", "events": str(len(expected["event_counter"])),
        "source": os.path.basename(source), "source_size": str(os.path.getsize(source))}
    rewritten = vesk_arrays.write(str(tmp_path / f"again.{reader_type.lower()}"), back)
    assert open(rewritten, "rb").read() == RUNS[name][1]


@pytest.mark.parametrize("name", RUNS)
def test_parquet_through_awkward_writes_the_run_back(run, tmp_path, name):
    awkward = pytest.importorskip("awkward")
    pq = pytest.importorskip("pyarrow.parquet")
    destination = vesk_arrays.convert(run(name), str(tmp_path / "out.parquet"), step_size=2, progress=False)
    rewritten = vesk_arrays.write(str(tmp_path / f"again.{name[:3].lower()}"),
                                  awkward.from_arrow(pq.read_table(destination)))
    assert open(rewritten, "rb").read() == RUNS[name][1]


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_written_batch_by_batch(run, tmp_path, monkeypatch, suffix):
    """Each batch of iterate goes to the destination as it comes, none held back."""
    sink_type = vesk_arrays._convert.SINKS[suffix]
    written = []
    write = sink_type.write

    def counted_write(self, columns):
        written.append(len(columns["event_counter"]))
        write(self, columns)

    monkeypatch.setattr(sink_type, "write", counted_write)
    source = run("WD1 samples vary")
    vesk_arrays.convert(source, str(tmp_path / f"out{suffix}"), step_size=2, progress=False)
    assert written == [2, 2, 2]


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_memory_does_not_grow_with_the_run(tmp_path, suffix):
    """A run four times larger converts within the memory peak of the smaller one:
    the run goes through in batches, never whole."""
    result = run_python(f"""
        import numpy as np, vesk_arrays
        row = np.dtype([("header", "<i4", 6), ("data", "<u2", 1024)])
        block = np.zeros(1000, row)
        block["header"][:, 0] = row.itemsize
        block["data"] = np.arange(1024) % 251
        # 8 MB and 32 MB: the smaller one also brings the library's own caches to their size.
        for name, blocks in (("small", 4), ("large", 16)):
            with open({str(tmp_path)!r} + f"/{{name}}.wd1", "wb") as file:
                for _ in range(blocks):
                    file.write(block.tobytes())
        del block

        def peak_kib():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

        peaks = []
        for name in ("small", "large"):
            path = {str(tmp_path)!r} + f"/{{name}}"
            vesk_arrays.convert(path + ".wd1", path + {suffix!r}, step_size="1 MB", progress=False)
            peaks.append(peak_kib())
        assert len(vesk_arrays.read(path + ".wd1")["event_counter"]) == 16000
        print(peaks[1] - peaks[0])
    """, env=without_quarantine())
    # Holding the larger run whole would add its 24 MB more.
    assert int(result.stdout) < 8 * 1024


# (destination name, expected error, what its message says)
DESTINATION_ERRORS = {
    "unknown suffix": ("out.csv", ValueError, "cannot tell the format to write from the suffix of"),
    "no suffix": ("out", ValueError, ".parquet, .h5, .hdf5, .zarr"),
}


@pytest.mark.parametrize("name", DESTINATION_ERRORS)
def test_destination_errors(run, tmp_path, name):
    file_name, error, message = DESTINATION_ERRORS[name]
    destination = str(tmp_path / file_name)
    with pytest.raises(error, match=message) as raised:
        vesk_arrays.convert(run("WD1"), destination, progress=False)
    assert destination in str(raised.value)
    assert sorted(os.listdir(tmp_path)) == ["run.wd1"]


# (suffix, progress, the module made missing, the extra the error names)
MISSING = [
    (".parquet", False, "pyarrow.parquet", "vesk[parquet]"),
    (".h5", False, "h5py", "vesk[hdf5]"),
    (".zarr", False, "zarr", "vesk[zarr]"),
    (".h5", True, "tqdm", "vesk[progress]"),
]


@pytest.mark.parametrize("suffix, progress, module, extra", MISSING)
def test_missing_library_is_named(run, tmp_path, monkeypatch, suffix, progress, module, extra):
    monkeypatch.setitem(sys.modules, module, None)  # import raises ImportError
    with pytest.raises(ImportError, match=extra.replace("[", r"\[").replace("]", r"\]")):
        vesk_arrays.convert(run("WD1"), str(tmp_path / f"out{suffix}"), progress=progress)
    assert sorted(os.listdir(tmp_path)) == ["run.wd1"]


def test_missing_tqdm_hides_the_default_bar(run, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    destination = vesk_arrays.convert(run("WD1"), str(tmp_path / "out.h5"))
    assert os.path.exists(destination)


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_existing_destination_is_kept_unless_overwritten(run, tmp_path, suffix):
    source = run("WD1")
    destination = str(tmp_path / f"out{suffix}")
    vesk_arrays.convert(run("WD2 single-channel"), destination, progress=False)
    before = DESTINATIONS[suffix](destination)
    with pytest.raises(FileExistsError, match="overwrite=True") as raised:
        vesk_arrays.convert(source, destination, progress=False)
    assert raised.value.filename == destination
    assert DESTINATIONS[suffix](destination)[1] == before[1]
    vesk_arrays.convert(source, destination, progress=False, overwrite=True)
    assert DESTINATIONS[suffix](destination)[1]["format"] == "WD1"
    assert sorted(os.listdir(tmp_path)) == sorted(["run.wd1", "run.wd2", f"out{suffix}"])


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_old_destination_survives_a_failed_move_into_place(run, tmp_path, monkeypatch, suffix):
    destination = str(tmp_path / f"out{suffix}")
    vesk_arrays.convert(run("WD2 single-channel"), destination, progress=False)
    before = DESTINATIONS[suffix](destination)
    replace, moves_in = os.replace, []

    def interrupted_move_in(source, target):
        if os.fspath(target) == destination and not moves_in:
            moves_in.append(source)
            raise KeyboardInterrupt
        replace(source, target)

    monkeypatch.setattr(os, "replace", interrupted_move_in)
    with pytest.raises(KeyboardInterrupt):
        vesk_arrays.convert(run("WD1"), destination, progress=False, overwrite=True)
    assert moves_in, "the new copy was never moved in"
    after = DESTINATIONS[suffix](destination)
    assert after[1] == before[1]
    assert all(np.array_equal(after[0][key], before[0][key]) for key in before[0])
    assert sorted(os.listdir(tmp_path)) == sorted(["run.wd1", "run.wd2", f"out{suffix}"])


def test_source_is_never_replaced(run, tmp_path):
    source = run("WD1")
    link = tmp_path / "link.h5"
    link.symlink_to(source)
    with pytest.raises(ValueError, match="is the source run itself"):
        vesk_arrays.convert(source, str(link), progress=False, overwrite=True)
    assert open(source, "rb").read() == RUNS["WD1"][1]


@needs_zarr
def test_directory_that_is_no_zarr_store_is_not_replaced(run, tmp_path):
    folder = tmp_path / "notes.zarr"
    folder.mkdir()
    (folder / "keep.txt").write_text("mine")
    with pytest.raises(IsADirectoryError, match="holds no zarr store"):
        vesk_arrays.convert(run("WD1"), str(folder), progress=False, overwrite=True)
    assert (folder / "keep.txt").read_text() == "mine"


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_failed_conversion_leaves_nothing(run, tmp_path, monkeypatch, suffix):
    source = run("WD1")
    calls = []

    def fail_second(self, batch):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return batch

    monkeypatch.setattr(vesk_arrays._convert.Plan, "columns", fail_second)
    with pytest.raises(KeyboardInterrupt):
        vesk_arrays.convert(source, str(tmp_path / f"out{suffix}"), step_size=2, progress=False)
    assert sorted(os.listdir(tmp_path)) == ["run.wd1"]


def test_pipe_is_refused(fifo_feeder, tmp_path):
    with fifo_feeder(wd1_run(3, 4)) as fifo:
        with pytest.raises(ValueError, match="reads the run twice") as raised:
            vesk_arrays.convert(fifo, str(tmp_path / "out.h5"), reader_type="WD1", progress=False)
        assert fifo in str(raised.value)
        assert len(open(fifo, "rb").read()) == 3 * 32  # unread: the writer may finish
    assert not os.path.exists(tmp_path / "out.h5")


def test_missing_destination_folder(run, tmp_path):
    folder = tmp_path / "no such folder"
    with pytest.raises(FileNotFoundError) as raised:
        vesk_arrays.convert(run("WD1"), str(folder / "out.h5"), progress=False)
    assert raised.value.filename == str(folder)


def test_run_that_changes_while_converted_leaves_nothing(run, tmp_path, monkeypatch):
    source = run("WD1")
    scanned = vesk_arrays.summary(source)
    more = dataclasses.replace(scanned, events=scanned.events + 1)
    monkeypatch.setattr(vesk_arrays._convert, "summary", lambda *args, **options: more)
    with pytest.raises(ValueError, match="found 6 events, its reading 5"):
        vesk_arrays.convert(source, str(tmp_path / "out.h5"), progress=False)
    assert sorted(os.listdir(tmp_path)) == ["run.wd1"]


def test_format_error_is_raised_before_anything_is_written(write_file, tmp_path):
    source = write_file(wd1_run(3, 4) + wd1_record(event_size=5), "bad.wd1")
    with pytest.raises(vesk_arrays.FormatError, match="event 3") as raised:
        vesk_arrays.convert(source, str(tmp_path / "out.h5"), progress=False)
    assert raised.value.path == source
    assert sorted(os.listdir(tmp_path)) == ["bad.wd1"]


def test_record_cut_short_is_left_out_with_a_warning(write_file, tmp_path):
    source = write_file(wd1_run(3, 4) + wd1_record([1] * 4)[:-3], "cut.wd1")
    with pytest.warns(vesk_arrays.TruncatedRecordWarning, match="cut.wd1"):
        destination = vesk_arrays.convert(source, str(tmp_path / "out.h5"), progress=False)
    back, metadata = read_hdf5(destination)
    assert len(back["event_counter"]) == metadata["events"] == 3


# (suffix, compression, how the destination shows it)
COMPRESSIONS = [
    (".parquet", "zstd", lambda path: __import__("pyarrow.parquet").parquet.ParquetFile(path).metadata
     .row_group(0).column(0).compression == "ZSTD"),
    (".parquet", "none", lambda path: __import__("pyarrow.parquet").parquet.ParquetFile(path).metadata
     .row_group(0).column(0).compression == "UNCOMPRESSED"),
    (".h5", "gzip", lambda path: __import__("h5py").File(path, "r")["data"].compression == "gzip"),
    (".h5", None, lambda path: __import__("h5py").File(path, "r")["data"].compression is None),
    pytest.param(".zarr", "none", lambda path: __import__("zarr").open_array(f"{path}/data").compressors == (),
                 marks=needs_zarr),
    pytest.param(".zarr", "gzip", lambda path: type(__import__("zarr").open_array(f"{path}/data").compressors[0])
                 .__name__ == "GzipCodec", marks=needs_zarr),
]


@pytest.mark.parametrize("suffix, compression, shows", COMPRESSIONS)
def test_compression(run, tmp_path, suffix, compression, shows):
    destination = vesk_arrays.convert(run("WD1"), str(tmp_path / f"out{suffix}"), compression=compression,
                                      progress=False)
    assert shows(destination)
    np.testing.assert_array_equal(DESTINATIONS[suffix](destination)[0]["data"], vesk_arrays.read(run("WD1"))["data"])


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_unknown_compression(run, tmp_path, suffix):
    with pytest.raises(ValueError, match="lz5"):
        vesk_arrays.convert(run("WD1"), str(tmp_path / f"out{suffix}"), compression="lz5", progress=False)
    assert sorted(os.listdir(tmp_path)) == ["run.wd1"]


@pytest.mark.parametrize("progress, shown", [(True, True), (False, False)])
def test_progress_bar(run, tmp_path, capsys, progress, shown):
    vesk_arrays.convert(run("WD1"), str(tmp_path / "out.h5"), progress=progress)
    assert ("events" in capsys.readouterr().err) == shown


# source, destination name, whether it exists already, options, exit status, what stderr says
COMMANDS = {
    "converted": ("run.wd1", "out.h5", False, [], 0, ""),
    "events per batch": ("run.wd1", "out.h5", False, ["--step-size", "2", "--compression", "gzip"], 0, ""),
    "destination exists": ("run.wd1", "out.h5", True, [], 1, "out.h5: the destination exists; pass --overwrite"),
    "overwritten": ("run.wd1", "out.h5", True, ["--overwrite"], 0, ""),
    "unknown suffix": ("run.wd1", "out.txt", False, [], 1, "cannot tell the format to write"),
    "format error": ("bad.wd1", "out.h5", False, [], 1, "bad.wd1: event 1"),
}


@pytest.mark.parametrize("name", COMMANDS)
def test_command_line(tmp_path, capsys, name):
    source_name, destination_name, exists, options, status, message = COMMANDS[name]
    source, destination = tmp_path / source_name, str(tmp_path / destination_name)
    source.write_bytes(wd1_run(3, 4) if source_name == "run.wd1" else wd1_run(1, 4) + wd1_record(event_size=5))
    if exists:
        open(destination, "wb").close()
    assert cli_main(["convert", str(source), destination, "--no-progress", *options]) == status
    assert message in capsys.readouterr().err
    if status == 0:
        np.testing.assert_array_equal(read_hdf5(destination)[0]["data"], vesk_arrays.read(source)["data"])
    else:
        assert exists == os.path.exists(destination)


def test_command_line_usage_error(capsys):
    with pytest.raises(SystemExit) as exited:
        cli_main(["convert", "only-one-path"])
    assert exited.value.code == 2
    assert "DESTINATION" in capsys.readouterr().err
