"""Benchmark of the pulse features measured by the reader, against references
measured in the same run.

    python bench/pulses.py                # defaults run in about a minute
    python bench/pulses.py --scale 0.05   # a quick check that it works

On the 1024-sample data sets of bench/run.py:

- pulses / read: the pace of `read(path, pulses=Pulses())` against `read(path)`,
  both with their default threads (read's time over its time: above 1 means
  measuring is faster than reading the waveforms; the goal is 0.8 or more);
- numpy / pulses: the straightforward vectorised NumPy of the same features
  over `iterate`'s batches against it (its time over the reader's; goal 10 or
  more);
- the same two with threads=1 for both reads, as on a machine of one core;
- memory: how far `read(path, pulses=Pulses())` raised the peak resident memory
  on a run of about 150 MB of 1024-sample WD1 records, as a share of the file's
  size (goal below 10%), beside the header columns and features it returns.

Each measurement runs in a fresh child process, best of --repeat runs, with a
warm page cache.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import DATA_SETS, MiB, parse_arguments, resident_kib, write_data_set  # noqa: E402
import numpy as np  # noqa: E402  (after run, which quiets its BLAS threads)

SETS = ("WD1 1024 samples", "WD2 1 x 1024", "WD2 8 x 1024")
MEMORY_RUN_BYTES = 150_000_000
BASELINE = slice(0, 8)
FRACTION = 0.5


def numpy_features(batch):
    """The features of a batch of regular waveforms, as one would write them in NumPy."""
    data = batch["data"].astype(np.float64)
    if data.ndim == 2:
        data = data[:, np.newaxis, :]
    baseline_samples = data[..., BASELINE]
    baseline = baseline_samples.mean(axis=-1)
    baseline_rms = np.sqrt(((baseline_samples - baseline[..., np.newaxis]) ** 2).mean(axis=-1))
    y = data - baseline[..., np.newaxis]
    amplitude = y.max(axis=-1)
    peak_index = y.argmax(axis=-1)
    integral = y.sum(axis=-1)
    # The last sample before the peak below the fraction of the amplitude.
    level = FRACTION * amplitude
    index = np.arange(y.shape[-1])
    below = (y < level[..., np.newaxis]) & (index < peak_index[..., np.newaxis])
    last_below = y.shape[-1] - 1 - np.argmax(below[..., ::-1], axis=-1)
    found = below.any(axis=-1) & (amplitude > 0)
    k = np.where(found, last_below, 0)
    y_k = np.take_along_axis(y, k[..., np.newaxis], axis=-1)[..., 0]
    y_next = np.take_along_axis(y, np.minimum(k + 1, y.shape[-1] - 1)[..., np.newaxis], axis=-1)[..., 0]
    with np.errstate(invalid="ignore", divide="ignore"):
        cfd_index = np.where(found, k + (level - y_k) / (y_next - y_k), np.nan)
    return baseline, baseline_rms, amplitude, peak_index, integral, cfd_index


def measure(method, reader_type, path):
    """Runs in the child: one pass, timed, with its growth of peak memory."""
    import vesk_arrays

    before = resident_kib("VmRSS:")
    start = time.perf_counter()
    kept = 0
    if method == "read":
        vesk_arrays.read(path, reader_type)
    elif method == "read1":
        vesk_arrays.read(path, reader_type, threads=1)
    elif method in ("pulses", "pulses1"):
        threads = 1 if method == "pulses1" else None
        result = vesk_arrays.read(path, reader_type, pulses=vesk_arrays.Pulses(), threads=threads)
        kept = sum(values.nbytes for values in result.values())
    elif method == "numpy":
        for batch in vesk_arrays.iterate(path, reader_type):
            numpy_features(batch)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "growth_kib": max(resident_kib("VmHWM:") - before, 0), "kept_bytes": kept}


def run_child(method, reader_type, path):
    output = subprocess.run([sys.executable, __file__, "--child", method, reader_type, path],
                            capture_output=True, text=True, check=True)
    return json.loads(output.stdout)


def best(repeat, *args):
    return min((run_child(*args) for _ in range(repeat)), key=lambda result: result["seconds"])


def main():
    args = parse_arguments(__doc__)
    print(f"{'data set':<18} {'events':>8} {'MB':>5} {'read s':>8} {'pulses s':>9} {'numpy s':>8} "
          f"{'pulses/read':>11} {'numpy/pulses':>12} {'1 thread:':>10} {'pulses/read':>11} {'numpy/pulses':>12}")
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        for name in SETS:
            reader_type, samples, channels, events = DATA_SETS[name]
            events = max(2, int(events * args.scale))
            path = os.path.join(folder, name.replace(" ", "_") + ".bin")
            write_data_set(path, reader_type, samples, channels, events)
            run_child("read", reader_type, path)  # warm the page cache
            timing = {method: best(args.repeat, method, reader_type, path)["seconds"]
                      for method in ("read", "pulses", "numpy", "read1", "pulses1")}
            print(f"{name:<18} {events:>8} {os.path.getsize(path) / 1e6:5.0f} {timing['read']:8.3f} "
                  f"{timing['pulses']:9.3f} {timing['numpy']:8.3f} {timing['read'] / timing['pulses']:11.2f} "
                  f"{timing['numpy'] / timing['pulses']:12.1f} {'':>10} {timing['read1'] / timing['pulses1']:11.2f} "
                  f"{timing['numpy'] / timing['pulses1']:12.1f}")

        reader_type, samples, channels, _ = DATA_SETS["WD1 1024 samples"]
        record_bytes = 24 + 2 * samples
        events = max(2, int(MEMORY_RUN_BYTES * args.scale) // record_bytes)
        path = os.path.join(folder, "memory.wd1")
        write_data_set(path, reader_type, samples, channels, events)
        run_child("read", reader_type, path)
        size = os.path.getsize(path)
        measured = best(1, "pulses", reader_type, path)
        growth = measured["growth_kib"] * 1024
        print(f"memory: read(pulses=Pulses()) of {size / 1e6:.0f} MB raised the peak by {growth / MiB:.1f} MiB, "
              f"{100 * growth / size:.1f}% of the file (the result itself holds "
              f"{measured['kept_bytes'] / MiB:.1f} MiB)")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        print(json.dumps(measure(*sys.argv[2:])))
    else:
        main()
