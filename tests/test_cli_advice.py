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


@pytest.mark.parametrize("arguments", [["{path}"], ["check", "{path}"], ["pulses", "{path}"],
                                       ["repair", "{path}", "{path}.repaired"], ["convert", "{path}", "{path}.parquet"]])
def test_a_wd2_layout_that_cannot_be_told_is_told_to_pass_channels(write_file, capsys, arguments):
    path = write_file(bytes(28), "one_header.wd2")
    assert _cli.main([argument.format(path=path) for argument in arguments]) == 1
    said = capsys.readouterr()
    assert "pass --channels 1 for the single-channel layout or --channels N" in said.out + said.err
    assert "channels=" not in said.out + said.err
