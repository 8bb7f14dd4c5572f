"""Compressed runs as each format can hold them (several streams, padding,
skippable frames, every kind of zstd block), read from paths and from objects
that give a few bytes at a time; and every cut short or damaged stream an
error, never a short read."""

import bz2
import errno
import gzip
import io
import lzma
import struct

import numpy as np
import pytest

import vesk_arrays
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
    pytest.param("xz", flip_a_middle_byte(lzma.compress(RUN)), id="xz-damaged"),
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
