"""EventReader(path, reader_type): argument checks, opening the file, choosing the reader."""

import builtins
import errno
import json
import os
import pathlib

import pytest

import vesk
from conftest import open_descriptors, run_python
from event_files import wd1_run, wd2_record, wd2_run

NEW = "EventReader.__new__()"


def os_text(number):
    return f"{os.strerror(number)} (os error {number})"


@pytest.fixture
def wd1_file(write_file):
    return write_file(wd1_run(2))


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, f"{NEW} missing 2 required positional arguments: 'path' and 'reader_type'"),
    (("x",), {}, f"{NEW} missing 1 required positional argument: 'reader_type'"),
    ((), {"reader_type": "WD1"}, f"{NEW} missing 1 required positional argument: 'path'"),
    (("x", "WD1", 3), {}, f"{NEW} takes 2 positional arguments but 3 were given"),
    (("x", "WD1", 3, 4), {"mode": 1}, f"{NEW} takes 2 positional arguments but 4 were given"),
    (("x",), {"path": "y"}, f"{NEW} got multiple values for argument 'path'"),
    (("x", "WD1"), {"mode": "r"}, f"{NEW} got an unexpected keyword argument 'mode'"),
    # Keywords are taken in call order: the unknown one comes first here.
    (("x",), {"mode": "r", "path": "y"}, f"{NEW} got an unexpected keyword argument 'mode'"),
    (("x",), {"path": "y", "mode": "r"}, f"{NEW} got multiple values for argument 'path'"),
])
def test_argument_binding_errors(args, kwargs, message, no_descriptor_leak):
    with pytest.raises(TypeError) as caught:
        vesk.EventReader(*args, **kwargs)
    assert caught.value.args == (message,)


@pytest.mark.parametrize("call", [
    lambda path: vesk.EventReader(path, "WD1"),
    lambda path: vesk.EventReader(path=path, reader_type="WD1"),
    lambda path: vesk.EventReader(reader_type="WD1", path=path),
    lambda path: vesk.EventReader(path, reader_type="WD1"),
])
def test_arguments_by_position_or_keyword(call, wd1_file):
    assert len(list(call(wd1_file))) == 2


class Text(str):
    pass


def test_str_subclasses_are_accepted(wd1_file):
    assert len(list(vesk.EventReader(Text(wd1_file), Text("WD1")))) == 2


@pytest.mark.parametrize("path, reader_type, message", [
    (b"/tmp/x", "WD1", "argument 'path': 'bytes' object cannot be cast as 'str'"),
    (pathlib.Path("/tmp/x"), "WD1", "argument 'path': 'PosixPath' object cannot be cast as 'str'"),
    (3, "WD1", "argument 'path': 'int' object cannot be cast as 'str'"),
    ("/tmp/x", None, "argument 'reader_type': 'NoneType' object cannot be cast as 'str'"),
    ("/no/such/file", b"WD1", "argument 'reader_type': 'bytes' object cannot be cast as 'str'"),
])
def test_arguments_must_be_str(path, reader_type, message, no_descriptor_leak):
    with pytest.raises(TypeError) as caught:
        vesk.EventReader(path, reader_type)
    assert caught.value.args == (message,)


def test_type_name_is_the_qualified_name():
    class Outer:
        class Inner:
            pass
    with pytest.raises(TypeError, match="'test_type_name_is_the_qualified_name.<locals>.Outer.Inner' object"):
        vesk.EventReader(Outer.Inner(), "WD1")


def test_unreadable_type_name():
    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise RuntimeError("no name")
            return super().__getattribute__(name)

    with pytest.raises(TypeError) as caught:
        vesk.EventReader(Meta("Odd", (), {})(), "WD1")
    assert caught.value.args == ("argument 'path': '<failed to extract type name>' object cannot be cast as 'str'",)


@pytest.mark.parametrize("path, reader_type", [("/tmp/\udcff", "WD1"), ("/no/such/file", "WD\udcff")])
def test_lone_surrogates_raise_the_interpreters_encode_error(path, reader_type):
    with pytest.raises(UnicodeEncodeError) as caught:
        vesk.EventReader(path, reader_type)
    assert caught.value.encoding == "utf-8"


def test_nul_byte_in_path(wd1_file, no_descriptor_leak):
    with pytest.raises(OSError) as caught:
        vesk.EventReader(wd1_file + "\0tail", "WD1")
    assert type(caught.value) is OSError
    assert caught.value.args == ("file name contained an unexpected NUL byte",)
    assert caught.value.errno is None


@pytest.mark.parametrize("reader_type", ["WD1", "WD2", "nonsense"])
@pytest.mark.parametrize("path", ["/no/such/file", ""])
def test_missing_file_is_reported_before_the_reader_type(path, reader_type):
    with pytest.raises(FileNotFoundError) as caught:
        vesk.EventReader(path, reader_type)
    assert caught.value.args == (os_text(errno.ENOENT),)
    assert caught.value.errno is None and caught.value.strerror is None and caught.value.filename is None


def test_not_a_directory(wd1_file):
    with pytest.raises(NotADirectoryError) as caught:
        vesk.EventReader(wd1_file + "/below", "WD1")
    assert str(caught.value) == os_text(errno.ENOTDIR)


def test_unreadable_file():
    """Root reads every file, so as root the check runs in a child that drops privileges."""
    import shutil
    import tempfile
    folder = tempfile.mkdtemp()
    try:
        os.chmod(folder, 0o755)
        target = os.path.join(folder, "locked.wd1")
        open(target, "wb").close()
        os.chmod(target, 0)
        drop = "os.setgid(65534); os.setuid(65534)" if os.geteuid() == 0 else ""
        result = run_python(f"""
            import os, vesk
            {drop}
            try:
                vesk.EventReader({target!r}, "WD1")
            except PermissionError as error:
                print(repr(error.args), error.errno)
        """)
    finally:
        shutil.rmtree(folder)
    assert result.stdout.strip() == f"{(os_text(errno.EACCES),)!r} None"


@pytest.mark.parametrize("number, exception", [
    (errno.EPERM, PermissionError), (errno.EACCES, PermissionError),
    (errno.ENOENT, FileNotFoundError),
    (errno.EAGAIN, BlockingIOError), (errno.ENOMEM, MemoryError), (errno.EEXIST, FileExistsError),
    (errno.ENOTDIR, NotADirectoryError), (errno.EISDIR, IsADirectoryError),
    (errno.EPIPE, BrokenPipeError), (errno.ECONNABORTED, ConnectionAbortedError),
    (errno.ECONNRESET, ConnectionResetError), (errno.ETIMEDOUT, TimeoutError),
    (errno.ECONNREFUSED, ConnectionRefusedError), (errno.ELOOP, OSError),
    (errno.ENAMETOOLONG, OSError), (errno.EMFILE, OSError),
])
def test_open_errors_map_to_exception_classes(number, exception, open_failure):
    caught = open_failure(number)
    assert type(caught) is exception
    assert caught.args == (os_text(number),)


@pytest.fixture
def open_failure(fault_shim):
    """Constructs a reader in a child whose open() fails with a chosen error number."""

    def fail_with(number):
        result = run_python("""
            import json, vesk
            try:
                vesk.EventReader("/anything", "WD1")
            except BaseException as error:
                print(json.dumps([type(error).__name__, list(error.args), getattr(error, "errno", None)]))
        """, env=fault_shim.environment(open_errno=number))
        name, args, error_number = json.loads(result.stdout)
        assert error_number is None
        return getattr(builtins, name)(*args)

    return fail_with


def test_interrupted_open_is_retried(fault_shim, write_file):
    path = write_file(wd1_run(2))
    result = run_python(f"""
        import vesk
        print(len(list(vesk.EventReader({path!r}, "WD1"))))
    """, env=fault_shim.environment(path, open_eintr=3))
    assert result.stdout.strip() == "2"


@pytest.mark.parametrize("reader_type", ["wd1", "WD1 ", "", "WD3", "WD", "WD12", "w\u00e9"])
def test_unknown_reader_type_closes_the_file(reader_type, wd1_file):
    before = open_descriptors()
    with pytest.raises(ValueError) as caught:
        vesk.EventReader(wd1_file, reader_type)
    assert caught.value.args == (f"unknown reader type '{reader_type}', expected 'WD1' or 'WD2'",)
    assert open_descriptors() == before


def test_reader_holds_its_file_until_the_last_reference_goes(wd1_file):
    before = open_descriptors()
    reader = vesk.EventReader(wd1_file, "WD1")
    assert open_descriptors() == before + 1
    other = reader
    del reader
    assert open_descriptors() == before + 1
    del other
    assert open_descriptors() == before


def test_descriptor_is_close_on_exec(wd1_file):
    import fcntl
    reader = vesk.EventReader(wd1_file, "WD1")
    (fd,) = [int(fd) for fd in os.listdir("/proc/self/fd")
             if os.path.realpath(f"/proc/self/fd/{fd}") == os.path.realpath(wd1_file)]
    assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    assert fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDONLY
    del reader


def test_empty_file(write_file, no_descriptor_leak):
    path = write_file(b"")
    assert list(vesk.EventReader(path, "WD1")) == []
    with pytest.raises(OSError) as caught:
        vesk.EventReader(path, "WD2")
    assert type(caught.value) is OSError
    assert caught.value.args == ("failed to fill whole buffer",)
    assert caught.value.errno is None


def test_directory(tmp_path, no_descriptor_leak):
    assert list(vesk.EventReader(str(tmp_path), "WD1")) == []
    with pytest.raises(OSError) as caught:
        vesk.EventReader(str(tmp_path), "WD2")
    assert type(caught.value) is OSError
    assert caught.value.args == (os_text(errno.EISDIR),)


@pytest.mark.parametrize("content", [
    b"x" * 27,                                          # shorter than one header
    wd2_run(1, channels=2),                             # one multi-channel record only
    wd2_run(2, channels=2)[:60 + 27],                   # ends inside the second header
    wd2_record([0.0] * 8, samples=4, channels=2)[:40],  # ends inside the first payload
])
def test_wd2_file_too_short_for_the_layout_probe(content, write_file, no_descriptor_leak):
    with pytest.raises(OSError) as caught:
        vesk.EventReader(write_file(content), "WD2")
    assert type(caught.value) is OSError
    assert caught.value.args == ("failed to fill whole buffer",)


def test_wd2_on_a_pipe_fails_at_the_rewind(fifo_feeder, no_descriptor_leak):
    with fifo_feeder(wd2_run(3, channels=2)) as fifo:
        with pytest.raises(OSError) as caught:
            vesk.EventReader(fifo, "WD2")
    assert type(caught.value) is OSError
    assert caught.value.args == (os_text(errno.ESPIPE),)


def test_wd1_reads_from_a_pipe(fifo_feeder):
    with fifo_feeder(wd1_run(3)) as fifo:
        events = list(vesk.EventReader(fifo, "WD1"))
    assert [event["event_counter"] for event in events] == [0, 1, 2]
