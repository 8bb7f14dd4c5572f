"""Memory held by iterate stays near one batch on a file much larger than the step."""

from conftest import run_python
from test_load import without_quarantine


def test_iterate_holds_about_one_batch(tmp_path):
    path = tmp_path / "large.wd1"
    # 200 MB of 1024-sample records, written in blocks of rows.
    result = run_python(f"""
        import numpy as np, vesk_arrays
        row = np.dtype([("header", "<i4", 6), ("data", "<u2", 1024)])
        block = np.zeros(1000, row)
        block["header"][:, 0] = row.itemsize
        with open({str(path)!r}, "wb") as file:
            for _ in range(100):
                file.write(block.tobytes())
        del block

        def resident_kib(field):
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith(field))

        before = resident_kib("VmRSS:")
        events = sum(len(batch["event_counter"]) for batch in vesk_arrays.iterate({str(path)!r}, step_size="1 MB"))
        print(events, resident_kib("VmHWM:") - before)
    """, env=without_quarantine())
    events, growth_kib = map(int, result.stdout.split())
    assert events == 100_000
    # One batch of about 1 MB, the engine's chunk and the arrays' owners;
    # reading the file whole would need 200 MB.
    assert growth_kib < 12 * 1024, growth_kib
