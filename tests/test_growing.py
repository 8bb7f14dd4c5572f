"""Files still being written: a record cut short at the end comes out whole once the
rest of it arrives, wherever the cut falls, on a regular file and on a pipe."""

import json
import os
import random
import re
import subprocess
import sys

import numpy as np
import pytest

import vesk
from event_files import wd1_record, wd2_record

# Appends the pieces of a file one by one, each by its own open, write and close,
# then says "written" and waits for a line on its input before the next piece. A
# pipe's reader sees the end of the data at each close.
WRITER = """
import json, sys
source, target, sizes = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
content = open(source, "rb").read()
position = 0
for size in sizes:
    with open(target, "ab") as file:
        file.write(content[position:position + size])
    position += size
    print("written", flush=True)
    sys.stdin.readline()
"""


def wd1_content(sample_counts):
    return b"".join(wd1_record(np.arange(n) * 7 + i, event_counter=i, timestamp=3 * i)
                    for i, n in enumerate(sample_counts))


def wd2_content(sample_counts, channels=None):
    """The first sample of each record is 0.0, so that a single-channel file's first
    record, read as a multi-channel header by the layout probe, skips no payload."""
    width = channels or 1
    return b"".join(wd2_record(np.arange(n * width, dtype="<f4") * (i + 1), event_counter=i, timestamp=5 * i,
                               samples=n, sampling_period=16, channels=channels)
                    for i, n in enumerate(sample_counts))


# Records small and large (payloads past the 8192-byte buffer and past 1 MiB); the
# multi-channel probe needs its first two records of one shape.
RUNS = {
    "WD1": ("WD1", wd1_content([4, 0, 1, 300, 5000, 2, 20000, 3, 600_000, 7, 1, 4100])),
    "WD2 single-channel": ("WD2", wd2_content([4, 4, 0, 1, 3000, 2, 9000, 300_000, 5, 1])),
    "WD2 multi-channel": ("WD2", wd2_content([4, 4, 0, 1, 1000, 2, 3000, 100_000, 5, 1], channels=3)),
}


def summary(event):
    return tuple(value.tobytes() if key == "data" else (key, value) for key, value in event.items())


def read_whole(path, reader_type):
    return [summary(event) for event in vesk.EventReader(path, reader_type)]


def random_pieces(total, seed):
    """Sizes that cut headers and payloads anywhere: runs of single bytes, small and
    large pieces."""
    rng = random.Random(seed)
    sizes, remaining = [], total
    while remaining > 0:
        kind = rng.random()
        if kind < 0.2:
            next_sizes = [1] * rng.randint(1, 40)
        elif kind < 0.8:
            next_sizes = [rng.randint(1, 100)]
        else:
            next_sizes = [rng.randint(100, 60_000)]  # below a pipe's capacity: the writer never blocks
        for size in next_sizes:
            sizes.append(min(size, remaining))
            remaining -= sizes[-1]
    return [size for size in sizes if size > 0]


def open_when_ready(path, reader_type):
    """A reader, or None while the file is too short for the WD2 layout probe."""
    try:
        return vesk.EventReader(path, reader_type)
    except OSError as error:
        assert error.args == ("failed to fill whole buffer",)
        return None


@pytest.mark.parametrize("run, on_pipe", [
    ("WD1", False), ("WD2 single-channel", False), ("WD2 multi-channel", False),
    # A WD2 reader cannot be opened on a pipe: the layout probe rewinds.
    ("WD1", True),
])
def test_file_written_in_pieces_reads_like_the_complete_file(run, on_pipe, tmp_path):
    reader_type, content = RUNS[run]
    complete = tmp_path / "complete.bin"
    complete.write_bytes(content)
    expected = read_whole(str(complete), reader_type)
    target = tmp_path / "growing.bin"
    if on_pipe:
        os.mkfifo(target)
    else:
        target.write_bytes(b"")
    pieces = random_pieces(len(content), seed=len(run) + on_pipe)

    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(complete), str(target), json.dumps(pieces)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        # Opening a pipe waits for the writer's first open; a regular file is there.
        reader = vesk.EventReader(str(target), reader_type) if reader_type == "WD1" else None
        events, polls_without_an_event = [], 0
        for _ in pieces:
            assert writer.stdout.readline() == "written\n"
            reader = reader or open_when_ready(str(target), reader_type)
            if reader:
                before = len(events)
                events += [summary(event) for event in reader]  # up to the end of what exists
                polls_without_an_event += len(events) == before
            writer.stdin.write("\n")
            writer.stdin.flush()
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert events == expected
    assert polls_without_an_event > len(pieces) // 2  # most pieces end inside a record
    assert [] == [summary(event) for event in reader]


# Record layouts: (header size, the header fields' (offset, width)); WD2's
# single-channel record is the multi-channel one without the channel word.
LAYOUTS = {
    "WD1": (24, [(offset, 4) for offset in range(0, 24, 4)]),
    "WD2 single-channel": (24, [(0, 4), (4, 8), (12, 4), (16, 8)]),
    "WD2 multi-channel": (28, [(0, 4), (4, 8), (12, 4), (16, 8), (24, 4)]),
}


def file_with_a_record_to_cut(layout, payload_bytes):
    """The reader type, a file of two records, the record to cut and one more, and
    where the record to cut starts."""
    sample_bytes = 2 if layout == "WD1" else 4
    channels = 2 if layout == "WD2 multi-channel" else None
    counts = [2, 2, payload_bytes // sample_bytes // (channels or 1), 1]
    content = wd1_content(counts) if layout == "WD1" else wd2_content(counts, channels)
    cut_start = 2 * (LAYOUTS[layout][0] + 2 * sample_bytes * (channels or 1))
    return ("WD1" if layout == "WD1" else "WD2"), content, cut_start


def cut_cases():
    """Inside each header field (with a small payload), and at the payload's first
    byte, inside it and one byte before its end (with payloads of every size)."""
    for layout, (header, fields) in LAYOUTS.items():
        for offset, width in fields:
            yield pytest.param(layout, 16, offset + width // 2, id=f"{layout}-field@{offset}")
        for payload in (16, 20_000, 3 * 2**20 + 8):
            for name, cut in [("header", header), ("payload+1", header + 1),
                              ("payload-middle", header + payload // 2 + 1), ("end-1", header + payload - 1)]:
                yield pytest.param(layout, payload, cut, id=f"{layout}-{payload}-{name}")


@pytest.mark.parametrize("layout, payload_bytes, cut", list(cut_cases()))
def test_cut_record_comes_out_whole_after_the_rest_arrives(layout, payload_bytes, cut, write_file):
    reader_type, content, cut_start = file_with_a_record_to_cut(layout, payload_bytes)
    expected = read_whole(write_file(content), reader_type)
    path = write_file(content[:cut_start + cut])
    reader = vesk.EventReader(path, reader_type)
    assert [summary(event) for event in reader] == expected[:2]
    assert [summary(event) for event in reader] == []  # an unchanged file stays at its end
    with open(path, "ab") as file:
        file.write(content[cut_start + cut:])
    assert [summary(event) for event in reader] == expected[2:]
    assert len(expected) == 4


def file_offset(path):
    """The offset of the one descriptor of this process that has `path` open."""
    (fd,) = [fd for fd in os.listdir("/proc/self/fd")
             if os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(path)]
    with open(f"/proc/self/fdinfo/{fd}") as info:
        return int(info.readline().split()[1])


@pytest.mark.parametrize("payload_bytes", [2**20 + 100, 3 * 2**20 + 8190, 4 * 2**20])
def test_large_record_is_one_array_and_leaves_the_offset_at_its_end(payload_bytes, write_file):
    """Memory taken piece by piece ends as one block of exactly the record's samples,
    read straight from the file: the offset stands where one read of the whole
    payload would have left it."""
    samples = np.random.default_rng(payload_bytes).integers(0, 2**16, payload_bytes // 2, dtype="<u2")
    path = write_file(wd1_record(samples, event_counter=1) + wd1_record([5], event_counter=2))
    reader = vesk.EventReader(path, "WD1")
    event = next(reader)
    assert file_offset(path) == 24 + payload_bytes
    assert event["data"].shape == samples.shape and np.array_equal(event["data"], samples)
    assert next(reader)["event_counter"] == 2


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def test_watching_a_simulated_acquisition(tmp_path):
    """Every event the acquisition writes is followed, in order, into the spectrum."""
    pytest.importorskip("matplotlib")
    run, picture = tmp_path / "run.wd2", tmp_path / "spectrum.png"
    acquisition = subprocess.Popen(
        [sys.executable, os.path.join(EXAMPLES, "live_run.py"), str(run), "--format", "WD2", "--channels", "3",
         "--seconds", "1", "--rate", "300", "--max-piece", "700"], stdout=subprocess.PIPE, text=True)
    watcher = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, "watch_run.py"), str(run), "--idle", "0.6", "--every", "0.3",
         "--plot", str(picture)], capture_output=True, text=True, timeout=60)
    written = acquisition.communicate(timeout=60)[0]
    assert watcher.returncode == 0, watcher.stderr
    events = int(re.match(r"wrote (\d+) events", written).group(1))
    assert events > 100
    lines = watcher.stdout.splitlines()
    assert lines[-1].startswith(f"done: {events} events, counters 0 to {events - 1}, 0 missing")
    # Updates as the run goes, each the events so far and a line of bars per channel, named, with the unit.
    updates = [at for at, line in enumerate(lines[:-1]) if re.fullmatch(r" *\d+ events +[\d.]+/s", line)]
    assert len(updates) >= 2 and int(lines[updates[-1]].split()[0]) == events
    last = updates[-1]
    for channel, line in enumerate(lines[last + 1:last + 4]):
        assert re.fullmatch(rf" +channel {channel} \|.+\| 0 to \S+ as recorded", line), line
    assert lines[last + 4] == lines[-1]
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
