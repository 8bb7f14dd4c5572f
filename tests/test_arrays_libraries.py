"""library= of read and iterate: the NumPy dict, a pandas DataFrame, an awkward Array."""

import sys

import numpy as np
import pytest

import vesk
import vesk_arrays
from vesk_arrays._libraries import converter
from event_files import event_columns, wd1_record, wd1_run, wd2_record, wd2_run

# name: reader type, file, channels per event (None for WD1), awkward type of "data"
CASES = {
    "WD1 regular": ("WD1", wd1_run(5, 3), None, "5 * 3 * uint16"),
    "WD1 sizes vary": ("WD1", wd1_record([1, 2]) + wd1_record([]) + wd1_record([3, 4, 5]), None, "3 * var * uint16"),
    "WD2 single-channel": ("WD2", wd2_run(4, samples=3), 1, "4 * 1 * 3 * float32"),
    "WD2 multi-channel": ("WD2", wd2_run(3, samples=2, channels=4), 4, "3 * 4 * 2 * float32"),
    "WD2 multi-channel, samples vary": ("WD2", wd2_run(2, samples=2, channels=2) + wd2_record(
        np.arange(6), event_counter=2, samples=3, channels=2), 2, "3 * 2 * var * float32"),
    "no events": ("WD1", b"", None, "0 * 0 * uint16"),
}


@pytest.fixture(params=CASES.values(), ids=CASES.keys())
def case(request, write_file):
    reader_type, content, channels, awkward_type = request.param
    events = list(vesk.EventReader(write_file(content), reader_type)) if content else []
    waveforms = [event["data"] if channels is None else event["data"].reshape(channels, -1) for event in events]
    return event_columns(events, reader_type), waveforms, awkward_type


def header_keys(columns):
    return [key for key in columns if key not in ("data", "offsets")]


def test_np_is_the_dict_itself(case):
    columns, _, _ = case
    assert converter("np")(columns) is columns


def test_pandas_rows_are_events_with_their_waveforms(case):
    pytest.importorskip("pandas")
    columns, waveforms, _ = case
    frame = converter("pd")(columns)
    assert list(frame.columns) == [*header_keys(columns), "data"]
    assert [frame[key].dtype for key in header_keys(columns)] == [columns[key].dtype for key in header_keys(columns)]
    assert len(frame) == len(waveforms)
    for cell, waveform in zip(frame["data"], waveforms):
        assert cell.dtype == waveform.dtype and cell.shape == waveform.shape
        assert np.array_equal(cell, waveform)
        assert cell.size == 0 or np.shares_memory(cell, columns["data"])  # a view, not a copy
    odd = frame[frame["event_counter"] % 2 == 1]
    for counter, cell in zip(odd["event_counter"], odd["data"]):
        assert np.array_equal(cell, waveforms[list(frame["event_counter"]).index(counter)])


def test_awkward_records_are_regular_where_the_samples_are(case):
    awkward = pytest.importorskip("awkward")
    columns, waveforms, awkward_type = case
    array = converter("ak")(columns)
    assert array.fields == [*header_keys(columns), "data"]
    assert str(array.data.type) == awkward_type
    assert array.data.to_list() == [waveform.tolist() for waveform in waveforms]
    for key in header_keys(columns):
        assert awkward.to_numpy(array[key]).dtype == columns[key].dtype
        assert array[key].to_list() == columns[key].tolist()


def test_events_of_no_channels():
    """A WD2 file whose first records agree on a channel word of 0 reads as events of
    0 x samples values, flat where `samples` differs."""
    pytest.importorskip("pandas")
    pytest.importorskip("awkward")
    columns = {**event_columns([], "WD2"), "samples": np.array([0, 2, 5], np.uint32),
               "channels": np.zeros(3, np.int32), "data": np.zeros(0, np.float32), "offsets": np.zeros(4, np.int64)}
    columns.update((key, np.zeros(3, columns[key].dtype)) for key in ("event_counter", "timestamp", "sampling_period"))
    assert [cell.shape for cell in converter("pd")(columns)["data"]] == [(0, 0), (0, 2), (0, 5)]
    assert str(converter("ak")(columns).data.type) == "3 * 0 * var * float32"


@pytest.mark.parametrize("library, module, extra", [("pd", "pandas", "pandas"), ("ak", "awkward", "awkward")])
def test_a_missing_library_names_the_extra_to_install(library, module, extra, case, monkeypatch):
    monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    with pytest.raises(ImportError, match=rf'{module}.*pip install "vesk\[{extra}\]"'):
        converter(library)


def test_an_unknown_library_is_refused(case):
    with pytest.raises(ValueError, match="library must be one of 'np', 'pd', 'ak', not 'polars'"):
        converter("polars")


def test_read_and_iterate_convert_each_result(write_file):
    pytest.importorskip("pandas")
    pytest.importorskip("awkward")
    path = write_file(wd2_run(10, samples=3, channels=2), "run.wd2")
    frame = vesk_arrays.read(path, entry_start=2, entry_stop=5, library="pd")
    assert frame["event_counter"].tolist() == [2, 3, 4]
    batches = list(vesk_arrays.iterate([path, path], step_size=4, library="ak"))
    assert [len(batch) for batch in batches] == [4, 4, 2] * 2
    assert str(batches[0].data.type) == "4 * 2 * 3 * float32"
    with pytest.raises(ValueError, match="library"):
        vesk_arrays.read(path, library="pandas")
