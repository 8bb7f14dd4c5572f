"""Benchmark of vesk_arrays.convert: throughput per destination format, against `read`.

    python bench/convert.py                # defaults run in a minute or two
    python bench/convert.py --scale 0.05   # a quick check that it works

On the data sets of bench/run.py: for Parquet, HDF5 (uncompressed) and zarr
(its default zstd), the megabytes of run converted per second with the default
step, and how many times a whole `read` of the same file that takes (the part
of a conversion that is reading; the rest is the destination's library). Best
of --repeat runs, with a warm page cache.
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import DATA_SETS, parse_arguments, write_data_set  # noqa: E402


def best_seconds(repeat, action):
    timings = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        timings.append(time.perf_counter() - start)
    return min(timings)


def main():
    args = parse_arguments(__doc__)

    import vesk_arrays

    suffixes = [".parquet", ".h5"]
    try:
        import zarr

        if int(zarr.__version__.split(".")[0]) >= 3:
            suffixes.append(".zarr")
    except ImportError:
        pass
    print(f"{'data set':<18} {'MB':>6} {'read MB/s':>9} " + " ".join(f"{suffix + ' MB/s':>12} {'x read':>6}"
                                                                  for suffix in suffixes))
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        for name, (reader_type, samples, channels, events) in DATA_SETS.items():
            events = max(2, int(events * args.scale))
            path = os.path.join(folder, name.replace(" ", "_") + ".bin")
            write_data_set(path, reader_type, samples, channels, events)
            size_mb = os.path.getsize(path) / 1e6
            read_s = best_seconds(args.repeat, lambda: vesk_arrays.read(path, reader_type))
            cells = []
            for suffix in suffixes:
                destination = path + suffix
                convert_s = best_seconds(args.repeat, lambda: vesk_arrays.convert(
                    path, destination, reader_type, progress=False, overwrite=True))
                cells.append(f"{size_mb / convert_s:12.0f} {convert_s / read_s:6.1f}")
                if os.path.isdir(destination):
                    shutil.rmtree(destination)
                else:
                    os.unlink(destination)
            print(f"{name:<18} {size_mb:6.0f} {size_mb / read_s:9.0f} " + " ".join(cells))


if __name__ == "__main__":
    main()
