"""The WD2 channel word: checked in every multi-channel file however its layout
was found, named in the advice when detection is misled by a lost trigger, and
`layout="multi"` for files whose records all say 1 channel."""

import json

import numpy as np
import pytest

import vesk_arrays
from vesk_arrays._cli import summarize
from event_files import wd2_record


def four_channel_run_with_a_record_of(channels):
    """Four 4-channel records, the third saying `channels` in its channel word."""
    records = [wd2_record(np.arange(16) + 100 * i, event_counter=i, samples=4, sampling_period=16,
                          channels=4 if i != 2 else channels) for i in range(4)]
    return b"".join(records)


@pytest.mark.parametrize("reader", [{}, {"channels": 4}, {"layout": "multi"}, {"layout": "multi", "channels": 4}])
def test_a_record_whose_channel_word_disagrees_is_a_format_error(write_file, reader):
    path = write_file(four_channel_run_with_a_record_of(3), "run.wd2")
    with pytest.raises(vesk_arrays.FormatError) as caught:
        vesk_arrays.read(path, **reader)
    error = caught.value
    assert (error.entry, error.offset, error.field, error.value) == (2, 2 * (28 + 64), "channels", 3)
    given = "channels=4" if "channels" in reader else "the 4 channels of the file's first record"
    assert error.reason == f"contradicts {given}"
    found = vesk_arrays.summary(path, **reader)
    assert found.events == 2 and found.error is not None and found.error.entry == 2
    batches = []
    with pytest.raises(vesk_arrays.FormatError):
        for batch in vesk_arrays.iterate(path, step_size=1, **reader):
            batches.append(batch["event_counter"].tolist())
    assert batches == [[0], [1]]


def test_a_lost_trigger_error_says_which_channels_read_the_file(write_file):
    # The second record's counter skips one, so the detection takes the file for
    # single-channel records; the samples then read as headers of impossible sizes.
    records = [wd2_record(np.full(32, 1000.0), event_counter=counter, samples=8, sampling_period=16, channels=4)
               for counter in (0, 2, 3)]
    path = write_file(b"".join(records), "lost.wd2")
    with pytest.raises(vesk_arrays.FormatError, match=r"a lost trigger\? channels=4 reads the file"):
        vesk_arrays.read(path)
    arrays = vesk_arrays.read(path, channels=4)
    assert arrays["event_counter"].tolist() == [0, 2, 3] and arrays["data"].shape == (3, 4, 8)


def one_channel_multi_layout_run(count=5, samples=3):
    return b"".join(wd2_record(np.arange(samples) + 10 * i, event_counter=i, timestamp=7 * i, samples=samples,
                               sampling_period=16, channels=1) for i in range(count))


@pytest.mark.parametrize("reader", [{"layout": "multi"}, {"layout": "multi", "channels": 1}])
def test_the_multi_channel_layout_of_one_channel_is_read_when_asked(write_file, reader):
    path = write_file(one_channel_multi_layout_run(), "one.wd2")
    arrays = vesk_arrays.read(path, **reader)
    assert arrays["event_counter"].tolist() == [0, 1, 2, 3, 4]
    assert arrays["channels"].tolist() == [1] * 5 and arrays["timestamp"].tolist() == [0, 7, 14, 21, 28]
    np.testing.assert_array_equal(arrays["data"], (np.arange(3) + 10 * np.arange(5)[:, None])[:, None, :])
    batches = list(vesk_arrays.iterate(path, step_size=2, **reader))
    assert [batch["event_counter"].tolist() for batch in batches] == [[0, 1], [2, 3], [4]]
    assert vesk_arrays.num_entries(path, **reader) == 5
    found = vesk_arrays.summary(path, **reader)
    assert (found.layout, found.channel_count, found.events, found.error) == ("multi", 1, 5, None)
    # Without the layout the same file is misread as single-channel records.
    assert vesk_arrays.summary(path).layout == "single"


def test_the_multi_channel_layout_from_a_pipe(write_file, fifo_feeder):
    with fifo_feeder(one_channel_multi_layout_run()) as fifo:
        arrays = vesk_arrays.read(fifo, "WD2", layout="multi")
    assert arrays["data"].shape == (5, 1, 3)


def test_the_command_line_reads_in_the_layout_asked_for(write_file, capsys):
    path = write_file(one_channel_multi_layout_run(), "one.wd2")
    assert summarize.main([path, "--layout", "multi", "--json"]) == 0
    (report,) = json.loads(capsys.readouterr().out)
    assert (report["layout"], report["channels"], report["events"]) == ("multi-channel", 1, 5)


def test_dask_reads_in_the_layout_asked_for(write_file):
    pytest.importorskip("dask.dataframe")
    path = write_file(one_channel_multi_layout_run(), "one.wd2")
    frame = vesk_arrays.dask([path], layout="multi").compute(scheduler="synchronous")
    assert frame["event_counter"].tolist() == [0, 1, 2, 3, 4] and frame["channels"].tolist() == [1] * 5
