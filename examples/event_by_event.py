"""Event by event with vesk.EventReader: the first events whose samples cross a threshold.
=======================================================================================

    python examples/event_by_event.py        # the bundled WD1 run, threshold 1500
    python examples/event_by_event.py examples/data/run_0001.wd1 --threshold 1500
    python examples/event_by_event.py run7.dat --format WD2 --threshold 0.5 --count 3

`EventReader` yields one event at a time as a dict and reads only as far as the
loop goes: the reader for looking at single events, stopping early, or following
a file while it is written. For whole runs `vesk_arrays` is many times faster.
"""

import argparse
import os

import vesk

BUNDLED_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "run_0001.wd1")


def crossings(path, reader_type, threshold):
    """(event, channel name, largest sample) for every channel of an event that reaches `threshold`."""
    for event in vesk.EventReader(path, reader_type):
        data = event["data"]
        channels = event["channels"] if reader_type == "WD2" and event["channels"] > 1 else 1
        for channel, waveform in enumerate(data.reshape(channels, -1) if data.size else []):
            if waveform.max() >= threshold:
                name = f"board channel {event['board_channel']}" if reader_type == "WD1" else f"channel {channel}"
                yield event, name, waveform.max()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", nargs="?", default=BUNDLED_RUN, help="an event file (default: the bundled WD1 run)")
    parser.add_argument("--format", choices=["WD1", "WD2"], help="its format (default: by extension)")
    parser.add_argument("--threshold", type=float, default=1500.0,
                        help="sample value to reach (default: %(default)s, for the bundled WD1 run)")
    parser.add_argument("--count", type=int, default=5, help="stop after this many (default: %(default)s)")
    args = parser.parse_args(argv)
    reader_type = args.format or os.path.splitext(args.path)[1].lstrip(".").upper()
    found = crossings(args.path, reader_type, args.threshold)
    for _, (event, channel, largest) in zip(range(args.count), found):
        print(f"event {event['event_counter']} at {event['timestamp']}: {channel} reaches {largest:.6g}")


if __name__ == "__main__":
    main()
