"""Per-channel statistics over a folder of run files, in parallel with Dask.

    python examples/many_runs.py runs/                       # a local cluster of worker processes
    python examples/many_runs.py runs/ --workers 8
    python examples/many_runs.py runs/ --scheduler tcp://10.0.0.5:8786   # an existing cluster

One task per file: each opens its own reader by path, so only paths travel to the
workers, never events. The per-file results are summed into totals per channel.
"""

import argparse
import json
import os
import sys

import numpy as np

BASELINE_SAMPLES = 20


def file_statistics(path, reader_type):
    """Sums per channel for one file: events, pulse heights, their squares, maximum.

    Channels are keyed by format too ("WD2 channel 3"): WD1 counts ADC units and
    WD2 volts, so their heights are not added together.
    """
    import vesk  # imported on the worker

    totals = {}
    for event in vesk.EventReader(path, reader_type):
        data = event["data"]
        channels = 1 if reader_type == "WD1" or event["channels"] < 2 else event["channels"]
        if data.size == 0:
            continue
        waveforms = data.reshape(channels, -1).astype(np.float64)
        heights = waveforms.max(axis=1) - waveforms[:, :BASELINE_SAMPLES].mean(axis=1)
        for channel, height in enumerate(heights):
            entry = totals.setdefault(f"{reader_type} channel {channel}", {"events": 0, "sum": 0.0, "sum_squares": 0.0, "max": -np.inf})
            entry["events"] += 1
            entry["sum"] += float(height)
            entry["sum_squares"] += float(height) ** 2
            entry["max"] = max(entry["max"], float(height))
    return {"files": 1, "channels": totals}


def combine(results):
    """Adds per-file results up, channel by channel."""
    combined = {"files": 0, "channels": {}}
    for result in results:
        combined["files"] += result["files"]
        for channel, entry in result["channels"].items():
            total = combined["channels"].setdefault(channel, {"events": 0, "sum": 0.0, "sum_squares": 0.0,
                                                              "max": -np.inf})
            total["events"] += entry["events"]
            total["sum"] += entry["sum"]
            total["sum_squares"] += entry["sum_squares"]
            total["max"] = max(total["max"], entry["max"])
    return combined


def run_files(folder):
    """The event files of a folder with their formats, told by the extension."""
    found = []
    for name in sorted(os.listdir(folder)):
        extension = os.path.splitext(name)[1].upper().lstrip(".")
        if extension in ("WD1", "WD2"):
            found.append((os.path.join(folder, name), extension))
    return found


def compute(files, scheduler=None, workers=2):
    from dask.distributed import Client, LocalCluster

    if scheduler:
        client, cluster = Client(scheduler), None
    else:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        futures = client.map(file_statistics, [path for path, _ in files], [kind for _, kind in files])
        return combine(client.gather(futures))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def report(combined):
    print(f"{combined['files']} files")
    for channel, entry in sorted(combined["channels"].items()):
        mean = entry["sum"] / entry["events"]
        spread = np.sqrt(max(entry["sum_squares"] / entry["events"] - mean**2, 0.0))
        print(f"  {channel}: {entry['events']} events, pulse height mean {mean:.4g}, "
              f"std {spread:.3g}, max {entry['max']:.4g}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="a folder of .wd1 and .wd2 files")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 2,
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--json", action="store_true", help="print the totals as JSON")
    args = parser.parse_args(argv)
    files = run_files(args.folder)
    if not files:
        raise SystemExit(f"{args.folder}: no .wd1 or .wd2 files")
    combined = compute(files, args.scheduler, args.workers)
    if args.json:
        json.dump(combined, sys.stdout)
        print()
    else:
        report(combined)


if __name__ == "__main__":
    main()
