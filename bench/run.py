"""Benchmark: vesk against a hand-written Python + NumPy reader, on the same files.

    python bench/run.py                # defaults run in a couple of minutes
    python bench/run.py --scale 0.05   # a quick check that it works

Each measurement runs in a fresh child process, so its peak resident memory is
its own; "growth" is how far iterating raised that peak above what the process
held before it started. The methods alternate within each repetition and the
best time is kept. "chunks" reads the same file in 1 MiB pieces with no
per-event work: the rate of getting the bytes at all.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# NumPy's BLAS threads spin for as long as a process lives, about a core's
# worth here, and take CPU from the reads measured beside them (in this process
# and its children, which inherit this). No method measured uses BLAS.
os.environ.update(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

MiB = 2**20

# name: (format, samples per channel, channels or None for single-channel, default events)
DATA_SETS = {
    "WD1 8 samples": ("WD1", 8, None, 1_000_000),
    "WD1 1024 samples": ("WD1", 1024, None, 100_000),
    "WD2 1 x 1024": ("WD2", 1024, None, 50_000),
    "WD2 8 x 1024": ("WD2", 1024, 8, 6_000),
}


def record_dtype(reader_type, samples, channels):
    """One record of a data set as a structured dtype (channels None: single-channel WD2)."""
    values = samples * (channels or 1)
    if reader_type == "WD1":
        return np.dtype([("header", "<i4", 6), ("data", "<u2", values)])
    head = [("counter", "<u4"), ("timestamp", "<u8"), ("samples", "<u4"), ("period", "<u8")]
    if channels:
        head.append(("channels", "<i4"))
    return np.dtype(head + [("data", "<f4", values)])


def write_data_set(path, reader_type, samples, channels, events):
    """Consecutive records with random samples, written in blocks of structured rows."""
    rng = np.random.default_rng(1)
    row = record_dtype(reader_type, samples, channels)
    block = max(1, (16 * MiB) // row.itemsize)
    with open(path, "wb") as file:
        for start in range(0, events, block):
            rows = np.zeros(min(block, events - start), row)
            counters = np.arange(start, start + len(rows))
            if reader_type == "WD1":
                rows["header"][:, 0] = row.itemsize
                rows["header"][:, 4] = counters
                rows["header"][:, 5] = counters * 10
                rows["data"] = rng.integers(0, 4096, rows["data"].shape, dtype=np.uint16)
            else:
                rows["counter"], rows["timestamp"] = counters, counters * 1000
                rows["samples"], rows["period"] = samples, 16
                if channels:
                    rows["channels"] = channels
                # Positive normal floats: a single-channel file probes as one channel.
                rows["data"] = rng.uniform(1.0, 100.0, rows["data"].shape).astype(np.float32)
            file.write(rows.tobytes())


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def measure(method, path, reader_type):
    """Runs in the child: one pass over the file, timed, with its memory growth."""
    import vesk
    from python_reader import READERS
    import numpy  # noqa: F401  loaded before the baseline, for both methods

    before = resident_kib("VmRSS:")
    start = time.perf_counter()
    events = 0
    if method == "vesk":
        for _ in vesk.EventReader(path, reader_type):
            events += 1
    elif method == "python":
        for _ in READERS[reader_type](path):
            events += 1
    else:  # plain 1 MiB reads, no per-event work
        with open(path, "rb", buffering=0) as file:
            buffer = bytearray(MiB)
            while file.readinto(buffer):
                pass
    seconds = time.perf_counter() - start
    peak = resident_kib("VmHWM:")
    return {"seconds": seconds, "events": events, "peak_kib": peak, "growth_kib": max(peak - before, 0)}


def run_child(method, path, reader_type):
    output = subprocess.run([sys.executable, __file__, "--child", method, path, reader_type],
                            capture_output=True, text=True, check=True)
    return json.loads(output.stdout)


def parse_arguments(doc, scale=1.0):
    """The options every benchmark here takes, `scale` the default of --scale;
    prints the machine it runs on."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--scale", type=float, default=scale, help="multiple of the data sets' event counts")
    parser.add_argument("--repeat", type=int, default=5, help="repetitions per method")
    parser.add_argument("--folder", help="where to write the data sets (default: a temporary folder)")
    args = parser.parse_args()
    print(f"{os.cpu_count()} cores; Python {sys.version.split()[0]}; NumPy {np.__version__}")
    return args


def best_alternating(repeat, passes, before_each=None, seconds=lambda result: result):
    """The fastest result of each of `passes` (name: a function running one pass,
    whose result gives its time by `seconds`). The passes alternate within each
    repetition, so that a change in the machine's load meets them alike."""
    best = {}
    for _ in range(repeat):
        for name, one_pass in passes.items():
            if before_each:
                before_each()
            result = one_pass()
            if name not in best or seconds(result) < seconds(best[name]):
                best[name] = result
    return best


def check_equal(path, reader_type, limit=20_000):
    """vesk and the reference yield the same events (the first `limit` compared in full)."""
    import vesk
    from python_reader import READERS
    count = 0
    for ours, theirs in zip(vesk.EventReader(path, reader_type), READERS[reader_type](path)):
        if count < limit:
            assert ours.keys() == theirs.keys(), (ours.keys(), theirs.keys())
            for key in ours:
                if key == "data":
                    assert ours[key].dtype == theirs[key].dtype
                    assert ours[key].tobytes() == theirs[key].tobytes()
                else:
                    assert ours[key] == theirs[key] and type(ours[key]) is int
        count += 1
    assert count == sum(1 for _ in vesk.EventReader(path, reader_type))
    assert count == sum(1 for _ in READERS[reader_type](path))


def main():
    args = parse_arguments(__doc__)
    header = (f"{'data set':<18} {'events':>9} {'MB':>7} {'method':<7} {'events/s':>11} {'MB/s':>8} "
              f"{'ns/event':>9} {'peak MiB':>9} {'growth':>7} {'python/vesk':>12}")
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        print(header)
        for name, (reader_type, samples, channels, events) in DATA_SETS.items():
            events = max(2, int(events * args.scale))
            path = os.path.join(folder, name.replace(" ", "_") + ".bin")
            write_data_set(path, reader_type, samples, channels, events)
            check_equal(path, reader_type)
            size_mb = os.path.getsize(path) / 1e6
            best = {}
            run_child("vesk", path, reader_type)  # warm the page cache
            for _ in range(args.repeat):
                for method in ("vesk", "python", "chunks"):
                    result = run_child(method, path, reader_type)
                    if method not in best or result["seconds"] < best[method]["seconds"]:
                        best[method] = result
            ratio = best["python"]["seconds"] / best["vesk"]["seconds"]
            for method in ("vesk", "python", "chunks"):
                result = best[method]
                seconds = result["seconds"]
                per_event = f"{seconds / events * 1e9:9.0f}" if method != "chunks" else f"{'-':>9}"
                rate = f"{events / seconds:11.0f}" if method != "chunks" else f"{'-':>11}"
                shown_ratio = f"{ratio:12.2f}" if method == "vesk" else ""
                print(f"{name:<18} {events:>9} {size_mb:7.1f} {method:<7} {rate} {size_mb / seconds:8.0f} "
                      f"{per_event} {result['peak_kib'] / 1024:9.1f} {result['growth_kib'] / 1024:7.1f} {shown_ratio}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        print(json.dumps(measure(*sys.argv[2:])))
    else:
        main()
