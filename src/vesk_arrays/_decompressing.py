"""Readers of the decompressed bytes of a compressed stream, for the engine: as
fast as each library decompresses alone, and a stream cut short is an error in
every format, never a short read.
"""

from __future__ import annotations

import bz2
import lzma
import zlib
from typing import IO, Any, Callable, Dict, Optional, Protocol, Tuple

from ._libraries import optional_module

# Compressed bytes are read from the stream in pieces of PIECE, then, once the
# first LARGE_PIECE have passed, of LARGE_PIECE. Each read takes the interpreter
# lock back, and beside a thread of the program's own that runs Python without
# pause, each taking waits for that thread's turn to end (5 ms by default). The
# first reads stay small so that the size the stream is expected to hold, told
# from the compressed bytes read for its first bytes, stays close.
PIECE = 2**18
LARGE_PIECE = 2**22

_ZSTD_MAGIC = 0xFD2FB528
# Skippable frames have magic numbers 0x184D2A50 to 0x184D2A5F.
_ZSTD_SKIPPABLE = 0x184D2A50
_ZSTD_DICTIONARY_ID_BYTES = (0, 1, 2, 4)
_ZSTD_CONTENT_SIZE_BYTES = (0, 2, 4, 8)


class CountedReads:
    """A binary stream's ``read`` that counts the bytes it gave, and shows them
    to `watch` on their way. With `small_reads_up_to`, reads until that many
    bytes have passed ask for PIECE at most."""

    def __init__(self, raw: IO[bytes], watch: Optional[Callable[[bytes], None]] = None,
                 small_reads_up_to: int = 0) -> None:
        self._raw = raw
        self._watch = watch
        self._small_reads_up_to = small_reads_up_to
        self.count = 0

    def read(self, size: int = -1) -> bytes:
        if self.count < self._small_reads_up_to:
            size = PIECE if size < 0 else min(size, PIECE)
        data = self._raw.read(size)
        self.count += len(data)
        if self._watch is not None:
            self._watch(data)
        return data


class ZstdFrames:
    """Follows the frames of a zstd stream by their headers as its bytes pass,
    to tell whether the stream stopped between two frames or inside one. The
    decompressor checks what the frames hold; this only counts their bytes."""

    def __init__(self) -> None:
        self._header = bytearray()  # of a frame or a block, gathered across pieces
        self._wanted = 4  # bytes that header has: a frame's magic number first
        self._expected = "magic"  # what it is: "magic", "frame", "skippable" or "block"
        self._to_pass = 0  # bytes of a block, a checksum or a skippable frame still to come
        self._checksum = False  # whether the frame read ends in a checksum
        self._lost = False  # bytes no frame starts with: the decompressor raises for them

    def between_frames(self) -> bool:
        """Whether the bytes so far end where a frame ends (or none started)."""
        return not self._lost and self._expected == "magic" and not self._header and not self._to_pass

    def follow(self, data: bytes) -> None:
        at, end = 0, len(data)
        while at < end and not self._lost:
            if self._to_pass:
                step = min(self._to_pass, end - at)
                self._to_pass -= step
                at += step
                continue
            if self._expected == "block" and not self._header:
                passed = self._pass_blocks(data, at, end)
                if passed > at:
                    at = passed
                    continue
            step = min(self._wanted - len(self._header), end - at)
            self._header += data[at:at + step]
            at += step
            if len(self._header) == self._wanted:
                self._header_read()

    def _pass_blocks(self, data: bytes, at: int, end: int) -> int:
        """Passes the blocks from `at` whose headers lie whole in `data`, up to a
        frame's last block, which _header_read takes; returns where it stopped.
        A tight loop: a Python call per block would cost a few percent of the
        decompression."""
        while at + 3 <= end:
            block = int.from_bytes(data[at:at + 3], "little")
            if block & 1 or block & 6 == 6:  # the last block, or one of the reserved type
                break
            at += 3 + (1 if block & 6 == 2 else block >> 3)  # an RLE block holds one byte
        if at > end:
            self._to_pass = at - end
            return end
        return at

    def _header_read(self) -> None:
        header = self._header
        if self._expected == "magic":
            magic = int.from_bytes(header[:4], "little")
            if magic == _ZSTD_MAGIC:
                self._expected, self._wanted = "frame", 5  # through the frame header descriptor
            elif magic & ~0xF == _ZSTD_SKIPPABLE:
                self._expected, self._wanted = "skippable", 8  # and the frame's length
            else:
                self._lost = True
            return
        if self._expected == "frame":
            descriptor = header[4]
            single_segment = bool(descriptor & 0x20)
            size = (5 + (0 if single_segment else 1) + _ZSTD_DICTIONARY_ID_BYTES[descriptor & 3]
                    + (_ZSTD_CONTENT_SIZE_BYTES[descriptor >> 6] or int(single_segment)))
            if len(header) < size:
                self._wanted = size
                return
            self._checksum = bool(descriptor & 0x04)
            self._expected, self._wanted = "block", 3
        elif self._expected == "skippable":
            self._to_pass = int.from_bytes(header[4:8], "little")
            self._expected, self._wanted = "magic", 4
        else:
            block = int.from_bytes(header[:3], "little")
            kind = (block >> 1) & 3
            if kind == 3:  # reserved: the decompressor refuses it
                self._lost = True
                return
            # An RLE block holds one byte, however many it stands for.
            self._to_pass = 1 if kind == 1 else block >> 3
            if block & 1:  # the frame's last block
                self._to_pass += 4 if self._checksum else 0
                self._expected, self._wanted = "magic", 4
        header.clear()


class ZstdReader:
    """zstd frames one after the other, decompressed by the ``zstandard``
    package straight into the caller's memory. Its stream reader takes a stream
    that ends inside a frame for a short one: the frames followed beside it
    tell the two apart."""

    def __init__(self, raw: IO[bytes]) -> None:
        zstandard = optional_module("zstandard", "zstandard")
        self._frames = ZstdFrames()
        self._raw = CountedReads(raw, self._frames.follow, small_reads_up_to=LARGE_PIECE)
        self._stream = zstandard.ZstdDecompressor().stream_reader(
            self._raw, read_size=LARGE_PIECE, read_across_frames=True, closefd=False)

    @property
    def compressed_bytes(self) -> int:
        """The compressed bytes read so far."""
        return self._raw.count

    def readinto(self, view: Any) -> int:
        got = int(self._stream.readinto(view))
        if not got and not self._frames.between_frames():
            raise EOFError("the zstd stream ends inside a frame")
        return got

    def close(self) -> None:
        self._stream.close()


class _GzipMember:
    """A gzip member's zlib decompressor, used as bz2's and lzma's are: input
    left over where the output reached its limit is kept inside, and
    `needs_input` says when none is left."""

    def __init__(self) -> None:
        self._zlib = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
        self._tail = b""

    @property
    def needs_input(self) -> bool:
        return not self._tail and not self._zlib.eof

    @property
    def eof(self) -> bool:
        return bool(self._zlib.eof)

    @property
    def unused_data(self) -> bytes:
        return self._zlib.unused_data

    def decompress(self, data: Any, max_length: int) -> bytes:
        output = self._zlib.decompress(self._tail or data, max_length)
        self._tail = self._zlib.unconsumed_tail
        return output


# kind: (a decompressor of one stream, the message for a stream that ends inside one)
_STREAMS: Dict[str, Tuple[Callable[[], Any], str]] = {
    "gzip": (_GzipMember, "the gzip stream ends inside a member"),
    "bzip2": (bz2.BZ2Decompressor, "the bzip2 stream ends before its end-of-stream marker"),
    "xz": (lzma.LZMADecompressor, "the xz stream ends before its end-of-stream marker"),
}


class StreamsReader:
    """gzip members, or bzip2 or xz streams, one after the other, decompressed
    a large piece at a time, where the standard library's file objects read
    small ones. As ``gzip.GzipFile`` takes them, zero bytes after a stream are
    padding and anything else must be another stream, which its decompressor
    refuses otherwise: ``bz2.BZ2File`` and ``lzma.LZMAFile`` would end the read
    there without a word, losing every event behind it. The decompressors check
    each stream's lengths and checksums."""

    def __init__(self, kind: str, raw: IO[bytes]) -> None:
        self._new_stream, self._cut_short = _STREAMS[kind]
        self._raw = CountedReads(raw, small_reads_up_to=LARGE_PIECE)
        self._stream: Optional[Any] = None  # the decompressor of the stream being read
        self._input = memoryview(b"")  # compressed bytes not yet given to a decompressor
        self._output = memoryview(b"")  # decompressed bytes not yet given

    @property
    def compressed_bytes(self) -> int:
        return self._raw.count

    def readinto(self, view: Any) -> int:
        # Decompressed a large piece at a time, whatever the size asked for, from
        # half as many compressed bytes: a decompressor that meets its limit on
        # the output copies the input left over, and zlib does each time.
        while not self._output:
            if self._stream is None:
                if not self._input:
                    self._input = memoryview(self._raw.read(LARGE_PIECE))
                    if not self._input:
                        return 0
                elif self._input[0] == 0:  # padding
                    self._input = memoryview(bytes(self._input).lstrip(b"\0"))
                else:
                    self._stream = self._new_stream()
                continue
            stream = self._stream
            if stream.needs_input and not self._input:
                self._input = memoryview(self._raw.read(LARGE_PIECE))
                if not self._input:
                    raise EOFError(self._cut_short)
            given = self._input[:LARGE_PIECE // 2] if stream.needs_input else memoryview(b"")
            self._output = memoryview(stream.decompress(given, LARGE_PIECE))
            if not stream.eof:
                self._input = self._input[len(given):]
                continue
            # The bytes after the stream's end are the end of what it was just
            # given, which the input still holds, unless they were left inside it.
            unused = stream.unused_data
            if given and len(unused) <= len(given):
                self._input = self._input[len(given) - len(unused):]
            else:
                self._input = memoryview(unused + bytes(self._input))
            self._stream = None
        got = min(len(view), len(self._output))
        view[:got] = self._output[:got]
        self._output = self._output[got:]
        return got

    def close(self) -> None:
        self._stream = None
        self._output = memoryview(b"")


class Reader(Protocol):
    """What each reader here offers the engine's view of a compressed stream."""

    @property
    def compressed_bytes(self) -> int: ...
    def readinto(self, view: Any) -> int: ...
    def close(self) -> None: ...


def decompressing(kind: str, raw: IO[bytes]) -> Reader:
    """A reader of the decompressed bytes of `raw`, which it never closes."""
    if kind == "zstd":
        return ZstdReader(raw)
    return StreamsReader(kind, raw)
