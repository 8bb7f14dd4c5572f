"""Damaged runs read by several threads: each part reads past the damage in its
slice, and the result, the DamageWarnings and the errors are those of one thread,
whatever the damage shifted, wherever it lies against the parts' starts."""

import errno
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import vesk_arrays
from conftest import files_made_once, run_python
from test_inputs import reads_by_this_process
from test_parallel_read import (MODES, SMALL_PART, SMALL_RUN_EVENTS, assert_same, batches, counter_of, outcome, run,
                                small_run)

PAGE = 4096


@pytest.fixture
def small_parts(monkeypatch):
    from vesk_arrays import _reading

    monkeypatch.setattr(_reading, "_PART_BYTES", SMALL_PART)


def damaged(content, offset, kind):
    """`content` with damage of `kind` at the record that starts at `offset`."""
    if kind == "zeroed page":
        page = offset // PAGE * PAGE
        return content[:page] + bytes(PAGE) + content[page + PAGE:]
    if kind == "bytes overwritten":
        return content[:offset + 10] + bytes((k * 13 + 7) % 256 for k in range(300)) + content[offset + 310:]
    if kind == "bytes inserted":
        return content[:offset + 5] + bytes((k * 29 + 3) % 256 for k in range(77)) + content[offset + 5:]
    if kind == "bytes deleted":
        return content[:offset + 7] + content[offset + 52:]
    if kind == "a length raised":
        # WD1's event size, or WD2's event counter.
        raised = np.frombuffer(content, "<i4", count=1, offset=offset)[0] + 40
        return content[:offset] + np.int32(raised).tobytes() + content[offset + 4:]
    raise AssertionError(kind)


KINDS = ["zeroed page", "bytes overwritten", "bytes inserted", "bytes deleted", "a length raised"]


def places(count):
    """Records where damage lies in a run of `count`: inside a part, just
    before one of the parts' starts for two, three and four threads, and at one."""
    return [count // 10, count // 4 - 1, count // 3, count // 2, count * 2 // 3 + 1, count * 9 // 10]


PLACES = places(SMALL_RUN_EVENTS)
# Records of 1 KiB or more, whose samples parts of varying sizes read only once
# their header columns are known.
LONG_RUN_EVENTS = 2_000


def long_run(layout, events=LONG_RUN_EVENTS):
    """(blocks, reader_type, channels) of a run of `events` records of over
    1 KiB each: of one length, or for "varying" of lengths that differ. For
    "longest", fewer records of one length, whose samples a walk seeks past."""
    if layout == "wd1 long":
        return [run("WD1", 600, count=events)], "WD1", None
    if layout == "wd1 longest":
        return [run("WD1", 8200, count=events // 5)], "WD1", None
    rng = np.random.default_rng(11)
    blocks, made = [], 0
    while made < events:
        block = run("WD1", int(rng.integers(520, 700)), count=min(int(rng.integers(1, 30)), events - made))
        block["header"][:, 4] += made
        blocks.append(block)
        made += len(block)
    return blocks, "WD1", None


def damaged_records(blocks, damages):
    """The bytes of the records of `blocks` with damage of each kind at each
    record of `damages`, (entry, kind) pairs in file order."""
    record_offsets = np.cumsum([0] + [block.dtype.itemsize for block in blocks for _ in range(len(block))])
    content = b"".join(block.tobytes() for block in blocks)
    # From the end, so that each offset is still the undamaged run's.
    for entry, kind in reversed(damages):
        content = damaged(content, int(record_offsets[entry]), kind)
    return content


def damaged_run(layout, damage):
    """The bytes of a run damaged at each of its places: all by the one kind,
    or for "mixed" by each kind in turn."""
    blocks, reader_type, channels = long_run(layout) if "long" in layout else small_run(layout)
    entries = places(sum(len(block) for block in blocks))
    kinds = [KINDS[turn % len(KINDS)] if damage == "mixed" else damage for turn in range(len(entries))]
    return damaged_records(blocks, list(zip(entries, kinds))), reader_type, channels


LAYOUTS = ["wd1", "wd2 single", "wd2 multi", "wd1 varying", "wd2 multi varying", "wd1 long", "wd1 long varying",
           "wd1 longest"]


@pytest.fixture(scope="module")
def damaged_files(tmp_path_factory):
    return files_made_once(tmp_path_factory.mktemp("damaged-parts"), damaged_run)


def damage_warnings(warned):
    return [message for kind, message in warned if kind is vesk_arrays.DamageWarning]


@pytest.mark.parametrize("damage", KINDS + ["mixed"])
@pytest.mark.parametrize("mode", ["waveforms", "header columns", "pulses"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_threads_read_past_damage_as_one_thread_does(damaged_files, small_parts, layout, mode, damage):
    path, reader_type, channels = damaged_files(layout, damage)
    options = dict(reader_type=reader_type, channels=channels, on_damage="skip", **MODES[mode])
    expected = outcome(path, 1, **options)
    assert expected[1] is None
    assert len(damage_warnings(expected[2])) >= 3, "most places are damage of their own"
    for threads in (3, 4):
        assert_same(expected, outcome(path, threads, **options))


@pytest.mark.parametrize("layout", ["wd1", "wd1 long varying"])
def test_short_and_failed_preads_past_damage_change_nothing_or_fail_naming_the_file(damaged_files, fault_shim,
                                                                                   layout):
    # The engine's preads look at headers ahead, scan damage for where records
    # resume and find where the parts start: a short one reads on, and a
    # failed one is the call's error, by one thread or by several.
    path, reader_type, channels = damaged_files(layout, "mixed")
    child = f"""
        import hashlib, warnings, vesk_arrays
        from vesk_arrays import _reading
        _reading._PART_BYTES = {SMALL_PART}
        warnings.simplefilter("ignore")
        for threads in (1, 4):
            try:
                arrays = vesk_arrays.read({path!r}, {reader_type!r}, channels={channels!r}, on_damage="skip",
                                          threads=threads)
                print(hashlib.sha256(b"".join(column.tobytes() for column in arrays.values())).hexdigest())
            except OSError as error:
                print(error.errno, error.filename)
    """
    expected = run_python(child).stdout.splitlines()
    assert len(expected) == 2 and expected[0] == expected[1] and len(expected[0]) == 64
    for faults in ({"read_max": 7}, {"read_eintr": 1}):
        assert run_python(child, env=fault_shim.environment(path, **faults)).stdout.splitlines() == expected
    failed = f"{errno.EIO} {path}"
    outcomes = set()
    for successes in (0, 2, 20, 200):
        got = run_python(child, env=fault_shim.environment(path, pread_eio_after=successes)).stdout.splitlines()
        assert len(got) == 2 and set(got) <= {expected[0], failed}, successes
        outcomes.update(got)
    assert failed in outcomes


def test_each_damage_warning_names_the_entry_after_it_in_the_whole_run(damaged_files, small_parts):
    path, reader_type, _ = damaged_files("wd1", "mixed")
    with pytest.warns(vesk_arrays.DamageWarning) as caught:
        arrays = vesk_arrays.read(path, reader_type, on_damage="skip", threads=4)
    counters = arrays["event_counter"]
    found = [each.message for each in caught if isinstance(each.message, vesk_arrays.DamageWarning)]
    assert [warning.offset for warning in found] == sorted(warning.offset for warning in found)
    for warning in found:
        # The events on either side of the damage are the records around a place.
        assert counters[warning.entry] > counters[warning.entry - 1] + 1
        assert any(counters[warning.entry - 1] <= place <= counters[warning.entry] for place in PLACES)


@pytest.mark.parametrize("damage", ["zeroed page", "bytes inserted", "mixed"])
@pytest.mark.parametrize("layout", ["wd1", "wd2 multi", "wd1 varying", "wd1 long"])
def test_threads_raise_at_the_first_damage_as_one_thread_does(damaged_files, small_parts, layout, damage):
    path, reader_type, channels = damaged_files(layout, damage)
    options = dict(reader_type=reader_type, channels=channels)
    expected = outcome(path, 1, **options)
    assert expected[1] is not None
    assert_same(expected, outcome(path, 4, **options))


@pytest.mark.parametrize("step_size", ["700 KB", 2_500])
@pytest.mark.parametrize("damage", ["zeroed page", "bytes deleted", "mixed"])
@pytest.mark.parametrize("mode", ["waveforms", "pulses"])
@pytest.mark.parametrize("layout", ["wd1", "wd1 varying", "wd1 long"])
def test_threads_iterate_past_damage_in_the_batches_of_one_thread(damaged_files, small_parts, layout, mode, damage,
                                                                   step_size):
    path, reader_type, channels = damaged_files(layout, damage)
    options = dict(reader_type=reader_type, channels=channels, step_size=step_size, on_damage="skip",
                   **MODES[mode])
    expected, error, warned = batches(path, 1, **options)
    found = batches(path, 4, **options)
    assert found[1:] == (error, warned)
    assert damage_warnings(warned)
    assert [len(batch["event_counter"]) for batch in found[0]] == [len(batch["event_counter"]) for batch in expected]
    for mine, theirs in zip(found[0], expected):
        for name in theirs:
            np.testing.assert_array_equal(mine[name], theirs[name], err_msg=name)


def test_many_damages_in_each_part(write_file, small_parts):
    # A damage every 150 records: each part steps over several.
    blocks, reader_type, _ = small_run("wd2 single")
    (rows,) = blocks
    content = rows.tobytes()
    size = rows.dtype.itemsize
    for entry in reversed(range(75, SMALL_RUN_EVENTS - 75, 150)):
        content = damaged(content, entry * size, KINDS[entry // 150 % len(KINDS)])
    path = write_file(content)
    expected = outcome(path, 1, reader_type=reader_type, on_damage="skip")
    assert len(damage_warnings(expected[2])) > 50
    assert len(expected[0]["event_counter"]) > SMALL_RUN_EVENTS * 0.8
    assert_same(expected, outcome(path, 4, reader_type=reader_type, on_damage="skip"))


def run_with_a_shorter_stretch():
    """(blocks, reader_type, channels) of a run of WD1 records of 64 samples
    but for 190 of 8 samples from the 7000th, as many bytes as 50 of the
    others, so that the records after them lie where those would."""
    blocks = [run("WD1", 64, count=7000), run("WD1", 8, count=190), run("WD1", 64, count=SMALL_RUN_EVENTS - 7050)]
    made = 0
    for block in blocks:
        counter_of(block, "WD1")[:] += made
        made += len(block)
    return blocks, "WD1", None


@pytest.mark.parametrize("layout, damages, threads", [
    # A few records past where a part starts, after the damage at the start
    # of the run: the part before it reads on past that start, and this
    # thread reads again up to the next part's, its events put in among the
    # parts' read in place.
    ("wd1", [(1200, "zeroed page"), (4004, "bytes deleted")], 3),
    ("wd1", [(1200, "zeroed page"), (4005, "bytes inserted")], 3),
    ("wd1", [(1388, "zeroed page"), (4035, "bytes overwritten")], 4),
    # Records shorter than the first after damage: the part that reads them
    # holds more events than its bytes would hold of the first one's length.
    ("wd1 shorter stretch", [(1200, "zeroed page")], 4),
    ("wd1 shorter stretch", [(1200, "zeroed page"), (4004, "bytes deleted")], 3),
    ("wd1 shorter stretch", [(1200, "bytes inserted")], 4),
    # Damage in one part alone: the parts after it, read whole in place before
    # it was met, are kept, and the rest of the damaged part is shared among
    # the threads.
    ("wd1", [(1200, "zeroed page")], 4),
    ("wd1", [(1200, "a length raised")], 3),
    ("wd1", [(4500, "bytes overwritten")], 4),
    ("wd1 long", [(200, "zeroed page")], 4),
    ("wd1 long", [(700, "bytes deleted")], 3),
])
@pytest.mark.parametrize("mode", ["waveforms", "header columns"])
def test_parts_past_damage_that_leave_their_slots_read_as_one_thread_does(write_file, small_parts, layout, damages,
                                                                          threads, mode):
    if layout == "wd1 shorter stretch":
        blocks, reader_type, channels = run_with_a_shorter_stretch()
    elif "long" in layout:
        blocks, reader_type, channels = long_run(layout)
    else:
        blocks, reader_type, channels = small_run(layout)
    path = write_file(damaged_records(blocks, damages))
    options = dict(reader_type=reader_type, channels=channels, on_damage="skip", **MODES[mode])
    expected = outcome(path, 1, **options)
    assert len(damage_warnings(expected[2])) == len(damages)
    assert_same(expected, outcome(path, threads, **options))


_UNDAMAGED = {}


def undamaged_bytes(layout):
    """The bytes of the run of `layout`, made once: (content, reader_type, channels)."""
    if layout not in _UNDAMAGED:
        blocks, reader_type, channels = long_run(layout) if "long" in layout else small_run(layout)
        _UNDAMAGED[layout] = (b"".join(block.tobytes() for block in blocks), reader_type, channels)
    return _UNDAMAGED[layout]


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                  HealthCheck.too_slow])
@given(layout=st.sampled_from(["wd1", "wd2 multi", "wd1 varying", "wd1 long", "wd1 longest"]),
       damages=st.lists(st.tuples(st.floats(0, 1), st.sampled_from(KINDS)), min_size=1, max_size=4),
       mode=st.sampled_from(["waveforms", "header columns"]), threads=st.sampled_from([2, 3, 4]))
def test_threads_read_past_random_damage_as_one_thread_does(write_file, small_parts, layout, damages, mode, threads):
    # Damage anywhere against the parts' starts and the records' bounds.
    content, reader_type, channels = undamaged_bytes(layout)
    # From the end, so that each place is one of the undamaged run.
    for place, kind in sorted(damages, reverse=True):
        content = damaged(content, int(place * (len(content) - 400)), kind)
    path = write_file(content)
    options = dict(reader_type=reader_type, channels=channels, on_damage="skip", **MODES[mode])
    assert_same(outcome(path, 1, **options), outcome(path, threads, **options))


@pytest.mark.parametrize("layout, damage, pulses, threads", [
    # Ten damages leave eleven stretches, each of which could have had a
    # thread of its own.
    ("wd1 long", "ten", False, 2),
    ("wd1 long varying", "ten", False, 2),
    # One damage, in the first part: the parts after it were read whole.
    ("wd1 long", "one", True, 4),
])
def test_reading_past_damage_keeps_to_the_threads_asked_for(write_file, layout, damage, pulses, threads):
    # The read's threads are counted as it runs.
    blocks, reader_type, _ = long_run(layout, events=25_000)
    entries = places(25_000) + [25_000 * k // 10 + 37 for k in (1, 5, 8, 9)] if damage == "ten" else [1_000]
    damages = [(entry, KINDS[turn % len(KINDS)]) for turn, entry in enumerate(sorted(entries))]
    path = write_file(damaged_records(blocks, damages))
    child = run_python("""
        import os, sys, threading, warnings
        import vesk_arrays
        from vesk_arrays import _reading

        _reading._PART_BYTES = int(sys.argv[5])  # parts of a few records each

        def threads_now():
            return len(os.listdir("/proc/self/task"))

        most, done = [0], threading.Event()
        def watch():
            while not done.is_set():
                most[0] = max(most[0], threads_now())
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        before = threads_now()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            pulses = vesk_arrays.Pulses() if sys.argv[3] == "pulses" else None
            arrays = vesk_arrays.read(sys.argv[1], sys.argv[2], on_damage="skip", threads=int(sys.argv[4]),
                                      pulses=pulses)
        done.set()
        watcher.join()
        print(most[0] - before, len(caught), len(arrays["event_counter"]))
    """, argv=[str(path), reader_type, "pulses" if pulses else "waveforms", str(threads), str(SMALL_PART)])
    extra, warned, events = map(int, child.stdout.split())
    assert warned >= len(entries) * 0.8 and events > 24_000, "the damage was read past"
    # The calling thread and threads - 1 more, and a thread joined a moment
    # before may still be listed while the next one starts.
    assert extra <= threads


@pytest.mark.parametrize("entries", [[100_000], [50_000, 300_000, 520_000, 760_000, 990_000]])
def test_threads_read_past_damage_in_a_million_records(write_file, entries):
    # Default parts of megabytes, slots and moves of tens of megabytes: the
    # large blocks that small runs never ask for.
    blocks = [run("WD1", 8, count=1_000_000)]
    damages = [(entry, KINDS[turn % len(KINDS)]) for turn, entry in enumerate(entries)]
    path = write_file(damaged_records(blocks, damages))
    options = dict(reader_type="WD1", on_damage="skip")
    expected = outcome(path, 1, **options)
    assert len(damage_warnings(expected[2])) == len(entries)
    assert len(expected[0]["event_counter"]) > 999_000
    assert_same(expected, outcome(path, 4, **options))


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="counts the reads through /proc")
def test_parts_that_start_in_damage_find_records_without_a_read_per_offset(write_file, small_parts):
    # Samples small enough that nearly every offset in them holds a length
    # that fits in the file: a search for the first chain after damage reads
    # a header far away for each. One thread's read meets the damage once;
    # the part of four threads that starts in it must not search as dearly.
    events = 4000
    row = np.dtype([("header", "<i4", 6), ("data", "<u2", 1024)])
    rows = np.zeros(events, row)
    rows["header"][:, 0] = row.itemsize
    rows["header"][:, 4] = np.arange(events)
    rows["data"] = np.random.default_rng(1).integers(0, 64, rows["data"].shape)
    content = rows.tobytes()
    path = write_file(damaged(content, len(content) // 2, "bytes inserted"))
    calls = {}
    for threads in (1, 4):
        before = reads_by_this_process()[1]
        with pytest.warns(vesk_arrays.DamageWarning):
            arrays = vesk_arrays.read(path, "WD1", on_damage="skip", threads=threads)
        calls[threads] = reads_by_this_process()[1] - before
        assert len(arrays["event_counter"]) == events - 2
    assert calls[1] > 1000, "each offset cost a read"
    assert calls[4] < calls[1] * 1.2 + 100
