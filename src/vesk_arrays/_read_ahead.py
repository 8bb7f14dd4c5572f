"""Decompression ahead of the engine, in a thread of its own: while the engine
builds columns from one piece (with the interpreter lock released), the next
pieces are decompressed (the decompressors release the lock too).
"""

from __future__ import annotations

import os
import queue
import threading
import weakref
from typing import Any, Callable, Optional, Tuple

from ._decompressing import Reader

# Decompressed bytes are handed over in pieces of this size, a few pieces ahead:
# large enough that passing a piece from thread to thread costs nothing beside
# decompressing it, few enough that memory stays a few MiB.
PIECE = 2**20
PIECES_AHEAD = 4
# The engine opens a stream by reading its first records and going back to its
# start, which starts the decompression over: the bytes up to here are read in
# turn, so that no pieces read ahead are thrown away then.
READ_IN_TURN = 2**20

# One piece as it passes from the thread: its buffer, the bytes it holds, the
# compressed bytes read once it was decompressed, whether the stream ends after
# it, and the error it ends with, if any.
_Piece = Tuple[Optional[bytearray], int, int, bool, Optional[BaseException]]


def worth_a_thread() -> bool:
    """Whether decompressing in a thread of its own can run beside the engine:
    with one CPU it would only take turns with it."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return cpus > 1


class ReadAhead:
    """A reader's decompressed bytes, read ahead by a thread into a few reused
    buffers and given out in order. The thread ends at the stream's end, at an
    error (raised once the bytes before it are given), or at `close`, which
    waits for it: the compressed stream is never read after `close` returns."""

    def __init__(self, reader: Reader) -> None:
        self._reader = reader
        self._given_in_turn = 0  # bytes read in the caller's thread, before the thread starts
        self._free: "queue.SimpleQueue[Optional[bytearray]]" = queue.SimpleQueue()
        self._ready: "queue.SimpleQueue[_Piece]" = queue.SimpleQueue()
        self._piece: Optional[bytearray] = None  # the buffer being given out
        self._start = 0  # where its bytes not yet given start
        self._end = 0  # and end
        self._compressed_before = 0  # compressed bytes read before this piece
        self._compressed_after = 0  # and once it was decompressed
        self._ended = False  # whether the stream ends after the current piece
        self._error: Optional[BaseException] = None  # and the error it ends with
        self._thread: Optional[threading.Thread] = None
        self._closed = False
        self._stop: Optional[Callable[[], object]] = None  # a weakref.finalize, called once at most

    def _start_thread(self) -> None:
        for _ in range(PIECES_AHEAD):
            self._free.put(bytearray(PIECE))
        self._compressed_after = self._reader.compressed_bytes
        # The thread holds the reader, the queues and the flag, never this
        # object: one dropped unclosed still ends its thread, once collected.
        stopping = threading.Event()
        self._thread = threading.Thread(target=_decompress_ahead,
                                        args=(self._reader, self._free, self._ready, stopping),
                                        name="vesk_arrays read-ahead", daemon=True)
        self._thread.start()
        self._stop = weakref.finalize(self, _stop, stopping, self._free)

    @property
    def compressed_bytes(self) -> int:
        """The compressed bytes read for the bytes given so far: within a piece,
        its share of the compressed bytes read for it."""
        if self._thread is None:
            return self._reader.compressed_bytes
        if self._end == 0:
            return self._compressed_after
        share = (self._compressed_after - self._compressed_before) * self._start // self._end
        return self._compressed_before + share

    def readinto(self, view: Any) -> int:
        if self._closed:  # no thread is left to give the pieces waited for
            raise ValueError("read of a closed stream")
        if self._thread is None:
            if self._given_in_turn < READ_IN_TURN:
                got = self._reader.readinto(view)
                self._given_in_turn += got
                return got
            self._start_thread()
        while self._start == self._end:
            if self._ended:
                if self._error is not None:
                    raise self._error
                return 0
            self._next_piece()
        assert self._piece is not None
        got = min(len(view), self._end - self._start)
        view[:got] = memoryview(self._piece)[self._start:self._start + got]
        self._start += got
        return got

    def _next_piece(self) -> None:
        if self._piece is not None:
            self._free.put(self._piece)
        self._piece, got, compressed, self._ended, self._error = self._ready.get()
        self._start, self._end = 0, got
        self._compressed_before, self._compressed_after = self._compressed_after, compressed

    def close(self) -> None:
        self._closed = True
        if self._thread is not None and self._stop is not None:
            self._stop()
            self._thread.join()
        self._reader.close()


def _stop(stopping: threading.Event, free: "queue.SimpleQueue[Optional[bytearray]]") -> None:
    """Tells the thread to stop, between two reads or as it waits for a buffer."""
    stopping.set()
    free.put(None)


def _decompress_ahead(reader: Reader, free: "queue.SimpleQueue[Optional[bytearray]]",
                      ready: "queue.SimpleQueue[_Piece]", stopping: threading.Event) -> None:
    """The thread: fills each free buffer in turn, until the stream ends, fails,
    or it is told to stop."""
    while True:
        buffer = free.get()
        if buffer is None:
            return
        done, error = 0, None
        with memoryview(buffer) as view:
            try:
                # A read may give less than asked (zlib gives what one piece of
                # the compressed stream holds); a slow stream is left between two.
                while done < len(view):
                    if stopping.is_set():
                        return
                    got = reader.readinto(view[done:])
                    if not got:
                        break
                    done += got
            except BaseException as raised:  # for the engine, once the bytes before it are given
                error = raised
        ended = error is not None or done < len(buffer)
        ready.put((buffer, done, reader.compressed_bytes, ended, error))
        if ended:
            return
