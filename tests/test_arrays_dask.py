"""vesk_arrays.dask on a real cluster of worker processes: rows, batches, errors, paths."""

import logging
import os
import pathlib
import sys

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")

import vesk_arrays  # noqa: E402
from event_files import wd1_record, wd1_run, wd2_record, wd2_run  # noqa: E402

HANG_GUARD = 60  # seconds; a result comes in well under one, this only turns a hang into a failure


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    client = distributed.Client(cluster)
    yield client
    # Closing the client first lets the workers leave quietly; what distributed
    # still logs while the processes go is noise, not a finding.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    client.close()
    cluster.close()


def compute(client, collection):
    return client.compute(collection).result(timeout=HANG_GUARD)


def ragged_wd1(count):
    return b"".join(wd1_record(range(i % 3 + 1), board_channel=i % 2, event_counter=i)
                    for i in range(count))


def peak(batch):
    """One number per event from its waveforms, ragged batches included."""
    data = batch["data"].astype(np.float64)
    if "offsets" in batch:
        return {"peak": np.maximum.reduceat(data, batch["offsets"][:-1])}
    return {"peak": data.reshape(len(data), -1).max(axis=1)}


def lost_trigger_wd2(count):
    """Multi-channel records whose counter jumps between the first two: the detection says single-channel."""
    return b"".join(wd2_record(np.arange(6) + i, event_counter=0 if i == 0 else i + 1, samples=3, channels=2)
                    for i in range(count))


FILE_SETS = {  # extension, contents, options of both dask and read
    "WD1": (".wd1", [wd1_run(7, 5), wd1_run(4, 5, first_counter=50), wd1_run(9, 5)], {}),
    "WD1 ragged": (".wd1", [ragged_wd1(8), wd1_run(3, 2), ragged_wd1(5)], {}),
    "WD2 single": (".wd2", [wd2_run(6, samples=5), wd2_run(8, samples=5)], {}),
    "WD2 multi": (".wd2", [wd2_run(6, samples=3, channels=4), wd2_run(5, samples=3, channels=4)], {}),
    "WD2 layout given": (".wd2", [lost_trigger_wd2(5), lost_trigger_wd2(3)], {"channels": 2}),
}


def write_runs(folder, extension, contents):
    paths = []
    for index, content in enumerate(contents):
        path = folder / f"run_{index}{extension}"
        path.write_bytes(content)
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("partition_size", [1, "1 GB"], ids=["a file per partition", "one partition"])
@pytest.mark.parametrize("name", FILE_SETS)
def test_rows_are_the_events_that_read_returns(client, tmp_path, name, partition_size):
    extension, contents, options = FILE_SETS[name]
    paths = write_runs(tmp_path, extension, contents)
    collection = vesk_arrays.dask(paths, step_size=4, per_event=peak, partition_size=partition_size, **options)
    assert collection.npartitions == (len(paths) if partition_size == 1 else 1)
    rows = compute(client, collection)

    expected = [vesk_arrays.read(path, **options) for path in paths]
    header = [key for key in expected[0] if key not in ("data", "offsets")]
    assert list(rows.columns) == ["path", "entry", *header, "peak"]
    assert list(rows["path"]) == [path for path, arrays in zip(paths, expected)
                                  for _ in arrays["event_counter"]]
    assert list(rows["path"].cat.categories) == paths
    assert list(rows["entry"]) == [entry for arrays in expected for entry in range(len(arrays["event_counter"]))]
    for key in header:
        column = np.concatenate([arrays[key] for arrays in expected])
        assert rows[key].dtype == column.dtype, key
        np.testing.assert_array_equal(rows[key].to_numpy(), column)
    np.testing.assert_array_equal(rows["peak"].to_numpy(),
                                  np.concatenate([peak(arrays)["peak"] for arrays in expected]))


@pytest.mark.parametrize("files, payload, partition_size, partitions", [
    (10, 16, "256 MB", 1),        # small work stays in one task: Dask's cost per task would outweigh it
    (8, 1_000_000, "256 MB", 2),  # enough work for both threads of the cluster
    (8, 1_000_000, "2.5 MB", 4),  # but no partition above partition_size
    (3, 3_000_000, "2 MB", 3),    # and a larger file on its own
])
def test_files_are_grouped_into_partitions_by_their_work(client, tmp_path, files, payload, partition_size,
                                                         partitions):
    paths = write_runs(tmp_path, ".wd1", [wd1_record(raw_payload=bytes(payload))] * files)
    collection = vesk_arrays.dask(paths, partition_size=partition_size)
    assert collection.npartitions == partitions
    assert len(compute(client, collection)) == files


def test_tasks_hand_per_event_batches_of_the_step_size(client, tmp_path):
    paths = write_runs(tmp_path, ".wd1", [wd1_run(23, 4), wd1_run(5, 4)])

    def batch_size(batch):
        return {"batch_events": np.full(len(batch["event_counter"]), len(batch["event_counter"]))}

    rows = compute(client, vesk_arrays.dask(paths, step_size=10, per_event=batch_size))
    assert list(rows["batch_events"]) == [10] * 20 + [3] * 3 + [5] * 5


def test_per_event_may_return_a_data_frame_and_meta_spares_the_sample_read(client, tmp_path):
    import pandas as pd

    path = tmp_path / "later.wd2"

    def first_sample(batch):
        return pd.DataFrame({"first": batch["data"][:, 0, 0], "counter_twice": 2 * batch["event_counter"]})

    # With meta given, building reads nothing: the file need not exist yet.
    collection = vesk_arrays.dask([path], per_event=first_sample,
                                  meta={"first": np.float32, "counter_twice": np.uint32})
    path.write_bytes(wd2_run(4, samples=2, channels=2))
    rows = compute(client, collection)
    np.testing.assert_array_equal(rows["first"].to_numpy(), np.arange(4, dtype=np.float32))
    np.testing.assert_array_equal(rows["counter_twice"].to_numpy(), [0, 2, 4, 6])


def test_a_mislabelled_file_among_good_ones_raises_its_format_error_naming_it(client, tmp_path):
    paths = write_runs(tmp_path, ".wd1", [wd1_run(6, 4) for _ in range(5)])
    bad = tmp_path / "run_mislabelled.wd1"
    bad.write_bytes(wd2_run(5, samples=4, channels=2))  # its first word, counter 0, is a WD1 size of 0
    paths.insert(2, str(bad))
    with pytest.raises(vesk_arrays.FormatError) as raised:
        compute(client, vesk_arrays.dask(paths, partition_size=1))
    assert raised.value.path == str(bad)
    assert raised.value.entry == 0
    assert str(bad) in str(raised.value)


def test_a_missing_file_raises_its_os_error_from_compute_not_from_building(client, tmp_path):
    present = write_runs(tmp_path, ".wd2", [wd2_run(3)])
    missing = str(tmp_path / "gone.wd2")
    collection = vesk_arrays.dask(present + [missing])
    with pytest.raises(FileNotFoundError) as raised:
        compute(client, collection)
    assert raised.value.filename == missing


@pytest.mark.parametrize("relative", ["here.wd1", b"here.wd1", pathlib.Path("here.wd1")])
def test_relative_paths_reach_workers_that_run_elsewhere(client, tmp_path, monkeypatch, relative):
    (tmp_path / "here.wd1").write_bytes(wd1_run(3, 2))
    monkeypatch.chdir(tmp_path)
    assert set(client.run(os.getcwd).values()) != {str(tmp_path)}
    rows = compute(client, vesk_arrays.dask([relative]))
    assert list(rows["path"]) == [str(tmp_path / "here.wd1")] * 3


def test_errors_of_per_event_name_the_file(client, tmp_path):
    paths = write_runs(tmp_path, ".wd1", [wd1_run(3, 2), ragged_wd1(4)])

    def regular_only(batch):
        return {"first": batch["data"][:, 0]}

    with pytest.raises(Exception) as raised:
        compute(client, vesk_arrays.dask(paths, per_event=regular_only, partition_size=1))
    if sys.version_info >= (3, 11):
        assert any(paths[1] in note for note in raised.value.__notes__)

    def one_value_too_many(batch):
        return {"extra": np.zeros(len(batch["event_counter"]) + 1)}

    with pytest.raises(ValueError, match="one value per event") as raised:
        compute(client, vesk_arrays.dask(paths, per_event=one_value_too_many))
    assert paths[0] in str(raised.value)


@pytest.mark.parametrize("arguments, message", [
    (dict(paths=["a.wd1", "b.wd2"]), "mix the formats"),
    (dict(paths=[]), "at least one path"),
    (dict(paths=["a.dat"]), "reader_type"),
    (dict(paths=["a.wd1"], per_event=lambda batch: {}, meta={"timestamp": np.int64}), "hide"),
])
def test_arguments_that_cannot_make_a_collection(arguments, message):
    with pytest.raises(ValueError, match=message):
        vesk_arrays.dask(**arguments)


def test_a_missing_dask_names_the_extra_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask.dataframe", None)
    with pytest.raises(ImportError, match=r"vesk\[dask\]"):
        vesk_arrays.dask(["a.wd1"])
