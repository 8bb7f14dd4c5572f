"""Benchmark of reading past damage: vesk_arrays.read(on_damage="skip") of a damaged
run against read of the same run undamaged, measured in the same run.

    python bench/damage.py                # defaults run in a few minutes
    python bench/damage.py --scale 1      # the 200 MB sets, damage five times as dense
    python bench/damage.py --scale 0.05   # a quick check that it works

On the four data sets of bench/run.py at five times their size (runs of about
1 GB; 200 MB of 8-sample records), each damaged in ten places a tenth of the
run apart, the damage kinds taking turns: a zeroed 4 KiB page, 300 bytes
overwritten, 77 bytes inserted, 45 bytes deleted, a record length raised by 40
bytes. The ratio is the damaged read's time over the undamaged one's, best of
--repeat runs each in a fresh child process with a warm page cache, the three
reads taking turns; the aim is at most 1.5. Both reads are measured with one
thread and with the default threads. It also says how many events came back of how many the run holds. A second
damaged copy has the kinds that shift no record (zeroed page, overwritten
bytes, raised length) in the same places: its ratio is the "in place" column,
for runs of records of one length, which threads split otherwise than the rest.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import DATA_SETS, best_alternating, parse_arguments, record_dtype, write_data_set  # noqa: E402

PAGE = 4096
DAMAGES = 10


# The damage kinds below that leave every later record where it was.
IN_PLACE_KINDS = (0, 1, 4)


def damage(source, destination, record_size, kinds=range(5)):
    """Copies `source` to `destination` with DAMAGES damages spread over it, of
    `kinds` in turn."""
    content = bytearray(open(source, "rb").read())
    size = len(content)
    # From the end, so that every position is one of the undamaged run.
    for index in reversed(range(DAMAGES)):
        position = size * (2 * index + 1) // (2 * DAMAGES)
        kind = kinds[index % len(kinds)]
        if kind == 0:
            page = position // PAGE * PAGE
            content[page:page + PAGE] = bytes(PAGE)
        elif kind == 1:
            content[position:position + 300] = bytes((k * 13 + 7) % 256 for k in range(300))
        elif kind == 2:
            content[position:position] = bytes((k * 29 + 3) % 256 for k in range(77))
        elif kind == 3:
            del content[position:position + 45]
        else:
            start = position // record_size * record_size
            old = struct.unpack_from("<i", content, start)[0]
            struct.pack_into("<i", content, start, old + 40)  # WD1 event_size, or WD2 event_counter
    with open(destination, "wb") as file:
        file.write(content)


def measure(path, reader_type, on_damage, threads):
    """Runs in the child: one whole read, timed."""
    import warnings

    import vesk_arrays

    warnings.simplefilter("ignore")
    start = time.perf_counter()
    arrays = vesk_arrays.read(path, reader_type, on_damage=on_damage, threads=threads)
    elapsed = time.perf_counter() - start
    return {"seconds": elapsed, "events": len(arrays["event_counter"])}


def run_child(path, reader_type, on_damage, threads):
    code = (f"import sys, json; sys.path.insert(0, {HERE!r}); from damage import measure; "
            f"print(json.dumps(measure({path!r}, {reader_type!r}, {on_damage!r}, {threads!r})))")
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(output.stdout)


def main():
    args = parse_arguments(__doc__, scale=5.0)
    folder = args.folder or tempfile.mkdtemp(prefix="vesk-damage-")
    try:
        print(f"{'data set':<20} {'threads':>7} {'MB':>7} {'undamaged s':>12} {'damaged s':>10} {'ratio':>6} "
              f"{'in place':>8} {'events back':>16}")
        for name, (reader_type, samples, channels, events) in DATA_SETS.items():
            events = max(1000, int(events * args.scale))
            stem = os.path.join(folder, name.replace(" ", "_"))
            whole, damaged = f"{stem}.{reader_type.lower()}", f"{stem}-damaged.{reader_type.lower()}"
            write_data_set(whole, reader_type, samples, channels, events)
            in_place = f"{stem}-in-place.{reader_type.lower()}"
            record_size = record_dtype(reader_type, samples, channels).itemsize
            damage(whole, damaged, record_size)
            damage(whole, in_place, record_size, IN_PLACE_KINDS)
            for threads in (1, None):
                fastest = best_alternating(args.repeat, {
                    "undamaged": lambda: run_child(whole, reader_type, "raise", threads),
                    "damaged": lambda: run_child(damaged, reader_type, "skip", threads),
                    "in place": lambda: run_child(in_place, reader_type, "skip", threads),
                }, seconds=lambda run: run["seconds"])
                reference, skipping, in_place_skipping = fastest["undamaged"], fastest["damaged"], fastest["in place"]
                ratio = skipping["seconds"] / reference["seconds"]
                in_place_ratio = in_place_skipping["seconds"] / reference["seconds"]
                print(f"{name:<20} {threads or 'default':>7} {os.path.getsize(whole) / 1e6:>7.0f} "
                      f"{reference['seconds']:>12.3f} {skipping['seconds']:>10.3f} {ratio:>6.2f} "
                      f"{in_place_ratio:>8.2f} {skipping['events']:>7} of {events:<7}", flush=True)
    finally:
        if not args.folder:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
