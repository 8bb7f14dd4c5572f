"""iterate gives the memory of batches the caller dropped to later batches, and
never touches a batch the caller still holds."""

import resource

import numpy as np
import pytest

import vesk_arrays

SAMPLES = 1024
STEP = 512  # events: 1 MiB of samples a batch, 256 pages


def write_run(path, events):
    """WD1 records of SAMPLES samples, each event's samples its counter onwards."""
    row = np.dtype([("header", "<i4", 6), ("data", "<u2", SAMPLES)])
    rows = np.zeros(events, row)
    counters = np.arange(events)
    rows["header"][:, 0] = row.itemsize
    rows["header"][:, 4] = counters
    rows["data"] = (counters[:, None] + np.arange(SAMPLES)).astype(np.uint16)
    path.write_bytes(rows.tobytes())
    return str(path)


@pytest.fixture
def run_file(tmp_path):
    return write_run(tmp_path / "run.wd1", STEP * 12 + 5)


def address(array):
    return array.__array_interface__["data"][0]


def test_batches_kept_by_the_caller_stay_as_read(run_file):
    whole = vesk_arrays.read(run_file)
    kept = list(vesk_arrays.iterate(run_file, step_size=STEP))
    for name in whole:
        np.testing.assert_array_equal(np.concatenate([batch[name] for batch in kept]), whole[name])
    assert len({address(batch["data"]) for batch in kept}) == len(kept)


def test_the_previous_batch_is_intact_while_the_next_is_read(run_file):
    whole = vesk_arrays.read(run_file)
    previous, first = None, 0
    for batch in vesk_arrays.iterate(run_file, step_size=STEP):
        if previous is not None:
            # Read while `previous` was still held: its samples must not have been written over.
            np.testing.assert_array_equal(previous["data"], whole["data"][first - len(previous["data"]):first])
        np.testing.assert_array_equal(batch["data"], whole["data"][first:first + len(batch["data"])])
        previous, first = batch, first + len(batch["data"])
    assert first == len(whole["data"])


def test_dropped_batches_lend_their_memory_to_later_ones(run_file):
    addresses = [address(batch["data"]) for batch in vesk_arrays.iterate(run_file, step_size=STEP)]
    # The loop variable holds one batch while the next is read: two blocks take turns.
    full = addresses[:-1]  # the last batch is shorter
    assert full[2:] == full[:-2]
    assert full[0] != full[1]


def test_a_view_kept_of_a_dropped_batch_keeps_its_memory(run_file):
    views = []
    for batch in vesk_arrays.iterate(run_file, step_size=STEP):
        views.append(batch["data"][0])  # the batch itself is dropped, a view of it kept
    expected = vesk_arrays.read(run_file)["data"][::STEP]
    np.testing.assert_array_equal(np.array(views), expected)


def test_the_steady_state_faults_in_no_pages(run_file):
    faults = [resource.getrusage(resource.RUSAGE_SELF).ru_minflt
              for _ in vesk_arrays.iterate(run_file, step_size=STEP)]
    # Fresh memory would fault in some 256 pages a batch; Python's own odd page is allowed for.
    assert faults[-2] - faults[1] < 64
