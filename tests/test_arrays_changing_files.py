"""Runs that change while vesk_arrays reads them: a writer still appending to the
file, or another program cutting it. Whatever the moment, what comes back is the
run's own records, in order, byte for byte, every record that stayed in the file
included, and nothing of memory the reader did not fill."""

import functools
import json

import numpy as np
import pytest

from conftest import run_python

# "WD2 long": records whose samples (32 KiB) a walk of headers seeks past.
CHANNELS = {"WD1": None, "WD2": 2, "WD2 long": 8}
SAMPLES = {"WD1": 1024, "WD2": 256, "WD2 long": 1024}  # per channel
# About 18 MB of each: two parts of a parallel read.
RECORDS_IN_TWO_PARTS = {"WD1": 9_000, "WD2": 9_000, "WD2 long": 560}


def record_dtype(kind):
    if kind == "WD1":
        return np.dtype([("header", "<i4", 6), ("data", "<u2", SAMPLES[kind])])
    header = [("event_counter", "<u4"), ("timestamp", "<u8"), ("samples", "<u4"), ("sampling_period", "<u8")]
    if CHANNELS[kind]:
        return np.dtype(header + [("channels", "<i4"), ("data", "<f4", (CHANNELS[kind], SAMPLES[kind]))])
    return np.dtype(header + [("data", "<f4", SAMPLES[kind])])


def expected_samples(kind, counters):
    """The samples of the records with these counters: each record's are its own."""
    shape = (CHANNELS[kind] or 1) * SAMPLES[kind]
    values = (np.asarray(counters, np.int64)[:, None] * 7 + np.arange(shape)) % 4096
    return values.astype(np.uint16 if kind == "WD1" else np.float32)


@functools.lru_cache(maxsize=None)
def run_content(kind, count):
    """`count` consecutive records of `kind`; a fractional count ends with part of a record."""
    whole = int(count)
    rows = np.zeros(whole + 1, record_dtype(kind))
    counters = np.arange(whole + 1)
    if kind == "WD1":
        rows["header"][:, 0] = rows.dtype.itemsize
        rows["header"][:, 4] = counters
    else:
        rows["event_counter"] = counters
        rows["samples"] = SAMPLES[kind]
        rows["sampling_period"] = 16
        if CHANNELS[kind]:
            rows["channels"] = CHANNELS[kind]
    rows["data"] = expected_samples(kind, counters).reshape(rows["data"].shape)
    return rows.tobytes()[:round(count * rows.dtype.itemsize)]


READ = """
import json, sys, warnings
import numpy as np
import vesk_arrays
path, reader_type, channels, threads, how, out, on_damage = sys.argv[1:]
options = dict(channels=None if channels == "None" else int(channels), threads=int(threads), on_damage=on_damage)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    if how == "read":
        columns = vesk_arrays.read(path, reader_type, **options)
    else:
        batches = list(vesk_arrays.iterate(path, reader_type, step_size="3 MB", **options))
        columns = {key: np.concatenate([batch[key] for batch in batches]) for key in batches[0]}
np.save(out, columns["data"])
print(json.dumps({"counters": columns["event_counter"].tolist(),
                  "warnings": [type(warning.message).__name__ for warning in caught]}))
"""


def read_while_it_changes(fault_shim, path, changed, kind, threads, how, out, on_damage):
    """Reads `path` in a child process that sees it become `changed` a third of
    the way through, in 64 KiB reads: before the first part of a parallel read
    is whole. Returns what the child found."""
    reads = path.stat().st_size // 3 // 65536
    environment = fault_shim.environment(str(path), read_max=65536, resize_after=reads, resize_from=str(changed))
    environment["OPENBLAS_NUM_THREADS"] = "1"
    result = run_python(READ, env=environment, check=False, argv=[
        str(path), kind.split()[0], str(CHANNELS[kind]), str(threads), how, str(out), on_damage])
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("kind", ["WD1", "WD2"])
@pytest.mark.parametrize("change, share_after", [
    ("grows by whole records", 1.2),
    ("grows, its last record half written", 1.1),
    ("is cut inside a record", 0.55),
])
# Records of 2 KB: 9,000 make two parts of a parallel read.
@pytest.mark.parametrize("how, threads, records", [("read", 1, 2_000), ("read", 4, 9_000), ("iterate", 1, 2_000)])
def test_a_run_that_changes_while_it_is_read(kind, change, share_after, how, threads, records, fault_shim,
                                             tmp_path):
    path, changed, out = tmp_path / "run.bin", tmp_path / "changed.bin", tmp_path / "data.npy"
    records_after = round(records * share_after) + (0.5 if "inside" in change or "half" in change else 0)
    path.write_bytes(run_content(kind, records))
    changed.write_bytes(run_content(kind, records_after))
    found = read_while_it_changes(fault_shim, path, changed, kind, threads, how, out, "raise")
    counters = found["counters"]
    # The run's records from its first, byte for byte, and every one the file
    # holds when the read reaches it.
    assert counters == list(range(len(counters)))
    data = np.load(out)
    assert np.array_equal(data.reshape(len(counters), -1), expected_samples(kind, counters))
    assert set(found["warnings"]) <= {"TruncatedRecordWarning"}
    if threads > 1 and records_after < records:
        # A part ahead of the cut may have read records before they were cut
        # away, and then meets the new end where it stands.
        assert int(records_after) <= len(counters) <= records
        return
    # Else the read meets the change where the file is then: a record cut short
    # is told, and never read as whole.
    assert len(counters) == int(records_after)
    assert found["warnings"] == (["TruncatedRecordWarning"] if records_after % 1 else [])


@pytest.mark.parametrize("kind", list(CHANNELS))
@pytest.mark.parametrize("change, share_after", [("grows by whole records", 1.2), ("is cut inside a record", 0.55)])
@pytest.mark.parametrize("how, threads", [("read", 1), ("read", 4), ("iterate", 4)])
def test_a_damaged_run_that_changes_while_it_is_read_past_its_damage(kind, change, share_after, how, threads,
                                                                     fault_shim, tmp_path):
    records = RECORDS_IN_TWO_PARTS[kind]
    path, changed, out = tmp_path / "run.bin", tmp_path / "changed.bin", tmp_path / "data.npy"
    records_after = round(records * share_after) + (0.5 if "inside" in change else 0)
    record_bytes = record_dtype(kind).itemsize
    # A lost page a tenth of the way in, which holds a header, in the run and
    # in what it becomes.
    content, content_after = bytearray(run_content(kind, records)), bytearray(run_content(kind, records_after))
    page = records // 10 * record_bytes // 4096 * 4096
    content[page:page + 4096] = content_after[page:page + 4096] = bytes(4096)
    path.write_bytes(content)
    changed.write_bytes(content_after)
    found = read_while_it_changes(fault_shim, path, changed, kind, threads, how, out, "skip")
    counters = found["counters"]
    touched = set(range(page // record_bytes, (page + 4096 - 1) // record_bytes + 1))
    # Only records the lost page touched are missing, and every one returned is
    # the run's own, byte for byte.
    assert counters == sorted(counters) and touched.isdisjoint(counters)
    data = np.load(out)
    assert np.array_equal(data.reshape(len(counters), -1), expected_samples(kind, counters))
    assert found["warnings"].count("DamageWarning") == 1
    assert set(found["warnings"]) <= {"DamageWarning", "TruncatedRecordWarning"}
    whole_after = int(records_after)
    if threads > 1 and records_after < records:
        assert set(range(whole_after)) - touched <= set(counters) <= set(range(records)) - touched
    else:
        assert set(counters) == set(range(whole_after)) - touched
