"""Batches of a million events and more, whose records change size after the first:
the engine sizes its columns from the first record, and must grow every column
alike wherever the guess falls short, from a file or a pipe, whole or in batches."""

import numpy as np
import pytest

import vesk_arrays

# The header fields of each layout, as the file stores them: packed, little-endian.
HEADER_FIELDS = {
    "WD1": [(name, "<i4") for name in
            ("event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp")],
    "WD2": [("event_counter", "<u4"), ("timestamp", "<u8"), ("samples", "<u4"), ("sampling_period", "<u8")],
    "WD2 multi": [("event_counter", "<u4"), ("timestamp", "<u8"), ("samples", "<u4"),
                  ("sampling_period", "<u8"), ("channels", "<i4")],
}
SAMPLE_TYPES = {"WD1": "<u2", "WD2": "<f4", "WD2 multi": "<f4"}


def records(layout, count, values, first_counter, channels):
    """`count` consecutive records of `values` samples each (all channels), as one
    structured array whose fields are the header's and "data"."""
    fields = list(HEADER_FIELDS[layout])
    if values:
        fields.append(("data", SAMPLE_TYPES[layout], (values,)))
    table = np.zeros(count, np.dtype(fields))
    counters = np.arange(first_counter, first_counter + count)
    table["event_counter"] = counters
    table["timestamp"] = counters * 3 + 1
    if layout == "WD1":
        table["event_size"] = 24 + 2 * values
        table["board_channel"] = counters % 7
    else:
        table["samples"] = values // channels
        table["sampling_period"] = counters // 2 % 5 + 8
        if layout == "WD2 multi":
            table["channels"] = channels
    if values:
        table["data"] = (counters[:, None] * 3 + np.arange(values)) % 4096
    return table


# Each run: two long records, then many short ones, then a few of other lengths.
# The first record predicts about half the events the file holds, and its room
# is a first block of over 2 MiB per column (the huge-page branch).
RUNS = {
    "WD1": dict(channels=1, first=12, short=0, count=1_100_000, tail=(3, 0, 5)),
    "WD2": dict(channels=1, first=6, short=0, count=1_100_000, tail=(2, 0, 1)),
    "WD2 multi": dict(channels=2, first=4, short=0, count=950_000, tail=(6, 0, 2)),
}


class Run:
    def __init__(self, layout, path, pieces):
        self.layout = layout
        self.path = path
        self.reader_type = layout.split()[0]
        self.channels = RUNS[layout]["channels"]
        self.events = sum(len(piece) for piece in pieces)
        self.columns = {name: np.concatenate([piece[name] for piece in pieces])
                        for name, _ in HEADER_FIELDS[layout]}
        if layout == "WD2":
            self.columns["channels"] = np.ones(self.events, np.int32)
        waveforms = [piece["data"].reshape(-1) if "data" in piece.dtype.names else np.zeros(0, SAMPLE_TYPES[layout])
                     for piece in pieces]
        self.data = np.concatenate(waveforms)
        lengths = np.concatenate([np.full(len(piece), piece.dtype.itemsize - 24 - (layout == "WD2 multi") * 4)
                                  for piece in pieces]) // np.dtype(SAMPLE_TYPES[layout]).itemsize
        self.offsets = np.concatenate(([0], np.cumsum(lengths))).astype(np.int64)

    def check(self, batches):
        """The batches, in order, hold every event of the run, each column intact."""
        assert sum(len(batch["event_counter"]) for batch in batches) == self.events
        for name, expected in self.columns.items():
            np.testing.assert_array_equal(np.concatenate([batch[name] for batch in batches]), expected,
                                          err_msg=name)
        data, offsets, base = [], [], 0
        for batch in batches:
            flat = batch["data"].reshape(-1)
            if "offsets" in batch:
                offsets.append(batch["offsets"][:-1] + base)
            else:
                width = flat.size // max(len(batch["event_counter"]), 1)
                offsets.append(np.arange(len(batch["event_counter"]), dtype=np.int64) * width + base)
            data.append(flat)
            base += flat.size
        np.testing.assert_array_equal(np.concatenate(data), self.data)
        np.testing.assert_array_equal(np.concatenate(offsets + [[base]]), self.offsets)


@pytest.fixture(scope="module", params=sorted(RUNS))
def run(request, tmp_path_factory):
    layout = request.param
    sizes = RUNS[layout]
    first = sizes["first"] * sizes["channels"]
    # Two long records first, so that the layout detection sees one continue the other.
    pieces = [records(layout, 2, first, 0, sizes["channels"]),
              records(layout, sizes["count"], sizes["short"], 2, sizes["channels"])]
    counter = 2 + sizes["count"]
    for samples in sizes["tail"]:
        pieces.append(records(layout, 1, samples * sizes["channels"], counter, sizes["channels"]))
        counter += 1
    path = tmp_path_factory.mktemp("large") / f"run.{layout.split()[0].lower()}"
    with open(path, "wb") as file:
        for piece in pieces:
            piece.tofile(file)
    return Run(layout, str(path), pieces)


def test_read_whole(run):
    run.check([vesk_arrays.read(run.path)])
    if run.reader_type == "WD2":
        run.check([vesk_arrays.read(run.path, channels=run.channels)])


@pytest.mark.parametrize("step_size", [
    "25.5 MB",  # the first batch's guess rounds up to huge pages and falls short
    "3 MB",     # batches of small blocks that grow in place
    300_000,    # the guess is the step: some columns a huge-page block, some not
])
def test_iterate(run, step_size):
    batches = list(vesk_arrays.iterate(run.path, step_size=step_size))
    assert len(batches) > 1
    run.check(batches)


def test_read_from_a_pipe(run, fifo_feeder):
    # A pipe tells no length: the columns start small and grow as they fill.
    with open(run.path, "rb") as file:
        content = file.read()
    with fifo_feeder(content) as fifo:
        arrays = vesk_arrays.read(fifo, run.reader_type, channels=run.channels if run.reader_type == "WD2" else None)
    run.check([arrays])


def test_a_pipe_longer_than_the_columns_first_room(fifo_feeder):
    # Over 64 MiB of samples from a pipe: the data column outgrows the room it
    # takes for a stream, and its huge pages move to the grown block.
    table = records("WD1", 36_000, 1024, 0, 1)
    with fifo_feeder(table.tobytes()) as fifo:
        arrays = vesk_arrays.read(fifo, "WD1", threads=1)
    np.testing.assert_array_equal(arrays["event_counter"], table["event_counter"])
    np.testing.assert_array_equal(arrays["data"], table["data"])
