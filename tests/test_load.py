"""Long reads and many threads: memory and descriptors stay flat, events stay exact."""

import os
import threading

import vesk
from conftest import run_python
from event_files import wd1_run, wd2_run


def without_quarantine():
    """Under AddressSanitizer freed blocks are held back for a while, which looks
    like growth; without that hold-back a leak shows as one."""
    options = os.environ.get("ASAN_OPTIONS")
    return {"ASAN_OPTIONS": options + ":quarantine_size_mb=0"} if options else {}


def test_soak_keeps_memory_and_descriptors_flat(tmp_path):
    """About 2.5 GB of events, read as one file 40 times over."""
    path = tmp_path / "soak.wd2"
    block = wd2_run(64, samples=4096, channels=4)  # consecutive counters for the probe
    path.write_bytes(block * (64 * 2**20 // len(block)))
    result = run_python(f"""
        import os, vesk
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        samples, descriptors, total = [], [], 0
        for round in range(40):
            for event in vesk.EventReader({str(path)!r}, "WD2"):
                total += event["data"].nbytes
            samples.append(resident())
            descriptors.append(len(os.listdir("/proc/self/fd")))
        first, last = max(samples[:4]), max(samples[-4:])
        print(total, first, last, descriptors[0], descriptors[-1])
    """, env=without_quarantine())
    total, first, last, fds_first, fds_last = map(int, result.stdout.split())
    assert total > 2.4e9
    assert last - first < 4 * 2**20, (first, last)
    assert fds_first == fds_last


def test_threads_with_their_own_readers_get_their_own_events(write_file):
    paths = [write_file(wd1_run(2000, 3, first_counter=10_000 * i)) for i in range(6)]
    results = [None] * len(paths)

    def read(index):
        results[index] = [event["event_counter"] for event in vesk.EventReader(paths[index], "WD1")]

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(paths))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [list(range(10_000 * i, 10_000 * i + 2000)) for i in range(len(paths))]


def test_first_events_in_many_threads_at_once(tmp_path):
    """Threads racing for NumPy's first load all get it, without deadlock."""
    path = tmp_path / "few.wd2"
    path.write_bytes(wd2_run(3, samples=2, channels=2))
    result = run_python(f"""
        import threading, vesk
        barrier = threading.Barrier(8)
        counts = []
        def read():
            reader = vesk.EventReader({str(path)!r}, "WD2")
            barrier.wait()
            counts.append(sum(event["data"].size for event in reader))
        threads = [threading.Thread(target=read) for _ in range(8)]
        for thread in threads: thread.start()
        for thread in threads: thread.join()
        print(counts)
    """)
    assert result.stdout.strip() == str([12] * 8)
