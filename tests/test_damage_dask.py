"""vesk_arrays.dask over damaged and unreadable files: on_damage reads past damage in
each file, on_error="skip" leaves out (and logs by name) a file that cannot be read."""

import logging

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")

import vesk_arrays  # noqa: E402
from event_files import wd1_run  # noqa: E402

RECORD = 24 + 2 * 5  # wd1_run(count, 5)


@pytest.fixture
def runs(tmp_path):
    """A whole run, a run whose event 3 is zeroed, and a path that does not exist."""
    whole = tmp_path / "whole.wd1"
    whole.write_bytes(wd1_run(6, 5))
    damaged = bytearray(wd1_run(8, 5, first_counter=100))
    damaged[3 * RECORD:4 * RECORD] = bytes(RECORD)
    (tmp_path / "damaged.wd1").write_bytes(bytes(damaged))
    return str(whole), str(tmp_path / "damaged.wd1"), str(tmp_path / "missing.wd1")


def compute(collection):
    return collection.compute(scheduler="sync")


def test_on_damage_skip_reads_past_damage_in_each_file(runs):
    whole, damaged, _ = runs
    with pytest.raises(vesk_arrays.FormatError):
        compute(vesk_arrays.dask([whole, damaged]))
    with pytest.warns(vesk_arrays.DamageWarning):
        rows = compute(vesk_arrays.dask([whole, damaged], on_damage="skip"))
    # Event 2 ends where the zeroed record starts, so it goes with it.
    assert rows["event_counter"].tolist() == [0, 1, 2, 3, 4, 5, 100, 101, 104, 105, 106, 107]
    assert rows["entry"].tolist() == [0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5]


def test_on_error_skip_leaves_out_and_names_a_file_that_cannot_be_read(runs, caplog):
    whole, damaged, missing = runs
    with pytest.raises(FileNotFoundError):
        compute(vesk_arrays.dask([whole, missing, damaged]))
    with caplog.at_level(logging.WARNING, logger="vesk_arrays"):
        rows = compute(vesk_arrays.dask([whole, missing, damaged], on_error="skip"))
    assert np.unique(rows["path"].astype(str)).tolist() == [whole]
    left_out = [record.getMessage() for record in caplog.records if record.name == "vesk_arrays"]
    assert len(left_out) == 2
    assert missing in left_out[0] and "No such file" in left_out[0]
    assert damaged in left_out[1] and "damaged" in left_out[1]


@pytest.mark.parametrize("options, match", [({"on_damage": "ignore"}, "on_damage"),
                                            ({"on_error": "warn"}, "on_error")])
def test_dask_checks_both_choices_before_building_the_graph(runs, options, match):
    with pytest.raises(ValueError, match=match):
        vesk_arrays.dask(runs[2], **options)
