"""Benchmark of vesk_arrays: its ratios against references measured in the same run.

    python bench/arrays.py                # defaults run in a few minutes
    python bench/arrays.py --scale 0.05   # a quick check that it works

On the four data sets of bench/run.py plus a WD1 set whose record sizes vary:

- read / fromfile: `vesk_arrays.read` of the whole file against `np.fromfile`
  with a structured dtype (fixed-size sets only); above 1 means read is faster;
- iterate / chunks: `vesk_arrays.iterate` with the default step against reading
  the file in 1 MiB pieces with no per-event work (throughput ratio);
- EventReader / read: the time per event of `list(vesk.EventReader(...))`
  against `read`;
- iterate memory: how far iterating with a 10 MB step raised the peak resident
  memory, on the whole file and on a quarter of it;
- threads: four threads reading four files with `read` against one thread
  reading them in turn;
- floors, from bench/floors.c built with the system compiler: "fresh" reads
  the whole file into one fresh huge-page-advised block with 1 MiB preads,
  "reused" reads it in 1 MiB pieces into one buffer; read(1) and read(4) are
  `read` with threads=1 and 4 as a share of the fresh floor's rate, iterate a
  share of the reused floor's; on the 1024-sample sets "scattered" makes the
  reads that `read` makes to put payloads in place (a header into a small
  buffer and a payload into a fresh block, 1 MiB of records a preadv), as a
  share of the fresh floor's rate, and read(1) is given as a share of it too;
- cold: the same after the file is dropped from the page cache
  (posix_fadvise DONTNEED), on the 1024-sample sets.

Each measurement runs in a fresh child process, best of --repeat runs, with a
warm page cache; the floors and the reads set against them take turns within
each repetition. Every timed pass ends before its result is freed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import (DATA_SETS, MiB, best_alternating, parse_arguments, record_dtype, resident_kib,  # noqa: E402
                 write_data_set)
import numpy as np  # noqa: E402  (after run, which quiets its BLAS threads)

VARYING = "WD1 varying sizes"


def write_varying_set(path, events):
    """WD1 records of 1 to 2048 samples, in blocks of one size each."""
    rng = np.random.default_rng(2)
    with open(path, "wb") as file:
        written = 0
        while written < events:
            samples = int(rng.integers(1, 2049))
            count = min(int(rng.integers(1, 64)), events - written)
            row = np.dtype([("header", "<i4", 6), ("data", "<u2", samples)])
            rows = np.zeros(count, row)
            rows["header"][:, 0] = row.itemsize
            rows["header"][:, 4] = np.arange(written, written + count)
            rows["data"] = rng.integers(0, 4096, rows["data"].shape, dtype=np.uint16)
            file.write(rows.tobytes())
            written += count


def measure(method, reader_type, samples, channels, *paths):
    """Runs in the child: one pass, timed, with its growth of peak memory."""
    import threading

    import vesk
    import vesk_arrays

    path = paths[0]
    before = resident_kib("VmRSS:")
    result = None  # freed after the clock stops, as the floors free their blocks
    start = time.perf_counter()
    if method == "read":
        result = vesk_arrays.read(path, reader_type)
    elif method.startswith("read") and method[4:].isdigit():
        result = vesk_arrays.read(path, reader_type, threads=int(method[4:]))
    elif method == "fromfile":
        result = np.fromfile(path, dtype=record_dtype(reader_type, int(samples), int(channels) or None))
    elif method == "iterate":
        for _ in vesk_arrays.iterate(path, reader_type):
            pass
    elif method == "iterate10":
        for _ in vesk_arrays.iterate(path, reader_type, step_size="10 MB"):
            pass
    elif method == "chunks":
        with open(path, "rb", buffering=0) as file:
            buffer = bytearray(MiB)
            while file.readinto(buffer):
                pass
    elif method == "eventreader":
        list(vesk.EventReader(path, reader_type))
    elif method == "sequential":
        for each in paths:
            vesk_arrays.read(each, reader_type)
    elif method == "threads":
        threads = [threading.Thread(target=vesk_arrays.read, args=(each, reader_type)) for each in paths]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    seconds = time.perf_counter() - start
    del result
    return {"seconds": seconds, "growth_kib": max(resident_kib("VmHWM:") - before, 0)}


def run_child(method, reader_type, samples, channels, *paths):
    output = subprocess.run([sys.executable, __file__, "--child", method, reader_type, str(samples),
                             str(channels or 0), *paths], capture_output=True, text=True, check=True)
    return json.loads(output.stdout)


def best(repeat, *args):
    return min((run_child(*args) for _ in range(repeat)), key=lambda result: result["seconds"])


def build_floors(folder):
    """bench/floors.c compiled with the system compiler, or None without one."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if not compiler:
        return None
    program = os.path.join(folder, "floors")
    subprocess.run([compiler, "-O2", "-o", program, os.path.join(HERE, "floors.c")], check=True)
    return program


def floor_pass(program, kind, path, record=()):
    """The seconds of one pass of a floor, in a fresh process; `record` is the
    header and payload sizes of the scattered floor."""
    return float(subprocess.run([program, kind, path, *map(str, record)], capture_output=True,
                                text=True, check=True).stdout)


def record_pieces(reader_type, samples, channels):
    """The header and payload sizes of a data set's records."""
    row = record_dtype(reader_type, samples, channels)
    payload = row.fields["data"][0].itemsize
    return row.itemsize - payload, payload


def drop_from_cache(path):
    """Leaves none of the file's pages in the page cache."""
    file = os.open(path, os.O_RDONLY)
    try:
        os.fsync(file)
        os.posix_fadvise(file, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(file)


def main():
    args = parse_arguments(__doc__)

    import vesk_arrays

    print(f"{'data set':<18} {'events':>9} {'MB':>6} {'read MB/s':>9} {'read/fromfile':>13} "
          f"{'iterate/chunks':>14} {'EventReader/read':>16} {'iterate MiB full/quarter':>24}")
    data_sets = dict(DATA_SETS)
    data_sets[VARYING] = ("WD1", 0, None, 200_000)
    floors_table = []
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        floors = build_floors(folder)
        for name, (reader_type, samples, channels, events) in data_sets.items():
            events = max(2, int(events * args.scale))
            path = os.path.join(folder, name.replace(" ", "_") + ".bin")
            if name == VARYING:
                write_varying_set(path, events)
            else:
                write_data_set(path, reader_type, samples, channels, events)
            quarter = path + ".quarter"
            with open(path, "rb") as source, open(quarter, "wb") as target:
                target.write(source.read(os.path.getsize(path) // 4))
            events = vesk_arrays.num_entries(path, reader_type)
            size_mb = os.path.getsize(path) / 1e6
            common = (reader_type, samples, channels)
            run_child("chunks", *common, path)  # warm the page cache
            timing = {method: best(args.repeat, method, *common, path)
                      for method in ("read", "iterate", "chunks", "eventreader")}
            read_s = timing["read"]["seconds"]
            fromfile = "-"
            if name != VARYING:
                fromfile = f"{best(args.repeat, 'fromfile', *common, path)['seconds'] / read_s:.2f}"
            memory = [best(1, "iterate10", *common, each)["growth_kib"] / 1024 for each in (path, quarter)]
            print(f"{name:<18} {events:>9} {size_mb:6.0f} {size_mb / read_s:9.0f} {fromfile:>13} "
                  f"{timing['chunks']['seconds'] / timing['iterate']['seconds']:14.2f} "
                  f"{timing['eventreader']['seconds'] / read_s:16.1f} "
                  f"{memory[0]:11.1f} / {memory[1]:<10.1f}")
            if floors:
                child = lambda method: lambda: run_child(method, *common, path)["seconds"]  # noqa: E731
                passes = {"fresh": lambda: floor_pass(floors, "fresh", path),
                          "reused": lambda: floor_pass(floors, "reused", path),
                          "read1": child("read1"), "read4": child("read4")}
                if samples == 1024:
                    record = record_pieces(*common)
                    passes["scattered"] = lambda: floor_pass(floors, "scattered", path, record)
                fastest = best_alternating(args.repeat, passes)
                fresh, reused, read1 = fastest["fresh"], fastest["reused"], fastest["read1"]
                row = [name, size_mb / fresh / 1e3, fresh / read1, fresh / fastest["read4"], size_mb / reused / 1e3,
                       reused / timing["iterate"]["seconds"], None, None]
                if samples == 1024:
                    row[6:] = [fresh / fastest["scattered"], fastest["scattered"] / read1]
                    cold = best_alternating(args.repeat, {key: passes[key] for key in ("fresh", "read1", "read4")},
                                            before_each=lambda: drop_from_cache(path))
                    row += [size_mb / cold[key] / 1e3 for key in ("fresh", "read1", "read4")]
                floors_table.append(row)

        if floors_table:
            print(f"\n{'data set':<18} {'fresh GB/s':>10} {'read(1)/fresh':>13} {'read(4)/fresh':>13} "
                  f"{'reused GB/s':>11} {'iterate/reused':>14} {'scattered/fresh':>15} {'read(1)/scattered':>17} "
                  f"{'cold GB/s: fresh, read(1), read(4)':>36}")
            for name, fresh, read1, read4, reused, iterate, scattered, read1_scattered, *cold in floors_table:
                cold_text = " / ".join(f"{rate:.2f}" for rate in cold) if cold else "-"
                shares = [f"{share:.2f}" if share else "-" for share in (scattered, read1_scattered)]
                print(f"{name:<18} {fresh:10.2f} {read1:13.2f} {read4:13.2f} {reused:11.2f} {iterate:14.2f} "
                      f"{shares[0]:>15} {shares[1]:>17} {cold_text:>36}")
        else:
            print("floors: no C compiler found, not measured")

        name = "WD1 1024 samples"
        reader_type, samples, channels, _ = DATA_SETS[name]
        source = os.path.join(folder, name.replace(" ", "_") + ".bin")
        copies = [source]
        for index in range(1, 4):
            copies.append(f"{source}.{index}")
            shutil.copyfile(source, copies[-1])
        common = (reader_type, samples, channels)
        sequential = best(args.repeat, "sequential", *common, *copies)["seconds"]
        threaded = best(args.repeat, "threads", *common, *copies)["seconds"]
        print(f"threads: 4 files of {name} read by 4 threads {sequential / threaded:.2f} times sooner "
              f"than by one thread in turn ({sequential:.3f} s / {threaded:.3f} s)")


if __name__ == "__main__":
    if len(sys.argv) >= 7 and sys.argv[1] == "--child":
        print(json.dumps(measure(*sys.argv[2:])))
    else:
        main()
