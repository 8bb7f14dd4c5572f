"""Pulse-height statistics per channel over a folder of runs, on a Dask cluster.
=============================================================================

    python examples/many_runs.py runs/                       # a local cluster of worker processes
    python examples/many_runs.py runs/ --workers 8 --baseline 0:16
    python examples/many_runs.py runs/ --scheduler tcp://10.0.0.5:8786   # an existing cluster

First every file's headers are scanned on the workers (`vesk_arrays.summary`):
a file that cannot be opened or holds a format error is reported by name and
left out, and the others go on. The good files are grouped by format and
channel layout; each group is one `vesk_arrays.dask` collection whose tasks read
their files with the reader measuring the pulses (`pulses=`), so only paths and
the per-channel results travel, and no waveform is ever built. Channels are WD1's
`board_channel` values and, in WD2, the channels of each layout: a single-channel
run's channel is not added to a multi-channel run's channel 0, and WD1's ADC
counts are never added to WD2's values as recorded.
"""

import argparse
import json
import os
import sys

import pulses
import vesk_arrays

STATISTICS = ("count", "mean", "std", "max")


def run_files(folder):
    """The event files of a folder, by extension, as absolute paths."""
    return [os.path.abspath(os.path.join(folder, name)) for name in sorted(os.listdir(folder))
            if os.path.splitext(name)[1].upper() in (".WD1", ".WD2")]


def health(path):
    """The file's summary, or why it has none; on a worker, where an expected failure is no task failure."""
    try:
        return vesk_arrays.summary(path), None
    except (OSError, vesk_arrays.FormatError) as error:  # unreadable, or no WD2 layout to tell
        return None, error


def scan(client, paths):
    """The files' summaries, on the workers: (layout groups, {path: why it is left out})."""
    groups, left_out = {}, {}
    for path, (summary, error) in zip(paths, client.gather(client.map(health, paths, pure=False))):
        if error is None:
            error = summary.error  # the first format error of a file that opened
        if error is not None:
            left_out[path] = str(error)
        elif summary.channel_count < 1:  # a WD2 file whose records agree on no channels
            left_out[path] = f"{path}: its records hold no samples (channel count {summary.channel_count})"
        else:
            groups.setdefault((summary.reader_type, summary.channel_count), []).append(path)
    return groups, left_out


def channel_name(reader_type, channel_count, channel):
    if reader_type == "WD1":
        return f"WD1 board channel {channel}"
    return f"WD2 {channel_count}-channel layout, channel {channel}"


def statistics(groups, settings):
    """Lazy statistics of every layout group: {(format, channel count): Dask object}.

    Computed, each is a table with a row per channel and a column per statistic.
    """
    lazy = {}
    for (reader_type, channel_count), paths in groups.items():
        collection = vesk_arrays.dask(paths, reader_type, channels=channel_count if reader_type == "WD2" else None,
                                      pulses=settings)
        if reader_type == "WD1":
            lazy[reader_type, channel_count] = collection.groupby("board_channel")["amplitude"].agg(list(STATISTICS))
        else:
            # A WD2 feature is a column per channel: amplitude_0, amplitude_1, ...
            columns = collection[[f"amplitude_{channel}" for channel in range(channel_count)]]
            lazy[reader_type, channel_count] = {statistic: getattr(columns, statistic)() for statistic in STATISTICS}
    return lazy


def tabulate(computed):
    """Computed statistics as {channel name: {statistic: number}}."""
    import pandas as pd

    table = {}
    for (reader_type, channel_count), values in computed.items():
        rows = pd.DataFrame(values)  # WD1's table by board_channel, or WD2's Series per statistic
        if reader_type == "WD2":
            rows.index = range(channel_count)  # from the columns amplitude_0, amplitude_1, ...
        for channel, row in rows.iterrows():
            table[channel_name(reader_type, channel_count, channel)] = {
                statistic: (int(row[statistic]) if statistic == "count" else float(row[statistic]))
                for statistic in STATISTICS}
    return dict(sorted(table.items()))


def compute(paths, settings, scheduler=None, workers=2):
    import dask
    from dask.distributed import Client, LocalCluster

    if scheduler:
        client, cluster = Client(scheduler), None
    else:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    try:
        groups, left_out = scan(client, paths)
        # One computation for every group: the files are read once, on the client's cluster.
        (computed,) = dask.compute(statistics(groups, settings))
        return {"files": sum(len(group) for group in groups.values()), "left_out": left_out,
                "channels": tabulate(computed)}
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def report(result):
    print(f"{result['files']} files")
    for name, entry in result["channels"].items():
        print(f"  {name}: {entry['count']} events, pulse height mean {entry['mean']:.4g}, "
              f"std {entry['std']:.3g}, max {entry['max']:.4g}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="a folder of .wd1 and .wd2 files")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 2,
                        help="worker processes of the local cluster (default: one per core)")
    pulses.add_arguments(parser)
    parser.add_argument("--json", action="store_true", help="print the result as JSON")
    args = parser.parse_args(argv)
    paths = run_files(args.folder)
    if not paths:
        raise SystemExit(f"{args.folder}: no .wd1 or .wd2 files")
    result = compute(paths, pulses.from_arguments(args), args.scheduler, args.workers)
    for reason in result["left_out"].values():
        print(f"left out: {reason}", file=sys.stderr)  # the reason names the file
    if args.json:
        json.dump(result, sys.stdout)
        print()
    else:
        report(result)


if __name__ == "__main__":
    main()
