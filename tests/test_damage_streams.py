"""Damage in inputs that are no file on disk (compressed runs, file objects that
can seek or not, gzip.open objects, URLs): told from a cut-short end, read past
or raised exactly as in the same bytes written to a plain file."""

import gzip
import io
import struct
import warnings

import pytest

import vesk_arrays
from event_files import wd1_record, wd2_record

PAGE = 4096


# ---- Runs and their damage ---------------------------------------------------------

def run_records(reader_type, count=300):
    if reader_type == "WD1":
        return [wd1_record([(i * 31 + k) % 4000 for k in range(8)], board_id=2, event_counter=i, timestamp=10 * i)
                for i in range(count)]
    return [wd2_record([i + k / 8 for k in range(3 * 8)], event_counter=i, timestamp=5 * i, samples=8,
                       sampling_period=16, channels=3) for i in range(count)]


def raised_length(content, records):
    """The length field of record 10 raised by 40 bytes, as the first word of the header."""
    start = sum(map(len, records[:10]))
    struct.pack_into("<I", content, start, struct.unpack_from("<I", content, start)[0] + 40)


def overwritten(content, records):
    middle = len(content) // 2 + 3
    content[middle:middle + 60] = bytes((k * 13 + 0x5A) % 256 for k in range(60))


def inserted(content, records):
    middle = len(content) // 2 + 3
    content[middle:middle] = bytes((k * 29 + 3) % 256 for k in range(77))


def deleted(content, records):
    middle = len(content) // 2 + 3
    del content[middle:middle + 45]


def zeroed_page(content, records):
    page = len(content) // 2 // PAGE * PAGE
    content[page:page + PAGE] = bytes(PAGE)


def cut_short(content, records):
    """No damage: the last record cut short, as a run whose writer stopped."""
    del content[len(content) - 17:]


def damaged_near_the_end(content, records):
    start = sum(map(len, records[:-3]))
    content[start + 2:start + 30] = bytes(28)


DAMAGE = {"raised length": raised_length, "overwritten": overwritten, "inserted": inserted, "deleted": deleted,
          "zeroed page": zeroed_page, "cut-short end": cut_short, "damage near the end": damaged_near_the_end}


# ---- Inputs of the same bytes ------------------------------------------------------

class Unseekable(io.RawIOBase):
    """A stream that can only be read forward, as a pipe or a socket."""

    def __init__(self, content):
        self._bytes = io.BytesIO(content)

    def readable(self):
        return True

    def readinto(self, view):
        return self._bytes.readinto(view)


def gzip_path(content, tmp_path, opened):
    path = tmp_path / "run.gz"
    path.write_bytes(gzip.compress(content))
    return str(path)


def zstd_path(content, tmp_path, opened):
    zstandard = pytest.importorskip("zstandard")
    path = tmp_path / "run.zst"
    path.write_bytes(zstandard.ZstdCompressor().compress(content))
    return str(path)


def gzip_object(content, tmp_path, opened):
    stream = gzip.open(gzip_path(content, tmp_path, opened), "rb")
    opened.append(stream)
    return stream


def file_url(content, tmp_path, opened):
    pytest.importorskip("fsspec")
    path = tmp_path / "run.bin"
    path.write_bytes(content)
    return f"file://{path}"


INPUTS = {
    "gzip path": gzip_path,
    "zstd path": zstd_path,
    "BytesIO": lambda content, tmp_path, opened: io.BytesIO(content),
    "non-seekable object": lambda content, tmp_path, opened: Unseekable(content),
    "gzip.open object": gzip_object,
    "file URL": file_url,
}


@pytest.fixture
def make_input(tmp_path):
    """make_input(kind, content) -> an input of `content` of that kind, closed after the test."""
    opened = []
    counter = iter(range(1000))

    def make(kind, content):
        folder = tmp_path / str(next(counter))
        folder.mkdir()
        return INPUTS[kind](content, folder, opened)

    yield make
    for stream in opened:
        stream.close()


# ---- What a read gives ---------------------------------------------------------------

def event_keys(arrays):
    names = [name for name in arrays if name not in ("data", "offsets")]
    count = len(arrays[names[0]]) if names else 0
    data = arrays["data"]
    return [tuple(int(arrays[name][i]) for name in names) + (data[i].tobytes(),) for i in range(count)]


def described(value):
    """A warning's or an error's class and attributes, but for the input's name."""
    attributes = {name: item for name, item in vars(value).items() if name not in ("path", "args")}
    return type(value).__name__, sorted(attributes.items())


def outcome(call):
    """(what `call` returned or raised, the warnings it gave), as comparable values."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("returned", call())
        except (vesk_arrays.FormatError, OSError) as error:
            result = ("raised",) + described(error)
    return result, [described(warning.message) for warning in caught]


def channels_of(reader_type):
    return None if reader_type == "WD1" else 3


# ---- The table ------------------------------------------------------------------------

@pytest.mark.parametrize("on_damage", ["raise", "skip"])
@pytest.mark.parametrize("kind", INPUTS)
@pytest.mark.parametrize("damage", DAMAGE)
def test_a_read_is_that_of_the_file_on_disk(damage, kind, on_damage, make_input, write_file):
    records = run_records("WD1")
    content = bytearray(b"".join(records))
    DAMAGE[damage](content, records)
    path = write_file(bytes(content), "run.bin")

    def read(source):
        return lambda: event_keys(vesk_arrays.read(source, "WD1", on_damage=on_damage))

    expected = outcome(read(path))
    assert outcome(read(make_input(kind, bytes(content)))) == expected
    if damage == "cut-short end":
        assert expected[0][0] == "returned" and len(expected[0][1]) == len(records) - 1
        assert [name for name, _ in expected[1]] == ["TruncatedRecordWarning"]
    else:
        assert expected[0][0] == "raised" or expected[1], "damage unseen on disk"


@pytest.mark.parametrize("kind", ["gzip path", "non-seekable object", "gzip.open object"])
@pytest.mark.parametrize("damage", ["raised length", "inserted", "zeroed page"])
def test_a_wd2_run_of_channels_is_that_of_the_file_on_disk(damage, kind, make_input, write_file):
    records = run_records("WD2")
    content = bytearray(b"".join(records))
    DAMAGE[damage](content, records)
    path = write_file(bytes(content), "run.bin")

    def read(source):
        return lambda: event_keys(vesk_arrays.read(source, "WD2", channels=3, on_damage="skip"))

    expected = outcome(read(path))
    assert expected[1], "damage unseen on disk"
    assert outcome(read(make_input(kind, bytes(content)))) == expected


def summary_fields(found):
    return (found.events, found.damage, found.damage_events, found.truncated_offset,
            None if found.error is None else described(found.error))


CALLS = {
    "iterate": lambda source, on_damage: [event_keys(batch) for batch in vesk_arrays.iterate(
        source, "WD1", step_size=7, on_damage=on_damage)],
    "num_entries": lambda source, on_damage: vesk_arrays.num_entries(source, "WD1", on_damage=on_damage),
    "summary": lambda source, on_damage: summary_fields(vesk_arrays.summary(source, "WD1", on_damage=on_damage)),
}


@pytest.mark.parametrize("on_damage", ["raise", "skip"])
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("kind", ["gzip path", "non-seekable object", "BytesIO"])
@pytest.mark.parametrize("damage", ["raised length", "cut-short end"])
def test_other_calls_are_those_of_the_file_on_disk(damage, kind, call, on_damage, make_input, write_file):
    records = run_records("WD1")
    content = bytearray(b"".join(records))
    DAMAGE[damage](content, records)
    path = write_file(bytes(content), "run.bin")

    expected = outcome(lambda: CALLS[call](path, on_damage))
    assert outcome(lambda: CALLS[call](make_input(kind, bytes(content)), on_damage)) == expected


# ---- Streams longer than the look-ahead ------------------------------------------------

LONG_RECORDS = 4000  # of 1 KiB samples each: about 4 MiB, half the look-ahead window
LONG_SAMPLES = 512


@pytest.fixture(scope="module")
def long_run():
    """A run that fills the look-ahead window twice and more, with damage in its
    middle and near its end, and its records."""
    records = [wd1_record([(i + k) % 3000 for k in range(LONG_SAMPLES)], event_counter=i) for i in range(LONG_RECORDS)]
    content = bytearray(b"".join(records) * 3)
    middle = len(content) // 2 + 5
    content[middle:middle + 300] = bytes((k * 7 + 1) % 256 for k in range(300))
    end = len(content) - 3 * len(records[0]) + 9
    content[end:end + 40] = bytes(40)
    return bytes(content)


@pytest.mark.parametrize("kind", ["gzip path", "non-seekable object"])
def test_a_stream_longer_than_the_look_ahead_is_read_as_its_file(kind, long_run, make_input, write_file):
    path = write_file(long_run, "long.bin")

    def read(source):
        return lambda: event_keys(vesk_arrays.read(source, "WD1", on_damage="skip"))

    expected = outcome(read(path))
    assert len(expected[1]) >= 2, "damage unseen on disk"
    assert outcome(read(make_input(kind, long_run))) == expected


def test_damage_too_far_for_the_look_ahead_is_an_error_never_events(make_input, write_file):
    # Zeros longer than the look-ahead window, with records after them: the file
    # on disk is searched to where they resume; a stream that cannot seek
    # cannot be, and stops at the damage with an error, never taking the zeros
    # for events or the records after them for the end.
    records = [wd1_record(range(8), event_counter=i) for i in range(100)]
    content = b"".join(records[:50]) + bytes(12 << 20) + b"".join(records[50:])
    on_disk = outcome(lambda: vesk_arrays.read(write_file(content, "zeros.bin"), "WD1", on_damage="skip"))
    assert [name for name, _ in on_disk[1]] == ["DamageWarning"]
    with pytest.raises(OSError, match="looks ahead"):
        vesk_arrays.read(make_input("non-seekable object", content), "WD1", on_damage="skip")


@pytest.mark.parametrize("compress", [gzip_path, zstd_path], ids=["gzip", "zstd"])
@pytest.mark.parametrize("damage", ["raised length", "zeroed page", "cut-short end"])
def test_a_compressed_run_is_repaired_as_its_decompressed_file(damage, compress, tmp_path, write_file):
    records = run_records("WD1")
    content = bytearray(b"".join(records))
    DAMAGE[damage](content, records)
    path = write_file(bytes(content), "run.wd1")
    compressed = compress(bytes(content), tmp_path, [])

    found = vesk_arrays.repair(compressed, str(tmp_path / "from-compressed.wd1"), "WD1")
    expected = vesk_arrays.repair(path, str(tmp_path / "from-file.wd1"), "WD1")
    assert (found.damage, found.truncated_offset) == (expected.damage, expected.truncated_offset)
    assert (tmp_path / "from-compressed.wd1").read_bytes() == (tmp_path / "from-file.wd1").read_bytes()
    assert vesk_arrays.summary(str(tmp_path / "from-compressed.wd1")).damage == ()


@pytest.mark.parametrize("kind", ["non-seekable object", "gzip path"])
def test_a_stream_tells_the_wd2_layout_as_its_file_does(kind, make_input, write_file):
    # The look-ahead holds the start of the run, where the layout is told from.
    records = run_records("WD2")
    content = b"".join(records)
    expected = outcome(lambda: event_keys(vesk_arrays.read(write_file(content, "run.bin"), "WD2")))
    assert outcome(lambda: event_keys(vesk_arrays.read(make_input(kind, content), "WD2"))) == expected
    assert len(expected[0][1]) == len(records)
