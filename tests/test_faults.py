"""Reads that come back short, are interrupted or fail, and memory that cannot be had."""

import struct

import pytest

from conftest import run_python
from event_files import wd1_run, wd2_run

DIGEST = """
import hashlib, sys, vesk
def digest(path, reader_type):
    total = hashlib.sha256()
    count = 0
    for event in vesk.EventReader(path, reader_type):
        count += 1
        for key, value in event.items():
            total.update(key.encode())
            total.update(value.tobytes() if key == "data" else str(value).encode())
    return f"{count} {total.hexdigest()}"
"""


def digest(path, reader_type):
    namespace = {}
    exec(DIGEST, namespace)
    return namespace["digest"](path, reader_type)


CONTENTS = {
    "WD1": wd1_run(300, 37) + wd1_run(3, 9000),
    "WD2": wd2_run(200, samples=50, channels=3) + wd2_run(3, samples=3000, channels=3, first_counter=200),
}


@pytest.mark.parametrize("reader_type", ["WD1", "WD2"])
@pytest.mark.parametrize("faults", [{"read_max": 1}, {"read_max": 4097}, {"read_eintr": 1},
                                    {"read_eintr": 1, "read_max": 5}])
def test_short_and_interrupted_reads_change_nothing(reader_type, faults, fault_shim, write_file):
    path = write_file(CONTENTS[reader_type])
    result = run_python(DIGEST + f"print(digest({path!r}, {reader_type!r}))",
                        env=fault_shim.environment(path, **faults))
    assert result.stdout.strip() == digest(path, reader_type)


@pytest.mark.parametrize("reader_type, complete_records, record_size", [
    ("WD1", 8, 24 + 2000), ("WD2", 8, 28 + 2 * 250 * 4)])
def test_read_error_ends_the_iteration_after_the_complete_records(
        reader_type, complete_records, record_size, fault_shim, tmp_path):
    """Two 8192-byte refills succeed, then every read fails with EIO."""
    content = wd1_run(40, 1000) if reader_type == "WD1" else wd2_run(40, 250, 2)
    assert complete_records == 2 * 8192 // record_size
    path = tmp_path / "failing.bin"
    path.write_bytes(content)
    log = tmp_path / "reads.log"
    # The WD2 probe makes one read of its own before rewinding.
    successes = 2 if reader_type == "WD1" else 3
    result = run_python(f"""
        import os, vesk
        reader = vesk.EventReader({str(path)!r}, {reader_type!r})
        counters = [event["event_counter"] for event in reader]
        reads_at_end = len(open({str(log)!r}).read().splitlines())
        again = [list(reader) for _ in range(3)]
        reads_after = len(open({str(log)!r}).read().splitlines())
        print(counters, again, reads_after - reads_at_end)
    """, env=fault_shim.environment(str(path), read_eio_after=successes, read_log=str(log)))
    # A WD1 reader stopped by a read error never reads again; a WD2 reader tries each time.
    further_reads = 0 if reader_type == "WD1" else 3
    assert result.stdout.split() == [*f"{list(range(complete_records))}".split(), "[[],", "[],", "[]]",
                                     str(further_reads)]


def limit_memory(headroom_mib):
    """Child code that caps the address space at what the child uses plus `headroom_mib`,
    after NumPy, whose start-up takes memory of its own, is loaded."""
    return f"""
        import numpy, resource
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + {headroom_mib} * 2**20, resource.RLIM_INFINITY))
    """


def test_record_too_large_for_memory(tmp_path):
    """A record whose bytes are all there but whose memory is not raises InternalFailure;
    the reader then consumes the rest of it and goes on with the next record."""
    from event_files import wd1_record
    # Memory grows to 128 MiB, then 256 MiB is refused, with room left for the rest,
    # also under ASan, whose quarantine keeps every smaller block of the way.
    payload = 384 * 2**20
    path = tmp_path / "huge.wd1"
    with open(path, "wb") as file:
        file.write(wd1_run(1) + wd1_record(event_size=24 + payload))
        file.seek(payload, 1)  # a hole: its bytes exist and read as zeros
        file.write(wd1_run(2, first_counter=1))
    result = run_python(f"""
        import vesk
        reader = vesk.EventReader({str(path)!r}, "WD1")
        print(next(reader)["event_counter"])
        {limit_memory(192)}
        try:
            next(reader)
        except BaseException as error:
            print(type(error).__name__, error)
        print([event["event_counter"] for event in reader])
        print(next(vesk.EventReader({str(path)!r}, "WD1"))["event_counter"])
    """)
    lines = result.stdout.splitlines()
    assert lines[0] == "0"
    assert lines[1] == f"InternalFailure cannot allocate {payload} bytes for the samples of one event"
    assert lines[2:] == ["[1, 2]", "0"]


@pytest.mark.parametrize("reader_type, content, complete_records", [
    ("WD1", struct.pack("<6i", 2**31 - 2, 0, 0, 0, 0, 0) + bytes(24), 0),
    ("WD2", wd2_run(2, samples=1, channels=2) + struct.pack("<IQIQi", 2, 0, 2**28 - 1, 16, 2) + bytes(20), 2),
])
def test_header_declaring_gigabytes_in_a_short_file_is_a_quiet_end(reader_type, content, complete_records,
                                                                      tmp_path):
    """Memory is taken as the payload's bytes arrive, not as the header declares."""
    path = tmp_path / "short.bin"
    path.write_bytes(content)
    result = run_python(f"""
        import vesk
        reader = vesk.EventReader({str(path)!r}, {reader_type!r})
        {limit_memory(64)}
        print([len(list(reader)) for _ in range(3)])
    """)
    assert result.stdout.strip() == str([complete_records, 0, 0])


def test_layout_probe_of_a_huge_first_payload_uses_bounded_memory(tmp_path):
    """The probe skips the first payload in pieces instead of allocating it."""
    path = tmp_path / "big.wd2"
    samples = 2**26  # 2^26 samples x 2 channels x 4 bytes = 512 MiB
    with open(path, "wb") as file:
        file.write(struct.pack("<IQIQi", 0, 0, samples, 1, 2))
        file.truncate(28 + samples * 8)
    result = run_python(f"""
        import vesk
        {limit_memory(64)}
        try:
            vesk.EventReader({str(path)!r}, "WD2")
        except OSError as error:
            print(error)
    """)
    assert result.stdout.strip() == "failed to fill whole buffer"
