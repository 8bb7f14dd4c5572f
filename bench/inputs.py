"""Benchmark of vesk_arrays' inputs: ratios against references measured in the same run.

    python bench/inputs.py                # the 1024-sample sets at full size
    python bench/inputs.py --scale 0.05   # a quick check that it works

- file object / path: `read` of an open file object (`open(path, "rb")`,
  read as its file on disk, by several threads) against `read` of the same
  path, by default and with one thread; at least 0.8 is the aim;
- compressed / decompressing alone: a whole `read` of a compressed file
  against decompressing the same file without vesk into a sink, by the fastest
  of the library's plain uses (each is measured, the least time is the
  reference); at most 1.2 is the aim. zstd and gzip on the whole set, bzip2
  and xz, which decompress at a few tens of MB/s, on its first eighth. The
  same read without decompressing ahead in a thread is "in turn" (what one CPU
  gets: run the benchmark under `taskset -c 0` to see that case whole);
- data=False / full read: `read(..., data=False)` against `read` of the whole
  file, on the 1024-sample sets.

Best of --repeat runs in one process, warm page cache, each result freed before
the next run.
"""

import bz2
import functools
import gzip
import lzma
import os
import shutil
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import DATA_SETS, MiB, parse_arguments, write_data_set  # noqa: E402

SETS_OF_1024 = [name for name in DATA_SETS if "1024" in name]


def best_of(repeat, *works):
    """The least time of `repeat` runs of each `work()`, the works taking turns
    so that a machine busy for a while weighs on each alike."""
    times = [[] for _ in works]
    for _ in range(repeat):
        for work, taken in zip(works, times):
            start = time.perf_counter()
            result = work()
            taken.append(time.perf_counter() - start)
            del result
    return [min(taken) for taken in times] if len(works) > 1 else min(times[0])


def through_reader(open_stream):
    """Decompressing alone: a file's stream read into one reused 4 MiB buffer."""
    def run(path):
        buffer = bytearray(4 * MiB)
        with open(path, "rb") as raw:
            stream = open_stream(raw)
            while stream.readinto(buffer):
                pass
    return run


def through_decompressor(make):
    """Decompressing alone: 1 MiB pieces of the file fed to one decompressor
    object, its output dropped (one stream, as the benchmark writes)."""
    def run(path):
        decompressor = make()
        with open(path, "rb") as raw:
            while True:
                piece = raw.read(MiB)
                if not piece:
                    break
                decompressor.decompress(piece)
    return run


def copy(compress_stream):
    """A compressor of whole files from the library's streaming writer."""
    def run(plain_path, packed_path):
        with open(plain_path, "rb") as plain, compress_stream(packed_path) as packed:
            shutil.copyfileobj(plain, packed, 4 * MiB)
    return run


def compressions():
    """name: (suffix, fraction of the set, compress(plain, packed), ways of decompressing alone)."""
    import zstandard

    def zstd_compress(plain_path, packed_path):
        with open(plain_path, "rb") as plain, open(packed_path, "wb") as packed:
            zstandard.ZstdCompressor(level=3).copy_stream(plain, packed)

    return {
        "zstd": (".zst", 1, zstd_compress, [
            through_reader(lambda raw: zstandard.ZstdDecompressor().stream_reader(raw)),
            through_decompressor(lambda: zstandard.ZstdDecompressor().decompressobj())]),
        "gzip": (".gz", 1, copy(lambda path: gzip.open(path, "wb", compresslevel=1)), [
            through_reader(lambda raw: gzip.GzipFile(fileobj=raw)),
            through_decompressor(lambda: zlib.decompressobj(wbits=31))]),
        "bzip2": (".bz2", 1 / 8, copy(lambda path: bz2.open(path, "wb", compresslevel=1)), [
            through_reader(lambda raw: bz2.BZ2File(raw)),
            through_decompressor(bz2.BZ2Decompressor)]),
        "xz": (".xz", 1 / 8, copy(lambda path: lzma.open(path, "wb", preset=0)), [
            through_reader(lambda raw: lzma.LZMAFile(raw)),
            through_decompressor(lzma.LZMADecompressor)]),
    }


def read_in_turn(path):
    """A read whose decompression takes turns with the engine's work, in one thread."""
    import vesk_arrays
    from vesk_arrays import _sources

    worth_a_thread = _sources.worth_a_thread
    _sources.worth_a_thread = lambda: False
    try:
        return vesk_arrays.read(path)
    finally:
        _sources.worth_a_thread = worth_a_thread


def main():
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

            def read_object(**options):
                with open(path, "rb") as stream:
                    return vesk_arrays.read(stream, **options)

            by_path, by_path_alone, by_object, headers_only = best_of(
                args.repeat, lambda: vesk_arrays.read(path), lambda: vesk_arrays.read(path, threads=1),
                read_object, lambda: vesk_arrays.read(path, data=False))
            row = {"set": name, "MB": size / 1e6, "path MB/s": size / by_path / 1e6,
                   "object/path": by_path / by_object, "object/path 1 thread": by_path_alone / by_object,
                   "data=False/full": headers_only / by_path}

            for kind, (suffix, fraction, compress, alone) in compressions().items():
                plain = path
                if fraction != 1:
                    plain = os.path.join(folder, "part_" + os.path.basename(path))
                    write_data_set(plain, reader_type, samples, channels, max(2, int(events * fraction)))
                packed = plain + suffix
                compress(plain, packed)
                *references, through_vesk, in_turn = best_of(
                    args.repeat, *(functools.partial(run, packed) for run in alone),
                    lambda: vesk_arrays.read(packed), lambda: read_in_turn(packed))
                reference = min(references)
                row[f"{kind}/alone"] = through_vesk / reference
                row[f"{kind} in turn/alone"] = in_turn / reference
                row[f"{kind} MB/s"] = os.path.getsize(plain) / through_vesk / 1e6
                os.remove(packed)
                if plain != path:
                    os.remove(plain)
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
