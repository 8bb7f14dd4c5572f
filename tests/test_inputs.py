"""Inputs beyond plain paths: compressed files, file objects, URLs through fsspec
(an HTTP server and moto's S3 server on 127.0.0.1), globs; and reading less:
header columns only (data=False) and the origins of batches (report=True)."""

import bz2
import gzip
import io
import lzma
import os
import sys
import warnings

import numpy as np
import pytest

import vesk_arrays
from event_files import wd1_record, wd1_run, wd2_run
from local_servers import http_server, s3_bucket  # noqa: F401 (fixtures)

zstandard = pytest.importorskip("zstandard")

COMPRESSORS = {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress,
               ".zst": lambda data: zstandard.ZstdCompressor().compress(data)}

LAYOUTS = {
    "WD1": ("wd1", wd1_run(30, 6), None),
    "WD1-ragged": ("wd1", wd1_run(10, 4) + wd1_run(10, 6, first_counter=10), None),
    "WD2-single": ("wd2", wd2_run(30, 5), 1),
    "WD2-multi": ("wd2", wd2_run(30, 5, channels=3), 3),
}
HEADER_NAMES = {"wd1": ["event_size", "board_id", "pattern", "board_channel", "event_counter", "timestamp"],
                "wd2": ["event_counter", "timestamp", "samples", "sampling_period", "channels"]}


def assert_same(got, expected):
    assert list(got) == list(expected)
    for name in expected:
        assert got[name].dtype == expected[name].dtype and np.array_equal(got[name], expected[name]), name


class ReadOnlyStream:
    """A stream that only reads, like a pipe: no seek, no readinto, no name."""

    def __init__(self, content):
        self._content = content
        self._position = 0
        self.closed = False

    def read(self, count):
        piece = self._content[self._position:self._position + count]
        self._position += len(piece)
        return piece

    def close(self):
        self.closed = True


# ---- Input kinds: each makes a fresh input over `content` ---------------------------

class Inputs:
    """Makes the inputs of one kind over one file's bytes, and keeps the objects it
    handed out, to show that none of them was closed."""

    def __init__(self, request, tmp_path, extension, content):
        self.request, self.tmp_path, self.extension, self.content = request, tmp_path, extension, content
        self.given = []

    def file(self, name, content):
        path = self.tmp_path / name
        path.write_bytes(content)
        return str(path)

    def give(self, stream):
        self.given.append(stream)
        return stream

    def make(self, kind):
        """(source, keyword arguments of every call, whether it can go back)."""
        name = f"run.{self.extension}"
        if kind == "path":
            return self.file(name, self.content), {}, True
        if kind in COMPRESSORS:
            return self.file(name + kind, COMPRESSORS[kind](self.content)), {}, True
        if kind == "gzip-by-magic":
            return self.file(name, gzip.compress(self.content)), {}, True
        if kind == "file-object":
            return self.give(open(self.file(name, self.content), "rb")), {}, True
        if kind == "object-standing-past-a-prefix":
            stream = self.give(io.BytesIO(b"prefix" + self.content))
            stream.seek(6)
            return stream, {"reader_type": self.extension.upper()}, True
        if kind == "gzip-object":
            return self.give(gzip.open(self.file(name + ".gz", gzip.compress(self.content)))), {}, True
        if kind == "read-only-stream":
            return self.give(ReadOnlyStream(self.content)), {"reader_type": self.extension.upper()}, False
        if kind == "file-url":
            return "file://" + self.file(name, self.content), {}, True
        if kind in ("http-url", "http-url-gzip"):
            server = self.request.getfixturevalue("http_server")
            compressed = kind == "http-url-gzip"
            path = f"/{self.tmp_path.name}/{name}" + (".gz" if compressed else "")
            server.files[path] = gzip.compress(self.content) if compressed else self.content
            return server.url(path), {}, True
        if kind in ("s3-url", "simplecache-s3-url"):
            fs, options = self.request.getfixturevalue("s3_bucket")
            key = f"runs/{self.tmp_path.name}/{name}"
            fs.pipe(key, self.content)
            if kind == "s3-url":
                return f"s3://{key}", {"storage_options": options}, True
            return f"simplecache::s3://{key}", {"storage_options": {"s3": options}}, True
        raise AssertionError(kind)


LOCAL_KINDS = ["path", *COMPRESSORS, "gzip-by-magic", "file-object", "object-standing-past-a-prefix",
               "gzip-object", "read-only-stream", "file-url"]
# Every layout meets every local kind; the remote kinds, which cost requests,
# meet a ragged and a multi-channel run.
REMOTE_KINDS = ["http-url", "http-url-gzip", "s3-url", "simplecache-s3-url"]
CASES = ([(kind, layout) for kind in LOCAL_KINDS for layout in LAYOUTS]
         + [(kind, layout) for kind in REMOTE_KINDS for layout in ("WD1-ragged", "WD2-multi")])


@pytest.mark.parametrize("kind, layout", CASES)
def test_every_input_kind_reads_as_the_plain_file(request, tmp_path, kind, layout):
    extension, content, channels = LAYOUTS[layout]
    reference_path = tmp_path / f"reference.{extension}"
    reference_path.write_bytes(content)
    expected = vesk_arrays.read(reference_path)
    events = len(expected["event_counter"])
    inputs = Inputs(request, tmp_path, extension, content)
    source, options, can_go_back = inputs.make(kind)
    if not can_go_back and extension == "wd2":
        options["channels"] = channels  # a stream read once cannot show its layout twice

    def fresh():
        return inputs.make(kind)[0]

    assert_same(vesk_arrays.read(source, **options), expected)
    assert vesk_arrays.num_entries(fresh(), **options) == events
    found = vesk_arrays.summary(fresh(), **options)
    assert (found.events, found.error, found.truncated_offset) == (events, None, None)
    headers = {name: expected[name] for name in HEADER_NAMES[extension]}
    assert_same(vesk_arrays.read(fresh(), data=False, **options), headers)

    batches = list(vesk_arrays.iterate(fresh(), step_size=7, report=True, **options))
    assert_same({name: np.concatenate([batch[name] for batch, _ in batches]) for name in headers}, headers)
    assert np.array_equal(np.concatenate([batch["data"].ravel() for batch, _ in batches]), expected["data"].ravel())
    reports = [report for _, report in batches]
    assert [(r.entry_start, r.entry_stop) for r in reports] == [(i, min(i + 7, events)) for i in range(0, events, 7)]
    # The byte ranges tile the file, each as long as its batch's records.
    assert reports[0].byte_start == 0 and reports[-1].byte_stop == len(content)
    assert all(a.byte_stop == b.byte_start for a, b in zip(reports, reports[1:]))

    if can_go_back:
        tail = vesk_arrays.read(fresh(), entry_start=-3, **options)
        assert_same(tail, vesk_arrays.read(reference_path, entry_start=-3))
    for stream in inputs.given:
        assert not stream.closed
        stream.close()


def damaged_run():
    """40 WD1 records of 600 samples, the length of record 10 raised by 40 bytes."""
    records = [wd1_record(np.full(600, i, "<u2"), event_counter=i) for i in range(40)]
    records[10] = wd1_record(np.full(600, 10, "<u2"), event_counter=10, event_size=24 + 1200 + 40)
    return b"".join(records)


@pytest.mark.parametrize("options", [{"threads": 4}, {"threads": 4, "data": False}, {"on_damage": "skip"},
                                     {"entry_stop": 25}])
def test_a_file_object_on_disk_reads_as_its_file(tmp_path, monkeypatch, options):
    """In parts by several threads and watched for damage, as the path is; and
    left open, standing after the records read."""
    from vesk_arrays import _reading

    monkeypatch.setattr(_reading, "_PART_BYTES", 8 << 10)
    path = tmp_path / "run.wd1"
    path.write_bytes(damaged_run() if "on_damage" in options else wd1_run(200, 600))

    def read_warning_of(source):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            arrays = vesk_arrays.read(source, **options)
        return arrays, [(type(w.message), vars(w.message)) for w in caught]

    expected, expected_warnings = read_warning_of(path)
    with open(path, "rb") as stream:
        got, got_warnings = read_warning_of(stream)
        assert not stream.closed
        assert stream.tell() == (25 * (24 + 1200) if "entry_stop" in options else path.stat().st_size)
    assert_same(got, expected)
    assert got_warnings == expected_warnings
    assert bool(got_warnings) == ("on_damage" in options)


def test_a_file_object_closed_by_its_owner_before_iterate_ends(tmp_path):
    path = tmp_path / "run.wd1"
    path.write_bytes(wd1_run(50, 8))
    stream = open(path, "rb")
    batches = vesk_arrays.iterate(stream, step_size=10)
    assert len(next(batches)["event_counter"]) == 10
    stream.close()
    batches.close()  # no seek on the closed object
    assert stream.closed


def test_a_batch_report_names_the_bytes_of_its_records(tmp_path):
    sizes = [3, 9, 1, 4]
    content = b"".join(wd1_record(range(n), event_counter=i) for i, n in enumerate(sizes))
    path = tmp_path / "ragged.wd1"
    path.write_bytes(content)
    reports = [report for _, report in vesk_arrays.iterate(path, step_size=2, report=True)]
    record_bytes = [24 + 2 * n for n in sizes]
    assert [(r.path, r.byte_start, r.byte_stop) for r in reports] == [
        (str(path), 0, sum(record_bytes[:2])), (str(path), sum(record_bytes[:2]), sum(record_bytes))]
    for report in reports:
        assert content[report.byte_start:report.byte_stop] == b"".join(
            wd1_record(range(n), event_counter=i) for i, n in enumerate(sizes)
            if report.entry_start <= i < report.entry_stop)


# ---- Reading less -----------------------------------------------------------------

def large_records(count):
    """Records larger than the engine's chunk, whose samples a seek can skip."""
    return b"".join(wd1_record(np.full(600_000, i, "<u2"), event_counter=i) for i in range(count))


class CountingReader(io.RawIOBase):
    """A seekable file object that counts the bytes read from it."""

    def __init__(self, content):
        self._stream = io.BytesIO(content)
        self.bytes_read = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, view):
        got = self._stream.readinto(view)
        self.bytes_read += got
        return got

    def seek(self, offset, whence=io.SEEK_SET):
        return self._stream.seek(offset, whence)

    def tell(self):
        return self._stream.tell()


@pytest.mark.parametrize("call", [
    pytest.param(lambda source: vesk_arrays.read(source, "WD1", data=False), id="read"),
    pytest.param(lambda source: list(vesk_arrays.iterate(source, "WD1", data=False, step_size=5)), id="iterate"),
])
def test_header_columns_alone_seek_past_the_samples(tmp_path, call):
    content = large_records(10)
    # A file object whose size is told by its file: the seeks go past the samples.
    path = tmp_path / "large.wd1"
    path.write_bytes(content)
    with open(path, "rb") as stream:
        result = call(stream)
        assert stream.tell() == len(content)
    # An object whose size is not known is read through, and gives the same columns.
    counting = CountingReader(content)
    assert str(call(counting)) == str(result)
    assert counting.bytes_read >= len(content)
    batches = result if isinstance(result, list) else [result]
    assert all("data" not in batch and "offsets" not in batch for batch in batches)
    assert np.array_equal(np.concatenate([b["event_counter"] for b in batches]), np.arange(10))


def test_header_columns_alone_of_a_sized_object_skip_the_samples():
    content = large_records(10)
    counting = CountingReader(content)
    # fsspec files say their size, and so are walked by seeking.
    counting.size, counting.fs = len(content), None
    arrays = vesk_arrays.read(counting, "WD1", data=False)
    assert np.array_equal(arrays["event_counter"], np.arange(10))
    assert counting.bytes_read < len(content) // 4


def reads_by_this_process():
    """The bytes this process has read, and its calls that read them."""
    with open("/proc/self/io") as io_counts:
        counts = dict(line.split(":") for line in io_counts)
    return int(counts["rchar"]), int(counts["syscr"])


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="counts the reads through /proc")
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("samples, records, most_bytes_read, most_reads", [
    # Shorter than what a chunk holds, but each worth a seek rather than a copy:
    # the damage watch's look at each next header serves as the walk's read of it.
    (20_000, 200, 0.1, 200 + 20),
    # Worth no seek: read through a chunk at a time, not a read per header.
    (1024, 2000, 1.1, 2000 // 10),
])
def test_header_columns_alone_of_a_file_read_what_their_walk_needs(tmp_path, threads, samples, records,
                                                                   most_bytes_read, most_reads):
    content = b"".join(wd1_record(np.full(samples, i, "<u2"), event_counter=i) for i in range(records))
    path = tmp_path / "run.wd1"
    path.write_bytes(content)
    bytes_before, calls_before = reads_by_this_process()
    arrays = vesk_arrays.read(path, data=False, threads=threads)
    bytes_after, calls_after = reads_by_this_process()
    assert bytes_after - bytes_before < len(content) * most_bytes_read
    assert calls_after - calls_before < most_reads
    assert np.array_equal(arrays["event_counter"], np.arange(records))


# ---- Remote reads ----------------------------------------------------------------

def test_remote_reads_go_in_large_ranges(http_server, tmp_path):
    record = wd1_record(range(1024))
    content = record * 10_000  # 20 MB
    http_server.files["/large.wd1"] = content
    first = len(http_server.requests)
    events = sum(len(batch["event_counter"])
                 for batch in vesk_arrays.iterate(http_server.url("/large.wd1"), step_size=100))
    assert events == 10_000
    transfers = [sent for method, _, sent in http_server.requests[first:] if method == "GET"]
    assert sum(transfers) >= len(content)
    # Every range but the file's last is at least 8 MiB: a handful of requests.
    assert all(sent >= 8 * 2**20 for sent in sorted(transfers)[1:]) and len(transfers) <= 4


# ---- Globs -----------------------------------------------------------------------

def test_globs_expand_in_order_of_patterns_and_names(tmp_path):
    for name, counter in [("b.wd1", 2), ("a.wd1", 1), ("c.wd1", 3), ("x.wd2", 4)]:
        (tmp_path / name).write_bytes(wd1_run(2, first_counter=10 * counter))
    batches = list(vesk_arrays.iterate([str(tmp_path / "x.wd2"), str(tmp_path / "*.wd1")], "WD1"))
    assert [int(batch["event_counter"][0]) for batch in batches] == [40, 10, 20, 30]


def test_a_path_that_exists_is_not_a_pattern(tmp_path):
    path = tmp_path / "run[1].wd1"
    path.write_bytes(wd1_run(3))
    assert [len(batch["event_counter"]) for batch in vesk_arrays.iterate(str(path))] == [3]


# ---- Errors ----------------------------------------------------------------------

def unreachable_url(tmp_path):
    import socket

    with socket.socket() as probe:  # a port that nobody listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/run.wd1"


@pytest.mark.parametrize("make, error_type", [
    pytest.param(unreachable_url, OSError, id="unreachable-url"),
    pytest.param(lambda tmp_path: "MISSING-HTTP", FileNotFoundError, id="missing-http-object"),
    pytest.param(lambda tmp_path: "MISSING-S3", FileNotFoundError, id="missing-s3-object"),
    pytest.param(lambda tmp_path: write(tmp_path, "cut.wd1.gz", gzip.compress(wd1_run(50))[:-20]),
                 OSError, id="truncated-gzip"),
    pytest.param(lambda tmp_path: write(tmp_path, "cut.wd2.zst", COMPRESSORS[".zst"](wd2_run(50))[:-9]),
                 OSError, id="truncated-zstd"),
    pytest.param(lambda tmp_path: write(tmp_path, "run.wd1.gz", bz2.compress(wd1_run(5))),
                 ValueError, id="wrong-compression-suffix"),
    pytest.param(lambda tmp_path: write(tmp_path, "plain.wd1.xz", wd1_run(5)), ValueError,
                 id="suffix-of-a-plain-file"),
    pytest.param(lambda tmp_path: write(tmp_path, "run.gz", gzip.compress(wd1_run(5))), ValueError,
                 id="compressed-format-untold"),
    pytest.param(lambda tmp_path: str(tmp_path / "none-*.wd1"), FileNotFoundError, id="glob-matching-nothing"),
])
def test_each_input_error_names_the_input(request, tmp_path, make, error_type):
    source = make(tmp_path)
    options = {}
    if source == "MISSING-HTTP":
        source = request.getfixturevalue("http_server").url("/no/such/run.wd1")
    elif source == "MISSING-S3":
        options = {"storage_options": request.getfixturevalue("s3_bucket")[1]}
        source = "s3://runs/no/such/run.wd1"
    for call in (vesk_arrays.read, vesk_arrays.summary, lambda *args, **kw: list(vesk_arrays.iterate(*args, **kw))):
        with pytest.raises(error_type) as caught:
            call(source, **options)
        assert source in str(caught.value)


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return str(path)


def test_an_exception_of_a_file_object_is_the_error_of_the_call():
    class Failing(io.RawIOBase):
        name = "flaky.wd1"

        def readable(self):
            return True

        def readinto(self, view):
            raise ConnectionResetError("the link went down")

    stream = Failing()
    with pytest.raises(ConnectionResetError, match="the link went down") as caught:
        vesk_arrays.read(stream)
    if sys.version_info >= (3, 11):
        assert any("flaky.wd1" in note for note in caught.value.__notes__)
    assert not stream.closed


@pytest.mark.parametrize("source, reader_type, message", [
    pytest.param(io.StringIO("text"), "WD1", "binary mode", id="text-mode"),
    pytest.param(io.BytesIO(wd1_run(2)), None, "reader_type", id="nameless-object-without-reader-type"),
])
def test_objects_that_cannot_be_read_say_why(source, reader_type, message):
    with pytest.raises((TypeError, ValueError), match=message):
        vesk_arrays.read(source, reader_type)


@pytest.mark.parametrize("module, source, extra", [
    ("zstandard", "run.wd1.zst", "vesk[zstandard]"),
    ("fsspec", "https://127.0.0.1:9/run.wd1", "vesk[fsspec]"),
])
def test_a_missing_optional_package_is_named_with_its_extra(monkeypatch, tmp_path, module, source, extra):
    if source.endswith(".zst"):
        source = write(tmp_path, source, COMPRESSORS[".zst"](wd1_run(3)))
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=extra.replace("[", r"\[").replace("]", r"\]")):
        vesk_arrays.read(source)


def test_pulses_are_measured_through_any_input(tmp_path):
    content = wd2_run(12, 6, channels=2)
    plain = write(tmp_path, "run.wd2", content)
    packed = write(tmp_path, "run.wd2.xz", lzma.compress(content))
    pulses = vesk_arrays.Pulses(baseline=(0, 2))
    assert_same(vesk_arrays.read(packed, pulses=pulses), vesk_arrays.read(plain, pulses=pulses))
    with pytest.raises(ValueError, match="data=False"):
        vesk_arrays.read(plain, pulses=pulses, data=False)
