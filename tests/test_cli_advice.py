"""The command line's advice names its own options, not the functions' keywords."""

import pytest

from vesk_arrays import _cli


@pytest.mark.parametrize("arguments", [["{path}"], ["pulses", "{path}"], ["convert", "{path}", "{path}.parquet"]])
def test_a_file_of_no_known_extension_is_told_to_pass_format(write_file, capsys, arguments):
    path = write_file(b"", "notes.txt")
    assert _cli.main([argument.format(path=path) for argument in arguments]) == 1
    said = capsys.readouterr()
    assert "pass --format WD1 or --format WD2" in said.out + said.err
    assert "reader_type" not in said.out + said.err
