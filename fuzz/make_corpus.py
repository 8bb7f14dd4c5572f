"""Writes the fuzzers' seed corpus: valid files of both formats and layouts, the
shapes the readers treat specially (odd WD1 sizes, headers that declare far more
than the file holds, payloads past the stream's buffer whose memory grows as they
are read), and truncated and corrupted copies of them, made by the tests' own
writers."""

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from event_files import wd1_record, wd1_run, wd2_record, wd2_run  # noqa: E402


def seeds():
    valid = {
        "wd1": wd1_run(5, 4),
        "wd1-odd-sizes": b"".join(wd1_record(event_size=size, raw_payload=b"\1\2\3\4") for size in (23, 25, 27, 28)),
        "wd1-large": wd1_run(2, 5000),
        "wd1-declares-gigabytes": wd1_record(event_size=2**31 - 2, raw_payload=bytes(24)),
        "wd2-single": wd2_run(5, samples=8),
        "wd2-multi": wd2_run(5, samples=4, channels=3),
        "wd2-multi-large": wd2_run(2, samples=2, channels=2) + wd2_run(1, samples=3000, channels=2, first_counter=2),
        "wd2-multi-zero-channels": wd2_run(3, samples=4, channels=0),
        "wd2-multi-one-channel": wd2_run(3, samples=2, channels=1),
        "wd2-wrapping-counter": wd2_record([1, 2], event_counter=2**32 - 1, samples=1, channels=2)
        + wd2_record([3, 4], event_counter=0, samples=1, channels=2),
    }
    rng = random.Random(5)
    for name, content in valid.items():
        yield name, content
        yield name + "-cut", content[: rng.randrange(1, len(content))]
        corrupted = bytearray(content)
        for _ in range(4):
            corrupted[rng.randrange(len(corrupted))] = rng.randrange(256)
        yield name + "-corrupt", bytes(corrupted)
    yield "empty", b""


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for name, content in seeds():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(content)


if __name__ == "__main__":
    main(sys.argv[1])
