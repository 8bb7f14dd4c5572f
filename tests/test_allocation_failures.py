"""Memory that runs out at any allocation of construction or iteration.

A preloaded shim (malloc_shim.c) fails one chosen allocation after an open of the
file or a read from it. A child interpreter sweeps every such point of one case:
no point may end the process, each outcome is the normal one or a Python
exception, nothing stays open, and everything works again afterwards.
"""

import json
import os

import pytest

from conftest import build_shim, run_python
from event_files import wd1_record, wd1_run, wd2_run

SWEEP = r"""
import ctypes, gc, json, os, sys
import numpy, vesk

shim = {name: ctypes.c_long.in_dll(ctypes.CDLL(None), "malloc_shim_" + name)
        for name in ("arming", "nth", "armings", "failures")}

def describe(error):
    return f"{type(error).__name__}: {error}"

def steps(reader):
    outcomes = []
    for _ in range(100):
        try:
            outcomes.append(next(reader)["event_counter"])
        except StopIteration:
            break
        except BaseException as error:
            outcomes.append(describe(error))
    return outcomes

"""

# How one attempt reads the file: (an object that reads on, its outcomes).
EVENT_READER_ATTEMPT = r"""
def attempt():
    try:
        reader = vesk.EventReader(path, reader_type)
    except BaseException as error:
        return None, [describe(error)]
    return reader, steps(reader)

"""

# vesk_arrays, in batches of two events: an outcome per batch.
COLUMNS_ATTEMPT = r"""
import vesk_arrays
vesk_arrays.read(warm_up, "WD1")  # the engine's NumPy table, before anything is armed

def attempt():
    outcomes = []
    try:
        for batch in vesk_arrays.iterate(path, reader_type, step_size=2):
            outcomes.append(batch["event_counter"].tolist())
    except BaseException as error:
        outcomes.append(describe(error))
    return None, outcomes
"""

SWEEP_LOOP = r"""
def descriptors():
    gc.collect()
    return len(os.listdir("/proc/self/fd"))

def armed_attempt(arming, nth):
    # Disarmed before the outcome is stored: storing it may grow this script's
    # globals, an allocation of the sweep's own and not of what is under test.
    shim["armings"].value, shim["arming"].value, shim["nth"].value = 0, arming, nth
    try:
        return attempt()
    finally:
        shim["nth"].value = 0

next(vesk.EventReader(warm_up, "WD1"))  # NumPy's table, before anything is armed
descriptors_before = descriptors()
reference = attempt()[1]
runs = []
arming = 1
while arming < 50:
    nth = 1
    while True:
        failures_before = shim["failures"].value
        reader, outcomes = armed_attempt(arming, nth)
        failed = shim["failures"].value > failures_before
        # The reader that survived reads on, and a new one reads the whole file.
        afterwards = steps(reader) if reader is not None else []
        del reader
        if not failed:
            break
        runs.append({"at": [arming, nth], "outcomes": outcomes, "afterwards": afterwards,
                     "fresh": attempt()[1]})
        nth += 1
    if nth == 1 and shim["armings"].value < arming:
        break  # no such arming: the sweep is complete
    arming += 1
print(json.dumps({"reference": reference, "runs": runs, "complete": arming < 50,
                  "leaked_descriptors": descriptors() - descriptors_before}))
"""

# What a failed allocation may turn into, besides the case's normal outcomes.
ALLOWED = ("MemoryError", "InternalFailure")
WARM_UP = wd1_run(1)


@pytest.fixture(scope="module")
def malloc_shim(tmp_path_factory):
    return build_shim(tmp_path_factory, "malloc_shim")


def sweep(malloc_shim, tmp_path, content, reader_type, attempt=EVENT_READER_ATTEMPT):
    path = tmp_path / "under-test.bin"
    if content is not None:
        path.write_bytes(content)
    warm_up = tmp_path / "warm-up.wd1"
    warm_up.write_bytes(WARM_UP)
    env = {"LD_PRELOAD": malloc_shim, "MALLOC_SHIM_PATH": str(path)}
    arguments = f"path, reader_type, warm_up = {str(path)!r}, {reader_type!r}, {str(warm_up)!r}\n"
    # An abort or a crash at any point fails here, with the child's output.
    result = run_python(arguments + SWEEP + attempt + SWEEP_LOOP, env=env)
    outcome = json.loads(result.stdout.splitlines()[-1])
    outcome["stderr"] = result.stderr
    return outcome


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator replaces malloc, so the shim cannot fail it")
@pytest.mark.parametrize("content, reader_type, must_see", [
    pytest.param(wd1_run(3) + wd1_run(2, 5000, first_counter=3), "WD1",
                 {"MemoryError: ", "InternalFailure: cannot allocate 8 bytes for the samples of one event",
                  "InternalFailure: cannot allocate 10000 bytes for the samples of one event"}, id="WD1"),
    pytest.param(wd2_run(3) + wd2_run(1, samples=3000, first_counter=3), "WD2",
                 {"MemoryError: ", "InternalFailure: cannot allocate 12000 bytes for the samples of one event"},
                 id="WD2-single-channel"),
    pytest.param(wd2_run(4, samples=3, channels=2), "WD2",
                 {"MemoryError: ", "InternalFailure: cannot allocate 24 bytes for the samples of one event"},
                 id="WD2-multi-channel"),
    # The text of the OSError needs memory of its own.
    pytest.param(None, "WD1", {"MemoryError: "}, id="missing-file"),
    # So does the text "capacity overflow": a static one stands in when it cannot be had.
    pytest.param(wd1_record(event_size=0) + wd1_run(2), "WD1", {"InternalFailure: out of memory"},
                 id="capacity-overflow"),
])
def test_every_failed_allocation_is_an_exception_and_harms_nothing(
        malloc_shim, tmp_path, content, reader_type, must_see):
    result = sweep(malloc_shim, tmp_path, content, reader_type)
    reference, runs = result["reference"], result["runs"]
    assert result["complete"] and runs
    assert result["leaked_descriptors"] == 0
    seen = set()
    for run in runs:
        outcomes = run["outcomes"]
        # Up to the failure the normal outcomes; a run whose failure raised nothing
        # must have read exactly the normal events.
        diverges = next((i for i, (got, normal) in enumerate(zip(outcomes, reference)) if got != normal),
                        min(len(outcomes), len(reference)))
        failure = outcomes[diverges] if diverges < len(outcomes) else "nothing raised"
        assert outcomes == reference or str(failure).startswith(ALLOWED), run
        # After it, and after the shim is off, only what the file itself can give:
        # the bytes after a lost payload are read as records and may declare
        # impossible sizes.
        for outcome in outcomes[diverges + 1:] + run["afterwards"]:
            assert isinstance(outcome, int) or outcome.startswith(ALLOWED), run
        assert run["fresh"] == reference, run
        seen.update(map(str, outcomes))
    assert must_see <= seen


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator replaces malloc, so the shim cannot fail it")
@pytest.mark.parametrize("content, reader_type", [
    pytest.param(wd1_run(3) + wd1_run(2, 5000, first_counter=3), "WD1", id="WD1"),
    pytest.param(wd2_run(5, samples=3, channels=2), "WD2", id="WD2-multi-channel"),
    pytest.param(None, "WD1", id="missing-file"),
])
def test_columns_turn_every_failed_allocation_into_memory_error(malloc_shim, tmp_path, content, reader_type):
    result = sweep(malloc_shim, tmp_path, content, reader_type, COLUMNS_ATTEMPT)
    assert result["complete"] and result["runs"]
    assert result["leaked_descriptors"] == 0
    reference = result["reference"]
    for run in result["runs"]:
        outcomes = run["outcomes"]
        # The batches before the failure, then MemoryError (an ordinary
        # exception); or, where the failed allocation was not needed, the lot.
        assert outcomes == reference or (outcomes[:-1] == reference[:len(outcomes) - 1]
                                         and str(outcomes[-1]).startswith("MemoryError")), run
        assert run["fresh"] == reference, run
    assert any(str(run["outcomes"][-1]).startswith("MemoryError") for run in result["runs"])


# Batches large enough that the memory of each one dropped is kept for the next.
LARGE_BATCHES_ATTEMPT = COLUMNS_ATTEMPT.replace("step_size=2", "step_size=40")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator replaces malloc, so the shim cannot fail it")
def test_memory_of_dropped_batches_is_kept_or_freed_whatever_fails(malloc_shim, tmp_path):
    # 40 events of 1024 samples: 80 KiB of samples a batch, a block worth keeping.
    result = sweep(malloc_shim, tmp_path, wd1_run(200, 1024), "WD1", LARGE_BATCHES_ATTEMPT)
    assert result["complete"] and result["runs"]
    reference = result["reference"]
    assert len(reference) == 5
    for run in result["runs"]:
        outcomes = run["outcomes"]
        assert outcomes == reference or (outcomes[:-1] == reference[:len(outcomes) - 1]
                                         and str(outcomes[-1]).startswith("MemoryError")), run
    # A block handed back is kept or freed: no failure of it is left to be ignored.
    assert "was ignored" not in result["stderr"]
