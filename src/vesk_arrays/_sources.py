"""Where a run's bytes come from: a local path, a compressed file, a URL through
fsspec or an open file object, each resolved to one input the engine can open.
Glob patterns are expanded here too. ``_reading`` only asks for an input.
"""

from __future__ import annotations

import errno
import glob
import io
import os
import stat
from typing import IO, Any, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from . import _engine
from ._decompressing import PIECE as _PIECE
from ._decompressing import Reader, decompressing
from ._libraries import optional_module
from ._read_ahead import ReadAhead, worth_a_thread

# What each compression suffix says, and the names used in messages.
COMPRESSION_SUFFIXES = {".gz": "gzip", ".bz2": "bzip2", ".xz": "xz", ".zst": "zstd"}
# The start of each compressed format, as its own documentation fixes it.
_MAGIC = {
    "gzip": b"\x1f\x8b\x08",
    "bzip2": b"BZh",
    "xz": b"\xfd7zXZ\x00",
    "zstd": b"\x28\xb5\x2f\xfd",
}
_HEAD_BYTES = 10
# fsspec fetches remote bytes in ranges of this size at least, not a request per record.
REMOTE_BLOCK_SIZE = 16 * 2**20

Stop = Dict[str, Any]


def compression_of_head(head: bytes) -> Optional[str]:
    """The compressed format whose magic bytes `head` starts with, or None.

    >>> compression_of_head(b"\\x1f\\x8b\\x08\\x00"), compression_of_head(b"\\x18\\x00\\x00\\x00")
    ('gzip', None)
    """
    for kind, magic in _MAGIC.items():
        if head.startswith(magic):
            # bzip2's "BZh" is followed by the block size, a digit 1 to 9.
            if kind == "bzip2" and not (len(head) > 3 and b"1"[0] <= head[3] <= b"9"[0]):
                continue
            return kind
    return None


def strip_compression(name: str) -> Tuple[str, Optional[str]]:
    """The name without a compression suffix, and the compression it names."""
    root, suffix = os.path.splitext(name)
    kind = COMPRESSION_SUFFIXES.get(suffix.lower())
    return (root, kind) if kind else (name, None)


def is_url(text: str) -> bool:
    """Whether `text` is an fsspec URL (``s3://…``, ``https://…``, ``simplecache::…``)."""
    return "://" in text or "::" in text


def is_file_object(value: Any) -> bool:
    return not isinstance(value, (str, bytes, os.PathLike)) and (
        hasattr(value, "readinto") or hasattr(value, "read"))


def _fsspec() -> Any:
    return optional_module("fsspec", "fsspec")


def _input_error(error: BaseException, name: str, doing: str) -> OSError:
    """An error met reading an input vesk opened itself, as an OSError naming it;
    the original stays attached as the cause."""
    number = error.errno if isinstance(error, OSError) and error.errno else errno.EIO
    # fsspec raises these bare, without an error number: the class says which.
    if isinstance(error, FileNotFoundError) and not error.errno:
        number = errno.ENOENT
    elif isinstance(error, PermissionError) and not error.errno:
        number = errno.EACCES
    return OSError(number, f"{doing}: {type(error).__name__}: {error}", name)


def _missing_filesystem(url: str, missing: ImportError) -> ImportError:
    """fsspec's filesystem for a URL is not installed: which extra brings it."""
    extra = "s3fs" if url.split("::")[-1].startswith(("s3://", "s3a://")) else "fsspec"
    return ImportError(f"{url} needs a filesystem that is not installed ({missing}): pip install \"vesk[{extra}]\"")


def _add_note(error: BaseException, note: str) -> None:
    if hasattr(error, "add_note"):  # Python 3.11 and later
        error.add_note(note)


# ---- What the engine calls -----------------------------------------------------

class _ObjectReader:
    """The engine's view of a file object: ``readinto`` and ``seek`` at offsets from
    where the object stood, with its errors naming the input."""

    def __init__(self, stream: Any, name: str, start: int, owned: bool) -> None:
        self.stream = stream
        self.name = name
        self.start = start
        self.owned = owned  # vesk opened it: its errors become OSErrors naming the input
        self._readinto = getattr(stream, "readinto", None)

    def readinto(self, view: memoryview) -> int:
        try:
            if self._readinto is not None:
                got = self._readinto(view)
                if got is None:
                    raise BlockingIOError(errno.EAGAIN, "the file object has no bytes ready (a non-blocking stream?)")
                return int(got)
            data = self.stream.read(len(view))
            if not isinstance(data, (bytes, bytearray, memoryview)):
                raise TypeError(f"read() returned {type(data).__name__}, not bytes: open the file in binary "
                                f"mode ('rb')")
            if len(data) > len(view):
                raise ValueError(f"read({len(view)}) returned {len(data)} bytes")
            view[:len(data)] = data
            return len(data)
        except Exception as error:
            raise self._failure(error, "cannot read") from error

    def seek(self, offset: int) -> None:
        try:
            self.stream.seek(self.start + offset)
        except Exception as error:
            raise self._failure(error, f"cannot seek to byte {offset}") from error

    def _failure(self, error: Exception, doing: str) -> Exception:
        if self.owned:
            return _input_error(error, self.name, doing)
        _add_note(error, f"while vesk_arrays read {self.name}")
        return error


class _Decompressed:
    """The engine's view of a compressed stream: its decompressed bytes, read and
    skipped forward; a seek back starts the decompression over. With more than
    one CPU the bytes are decompressed ahead, beside the engine's work."""

    def __init__(self, kind: str, raw: IO[bytes], raw_start: int, raw_size: Optional[int], name: str) -> None:
        self.kind = kind
        self.raw = raw
        self.raw_start = raw_start
        self.raw_size = raw_size  # the compressed bytes from raw_start, where known
        self.name = name
        self.position = 0
        self.stream = self._decompressing()

    def readinto(self, view: memoryview) -> int:
        try:
            got = int(self.stream.readinto(view))
        except Exception as error:
            raise _input_error(error, self.name, f"cannot decompress the {self.kind} stream") from error
        self.position += got
        return got

    def _decompressing(self) -> Reader:
        reader = decompressing(self.kind, self.raw)
        return ReadAhead(reader) if worth_a_thread() else reader

    def seek(self, offset: int) -> None:
        if offset < self.position:
            self.stream.close()  # the thread reading ahead ends before the stream moves
            try:
                self.raw.seek(self.raw_start)
            except Exception as error:
                raise _input_error(error, self.name, "cannot go back to the start") from error
            self.stream = self._decompressing()
            self.position = 0
        scratch = memoryview(bytearray(min(_PIECE, max(offset - self.position, 0))))
        while self.position < offset:
            if not self.readinto(scratch[:offset - self.position]):
                break  # the end: the next read finds it

    def expected_size(self) -> Optional[int]:
        """The decompressed bytes the stream may hold, for the engine to reserve
        room for them: the compressed size at the ratio of the bytes read so far,
        and a quarter more, since room left over costs nothing and too little a
        copy of all that was read. None where the compressed size is unknown."""
        compressed = self.stream.compressed_bytes
        if self.raw_size is None or not compressed or not self.position:
            return None
        return self.position * self.raw_size // compressed * 5 // 4

    def close(self) -> None:
        self.stream.close()


# ---- Inputs ------------------------------------------------------------------------

class Input:
    """One input, resolved but not opened: its name, the name its format is told
    from, and how to open it."""

    def __init__(self, target: Any, name: str, format_name: str, kind: str,
                 storage_options: Mapping[str, Any]) -> None:
        self.target = target
        self.name = name  # the `path` of errors and warnings
        self.format_name = format_name  # without a compression suffix
        self.kind = kind  # "path", "url" or "object"
        self.storage_options = storage_options
        self._owned: List[Any] = []  # what vesk opened, closed by close()
        self.stored_size: Optional[int] = None  # of the input as stored, when known
        self._layout: Optional[str] = None  # the WD2 layout asked for, as the engine takes it
        self._skip_damage = False  # read past damage instead of stopping at it
        self._read_by_descriptor: Any = None  # a file object read as its file on disk, moved on at close

    def open(self, reader_type: str, channels: int, layout: Optional[str] = None,
             skip_damage: bool = False) -> Tuple[Optional[_engine.Cursor], Optional[Stop]]:
        """The engine's (cursor, None) or (None, stop), as ``_engine.open`` returns them.

        Damage is looked for in every input (`skip_damage` reads past it); one
        that cannot seek or say its size is looked ahead for that in the engine.
        """
        self._layout = layout
        self._skip_damage = skip_damage
        if self.kind == "path":
            return self._open_path(reader_type, channels)
        if self.kind == "url":
            stream = self._open_url()
            return self._open_stream(stream, reader_type, channels, owned=True)
        return self._open_stream(self.target, reader_type, channels, owned=False)

    def size_now(self) -> Optional[int]:
        """The input's size as stored, where known: a local file's as it is now."""
        if self.kind == "path":
            try:
                return os.stat(os.fspath(self.target)).st_size
            except OSError:
                return self.stored_size
        return self.stored_size

    def close(self, offset: Optional[int] = None) -> None:
        """Closes what vesk opened, never an object it was given. An object read
        as its file on disk is left standing at `offset`, after the records read,
        as one read through would be, unless its owner has closed it by then."""
        while self._owned:
            self._owned.pop().close()
        stream = self._read_by_descriptor
        if stream is not None and offset is not None and not stream.closed:
            stream.seek(offset)

    def _open_path(self, reader_type: str, channels: int) -> Tuple[Optional[_engine.Cursor], Optional[Stop]]:
        path = os.fsencode(os.fspath(self.target))
        _, suffix_kind = strip_compression(self.name)
        head = _head_of_file(path)
        kind = self._compression(suffix_kind, head)
        if kind is None:
            return _engine.open(path, reader_type, channels, self._layout, self._skip_damage)
        raw = open(path, "rb")
        self._owned.append(raw)
        return self._open_compressed(kind, raw, 0, reader_type, channels)

    def _open_url(self) -> Any:
        fsspec = _fsspec()
        try:
            fs, fs_path = fsspec.core.url_to_fs(self.name, **self.storage_options)
            stream = fs.open(fs_path, "rb", block_size=REMOTE_BLOCK_SIZE)
        except ImportError as missing:
            raise _missing_filesystem(self.name, missing) from missing
        except Exception as error:
            raise _input_error(error, self.name, "cannot open") from error
        self._owned.append(stream)
        size = getattr(stream, "size", None)
        self.stored_size = size if isinstance(size, int) else None
        return stream

    def _open_stream(self, stream: Any, reader_type: str, channels: int,
                     owned: bool) -> Tuple[Optional[_engine.Cursor], Optional[Stop]]:
        if isinstance(stream, io.TextIOBase):
            raise TypeError(f"{self.name} is open in text mode; open it in binary mode ('rb')")
        seekable = _seekable(stream)
        start = stream.tell() if seekable else 0
        kind = None
        if seekable:
            reader = _ObjectReader(stream, self.name, start, owned)
            head = bytearray(_HEAD_BYTES)
            head = head[:_read_fully(reader, memoryview(head))]
            reader.seek(0)
            # A name's suffix is checked only where vesk opened the stream: an
            # object given may already be decompressing ("run.wd1.gz" of gzip.open).
            kind = self._compression(strip_compression(self.name)[1] if owned else None, bytes(head))
        if kind is not None:
            return self._open_compressed(kind, stream, start, reader_type, channels)
        if not owned and start == 0:
            opened = self._open_descriptor(stream, reader_type, channels)
            if opened is not None:
                return opened
        size = self.stored_size if owned and self.stored_size is not None else _known_size(stream, start)
        self.stored_size = size
        reader = _ObjectReader(stream, self.name, start, owned)
        return _engine.open_object(reader, reader_type, channels, seekable, -1 if size is None else size,
                                   self._layout, self._skip_damage)

    def _open_descriptor(self, stream: Any, reader_type: str,
                         channels: int) -> Optional[Tuple[Optional[_engine.Cursor], Optional[Stop]]]:
        """A file object of Python's own on a regular file, at its start, read as
        that file on disk: in parts by several threads, and watched for damage. Its
        own descriptor is left alone, the file opened anew through /proc."""
        if type(stream) not in (io.BufferedReader, io.BufferedRandom, io.FileIO):
            return None
        try:
            descriptor = stream.fileno()
            if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                return None
        except (OSError, ValueError):
            return None
        cursor, stop = _engine.open(f"/proc/self/fd/{descriptor}".encode(), reader_type, channels, self._layout,
                                    self._skip_damage)
        if cursor is None:
            return None  # no /proc, or no right to open the file anew: read through the object
        self._read_by_descriptor = stream
        return cursor, stop

    def _open_compressed(self, kind: str, raw: Any, raw_start: int, reader_type: str,
                         channels: int) -> Tuple[Optional[_engine.Cursor], Optional[Stop]]:
        decompressed = _Decompressed(kind, raw, raw_start, _known_size(raw, raw_start), self.name)
        self._owned.append(decompressed)
        return _engine.open_object(decompressed, reader_type, channels, _seekable(raw), -1, self._layout,
                                   self._skip_damage)

    def _compression(self, suffix_kind: Optional[str], head: bytes) -> Optional[str]:
        """The compression to undo: the suffix's, checked against the magic bytes, or the magic bytes'."""
        head_kind = compression_of_head(head)
        # A zstd stream may start with a skippable frame (magic 0x184D2A50 to
        # 0x184D2A5F), taken for one where the name says zstd: alone, those
        # bytes are as likely a WD2 run's first event counter.
        if suffix_kind == "zstd" and head[1:4] == b"\x2a\x4d\x18" and 0x50 <= head[0] <= 0x5F:
            head_kind = "zstd"
        if suffix_kind is not None and head_kind != suffix_kind:
            found = f"it starts as a {head_kind} stream does" if head_kind else "it does not start as one does"
            raise ValueError(f"{self.name}: the name says a {suffix_kind} stream, but {found}; "
                             f"rename the file for what it holds")
        return head_kind


def _head_of_file(path: bytes) -> bytes:
    """The first bytes of a regular file; none where it cannot be read, which the
    engine's own open then reports. A pipe is not opened here, which would take
    its writer's bytes or end its writing. pread leaves the file's offset alone."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return b""
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return b""
    try:
        return os.pread(descriptor, _HEAD_BYTES, 0)
    except OSError:
        return b""
    finally:
        os.close(descriptor)


def _seekable(stream: Any) -> bool:
    try:
        return bool(stream.seekable()) if hasattr(stream, "seekable") else hasattr(stream, "seek")
    except Exception:  # a closed object says so when read
        return False


def _read_fully(reader: _ObjectReader, view: memoryview) -> int:
    done = 0
    while done < len(view):
        got = reader.readinto(view[done:])
        if not got:
            break
        done += got
    return done


def _known_size(stream: Any, start: int) -> Optional[int]:
    """The bytes from `start` to the end, where the object tells it without being read."""
    size = getattr(stream, "size", None)  # fsspec's files
    if isinstance(size, int) and not isinstance(size, bool) and hasattr(stream, "fs"):
        return max(size - start, 0)
    raw = stream.raw if isinstance(stream, io.BufferedReader) else stream
    if isinstance(raw, io.FileIO):
        status = os.fstat(raw.fileno())
        if stat.S_ISREG(status.st_mode):
            return max(status.st_size - start, 0)
    return None


def resolve(source: Any, storage_options: Optional[Mapping[str, Any]] = None) -> Input:
    """The input for a path, a URL or an open binary file object; opens nothing."""
    options = dict(storage_options or {})
    if is_file_object(source):
        name = getattr(source, "name", None)
        if isinstance(name, (str, bytes, os.PathLike)):
            text = os.fsdecode(os.fspath(name))
            return Input(source, text, text, "object", options)
        return Input(source, f"<{type(source).__name__} object>", "", "object", options)
    if not isinstance(source, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be a str, an os.PathLike or an open binary file object, "
                        f"not {type(source).__name__}")
    text = os.fsdecode(os.fspath(source))
    format_name = strip_compression(text)[0]
    if is_url(text):
        return Input(text, text, format_name, "url", options)
    return Input(source, text, format_name, "path", options)


def expand(sources: Union[Any, Iterable[Any]], storage_options: Optional[Mapping[str, Any]] = None) -> List[Any]:
    """Inputs in order, each glob pattern replaced by its matches in sorted order.

    A pattern that matches nothing is a ``FileNotFoundError`` naming it; a path
    that exists as it is written stays itself, whatever characters it holds.
    """
    if isinstance(sources, (str, bytes, os.PathLike)) or is_file_object(sources):
        sources = [sources]
    expanded: List[Any] = []
    for source in sources:
        if isinstance(source, (str, bytes, os.PathLike)):
            text = os.fsdecode(os.fspath(source))
            if glob.has_magic(text) and not (not is_url(text) and os.path.exists(text)):
                matches = _glob_url(text, storage_options) if is_url(text) else sorted(glob.glob(text))
                if not matches:
                    raise FileNotFoundError(errno.ENOENT, "no file matches the pattern", text)
                expanded.extend(matches)
                continue
        expanded.append(source)
    return expanded


def _glob_url(pattern: str, storage_options: Optional[Mapping[str, Any]]) -> List[str]:
    fsspec = _fsspec()
    try:
        fs, fs_pattern = fsspec.core.url_to_fs(pattern, **dict(storage_options or {}))
        matches = sorted(fs.glob(fs_pattern))
    except ImportError as missing:
        raise _missing_filesystem(pattern, missing) from missing
    except Exception as error:
        raise _input_error(error, pattern, "cannot list the matches of the pattern") from error
    prefix = pattern.rsplit("::", 1)[0] + "::" if "::" in pattern else ""
    return [prefix + fs.unstrip_protocol(match) for match in matches]

