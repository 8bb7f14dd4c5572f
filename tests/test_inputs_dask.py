"""vesk_arrays.dask over globs and URLs: the workers open the URLs themselves."""

import logging

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("dask.distributed")

import vesk_arrays  # noqa: E402
from event_files import wd1_run  # noqa: E402
from local_servers import http_server  # noqa: E402,F401 (a fixture)

HANG_GUARD = 60  # seconds; only turns a hang into a failure


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0")
    client = distributed.Client(cluster)
    yield client
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    client.close()
    cluster.close()


def event_count(batch):
    return {"events_seen": np.full(len(batch["event_counter"]), len(batch["event_counter"]))}


def test_workers_read_urls_themselves(client, http_server, tmp_path):
    runs = {f"/dask/{tmp_path.name}/run_{i}.wd1": wd1_run(5 + i, first_counter=100 * i) for i in range(3)}
    http_server.files.update(runs)
    urls = [http_server.url(path) for path in runs]
    before = len(http_server.requests)
    collection = vesk_arrays.dask(urls, meta={"events_seen": np.int64}, per_event=event_count,
                                  storage_options={"headers": {"X-Run": "1"}})
    assert len(http_server.requests) == before  # building the graph read nothing
    frame = client.compute(collection).result(timeout=HANG_GUARD)
    assert len(http_server.requests) > before
    assert list(frame["path"].astype(str)) == [url for i, url in enumerate(urls) for _ in range(5 + i)]
    assert list(frame["event_counter"]) == [100 * i + k for i in range(3) for k in range(5 + i)]


def test_globs_and_header_columns_alone(client, tmp_path):
    for name, first in [("b.wd1", 20), ("a.wd1", 10)]:
        (tmp_path / name).write_bytes(wd1_run(3, first_counter=first))
    frame = client.compute(vesk_arrays.dask(str(tmp_path / "*.wd1"), data=False)).result(timeout=HANG_GUARD)
    assert list(frame["event_counter"]) == [10, 11, 12, 20, 21, 22]
    with pytest.raises(FileNotFoundError, match="none-"):
        vesk_arrays.dask(str(tmp_path / "none-*.wd1"))


def test_file_objects_cannot_travel_to_workers(tmp_path):
    path = tmp_path / "run.wd1"
    path.write_bytes(wd1_run(2))
    with open(path, "rb") as stream, pytest.raises(TypeError, match="each worker opens itself"):
        vesk_arrays.dask([stream])
