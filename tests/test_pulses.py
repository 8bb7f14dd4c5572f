"""Pulse features measured by the reader (`pulses=`): the definitions on pulses of
known features, against a plain NumPy implementation, and the same events, errors
and warnings as the reading without them."""

import json
import math
import pickle
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import vesk_arrays
from vesk_arrays import Pulses
from event_files import wd1_record, wd2_record, wd2_run

FLOATS = ("baseline", "baseline_rms", "amplitude", "integral", "cfd_index")
INTEGERS = ("peak_index", "time_over_threshold")


def reference(trace, pulses):
    """The features of one trace, straight from their definitions."""
    x = np.asarray(trace, np.float64)
    n = len(x)
    features = dict.fromkeys(FLOATS, math.nan) | dict.fromkeys(INTEGERS, -1)
    if pulses.threshold is None:
        del features["time_over_threshold"]

    def clip(window):
        start, stop = window
        return min(start, n), n if stop is None else min(stop, n)

    b0, b1 = clip(pulses.baseline)
    if b0 >= b1 or not np.isfinite(x[b0:b1]).all():
        return features
    baseline = x[b0:b1].sum() / (b1 - b0)
    features["baseline"] = baseline
    features["baseline_rms"] = math.sqrt(((x[b0:b1] - baseline) ** 2).sum() / (b1 - b0))
    w0, w1 = clip(pulses.window or (0, None))
    if w0 >= w1 or not np.isfinite(x[w0:w1]).all():
        return features
    y = (-1.0 if pulses.polarity == "negative" else 1.0) * (x - baseline)
    window = y[w0:w1]
    amplitude = window.max()
    peak = w0 + int(np.argmax(window))
    features.update(amplitude=amplitude, peak_index=peak, integral=window.sum())
    level = pulses.fraction * amplitude
    below = [k for k in range(w0, peak) if y[k] < level]
    if amplitude > 0 and below:
        k = below[-1]
        features["cfd_index"] = k + (level - y[k]) / (y[k + 1] - y[k])
    if pulses.threshold is not None:
        features["time_over_threshold"] = int((window >= pulses.threshold).sum())
    return features


# Writers of one event of each format and layout from its channels' traces.
def wd1_event(traces, counter):
    return wd1_record(np.asarray(traces[0]).round(), event_counter=counter, timestamp=counter)


def wd2_event(traces, counter, channels):
    return wd2_record(np.ravel(traces), event_counter=counter, timestamp=counter, sampling_period=5,
                      samples=len(traces[0]), channels=channels)


LAYOUTS = {
    # name: (suffix, channels per event, writer of one event, the channels= keyword)
    "WD1": (".wd1", 1, wd1_event, None),
    "WD2 single": (".wd2", 1, lambda traces, i: wd2_event(traces, i, None), 1),
    "WD2 multi": (".wd2", 3, lambda traces, i: wd2_event(traces, i, 3), 3),
}


def write_events(write_file, layout, events):
    """A file of `events`, each a list of per-channel traces; returns read's keywords."""
    suffix, _, writer, channels = LAYOUTS[layout]
    path = write_file(b"".join(writer(traces, i) for i, traces in enumerate(events)), f"run{suffix}")
    return dict(path=path, channels=channels)


def features_of(result, channels_per_event):
    """read's features as (events, channels) arrays, whatever the format."""
    return {name: np.asarray(values).reshape(len(values), channels_per_event)
            for name, values in result.items() if name in FLOATS + INTEGERS}


def assert_features(measured, expected):
    assert set(measured) == set(expected)
    for name in expected:
        if name in INTEGERS:
            np.testing.assert_array_equal(measured[name], expected[name], err_msg=name)
        else:
            np.testing.assert_allclose(measured[name], expected[name], rtol=1e-9, atol=1e-9, err_msg=name)


def flat(count, value=100.0):
    return [value] * count


TRIANGLE = flat(10) + [102, 104, 106, 108, 106, 104, 102] + flat(5)
TRIANGLE_FEATURES = dict(baseline=100, baseline_rms=0, amplitude=8, peak_index=13, integral=32, cfd_index=11,
                         time_over_threshold=3)
NaN = math.nan
HUGE = float(np.float32(1e30))  # as a float32 sample holds it


@pytest.mark.parametrize("trace, pulses, expected, layouts", [
    (TRIANGLE, Pulses(threshold=5), TRIANGLE_FEATURES, ("WD1", "WD2 single")),
    # Between the samples below and at the level: 10 + (2.4 - 2) / (4 - 2).
    (TRIANGLE, Pulses(fraction=0.3), dict(TRIANGLE_FEATURES, cfd_index=10.2, time_over_threshold=None),
     ("WD1",)),
    ([200 - value for value in TRIANGLE], Pulses(polarity="negative", threshold=5),
     dict(TRIANGLE_FEATURES, time_over_threshold=3), ("WD1", "WD2 single")),
    # A pulse reaching into the baseline window lifts the baseline; the flat rest
    # then lies below it, so the amplitude is negative and there is no cfd time.
    (flat(6) + [104, 104] + flat(12), Pulses(window=(8, None), threshold=-1),
     dict(baseline=101, baseline_rms=math.sqrt(3), amplitude=-1, peak_index=8, integral=-12, cfd_index=NaN,
          time_over_threshold=12), ("WD1", "WD2 single")),
    # A window past the trace holds nothing; the baseline stands.
    (TRIANGLE, Pulses(window=(30, 40), threshold=1),
     dict(baseline=100, baseline_rms=0, amplitude=NaN, peak_index=-1, integral=NaN, cfd_index=NaN,
          time_over_threshold=-1), ("WD1", "WD2 single")),
    # An empty baseline window, or one past the trace: nothing is measured.
    (TRIANGLE, Pulses(baseline=(5, 5), threshold=1),
     dict.fromkeys(FLOATS, NaN) | dict.fromkeys(INTEGERS, -1), ("WD1",)),
    (TRIANGLE[:6], Pulses(baseline=(6, 12)), dict.fromkeys(FLOATS, NaN) | dict(peak_index=-1), ("WD1",)),
    # Windows clip to the trace.
    (TRIANGLE, Pulses(window=(0, 10**6), threshold=5), TRIANGLE_FEATURES, ("WD1",)),
    # The peak at the window's start: no sample before it is below the level.
    (TRIANGLE, Pulses(window=(13, None)),
     dict(baseline=100, baseline_rms=0, amplitude=8, peak_index=13, integral=20, cfd_index=NaN), ("WD1",)),
    # The first of equal maxima is the peak.
    (flat(8) + [103, 105, 105, 101], Pulses(),
     dict(baseline=100, baseline_rms=0, amplitude=5, peak_index=9, integral=14, cfd_index=7 + 2.5 / 3),
     ("WD1",)),
    # A NaN or an infinity in the baseline window: nothing is measured.
    ([NaN] + TRIANGLE[1:], Pulses(threshold=1), dict.fromkeys(FLOATS, NaN) | dict.fromkeys(INTEGERS, -1),
     ("WD2 single",)),
    (TRIANGLE[:3] + [math.inf] + TRIANGLE[4:], Pulses(), dict.fromkeys(FLOATS, NaN) | dict(peak_index=-1),
     ("WD2 single",)),
    # In the pulse window only: the baseline stands.
    (TRIANGLE[:12] + [NaN] + TRIANGLE[13:], Pulses(threshold=1),
     dict(baseline=100, baseline_rms=0, amplitude=NaN, peak_index=-1, integral=NaN, cfd_index=NaN,
          time_over_threshold=-1), ("WD2 single",)),
    # Samples far below a huge baseline round to one y: the first of them is the
    # peak, not the largest, and no sample before it is below the level.
    ([-HUGE, -HUGE, 1, 2, 0], Pulses(baseline=(0, 2), window=(2, None)),
     dict(baseline=-HUGE, baseline_rms=0, amplitude=HUGE, peak_index=2, integral=3 * HUGE, cfd_index=NaN),
     ("WD2 single",)),
    ([HUGE, HUGE, 2, 1, 3], Pulses(baseline=(0, 2), window=(2, None), polarity="negative"),
     dict(baseline=HUGE, baseline_rms=0, amplitude=HUGE, peak_index=2, integral=3 * HUGE, cfd_index=NaN),
     ("WD2 single",)),
    # Outside both windows, a NaN changes nothing.
    (TRIANGLE + [NaN], Pulses(window=(8, 22), threshold=5), TRIANGLE_FEATURES, ("WD2 single",)),
])
def test_pulses_of_known_features(write_file, trace, pulses, expected, layouts):
    expected = {name: value for name, value in expected.items() if value is not None}
    for layout in layouts:
        arguments = write_events(write_file, layout, [[trace], [trace]])
        measured = features_of(vesk_arrays.read(arguments.pop("path"), pulses=pulses, **arguments), 1)
        assert_features(measured, {name: np.full((2, 1), value) for name, value in expected.items()})


def test_the_cfd_time_of_the_triangle_is_between_the_samples_around_the_level(write_file):
    # The interpolation itself: half of 9 is crossed between sample 11 (3 above
    # the baseline) and 12 (5 above), three quarters of the way.
    trace = flat(10) + [101, 103, 105, 107, 109, 107] + flat(4)
    path = write_file(wd1_record(trace), "one.wd1")
    assert vesk_arrays.read(path, pulses=Pulses(fraction=0.5))["cfd_index"][0] == pytest.approx(10 + 3.5 / 2)


def pulses_strategy():
    index = st.integers(0, 45)
    stop = st.none() | index
    window = st.tuples(index, stop).map(lambda w: w if w[1] is None or w[0] <= w[1] else (w[1], w[0]))
    return st.builds(Pulses, baseline=window, window=st.none() | window,
                     polarity=st.sampled_from(["positive", "negative"]),
                     fraction=st.floats(0.01, 1.0), threshold=st.none() | st.integers(-50, 50).map(float))


# Samples on a grid of quarters: sums of them are exact in float64 in any order,
# so the baseline, and every y compared with the maximum, come out exactly the
# same from both implementations. NaN and infinities rarely, for WD2, and a huge
# value of one sign per run (its sums with quarters are still the same in any
# order), which makes distinct quarters equal once a huge baseline is taken off.
GRID = st.integers(-4000, 4000).map(lambda value: value / 4)
WD2_SPECIALS = st.sampled_from([math.nan, math.inf, -math.inf])
WD1_SAMPLE = st.integers(0, 65535)


@st.composite
def runs(draw):
    layout = draw(st.sampled_from(list(LAYOUTS)))
    channels = LAYOUTS[layout][1]
    huge = st.just(draw(st.sampled_from([HUGE, -HUGE])))
    sample = WD1_SAMPLE if layout == "WD1" else st.one_of(*[GRID] * 8, huge, WD2_SPECIALS)
    events = []
    for _ in range(draw(st.integers(0, 5))):
        length = draw(st.integers(0, 40))
        events.append([draw(st.lists(sample, min_size=length, max_size=length)) for _ in range(channels)])
    return layout, events


@settings(max_examples=100, deadline=None)
@given(run=runs(), pulses=pulses_strategy())
def test_features_agree_with_a_plain_implementation_of_their_definitions(tmp_path_factory, run, pulses):
    layout, events = run
    directory = tmp_path_factory.mktemp("pulses")
    _, channels, _, _ = LAYOUTS[layout]

    def write(content, name):
        path = directory / name
        path.write_bytes(content)
        return str(path)

    arguments = write_events(write, layout, events)
    measured = features_of(vesk_arrays.read(arguments.pop("path"), pulses=pulses, **arguments), channels)
    expected = {name: np.array([[reference(trace, pulses)[name] for trace in traces] for traces in events],
                               np.int64 if name in INTEGERS else np.float64).reshape(len(events), channels)
                for name in pulses.features}
    # A sum's rounding depends on its order, which tells only where huge
    # samples cancel in the integral: a bound of it scales its tolerance.
    largest = max([abs(value) for traces in events for trace in traces for value in trace
                   if math.isfinite(value)], default=0)
    integral_tolerance = max(1e-9, 1e-14 * 2 * 40 * largest)
    np.testing.assert_allclose(measured.pop("integral"), expected.pop("integral"), rtol=1e-9,
                               atol=integral_tolerance, err_msg="integral")
    assert_features(measured, expected)


def varied_events(layout, count=40):
    """Events of a few lengths, with pulses at several places and heights."""
    rng = np.random.default_rng(7)
    channels = LAYOUTS[layout][1]
    events = []
    for i in range(count):
        length = (64, 64, 64, 100, 0)[i % 5] if i < count - 10 else 64
        traces = []
        for channel in range(channels):
            trace = 1000 + rng.normal(0, 2, length)
            if length:
                trace[min(length - 1, 20 + i % 30):] += 50 * (channel + 1)
            traces.append(trace)
        events.append(traces)
    return events


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_iterate_and_slices_give_read_s_values(write_file, layout):
    arguments = write_events(write_file, layout, varied_events(layout))
    path, channels = arguments["path"], arguments["channels"]
    pulses = Pulses(baseline=(0, 16), window=(10, None), threshold=20)
    whole = vesk_arrays.read(path, channels=channels, pulses=pulses)
    plain = vesk_arrays.read(path, channels=channels)
    assert list(whole) == [name for name in plain if name not in ("data", "offsets")] + list(pulses.features)
    for name in plain:
        if name not in ("data", "offsets"):
            np.testing.assert_array_equal(whole[name], plain[name])
    for step_size in (7, "3 kB", "1 GB"):
        batches = list(vesk_arrays.iterate(path, step_size=step_size, channels=channels, pulses=pulses))
        unmeasured = list(vesk_arrays.iterate(path, step_size=step_size, channels=channels))
        assert [len(batch["event_counter"]) for batch in batches] == \
               [len(batch["event_counter"]) for batch in unmeasured]
        for name, values in whole.items():
            np.testing.assert_array_equal(np.concatenate([batch[name] for batch in batches]), values)
    for start, stop in [(0, 1), (3, 17), (-12, None), (35, 100), (-100, -30), (20, 5)]:
        part = vesk_arrays.read(path, channels=channels, entry_start=start, entry_stop=stop, pulses=pulses)
        for name, values in whole.items():
            np.testing.assert_array_equal(part[name], values[start:stop], err_msg=f"{name} [{start}:{stop}]")


@pytest.mark.parametrize("through_a_pipe", [False, True])
def test_records_larger_than_the_buffer_are_measured_whole(write_file, fifo_feeder, through_a_pipe):
    long_trace = np.full(400_000, 500.0)
    long_trace[300_000] = 900.0
    events = [[long_trace], [long_trace[:100]], [long_trace]]
    path = write_events(write_file, "WD1", events)["path"]
    pulses = Pulses(window=(1000, None))
    if through_a_pipe:
        with open(path, "rb") as file, fifo_feeder(file.read()) as fifo:
            measured = vesk_arrays.read(fifo, "WD1", pulses=pulses)
    else:
        measured = vesk_arrays.read(path, pulses=pulses)
    expected = [reference(traces[0], pulses) for traces in events]
    assert_features(features_of(measured, 1),
                    {name: np.array([[e[name]] for e in expected]) for name in pulses.features})
    assert measured["peak_index"].tolist() == [300_000, -1, 300_000]


@pytest.mark.parametrize("layout, shape", [("WD1", (0,)), ("WD2 single", (0, 1)), ("WD2 multi", (0, 3))])
def test_an_empty_file_has_empty_features(write_file, layout, shape):
    suffix, _, _, channels = LAYOUTS[layout]
    measured = vesk_arrays.read(write_file(b"", f"empty{suffix}"), channels=channels,
                                pulses=Pulses(threshold=1))
    assert {name: (values.shape, values.dtype) for name, values in measured.items() if name in
            FLOATS + INTEGERS} == {name: (shape, np.dtype(np.int64 if name in INTEGERS else np.float64))
                                   for name in FLOATS + INTEGERS}


def test_events_without_samples_have_a_feature_of_each_channel(write_file):
    path = write_file(wd2_record([], samples=0, channels=2) * 3, "none.wd2")
    measured = vesk_arrays.read(path, channels=2, pulses=Pulses())
    assert measured["amplitude"].shape == (3, 2) and np.isnan(measured["amplitude"]).all()
    assert (measured["peak_index"] == -1).all()


def test_a_channel_count_no_memory_could_measure_is_refused_naming_the_file(write_file):
    # Two records of no samples claiming 2**28 channels: 56 bytes whose features
    # would take 30 GB. Read plainly, their data is (2, 2**28, 0) and takes nothing.
    path = write_file(wd2_record([], samples=0, channels=2**28) * 2, "claims.wd2")
    assert vesk_arrays.read(path, layout="multi")["data"].shape == (2, 2**28, 0)
    with pytest.raises(MemoryError, match=r"claims\.wd2: cannot allocate 30064771072 bytes for event 0"):
        vesk_arrays.read(path, layout="multi", pulses=Pulses())


def cut_short(write_file, suffix):
    record = wd1_record(TRIANGLE) if suffix == ".wd1" else wd2_record(TRIANGLE)
    return write_file(record * 3 + record[:-4], f"cut{suffix}")


def bad_size(write_file, suffix):
    return write_file(wd1_record(TRIANGLE) * 2 + wd1_record(TRIANGLE, event_size=7), f"bad{suffix}")


@pytest.mark.parametrize("make, suffix, read", [
    (cut_short, ".wd1", lambda path, **kw: vesk_arrays.read(path, **kw)),
    (cut_short, ".wd2", lambda path, **kw: vesk_arrays.read(path, channels=1, **kw)),
    (cut_short, ".wd1", lambda path, **kw: vesk_arrays.read(path, entry_start=-2, **kw)),
    (cut_short, ".wd1", lambda path, **kw: list(vesk_arrays.iterate(path, step_size=2, **kw))),
    (bad_size, ".wd1", lambda path, **kw: vesk_arrays.read(path, **kw)),
    (bad_size, ".wd1", lambda path, **kw: list(vesk_arrays.iterate(path, step_size=1, **kw))),
    (lambda write_file, suffix: "/nonexistent/run.wd1", ".wd1", lambda path, **kw: vesk_arrays.read(path, **kw)),
])
def test_errors_and_warnings_are_those_of_the_read_without_pulses(write_file, make, suffix, read):
    path = make(write_file, suffix)

    def outcome(**keywords):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = read(path, **keywords)
            except Exception as error:  # compared below, whatever it is
                return type(error), str(error), None, [str(w.message) for w in caught]
        batches = result if isinstance(result, list) else [result]
        counters = [batch["event_counter"].tolist() for batch in batches]
        return None, None, counters, [(w.category, str(w.message), w.filename) for w in caught]

    assert outcome(pulses=Pulses()) == outcome()


@pytest.mark.parametrize("arguments, error", [
    (dict(baseline=(0, -1)), ValueError),
    (dict(baseline=(-1, 4)), ValueError),
    (dict(baseline=(5, 4)), ValueError),
    (dict(baseline=(0, 1, 2)), ValueError),
    (dict(baseline=8), TypeError),
    (dict(baseline=(0.0, 8)), TypeError),
    (dict(baseline=(0, "8")), TypeError),
    (dict(baseline=(True, 8)), TypeError),
    (dict(window=(3, 2)), ValueError),
    (dict(window="0:8"), TypeError),
    (dict(polarity="up"), ValueError),
    (dict(polarity=-1), TypeError),
    (dict(fraction=0), ValueError),
    (dict(fraction=1.5), ValueError),
    (dict(fraction=math.nan), ValueError),
    (dict(fraction="half"), TypeError),
    (dict(fraction=True), TypeError),
    (dict(threshold=math.inf), ValueError),
    (dict(threshold=math.nan), ValueError),
    (dict(threshold="5"), TypeError),
])
def test_bad_options_raise_when_made(arguments, error):
    with pytest.raises(error):
        Pulses(**arguments)


@pytest.mark.parametrize("call", [
    lambda pulses: vesk_arrays.read("/nonexistent/run.wd1", pulses=pulses),
    lambda pulses: vesk_arrays.iterate("/nonexistent/run.wd1", pulses=pulses),
    lambda pulses: vesk_arrays.dask("/nonexistent/run.wd2", pulses=pulses),
])
@pytest.mark.parametrize("pulses", [{"baseline": (0, 8)}, (0, 8), "Pulses()"])
def test_a_pulses_that_is_no_pulses_raises_before_any_file_is_read(call, pulses):
    pytest.importorskip("dask.dataframe")
    with pytest.raises(TypeError, match="pulses must be a vesk_arrays.Pulses"):
        call(pulses)


def test_pulses_are_frozen_comparable_hashable_and_picklable():
    pulses = Pulses(baseline=[2, None], window=(10, 50), polarity="negative", fraction=1, threshold=3)
    assert pulses == Pulses(baseline=(2, None), window=(10, 50), polarity="negative", fraction=1.0, threshold=3.0)
    assert pulses != Pulses()
    assert pulses.baseline == (2, None) and isinstance(pulses.fraction, float)
    assert hash(pulses) == hash(pickle.loads(pickle.dumps(pulses)))
    assert pickle.loads(pickle.dumps(pulses)) == pulses
    with pytest.raises(AttributeError):
        pulses.fraction = 0.2  # type: ignore[misc]
    assert Pulses().features == FLOATS[:3] + ("peak_index",) + FLOATS[3:]
    assert pulses.features[-1] == "time_over_threshold"


@pytest.mark.parametrize("layout", ["WD1", "WD2 multi"])
def test_pandas_and_awkward_hold_the_same_features(write_file, layout):
    pd = pytest.importorskip("pandas")
    ak = pytest.importorskip("awkward")
    arguments = write_events(write_file, layout, varied_events(layout, count=12))
    path, channels = arguments["path"], arguments["channels"]
    pulses = Pulses(threshold=10)
    arrays = vesk_arrays.read(path, channels=channels, pulses=pulses)
    frame = vesk_arrays.read(path, channels=channels, pulses=pulses, library="pd")
    records = vesk_arrays.read(path, channels=channels, pulses=pulses, library="ak")
    assert isinstance(frame, pd.DataFrame) and len(frame) == 12
    assert ak.fields(records) == list(arrays)
    for name, values in arrays.items():
        np.testing.assert_array_equal(ak.to_numpy(records[name]), values)
        if values.ndim == 1:
            assert frame[name].dtype == values.dtype
            np.testing.assert_array_equal(frame[name].to_numpy(), values)
        else:
            for channel in range(values.shape[1]):
                np.testing.assert_array_equal(frame[f"{name}_{channel}"].to_numpy(), values[:, channel])
    assert "data" not in frame.columns


@pytest.mark.parametrize("layout", ["WD1", "WD2 multi"])
def test_dask_rows_carry_read_s_features(write_file, layout):
    pytest.importorskip("dask.dataframe")
    arguments = write_events(write_file, layout, varied_events(layout, count=12))
    path = arguments["path"]
    pulses = Pulses(window=(4, None))
    expected = vesk_arrays.read(path, pulses=pulses)
    frame = vesk_arrays.dask([path, path], pulses=pulses, step_size=5,
                             per_event=lambda batch: {"big": batch["amplitude"].max(axis=-1) if
                                                      batch["amplitude"].ndim > 1 else batch["amplitude"]})
    computed = frame.compute(scheduler="sync")
    assert list(computed.columns) == list(frame.columns)
    for name, values in expected.items():
        columns = [name] if values.ndim == 1 else [f"{name}_{c}" for c in range(values.shape[1])]
        for channel, column in enumerate(columns):
            single = values if values.ndim == 1 else values[:, channel]
            np.testing.assert_array_equal(computed[column].to_numpy(), np.concatenate([single, single]))
    assert list(frame.columns)[-1] == "big"


def test_dask_refuses_a_file_of_another_channel_count(write_file):
    pytest.importorskip("dask.dataframe")
    four = write_file(wd2_run(3, channels=4), "four.wd2")
    two = write_file(wd2_run(3, channels=2), "two.wd2")
    frame = vesk_arrays.dask([four, two], pulses=Pulses(), partition_size=1)
    with pytest.raises(ValueError, match="two.wd2 is read with 2 channels where the collection's first file has 4"):
        frame.compute(scheduler="sync")


# ---- The command line: vesk-arrays pulses ------------------------------------------

def run_pulses_command(capsys, *arguments):
    from vesk_arrays._cli import main

    status = main(["pulses", *arguments])
    return status, capsys.readouterr().out


def board_channel_pulses(write_file, heights):
    """A WD1 file whose board channel c holds pulses of heights[c] on a baseline of 100."""
    records = [wd1_record(flat(8) + [100 + height, 100 + height // 2] + flat(4), board_channel=channel,
                          event_counter=i)
               for i, (channel, height) in enumerate(heights)]
    return write_file(b"".join(records), "pulses.wd1")


def test_the_command_reports_each_channel_s_baseline_and_amplitudes(write_file, capsys):
    wd1 = board_channel_pulses(write_file, [(0, 10), (3, 40), (0, 30), (3, 40), (0, 20)])
    wd2 = write_file(wd2_event([[1.0] * 8 + [3.0], [-2.0] * 8 + [6.0]], 0, 2) * 2, "two.wd2")
    status, output = run_pulses_command(capsys, wd1, wd2, "--json", "--channels", "2")
    assert status == 0
    first, second = json.loads(output)
    assert [(c["channel"], c["events"], c["baseline"], c["baseline_rms"]) for c in first["channels"]] == \
           [(0, 3, 100, 0), (3, 2, 100, 0)]
    assert first["channels"][0]["amplitude_quantiles"]["50%"] == 20
    assert first["channels"][1]["amplitude_quantiles"] == dict.fromkeys(("5%", "25%", "50%", "75%", "95%"), 40)
    assert [(c["channel"], c["baseline"], c["amplitude_quantiles"]["50%"]) for c in second["channels"]] == \
           [(0, 1, 2), (1, -2, 8)]


@pytest.mark.parametrize("options, median", [
    ([], 30),
    (["--window", "9:"], 15),
    (["--negative"], 0),
    (["--baseline", "8:9"], 0),
    (["--window", "20:30"], None),  # past the trace: nothing measured
])
def test_the_command_s_options_are_those_of_pulses(write_file, capsys, options, median):
    path = board_channel_pulses(write_file, [(0, 30)] * 3)
    status, output = run_pulses_command(capsys, path, "--json", *options)
    (report,) = json.loads(output)
    assert status == 0 and report["channels"][0]["amplitude_quantiles"]["50%"] == median


@pytest.mark.parametrize("options", [["--fraction", "2"], ["--baseline", "5"], ["--window", "a:b"],
                                     ["--baseline", "8:2"], ["--threshold", "inf"]])
def test_bad_command_options_are_usage_errors(write_file, capsys, options):
    path = board_channel_pulses(write_file, [(0, 30)])
    with pytest.raises(SystemExit) as stopped:
        run_pulses_command(capsys, path, *options)
    assert stopped.value.code == 2


def test_a_window_before_the_first_sample_is_told_as_such(write_file, capsys):
    path = board_channel_pulses(write_file, [(0, 30)])
    with pytest.raises(SystemExit):
        run_pulses_command(capsys, path, "--baseline", "-1:4")
    assert "non-negative sample indices" in capsys.readouterr().err


def test_the_command_goes_on_past_a_file_it_cannot_read_and_draws_the_spectra(write_file, capsys, tmp_path):
    pytest.importorskip("matplotlib")
    good = board_channel_pulses(write_file, [(0, 30), (1, 20)])
    image = tmp_path / "spectra.png"
    status, output = run_pulses_command(capsys, str(tmp_path / "missing.wd1"), good, "--plot", str(image))
    assert status == 1
    assert "missing.wd1\n  stopped: FileNotFoundError" in output
    assert "board channel 1: 1 of 1 events measured" in output
    assert image.read_bytes().startswith(b"\x89PNG")


def wd1_extreme_trace(kind):
    """WD1 traces at the ends of the sample range, some longer than the window
    pass's blocks of 2^16 samples."""
    if kind == "all at the top":
        return [65535] * 70_000
    if kind == "all at zero":
        return [0] * 300
    if kind == "top and zero alternating":
        return [65535, 0] * 40_000
    if kind == "one top after zeros":
        return [0] * 65_536 + [65535] + [0] * 10
    if kind == "one zero among tops":
        return [65535] * 100 + [0] + [65535] * 100
    raise AssertionError(kind)


@pytest.mark.parametrize("polarity", ["positive", "negative"])
@pytest.mark.parametrize("kind", ["all at the top", "all at zero", "top and zero alternating",
                                  "one top after zeros", "one zero among tops"])
def test_wd1_features_at_the_ends_of_the_sample_range(write_file, kind, polarity):
    trace = wd1_extreme_trace(kind)
    pulses = Pulses(baseline=(0, 4), polarity=polarity, threshold=1.0)
    path = write_file(wd1_record(np.array(trace)), "extremes.wd1")
    measured = features_of(vesk_arrays.read(path, pulses=pulses), 1)
    expected = {name: np.array([[value]]) for name, value in reference(trace, pulses).items()}
    assert_features(measured, expected)
