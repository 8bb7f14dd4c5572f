"""Compressed runs as each format can hold them (several streams, padding,
skippable frames, every kind of zstd block), read from paths and from objects
that give a few bytes at a time; and every cut short or damaged stream an
error, never a short read."""

import bz2
import contextlib
import errno
import gc
import gzip
import io
import lzma
import os
import struct
import subprocess
import sys
import threading
import weakref
import zlib

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import vesk_arrays
from conftest import interrupt_python
from event_files import wd1_record, wd1_run, wd2_run

zstandard = pytest.importorskip("zstandard")

RUN = wd1_run(40, 6)
SUFFIXES = {"gzip": ".gz", "bzip2": ".bz2", "xz": ".xz", "zstd": ".zst"}
MAGIC_BYTES = {"gzip": 3, "bzip2": 4, "xz": 6, "zstd": 4}
COMPRESS = {"gzip": gzip.compress, "bzip2": bz2.compress, "xz": lzma.compress,
            "zstd": lambda data: zstandard.ZstdCompressor().compress(data)}


def gzip_with_a_name(data):
    packed = io.BytesIO()
    with gzip.GzipFile(filename="run.wd1", mode="wb", fileobj=packed, mtime=0) as writer:
        writer.write(data)
    return packed.getvalue()


def zstd_frame(blocks):
    """A zstd frame of (kind, bytes) blocks written by hand: "raw" holds its bytes,
    "rle" one byte repeated; a 1 KiB window, no content size, no checksum."""
    frame = bytearray(struct.pack("<IBB", 0xFD2FB528, 0x00, 0x00))
    for number, (kind, data) in enumerate(blocks):
        last = number == len(blocks) - 1
        code = {"raw": 0, "rle": 1}[kind]
        frame += (len(data) << 3 | code << 1 | last).to_bytes(3, "little")
        frame += data if kind == "raw" else data[:1]
    return bytes(frame)


def skippable_frame(payload):
    return struct.pack("<II", 0x184D2A5E, len(payload)) + payload


ZEROS_RECORD = wd1_record([0] * 64, event_counter=7)  # 128 zero bytes after its header

# id: (compression, the plain run, its compressed bytes)
STREAMS = {
    "gzip-member": ("gzip", RUN, gzip.compress(RUN)),
    "gzip-members": ("gzip", RUN, gzip.compress(RUN[:100]) + gzip.compress(RUN[100:])),
    "gzip-padded-members": ("gzip", RUN, gzip.compress(RUN[:100]) + bytes(7) + gzip.compress(RUN[100:]) + bytes(3)),
    "gzip-with-a-file-name": ("gzip", RUN, gzip_with_a_name(RUN)),
    "bzip2-stream": ("bzip2", RUN, bz2.compress(RUN)),
    "bzip2-streams": ("bzip2", RUN, bz2.compress(RUN[:100]) + bz2.compress(RUN[100:])),
    "xz-stream": ("xz", RUN, lzma.compress(RUN)),
    "xz-streams": ("xz", RUN, lzma.compress(RUN[:100]) + lzma.compress(RUN[100:])),
    "xz-padded-streams": ("xz", RUN, lzma.compress(RUN[:100]) + bytes(4) + lzma.compress(RUN[100:]) + bytes(8)),
    "zstd-frame": ("zstd", RUN, COMPRESS["zstd"](RUN)),
    "zstd-checksummed-frames-without-sizes": ("zstd", RUN, b"".join(
        zstandard.ZstdCompressor(write_checksum=True, write_content_size=False).compress(part)
        for part in (RUN[:100], RUN[100:300], RUN[300:]))),
    "zstd-skippable-frames": ("zstd", RUN, COMPRESS["zstd"](RUN[:50]) + skippable_frame(b"")
                              + COMPRESS["zstd"](RUN[50:]) + skippable_frame(b"end")),
    "zstd-raw-and-rle-blocks": ("zstd", ZEROS_RECORD * 2, zstd_frame(
        [("raw", ZEROS_RECORD[:24]), ("rle", ZEROS_RECORD[24:]), ("raw", ZEROS_RECORD[:24]),
         ("rle", ZEROS_RECORD[24:100]), ("raw", ZEROS_RECORD[100:])])),
}


class Trickle(io.BytesIO):
    """A seekable stream that gives at most a few bytes a read, so that every
    header of the compressed format arrives in pieces."""

    def read(self, size=-1):
        return super().read(7 if size is None or size < 0 else min(size, 7))

    def readinto(self, buffer):
        return super().readinto(memoryview(buffer)[:7])


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return str(path)


@pytest.fixture(params=["path", "open-file", "trickling-object"])
def deliver(request, tmp_path):
    """Gives compressed bytes to vesk_arrays as a path, an open file, or a stream of small reads."""
    opened = []

    def as_input(compression, packed):
        path = write(tmp_path, "run.wd1" + SUFFIXES[compression], packed)
        if request.param == "path":
            return path, {}
        stream = open(path, "rb") if request.param == "open-file" else Trickle(packed)
        opened.append(stream)
        return stream, {} if request.param == "open-file" else {"reader_type": "WD1"}

    yield as_input
    for stream in opened:
        assert not stream.closed
        stream.close()


@pytest.mark.parametrize("stream", STREAMS)
def test_each_way_a_format_holds_a_run_reads_as_the_plain_run(tmp_path, deliver, stream):
    compression, plain, packed = STREAMS[stream]
    expected = vesk_arrays.read(write(tmp_path, "plain.wd1", plain))
    source, options = deliver(compression, packed)
    got = vesk_arrays.read(source, **options)
    assert list(got) == list(expected)
    for name in expected:
        assert got[name].dtype == expected[name].dtype and np.array_equal(got[name], expected[name]), name


def test_a_zstd_file_may_start_with_a_skippable_frame_where_its_name_says_zstd(tmp_path):
    packed = skippable_frame(b"note") + COMPRESS["zstd"](RUN)
    expected = vesk_arrays.read(write(tmp_path, "plain.wd1", RUN))
    got = vesk_arrays.read(write(tmp_path, "run.wd1.zst", packed))
    assert np.array_equal(got["data"], expected["data"])
    # Without the name, those bytes start a WD2 run as well as a zstd stream.
    run = wd2_run(3, first_counter=0x184D2A5E)
    assert vesk_arrays.read(write(tmp_path, "run.wd2", run))["event_counter"].tolist() == [
        0x184D2A5E, 0x184D2A5F, 0x184D2A60]


def cut_points(packed, start):
    """Every length from `start` short of the whole: where the stream is cut."""
    return range(start, len(packed))


def assert_refused(source):
    """Each way of reading `source` fails with an error naming it, never a short read."""
    for call in (vesk_arrays.read, vesk_arrays.summary, lambda *a, **k: list(vesk_arrays.iterate(*a, **k))):
        if hasattr(source, "seek"):
            source.seek(0)  # an object is read from where it stands
        with pytest.raises(OSError) as caught:
            call(source)
        assert caught.value.errno == errno.EIO and str(getattr(source, "name", source)) in str(caught.value)


@pytest.mark.parametrize("stream", ["gzip-member", "bzip2-stream", "xz-stream", "zstd-frame",
                                    "zstd-checksummed-frames-without-sizes", "zstd-raw-and-rle-blocks"])
def test_a_stream_cut_anywhere_is_refused(tmp_path, stream):
    compression, _, packed = STREAMS[stream]
    # A cut where a frame ends leaves a whole stream of fewer frames: the cuts
    # here all fall inside the last one.
    last_frame = {"zstd-checksummed-frames-without-sizes": len(STREAMS[stream][2]) - len(
        zstandard.ZstdCompressor(write_checksum=True, write_content_size=False).compress(RUN[300:]))}
    start = max(MAGIC_BYTES[compression], last_frame.get(stream, 0) + 1)
    for length in cut_points(packed, start):
        path = write(tmp_path, f"cut-{length}.wd1{SUFFIXES[compression]}", packed[:length])
        with pytest.raises(OSError) as caught:
            vesk_arrays.read(path)
        assert caught.value.errno == errno.EIO and path in str(caught.value), length


@pytest.mark.parametrize("compression", SUFFIXES)
def test_a_stream_cut_short_is_refused_through_every_call_and_input(tmp_path, compression):
    packed = COMPRESS[compression](RUN)[:-3]
    path = write(tmp_path, "cut.wd1" + SUFFIXES[compression], packed)
    assert_refused(path)
    with open(path, "rb") as stream:
        assert_refused(stream)
        assert not stream.closed


@pytest.mark.parametrize("stream", ["gzip-members", "zstd-skippable-frames", "bzip2-streams", "xz-streams"])
def test_a_stream_cut_inside_a_later_member_is_refused(tmp_path, stream):
    compression, _, packed = STREAMS[stream]
    tail = {"gzip-members": gzip.compress(RUN[100:]), "bzip2-streams": bz2.compress(RUN[100:]),
            "xz-streams": lzma.compress(RUN[100:]), "zstd-skippable-frames": skippable_frame(b"end")}[stream]
    for length in (len(packed) - len(tail) + 2, len(packed) - len(tail) // 2, len(packed) - 1):
        assert_refused(write(tmp_path, f"cut-{length}.wd1{SUFFIXES[compression]}", packed[:length]))


def flip_a_middle_byte(packed):
    middle = len(packed) // 2
    return packed[:middle] + bytes([packed[middle] ^ 0x55]) + packed[middle + 1:]


@pytest.mark.parametrize("compression, packed", [
    pytest.param("gzip", flip_a_middle_byte(gzip.compress(RUN)), id="gzip-damaged"),
    pytest.param("gzip", gzip.compress(RUN) + b"not gzip", id="gzip-followed-by-other-bytes"),
    pytest.param("bzip2", flip_a_middle_byte(bz2.compress(RUN)), id="bzip2-damaged"),
    pytest.param("bzip2", bz2.compress(RUN[:100]) + b"not" + bz2.compress(RUN[100:]), id="bzip2-followed-by-other-bytes"),
    pytest.param("xz", flip_a_middle_byte(lzma.compress(RUN)), id="xz-damaged"),
    pytest.param("xz", lzma.compress(RUN[:100]) + bytes(4) + b"not xz", id="xz-followed-by-other-bytes"),
    pytest.param("zstd", flip_a_middle_byte(zstandard.ZstdCompressor(write_checksum=True).compress(RUN)),
                 id="zstd-checksummed-damaged"),
    pytest.param("zstd", COMPRESS["zstd"](RUN) + b"not zstd", id="zstd-followed-by-other-bytes"),
])
def test_a_damaged_stream_is_refused(tmp_path, compression, packed):
    assert_refused(write(tmp_path, "damaged.wd1" + SUFFIXES[compression], packed))


@pytest.mark.parametrize("estimate", [None, -1, 2**28, 2**62, "many"])
def test_what_a_compressed_stream_expects_to_hold_changes_no_result(tmp_path, monkeypatch, estimate):
    # A huge estimate is room that memory cannot give: the read takes a stream's
    # usual room instead.
    run = wd2_run(50, 8, channels=2)
    expected = vesk_arrays.read(write(tmp_path, "plain.wd2", run))
    monkeypatch.setattr(vesk_arrays._sources._Decompressed, "expected_size", lambda self: estimate)
    path = write(tmp_path, "run.wd2.zst", COMPRESS["zstd"](run))
    for got in (vesk_arrays.read(path), next(vesk_arrays.iterate(path, step_size=10**9))):
        assert all(np.array_equal(got[name], expected[name]) for name in expected)


def test_an_estimate_that_fails_is_the_error_of_the_call(tmp_path, monkeypatch):
    def fail(self):
        raise RuntimeError("no estimate")

    monkeypatch.setattr(vesk_arrays._sources._Decompressed, "expected_size", fail)
    with pytest.raises(RuntimeError, match="no estimate"):
        vesk_arrays.read(write(tmp_path, "run.wd1.gz", gzip.compress(RUN)))


# ---- Decompressing ahead of the engine, in a thread ------------------------------

READ_AHEAD_THREAD = "vesk_arrays read-ahead"
# Runs of a few hundred KB, in pieces of an odd size, so that the pieces cut
# records anywhere and the few buffers are reused many times over.
SMALL_PIECE = 4093
RUNS = {"WD1": wd1_run(2000, 40), "WD2": wd2_run(1000, 16, channels=3)}


def long_wd1_run(count, samples):
    """Consecutive WD1 records as wd1_run writes them, built at once: a run longer
    than the few MiB a stream is looked ahead for damage."""
    records = np.zeros(count, [("header", "<i4", (6,)), ("data", "<u2", (samples,))])
    records["header"][:, 0] = 24 + 2 * samples
    records["header"][:, 4] = np.arange(count)
    records["header"][:, 5] = 10 * np.arange(count)
    records["data"] = (np.arange(count)[:, None] * 7 + np.arange(samples)) % 65536
    return records.tobytes()


# A failure of the stream is met a look-ahead before the reader gets there, and
# ends the read: a run that shows the events before it is longer than that.
LONG_RUN = long_wd1_run(200_000, 40)


def read_ahead_threads():
    return [thread for thread in threading.enumerate() if thread.name == READ_AHEAD_THREAD]


@contextlib.contextmanager
def reading_ahead_in_small_pieces(monkeypatch):
    """Decompression ahead in small pieces from the first byte (whatever the
    CPUs; a first read in turn would take all of a small run at once); yields
    the threads started, of which none is left behind after."""
    monkeypatch.setattr(vesk_arrays._read_ahead, "PIECE", SMALL_PIECE)
    monkeypatch.setattr(vesk_arrays._read_ahead, "READ_IN_TURN", 0)
    monkeypatch.setattr(vesk_arrays._sources, "worth_a_thread", lambda: True)
    started = []
    real_start = threading.Thread.start

    def start(thread):
        started.append(thread)
        real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", start)
    yield started
    assert read_ahead_threads() == []


@pytest.fixture
def reading_ahead(monkeypatch):
    with reading_ahead_in_small_pieces(monkeypatch) as started:
        yield started


def the_columns_of(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        assert got[name].dtype == expected[name].dtype and np.array_equal(got[name], expected[name]), name


@pytest.mark.parametrize("compression", ["zstd", "gzip", "bzip2"])
@pytest.mark.parametrize("reader_type", RUNS)
def test_read_ahead_gives_the_plain_run_by_every_call(tmp_path, reading_ahead, compression, reader_type):
    plain = write(tmp_path, "plain." + reader_type.lower(), RUNS[reader_type])
    packed = write(tmp_path, f"run.{reader_type.lower()}{SUFFIXES[compression]}",
                   COMPRESS[compression](RUNS[reader_type]))
    expected = vesk_arrays.read(plain)
    the_columns_of(vesk_arrays.read(packed), expected)
    batches = list(vesk_arrays.iterate(packed, step_size=333))
    the_columns_of({name: np.concatenate([batch[name] for batch in batches]) for name in expected}, expected)
    # A negative start reads the stream twice: the second decompression starts over.
    the_columns_of(vesk_arrays.read(packed, entry_start=-7), vesk_arrays.read(plain, entry_start=-7))
    assert vesk_arrays.num_entries(packed) == len(expected["event_counter"])
    assert any(thread.name == READ_AHEAD_THREAD for thread in reading_ahead)


@pytest.mark.parametrize("compression", ["zstd", "gzip"])
def test_a_read_begun_in_turn_goes_on_ahead(tmp_path, monkeypatch, reading_ahead, compression):
    # The engine reads 256 KiB at a time: two of them in turn, the rest ahead.
    monkeypatch.setattr(vesk_arrays._read_ahead, "READ_IN_TURN", 300_000)
    run = wd2_run(300, 256, channels=4)
    expected = vesk_arrays.read(write(tmp_path, "plain.wd2", run))
    the_columns_of(vesk_arrays.read(write(tmp_path, "run.wd2" + SUFFIXES[compression], COMPRESS[compression](run))),
                   expected)
    assert [thread.name for thread in reading_ahead] == [READ_AHEAD_THREAD]


def test_with_one_cpu_no_thread_decompresses(tmp_path, monkeypatch):
    monkeypatch.setattr(vesk_arrays._read_ahead.os, "sched_getaffinity", lambda pid: {0})
    assert not vesk_arrays._read_ahead.worth_a_thread()
    path = write(tmp_path, "run.wd1.zst", COMPRESS["zstd"](RUNS["WD1"]))
    batches = vesk_arrays.iterate(path, step_size=100)
    next(batches)
    assert read_ahead_threads() == []
    assert sum(len(batch["event_counter"]) for batch in batches) == 1900


class CountedReadsOf(io.BytesIO):
    """Compressed bytes as a named file object that counts its reads."""

    def __init__(self, content, name):
        super().__init__(content)
        self.name = name
        self.reads = 0

    def read(self, size=-1):
        self.reads += 1
        return super().read(size)


# id: (suffix, how the plain bytes are compressed)
LONG_STREAMS = {
    "zstd": (".zst", lambda data: zstandard.ZstdCompressor(level=1).compress(data)),
    "gzip": (".gz", lambda data: gzip.compress(data, compresslevel=1)),
    "gzip-members": (".gz", lambda data: gzip.compress(data[:len(data) // 3], compresslevel=1)
                     + gzip.compress(data[len(data) // 3:], compresslevel=1)),
    "bzip2-streams": (".bz2", lambda data: bz2.compress(data[:len(data) // 3]) + bz2.compress(data[len(data) // 3:])),
    "xz-streams": (".xz", lambda data: lzma.compress(data[:len(data) // 3], preset=0)
                   + lzma.compress(data[len(data) // 3:], preset=0)),
}


@pytest.mark.parametrize("stream", LONG_STREAMS)
def test_a_long_stream_is_read_in_large_pieces_after_its_first_ones(tmp_path, monkeypatch, stream):
    # Each read of compressed bytes takes the interpreter lock back, which a
    # thread that runs Python holds for its turn: past the first, they are large.
    # gzip, bzip2 and xz also decompress a large piece at a time and hand it
    # out in the engine's pieces, across the ends of their streams.
    small, large = 4096, 8 * 4096
    monkeypatch.setattr(vesk_arrays._decompressing, "PIECE", small)
    monkeypatch.setattr(vesk_arrays._decompressing, "LARGE_PIECE", large)
    records = np.zeros(2000, [("header", "<i4", (6,)), ("data", "<u2", (200,))])
    records["header"][:, 0] = records.itemsize
    records["header"][:, 4] = np.arange(2000)
    records["data"] = np.random.default_rng(7).integers(0, 4096, records["data"].shape)
    suffix, compress = LONG_STREAMS[stream]
    packed = compress(records.tobytes())
    assert len(packed) > 10 * large
    counted = CountedReadsOf(packed, str(tmp_path / f"counted.wd1{suffix}"))
    the_columns_of(vesk_arrays.read(counted), vesk_arrays.read(write(tmp_path, "plain.wd1", records.tobytes())))
    assert counted.reads <= large // small + len(packed) // large + 3
    # A cut past the first reads is still told from the stream's end.
    assert_refused(write(tmp_path, f"cut.wd1{suffix}", packed[:-1000]))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(compression=st.sampled_from(["bzip2", "gzip", "xz"]),
       cuts=st.lists(st.integers(0, len(RUN)), max_size=4),
       padding=st.lists(st.integers(0, 9), min_size=5, max_size=5),
       large=st.sampled_from([64, 999, 4096]))
def test_streams_and_padding_cut_anywhere_by_the_pieces_read_as_the_plain_run(tmp_path, monkeypatch, compression,
                                                                             cuts, padding, large):
    # Pieces far smaller than a stream put the ends of streams and of padding,
    # and the limits on each piece's output, at every place in what is read.
    monkeypatch.setattr(vesk_arrays._decompressing, "PIECE", 16)
    monkeypatch.setattr(vesk_arrays._decompressing, "LARGE_PIECE", large)
    edges = [0, *sorted(cuts), len(RUN)]
    packed = b"".join(COMPRESS[compression](RUN[start:end]) + bytes(pad)
                      for start, end, pad in zip(edges, edges[1:], padding))
    path = write(tmp_path, f"run.wd1{SUFFIXES[compression]}", packed)
    the_columns_of(vesk_arrays.read(path), vesk_arrays.read(write(tmp_path, "plain.wd1", RUN)))


def events_before_the_error(source):
    """The samples of the events `iterate` yields from a damaged stream, a few
    at a time, and the error it ends with."""
    batches = []
    with pytest.raises((OSError, vesk_arrays.FormatError)) as caught:
        for batch in vesk_arrays.iterate(source, "WD1", step_size=1000):
            batches.append(batch["data"])
    return np.concatenate(batches) if batches else np.zeros((0, 40), np.uint16), caught.value


# id: (compression, the damaged stream, whether it is cut short: every byte
# before the cut decompresses, in whatever pieces, while an error inside the
# stream may take a piece's bytes with it)
DAMAGED = {
    "gzip-cut-short": ("gzip", gzip.compress(LONG_RUN)[:-5000], True),
    "gzip-damaged": ("gzip", flip_a_middle_byte(gzip.compress(LONG_RUN)), False),
    "zstd-cut-short": ("zstd", COMPRESS["zstd"](LONG_RUN)[:-5000], True),
    "zstd-checksummed-frames-damaged": ("zstd", flip_a_middle_byte(b"".join(
        zstandard.ZstdCompressor(write_checksum=True).compress(LONG_RUN[start:start + 20_000])
        for start in range(0, len(LONG_RUN), 20_000))), False),
}


@pytest.mark.parametrize("damaged", DAMAGED)
def test_an_error_mid_stream_comes_after_the_events_before_it(tmp_path, monkeypatch, damaged):
    compression, packed, cut_short = DAMAGED[damaged]
    path = write(tmp_path, "run.wd1" + SUFFIXES[compression], packed)
    monkeypatch.setattr(vesk_arrays._sources, "worth_a_thread", lambda: False)
    in_turn, error_in_turn = events_before_the_error(path)
    monkeypatch.undo()
    with reading_ahead_in_small_pieces(monkeypatch), open(path, "rb") as stream:
        for source in (path, stream):
            samples, error = events_before_the_error(source)
            assert 0 < len(samples) < 200_000  # of the run's events
            if cut_short:
                assert np.array_equal(samples, in_turn)
            else:  # a flipped bit of deflate may decompress to other bytes before zlib sees it
                assert len(samples) >= len(in_turn)
            if isinstance(error, OSError):
                assert error.errno == errno.EIO
            else:  # other bytes that read as damage, met before zlib's own check
                assert not cut_short
            assert path in str(error) and type(error) is type(error_in_turn)
            assert type(error.__cause__) is type(error_in_turn.__cause__)
        assert not stream.closed


def test_an_iteration_left_early_ends_its_thread_and_leaves_the_callers_file_open(tmp_path, reading_ahead):
    path = write(tmp_path, "run.wd1.zst", COMPRESS["zstd"](LONG_RUN))
    with open(path, "rb") as stream:
        batches = vesk_arrays.iterate(stream, step_size=10)
        assert len(next(batches)["event_counter"]) == 10
        assert len(read_ahead_threads()) == 1
        del batches  # dropped, never closed by hand
        assert read_ahead_threads() == []
        assert not stream.closed
        stream.seek(0)
        assert stream.read(4) == b"\x28\xb5\x2f\xfd"  # the caller's to read again


def test_an_error_of_the_engine_ends_the_thread(tmp_path, reading_ahead):
    # The engine stops at the damaged record while the thread has pieces to come.
    run = RUNS["WD1"]
    damaged = run[:len(run) // 2] + b"\xff" * 64 + run[len(run) // 2:]
    path = write(tmp_path, "run.wd1.gz", gzip.compress(damaged))
    with pytest.raises(vesk_arrays.FormatError):
        vesk_arrays.read(path)
    assert read_ahead_threads() == []


# Reads a compressed stream whose every read waits: SIGINT comes while the main
# thread waits for the thread reading ahead.
INTERRUPTED_WHILE_READING_AHEAD = """
import io, sys, threading, time
import vesk_arrays

class Slow(io.BytesIO):
    def read(self, size=-1):
        time.sleep(0.05)
        return super().read(min(size, 4096))

vesk_arrays._sources.worth_a_thread = lambda: True
vesk_arrays._read_ahead.READ_IN_TURN = 0
with open(sys.argv[1], "rb") as packed:
    stream = Slow(packed.read())
print("calling", flush=True)
try:
    vesk_arrays.read(stream, "WD1")
except KeyboardInterrupt:
    print("interrupted", [thread.name for thread in threading.enumerate()], flush=True)
"""


def test_ctrl_c_while_reading_ahead_interrupts_and_ends_the_thread(tmp_path):
    path = write(tmp_path, "run.wd1.gz", gzip.compress(RUNS["WD1"], compresslevel=0))
    assert interrupt_python(INTERRUPTED_WHILE_READING_AHEAD, [path]) == (0, "interrupted ['MainThread']\n", "")


# The interpreter exits with iterations begun and never finished: their threads
# wait for a buffer to fill, or are inside a read ahead.
EXIT_WHILE_READING_AHEAD = """
import sys
import vesk_arrays

vesk_arrays._sources.worth_a_thread = lambda: True
vesk_arrays._read_ahead.READ_IN_TURN = 0
vesk_arrays._read_ahead.PIECE = 4093
waiting = vesk_arrays.iterate(sys.argv[1], step_size=10)
next(waiting)
vesk_arrays._read_ahead.PIECE = 2**20
reading = vesk_arrays.iterate(sys.argv[1], step_size=10)
next(reading)
"""


def test_exit_is_clean_with_reads_ahead_begun(tmp_path):
    path = write(tmp_path, "run.wd1.zst", COMPRESS["zstd"](RUNS["WD1"]))
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:  # a thread ended by the runtime never drops the references it held
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    children = [subprocess.Popen([sys.executable, "-c", EXIT_WHILE_READING_AHEAD, path], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env) for _ in range(3)]
    assert [(child.communicate(timeout=60)[1], child.returncode) for child in children] == [("", 0)] * 3


# ---- A stream's failure met where the reader meets it --------------------------
# The look-ahead for damage reads a stream megabytes before the reader: the
# stream's exception waits for the reader to reach it, every batch before it
# yielded, and is then the error of the call, as the stream raised it.

RECORD_BYTES = 24 + 2 * 40  # of LONG_RUN
STEP = 1000


class DiskGone(io.RawIOBase):
    """A stream that cannot seek and raises OSError("disk gone") once it gave `good` bytes."""

    def __init__(self, content, good):
        self._bytes = io.BytesIO(content[:good])
        self.failed = False

    def readable(self):
        return True

    def readinto(self, view):
        got = self._bytes.readinto(view)
        if got:
            return got
        self.failed = True
        raise OSError("disk gone")


class Counted:
    """The file object `stream`, counting the bytes it gave before it raised."""

    def __init__(self, stream):
        self._stream = stream
        self.given = 0

    def readinto(self, view):
        got = self._stream.readinto(view)
        self.given += got
        return got


def zstd_reader(packed):
    # zstandard's reader takes a stream cut short for one that ends: other
    # bytes after the frame are its error.
    return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(packed), read_across_frames=True)


GZIP_CUT_SHORT = DAMAGED["gzip-cut-short"][1]
ZSTD_CUT_SHORT = DAMAGED["zstd-cut-short"][1]
ZSTD_FOLLOWED_BY_OTHER_BYTES = COMPRESS["zstd"](LONG_RUN) + b"not zstd"
GOOD_BYTES = 19 * 2**20 + 12345  # of DiskGone's

# id: a path of compressed bytes, its suffix and the bytes that decompress
# before its error; or a function making a file object that fails
FAILING_STREAMS = {
    "gzip path": (".wd1.gz", GZIP_CUT_SHORT, zlib.decompressobj(wbits=31).decompress(GZIP_CUT_SHORT)),
    "zstd path": (".wd1.zst", ZSTD_CUT_SHORT, zstandard.ZstdDecompressor().decompressobj().decompress(
        ZSTD_CUT_SHORT)),
    "gzip.open object": lambda: gzip.GzipFile(fileobj=io.BytesIO(GZIP_CUT_SHORT)),
    "zstandard reader": lambda: zstd_reader(ZSTD_FOLLOWED_BY_OTHER_BYTES),
    "object raising OSError": lambda: DiskGone(LONG_RUN, GOOD_BYTES),
}


def error_of_reading(stream):
    """What `stream` raises, read alone to its failure."""
    piece = bytearray(2**20)
    with pytest.raises(Exception) as caught:
        while stream.readinto(piece):
            pass
    return caught.value


def batches_and_error(source, on_damage, reader_type="WD1"):
    """How many events `iterate` yields from `source`, in whole batches of STEP, and the error it ends with."""
    events = 0
    with pytest.raises(Exception) as caught:
        for batch in vesk_arrays.iterate(source, reader_type, step_size=STEP, on_damage=on_damage):
            assert len(batch["event_counter"]) == STEP
            events += STEP
    return events, caught.value


@pytest.mark.parametrize("on_damage", ["raise", "skip"])
@pytest.mark.parametrize("stream", FAILING_STREAMS)
def test_a_stream_that_fails_yields_every_batch_before_its_failure_then_its_error(tmp_path, stream, on_damage):
    source = FAILING_STREAMS[stream]
    if isinstance(source, tuple):
        suffix, packed, decompressed = source
        path = write(tmp_path, "run" + suffix, packed)
        events, error = batches_and_error(path, on_damage)
        good_bytes = len(decompressed)
        # vesk opened it: an OSError naming the file, the decompressor's error its cause
        assert type(error) is OSError and error.errno == errno.EIO and path in str(error)
        assert type(error.__cause__) is EOFError and str(error.__cause__) in str(error)
        with pytest.raises(OSError) as read_error:
            vesk_arrays.read(path)
    else:
        counted = Counted(source())
        events, error = batches_and_error(counted, on_damage)
        good_bytes = counted.given
        own = error_of_reading(source())
        assert (type(error), str(error)) == (type(own), str(own))
        with pytest.raises(type(own)) as read_error:
            vesk_arrays.read(source(), "WD1")
    assert str(read_error.value) == str(error)
    assert events == good_bytes // RECORD_BYTES // STEP * STEP
    assert read_ahead_threads() == []


def test_an_iteration_left_after_the_failure_was_read_drops_the_error(tmp_path):
    # The look-ahead meets the failure 3 MiB on while the reader is at the first batch.
    class Remembered(OSError):
        pass

    raised = []

    class Failing(DiskGone):
        def readinto(self, view):
            got = self._bytes.readinto(view)
            if got:
                return got
            raised.append(Remembered("disk gone"))
            raise raised[-1]

    batches = vesk_arrays.iterate(Failing(LONG_RUN, 3 * 2**20), "WD1", step_size=STEP)
    assert len(next(batches)["event_counter"]) == STEP
    assert len(raised) == 1
    kept = weakref.ref(raised.pop())
    del batches
    gc.collect()
    assert kept() is None


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_an_interruption_inside_a_read_ends_the_call_at_once(interruption):
    class Interrupted(DiskGone):
        def readinto(self, view):
            got = self._bytes.readinto(view)
            if got:
                return got
            raise interruption()

    yielded = []
    with pytest.raises(interruption):
        for batch in vesk_arrays.iterate(Interrupted(LONG_RUN, 3 * 2**20), "WD1", step_size=STEP):
            yielded.append(batch)
    assert yielded == []  # never kept for a later batch
