"""Damaged runs: damage told from a cut-short end, read past with on_damage="skip",
reported, and repaired. Every run is built here record by record, so that each
returned event can be traced to a record of the undamaged run."""

import pickle
import struct
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import vesk_arrays
from vesk_arrays._cli import main as cli
from event_files import wd1_record, wd2_record

PAGE = 4096
# The warnings a test looks at it catches itself; the rest are expected.
pytestmark = pytest.mark.filterwarnings("ignore::vesk_arrays.DamageWarning")


# ---- Runs and their damage ---------------------------------------------------------

def run_records(reader_type, channels, count, varying, first_counter=0, seed=0):
    """`count` records with consecutive counters and sample values of their own."""
    records = []
    for i in range(count):
        samples = 6 + (i * 5 + seed) % 11 if varying else 8
        counter = first_counter + i
        if reader_type == "WD1":
            records.append(wd1_record([(counter * 31 + k * 7 + seed + 1) % 60000 + 1 for k in range(samples)],
                                      board_id=3, event_counter=counter, timestamp=100 * counter))
        else:
            values = samples * (channels if channels > 1 else 1)
            records.append(wd2_record([counter + 1 + k / 64 + seed for k in range(values)], event_counter=counter,
                                      timestamp=1000 + counter, samples=samples, sampling_period=16,
                                      channels=channels if channels > 1 else None))
    return records


def boundaries(records):
    """The (start, end) byte range of each record in their concatenation."""
    ranges, start = [], 0
    for record in records:
        ranges.append((start, start + len(record)))
        start += len(record)
    return ranges


def touched(records, low, high, header_size):
    """The indices of the records that share a byte with [low, high), or hold `low`
    when the range is empty; and the record before each damaged header, which
    ends where no valid record starts and is damage too (its last bytes cannot
    be told whole)."""
    high = max(high, low + 1)
    ranges = boundaries(records)
    hit = {i for i, (start, end) in enumerate(ranges) if start < high and low < end}
    return hit | {i - 1 for i in hit if i > 0 and low < ranges[i][0] + header_size}


def alone_before_the_end(hit, count, reader_type):
    """The last record of a WD2 run when it is untouched and the one before it is
    not: with no record after it to follow it, it cannot be told from one whose
    counter, the first bytes of its header, the damage before it changed."""
    last = count - 1
    return {last} if reader_type == "WD2" and last not in hit and last - 1 in hit else set()


def overwritten(content, position, length):
    content[position:position + length] = bytes((position * 7 + k * 13 + 0x5A) % 256 for k in range(length))


def damage_file(records, kind, where, header_size):
    """(damaged bytes, the indices of the records it touched) for one kind of damage at a place."""
    content = bytearray(b"".join(records))
    size = len(content)
    position = {"first records": 5, "middle": size // 2 + 3, "near the end": size - size // 12}[where]
    if kind == "overwritten":
        overwritten(content, position, 60)
        return bytes(content), touched(records, position, position + 60, header_size)
    if kind == "inserted":
        content[position:position] = bytes((k * 29 + 3) % 256 for k in range(77))
        return bytes(content), touched(records, position, position, header_size)
    if kind == "deleted":
        del content[position:position + 45]
        return bytes(content), touched(records, position, position + 45, header_size)
    if kind == "zeroed page":
        page = position // PAGE * PAGE
        content[page:page + PAGE] = bytes(min(PAGE, size - page))
        return bytes(content), touched(records, page, page + PAGE, header_size)
    if kind == "several":
        hit = set()
        for fraction in (0.2, 0.5, 0.8):
            spot = int(size * fraction)
            overwritten(content, spot, 30)
            hit |= touched(records, spot, spot + 30, header_size)
        return bytes(content), hit
    raise AssertionError(kind)


def header_size_of(channels):
    return 28 if channels > 1 else 24


def hits_a_header(records, content, header_size):
    """Whether a header of the run differs in `content` (of the same length)."""
    whole = b"".join(records)
    return any(whole[start:start + header_size] != content[start:start + header_size]
               for start, _ in boundaries(records))


def event_keys(arrays):
    """Each event as a tuple of its header values and sample bytes."""
    names = [name for name in arrays if name not in ("data", "offsets")]
    data = arrays["data"]
    count = len(arrays[names[0]])
    if "offsets" in arrays:
        samples = [data[arrays["offsets"][i]:arrays["offsets"][i + 1]].tobytes() for i in range(count)]
    else:
        samples = [data[i].tobytes() for i in range(count)]
    return [tuple(int(arrays[name][i]) for name in names) + (samples[i],) for i in range(count)]


def record_keys(records, reader_type, channels, write_file):
    """The events of undamaged records, as event_keys gives them."""
    if not records:
        return []
    path = write_file(b"".join(records), f"whole-{len(records)}.{reader_type.lower()}")
    return event_keys(vesk_arrays.read(path, reader_type, channels=wd2_channels(reader_type, channels)))


def wd2_channels(reader_type, channels):
    return None if reader_type == "WD1" else channels


def read_skipping(path, reader_type, channels):
    """(events, DamageWarnings) of a read past damage."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        arrays = vesk_arrays.read(path, reader_type, channels=wd2_channels(reader_type, channels), on_damage="skip")
    return event_keys(arrays), [w.message for w in caught if isinstance(w.message, vesk_arrays.DamageWarning)]


def in_order_within(returned, original):
    """Whether `returned` is `original` with some events left out, order kept."""
    remaining = iter(original)
    return all(any(key == candidate for candidate in remaining) for key in returned)


def check_recovery(returned, original, untouched_indices, reader_type):
    # Damage inside one record that leaves its length and the fields that link it
    # to its neighbours (counter, board, period, channels) as they were is no
    # damage a walk of the headers can see: such an event may come back with
    # other values. Every other event is a record of the run.
    # Nor is a deletion from a byte of one record's header to the same byte of a
    # later one's: it leaves a valid record, the first one's header fields up to
    # the cut on the rest of the later record, and lost triggers after it.
    counter = 4 if reader_type == "WD1" else 0
    damaged = [key for i, key in enumerate(original) if i not in untouched_indices]
    damaged_in_place = {(key[counter], len(key[-1])): key for key in damaged}

    def joined(first, later, value):
        """Whether `value` is a field of `first` whose bytes from some byte on are `later`'s."""
        masks = [(1 << (8 * low_bytes)) - 1 for low_bytes in range(9)]
        return any(value == (first & mask) | (later & ~mask) for mask in masks)

    def stitched(key):
        """The damaged record whose header `key` starts with, the rest of `key` a later damaged record's."""
        for index, later in enumerate(damaged):
            for first in damaged[:index]:
                if any(key[:cut] == first[:cut] and joined(first[cut], later[cut], key[cut])
                       and key[cut + 1:] == later[cut + 1:] for cut in range(len(key) - 1)):
                    return first
        return None

    seen = [key if key in original else damaged_in_place.get((key[counter], len(key[-1]))) or stitched(key) or key
            for key in returned]
    assert in_order_within(seen, original), "an event that is no record of the run, or out of order"
    untouched = {original[i] for i in untouched_indices}
    back = untouched & set(returned)
    assert len(back) >= 0.99 * len(untouched), f"{len(untouched) - len(back)} untouched records lost"


# ---- Damage kinds x positions, over both formats and layouts -----------------------

LAYOUTS = {"WD1": ("WD1", 1), "WD2 single-channel": ("WD2", 1), "WD2 3 channels": ("WD2", 3)}
KINDS = ["overwritten", "inserted", "deleted", "zeroed page", "several"]
PLACES = ["first records", "middle", "near the end"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("varying", [False, True], ids=["fixed size", "varying size"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("where", PLACES)
def test_damage_is_read_past_and_reported(layout, varying, kind, where, write_file):
    reader_type, channels = LAYOUTS[layout]
    records = run_records(reader_type, channels, 400, varying)
    content, hit = damage_file(records, kind, where, header_size_of(channels))
    path = write_file(content, f"damaged.{reader_type.lower()}")
    original = record_keys(records, reader_type, channels, write_file)

    returned, damage = read_skipping(path, reader_type, channels)
    check_recovery(returned, original, set(range(len(records))) - hit, reader_type)
    if not damage:
        # Only damage inside payloads, which leaves every header whole, goes unseen.
        assert kind in ("overwritten", "several") and not hits_a_header(
            records, content, header_size_of(channels)), "damage unseen"
        return
    for warning in damage:
        assert warning.path == path and warning.length > 0 and 0 <= warning.entry <= len(returned)
        assert 0 <= warning.offset < len(content)

    # The default raises at the first damage; the events before it are its undamaged records.
    with pytest.raises(vesk_arrays.FormatError) as raised:
        vesk_arrays.read(path, reader_type, channels=wd2_channels(reader_type, channels))
    assert raised.value.offset == damage[0].offset and raised.value.entry == damage[0].entry

    found = vesk_arrays.summary(path, reader_type, channels=wd2_channels(reader_type, channels), on_damage="skip")
    assert found.damage == tuple((w.offset, w.length) for w in damage)
    assert found.events == len(returned) and found.truncated_offset is None and found.error is None
    assert vesk_arrays.num_entries(path, reader_type, channels=wd2_channels(reader_type, channels),
                                   on_damage="skip") == len(returned)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_restarted_writer_that_appended_is_read_on(layout, write_file):
    reader_type, channels = LAYOUTS[layout]
    first = run_records(reader_type, channels, 120, False)
    cut = len(b"".join(first)) - len(first[-1]) // 2  # the writer died inside its last record
    second = run_records(reader_type, channels, 80, False, seed=5)
    path = write_file(b"".join(first)[:cut] + b"".join(second), f"restarted.{reader_type.lower()}")
    original = record_keys(first[:-1], reader_type, channels, write_file) + \
        record_keys(second, reader_type, channels, write_file)

    returned, damage = read_skipping(path, reader_type, channels)
    assert returned == original
    assert [(w.offset, w.length, w.entry) for w in damage] == [(boundaries(first)[-1][0], len(first[-1]) - (
        len(b"".join(first)) - cut), 119)]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_cut_short_end_is_no_damage(layout, write_file):
    reader_type, channels = LAYOUTS[layout]
    records = run_records(reader_type, channels, 50, True)
    content = b"".join(records)
    path = write_file(content[:-7], f"cut.{reader_type.lower()}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        arrays = vesk_arrays.read(path, reader_type, channels=wd2_channels(reader_type, channels), on_damage="skip")
    assert len(arrays["event_counter"]) == 49
    assert [type(w.message) for w in caught] == [vesk_arrays.TruncatedRecordWarning]
    found = vesk_arrays.summary(path, reader_type, channels=wd2_channels(reader_type, channels))
    assert found.damage == () and found.truncated_offset == boundaries(records)[-1][0]


def test_a_raised_length_in_a_thousand_events_loses_that_event_only(write_file):
    records = run_records("WD1", 1, 1000, False)
    content = bytearray(b"".join(records))
    start, end = boundaries(records)[10]
    struct.pack_into("<i", content, start, end - start + 40)
    path = write_file(bytes(content), "raised.wd1")

    with pytest.raises(vesk_arrays.FormatError) as raised:
        vesk_arrays.read(path)
    assert (raised.value.entry, raised.value.offset, raised.value.field) == (10, start, "event_size")
    # No longer mistaken for a cut-short end.
    found = vesk_arrays.summary(path)
    assert found.truncated_offset is None and found.damage == ((start, end - start),) and found.events == 10

    with pytest.warns(vesk_arrays.DamageWarning) as caught:
        arrays = vesk_arrays.read(path, on_damage="skip")
    assert arrays["event_counter"].tolist() == [i for i in range(1000) if i != 10]
    assert [(w.message.offset, w.message.length, w.message.entry) for w in caught] == [(start, end - start, 10)]
    found = vesk_arrays.summary(path, on_damage="skip")
    assert found.damage == ((start, end - start),) and found.damage_events == (1,) and found.events == 999


def test_another_format_is_a_format_error_at_its_first_record(write_file):
    wd1_bytes = b"".join(run_records("WD1", 1, 40, False))
    path = write_file(wd1_bytes, "really-wd1.wd2")
    for on_damage in ("raise", "skip"):
        with pytest.raises(vesk_arrays.FormatError) as raised:
            vesk_arrays.read(path, channels=3, on_damage=on_damage)
        assert raised.value.entry == 0 and raised.value.offset == 0


def test_batches_warn_after_the_batch_behind_the_damage(write_file):
    records = run_records("WD2", 3, 60, False)
    content = bytearray(b"".join(records))
    start, end = boundaries(records)[30]
    content[start:end] = bytes(end - start)
    path = write_file(bytes(content), "zeroed.wd2")
    with pytest.warns(vesk_arrays.DamageWarning) as caught:
        batches = list(vesk_arrays.iterate(path, step_size=7, on_damage="skip"))
    counters = np.concatenate([batch["event_counter"] for batch in batches]).tolist()
    # The record before the zeroed one ends where no valid record starts: it is
    # damage too, as its last bytes may be.
    assert counters == [i for i in range(60) if i not in (29, 30)]
    assert [w.message.entry for w in caught] == [29]
    with pytest.raises(vesk_arrays.FormatError):
        list(vesk_arrays.iterate(path, step_size=7))


def test_read_a_slice_names_the_entry_in_the_result(write_file):
    records = run_records("WD1", 1, 50, False)
    content = bytearray(b"".join(records))
    start, _ = boundaries(records)[20]
    content[start:start + 4] = struct.pack("<i", 5)
    path = write_file(bytes(content), "slice.wd1")
    with pytest.warns(vesk_arrays.DamageWarning) as caught:
        arrays = vesk_arrays.read(path, entry_start=15, entry_stop=25, on_damage="skip")
    assert arrays["event_counter"].tolist() == [15, 16, 17, 18, 21, 22, 23, 24, 25, 26]
    assert [w.message.entry for w in caught] == [4]
    with pytest.warns(vesk_arrays.DamageWarning):
        assert vesk_arrays.read(path, entry_start=-3, on_damage="skip")["event_counter"].tolist() == [47, 48, 49]


@pytest.mark.parametrize("call", [
    lambda path, value: vesk_arrays.read(path, on_damage=value),
    lambda path, value: vesk_arrays.iterate(path, on_damage=value),
    lambda path, value: vesk_arrays.num_entries(path, on_damage=value),
    lambda path, value: vesk_arrays.summary(path, on_damage=value),
], ids=["read", "iterate", "num_entries", "summary"])
@pytest.mark.parametrize("value, error", [("ignore", ValueError), (True, TypeError), (None, TypeError)])
def test_on_damage_is_checked_before_any_file_is_read(call, value, error, tmp_path):
    with pytest.raises(error, match="on_damage"):
        call(str(tmp_path / "missing.wd1"), value)


def test_the_warning_pickles_with_its_attributes():
    warning = vesk_arrays.DamageWarning("run.wd1", 100, 56, 3)
    copy = pickle.loads(pickle.dumps(warning))
    assert isinstance(copy, UserWarning)
    assert (copy.path, copy.offset, copy.length, copy.entry, str(copy)) == ("run.wd1", 100, 56, 3, str(warning))


# ---- A run's last records ---------------------------------------------------------------

def ending(name):
    """A 60-record WD1 run with its last records changed as `name` says."""
    records = run_records("WD1", 1, 60, False)
    content = bytearray(b"".join(records))
    start = [begin for begin, _ in boundaries(records)]
    if name == "the header of 56 overwritten":
        overwritten(content, start[56], 12)
    elif name == "cut short":
        del content[-7:]
    elif name == "a lost trigger before the last":
        del content[start[58]:start[59]]
    elif name == "a zeroed tail":
        content[-100:] = bytes(100)
    elif name == "a writer restarted for two records":
        content[start[58]:] = b"".join(run_records("WD1", 1, 2, False, seed=3))
    elif name == "a writer restarted for one record":
        content[start[59]:] = run_records("WD1", 1, 1, False, seed=3)[0]
    elif name in ("57 shortened", "57 grown over 58"):
        struct.pack_into("<i", content, start[57], 30 if name == "57 shortened" else 80)
    elif name == "the counter of 58 changed":
        struct.pack_into("<i", content, start[58] + 16, 1000)
    return bytes(content), start


# (how the run ends, counters returned beyond 0..54, where the damage starts, as the
# index of a record of the run, or None; whether a record is cut short)
ENDINGS = [
    # 56 still carries the next counter: 55 ends where the next record would start.
    ("the header of 56 overwritten", [55, 57, 58, 59], 56, False),
    ("cut short", [55, 56, 57, 58], None, True),
    # A lone record after a lost trigger cannot be told from one whose counter was damaged.
    ("a lost trigger before the last", [55, 56, 57], 58, False),
    ("a zeroed tail", [55, 56], 57, False),
    ("a writer restarted for two records", [55, 56, 57, 0, 1], None, False),
    ("a writer restarted for one record", [55, 56, 57, 58, 0], None, False),
    ("57 shortened", [55, 56, 58, 59], 57, False),
    ("57 grown over 58", [55, 56, 58, 59], 57, False),
    # 59 ends the file after the damage, its counter a few on from 56's.
    ("the counter of 58 changed", [55, 56, 59], 57, False),
]


@pytest.mark.parametrize("name, last_counters, damaged, cut_short", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_the_last_records_of_a_run_are_judged_too(name, last_counters, damaged, cut_short, write_file):
    content, start = ending(name)
    path = write_file(content, "ending.wd1")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        arrays = vesk_arrays.read(path, on_damage="skip")
    assert arrays["event_counter"].tolist() == list(range(55)) + last_counters
    # Every event returned is a whole record of the run, or of the restarted writer.
    original = vesk_arrays.read(write_file(b"".join(run_records("WD1", 1, 60, False)), "whole.wd1"))
    restarted = vesk_arrays.read(write_file(b"".join(run_records("WD1", 1, 2, False, seed=3)), "restart.wd1"))
    for index, counter in enumerate(arrays["event_counter"].tolist()):
        samples = (original if index < 55 or counter >= 55 else restarted)["data"][counter]
        assert arrays["data"][index].tobytes() == samples.tobytes(), f"event {index} is no record"
    damage = [w.message for w in caught if isinstance(w.message, vesk_arrays.DamageWarning)]
    assert [w.offset for w in damage] == ([] if damaged is None else [start[damaged]])
    assert any(isinstance(w.message, vesk_arrays.TruncatedRecordWarning) for w in caught) == cut_short
    if damaged is not None:
        with pytest.raises(vesk_arrays.FormatError) as raised:
            vesk_arrays.read(path)
        assert raised.value.entry == damage[0].entry


# ---- Records too few for a chain -------------------------------------------------------

def short_run_file(reader_type, channels, untouched, place):
    """A run whose record 40 has its header overwritten, with `untouched` records
    after it, then (`place`) zeroed bytes from the next record's payload into the
    header after, or the end of the run: (bytes, the indices of the damaged records)."""
    header_size = header_size_of(channels)
    records = run_records(reader_type, channels, 41 + untouched + (40 if place == "between damages" else 0), True)
    content = bytearray(b"".join(records))
    ranges = boundaries(records)
    overwritten(content, ranges[40][0], 8)
    hit = touched(records, ranges[40][0], ranges[40][0] + 8, header_size)
    if place == "between damages":
        witness = 41 + untouched  # its header is whole, and follows the last untouched record
        low, high = ranges[witness][0] + header_size + 4, ranges[witness + 1][0] + header_size // 2
        content[low:high] = bytes(high - low)
        hit |= touched(records, low, high, header_size)
    return records, bytes(content), hit


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("untouched", [1, 2, 3])
@pytest.mark.parametrize("place", ["between damages", "before the end"])
def test_records_too_few_for_a_chain_are_read_where_they_vouch_for_themselves(layout, untouched, place,
                                                                                 write_file):
    reader_type, channels = LAYOUTS[layout]
    records, content, hit = short_run_file(reader_type, channels, untouched, place)
    path = write_file(content, f"short.{reader_type.lower()}")
    kept = [i for i in range(len(records)) if i not in hit]
    # A lone WD2 record before the end has no record after it to vouch for its counter.
    if reader_type == "WD2" and place == "before the end" and untouched == 1:
        kept.remove(len(records) - 1)
    returned, damage = read_skipping(path, reader_type, channels)
    original = record_keys(records, reader_type, channels, write_file)
    # Where no chain follows, 39 is taken too: the damaged header after it carries its counter on.
    assert in_order_within(returned, original) and set(returned) >= {original[i] for i in kept}
    assert len(damage) == (2 if place == "between damages" else 1)
    found = vesk_arrays.summary(path, reader_type, channels=wd2_channels(reader_type, channels), on_damage="skip")
    assert found.events == len(returned) and found.damage == tuple((w.offset, w.length) for w in damage)


# ---- Random runs, random damage -----------------------------------------------------

@st.composite
def damaged_runs(draw):
    reader_type, channels = draw(st.sampled_from(list(LAYOUTS.values())))
    count = draw(st.integers(60, 160))
    records = run_records(reader_type, channels, count, draw(st.booleans()), seed=draw(st.integers(0, 9)))
    content = bytearray(b"".join(records))
    header_size = header_size_of(channels)
    damages = draw(st.lists(st.tuples(st.sampled_from(["overwrite", "insert", "delete", "zero"]),
                                      st.integers(0, len(content) - 1), st.integers(1, 300),
                                      st.binary(min_size=300, max_size=300)), min_size=1, max_size=3))
    hit = set()
    # From the last to the first, so that each position is still one of the
    # undamaged run; one that would overlap the damage after it is left out.
    limit = len(content) + 1
    for kind, position, length, filler in sorted(damages, key=lambda damage: -damage[1]):
        if position + (0 if kind == "insert" else length) >= limit:
            continue
        limit = position
        hit |= touched(records, position, position + (0 if kind == "insert" else length), header_size)
        if kind == "insert":
            content[position:position] = filler[:length]
        elif kind == "delete":
            del content[position:position + length]
        else:
            filler = bytes(length) if kind == "zero" else filler[:length]
            content[position:position + length] = filler[:len(content) - position]
    return reader_type, channels, records, bytes(content), hit


# A damage that zeroes the counter of a file's last record, and nothing that sets
# its length, leaves what a writer that restarted and wrote one record leaves: a
# last record counting from 0. Such an event is returned.
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                  HealthCheck.too_slow])
@given(run=damaged_runs())
def test_random_damage_returns_only_records_of_the_run_in_order(run, write_file):
    reader_type, channels, records, content, hit = run
    original = record_keys(records, reader_type, channels, write_file)
    path = write_file(content, f"random.{reader_type.lower()}")
    try:
        returned, _ = read_skipping(path, reader_type, channels)
    except vesk_arrays.FormatError as error:
        # Only a start that holds no valid records at all may stop the read.
        assert error.entry == 0 and error.offset == 0
        return
    counter = 4 if reader_type == "WD1" else 0
    if returned and returned[-1] not in original and returned[-1][counter] == 0 and max(hit) >= len(records) - 2:
        returned = returned[:-1]
    check_recovery(returned, original,
                   set(range(len(records))) - hit - alone_before_the_end(hit, len(records), reader_type), reader_type)


# ---- Repair and the command line --------------------------------------------------------

def zeroed_run(write_file, name="zeroed.wd1"):
    records = run_records("WD1", 1, 100, True)
    content = bytearray(b"".join(records))
    start, end = boundaries(records)[40]
    content[start + 10:end + 10] = bytes(end - start)
    return records, write_file(bytes(content) + records[0][:9], name)


def test_repair_keeps_the_undamaged_records_byte_for_byte(write_file, tmp_path):
    records, path = zeroed_run(write_file)
    destination = str(tmp_path / "repaired.wd1")
    found = vesk_arrays.repair(path, destination)
    assert len(found.damage) == 1 and found.truncated_offset is not None
    repaired = open(destination, "rb").read()
    # Record 41 lost its header; 40 its counter, which 39 is judged by.
    assert repaired == b"".join(records[:39] + records[42:])
    assert vesk_arrays.summary(destination).damage == ()


def test_repair_refuses_to_overwrite_its_source(write_file, tmp_path):
    _, path = zeroed_run(write_file)
    before = open(path, "rb").read()
    link = tmp_path / "link.wd1"
    link.hardlink_to(path)
    for destination in (path, str(link)):
        with pytest.raises(ValueError, match="overwrite its source"):
            vesk_arrays.repair(path, destination)
    assert open(path, "rb").read() == before


@pytest.mark.parametrize("files, status", [
    (["whole"], 0),
    (["whole", "damaged"], 1),
    (["damaged"], 1),
    (["missing"], 1),
])
def test_check_exits_1_when_any_file_is_damaged(files, status, write_file, tmp_path, capsys):
    names = {"whole": write_file(b"".join(run_records("WD1", 1, 30, False)), "whole.wd1"),
             "damaged": zeroed_run(write_file)[1], "missing": str(tmp_path / "missing.wd1")}
    assert cli(["check", *(names[name] for name in files)]) == status
    out = capsys.readouterr().out
    assert ("damaged  bytes" in out) == ("damaged" in files)


def test_check_lists_every_range(write_file, capsys):
    records = run_records("WD2", 1, 200, False)
    content = bytearray(b"".join(records))
    for index in (20, 90, 150):
        start, end = boundaries(records)[index]
        content[start:end] = bytes(end - start)
    path = write_file(bytes(content), "three.wd2")
    assert cli(["check", "--json", path]) == 1
    import json
    report = json.loads(capsys.readouterr().out)[0]
    # Each range starts at the record before, whose end meets no valid record.
    assert [piece["offset"] for piece in report["damage"]] == [boundaries(records)[i - 1][0] for i in (20, 90, 150)]
    assert [piece["events_lost"] for piece in report["damage"]] == [2, 2, 2]


def test_repair_command_writes_the_destination(write_file, tmp_path, capsys):
    records, path = zeroed_run(write_file)
    destination = str(tmp_path / "out.wd1")
    assert cli(["repair", path, destination]) == 0
    assert vesk_arrays.num_entries(destination) == 97
    assert cli(["repair", path, path]) == 1
    assert "overwrite its source" in capsys.readouterr().out
