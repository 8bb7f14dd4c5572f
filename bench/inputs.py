"""Benchmark of vesk_arrays' inputs: ratios against references measured in the same run.

    python bench/inputs.py                # the 1024-sample sets at full size
    python bench/inputs.py --scale 0.05   # a quick check that it works

- file object / path: `read` of an open file object (`open(path, "rb")`)
  against `read` of the same path; at least 0.8 is the aim;
- compressed / decompressing alone: `read` of a zstd and a gzip file against
  reading the same stream through `zstandard` or `gzip` into a buffer, without
  vesk; at most 1.2 is the aim;
- data=False / full read: `read(..., data=False)` against `read` of the whole
  file, on the 1024-sample sets.

Best of --repeat runs in one process, warm page cache, each result freed before
the next run.
"""

import gzip
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import DATA_SETS, MiB, parse_arguments, write_data_set  # noqa: E402

SETS_OF_1024 = [name for name in DATA_SETS if "1024" in name]


def best_of(repeat, work):
    """The least time of `repeat` runs of `work()`."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def decompress_alone(open_stream, path):
    """Reads a compressed file through its decompressor into one reused buffer."""
    buffer = bytearray(4 * MiB)
    with open(path, "rb") as raw:
        stream = open_stream(raw)
        while stream.readinto(buffer):
            pass


def main():
    import zstandard

    import vesk_arrays

    args = parse_arguments(__doc__)
    folder = args.folder or tempfile.mkdtemp(prefix="vesk-inputs-bench-")
    rows = []
    try:
        for name in SETS_OF_1024:
            reader_type, samples, channels, events = DATA_SETS[name]
            events = max(2, int(events * args.scale))
            path = os.path.join(folder, name.replace(" ", "_") + "." + reader_type.lower())
            write_data_set(path, reader_type, samples, channels, events)
            size = os.path.getsize(path)

            def read_object():
                with open(path, "rb") as stream:
                    return vesk_arrays.read(stream)

            by_path = best_of(args.repeat, lambda: vesk_arrays.read(path))
            by_object = best_of(args.repeat, read_object)
            headers_only = best_of(args.repeat, lambda: vesk_arrays.read(path, data=False))
            row = {"set": name, "MB": size / 1e6, "path MB/s": size / by_path / 1e6,
                   "object/path": by_path / by_object, "data=False/full": headers_only / by_path}

            zst = path + ".zst"
            with open(path, "rb") as plain, open(zst, "wb") as compressed:
                zstandard.ZstdCompressor(level=3).copy_stream(plain, compressed)
            zstd_alone = best_of(args.repeat, lambda: decompress_alone(
                lambda raw: zstandard.ZstdDecompressor().stream_reader(raw), zst))
            zstd_vesk = best_of(args.repeat, lambda: vesk_arrays.read(zst))
            os.remove(zst)
            gz = path + ".gz"
            with open(path, "rb") as plain, gzip.open(gz, "wb", compresslevel=1) as compressed:
                shutil.copyfileobj(plain, compressed, 4 * MiB)
            gzip_alone = best_of(args.repeat, lambda: decompress_alone(
                lambda raw: gzip.GzipFile(fileobj=raw), gz))
            gzip_vesk = best_of(args.repeat, lambda: vesk_arrays.read(gz))
            os.remove(gz)
            row.update({"zstd/alone": zstd_vesk / zstd_alone, "zstd MB/s": size / zstd_vesk / 1e6,
                        "gzip/alone": gzip_vesk / gzip_alone, "gzip MB/s": size / gzip_vesk / 1e6})
            rows.append(row)
            os.remove(path)
    finally:
        if not args.folder:
            shutil.rmtree(folder, ignore_errors=True)

    columns = list(rows[0])
    print(" | ".join(columns))
    for row in rows:
        print(" | ".join(f"{row[c]:.3g}" if isinstance(row[c], float) else str(row[c]) for c in columns))


if __name__ == "__main__":
    main()
