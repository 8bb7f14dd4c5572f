"""The module and the class as Python code sees them, and what happens at import."""

import sys

import pytest

import vesk
from conftest import run_python


def test_module_offers_only_the_reader():
    assert vesk.__all__ == ["EventReader"]
    assert vesk.__doc__ == ""
    public = {name for name in dir(vesk) if not name.startswith("__")}
    assert public == {"EventReader"}


def test_class_properties():
    cls = vesk.EventReader
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == "EventReader"
    assert repr(cls) == "<class 'builtins.EventReader'>"
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == "(path, reader_type)"
    assert cls.__bases__ == (object,)
    assert "__init__" not in vars(cls) and "__repr__" not in vars(cls)


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (vesk.EventReader,), {})


def test_instances_have_no_dict_or_weak_references(write_file):
    reader = vesk.EventReader(write_file(b""), "WD1")
    with pytest.raises(AttributeError):
        reader.anything = 1
    import weakref
    with pytest.raises(TypeError):
        weakref.ref(reader)


def test_class_attributes_can_be_set():
    vesk.EventReader.note = "mutable"
    try:
        assert vesk.EventReader.note == "mutable"
    finally:
        del vesk.EventReader.note


def test_reimport_returns_the_same_module_and_class():
    run_python("""
        import sys, vesk
        first, cls = vesk, vesk.EventReader
        del sys.modules["vesk"]
        import vesk as again
        assert again is first and again.EventReader is cls
        assert again.__all__ == ["EventReader"]
    """)


def test_import_and_construction_load_no_numpy(tmp_path):
    path = tmp_path / "empty.wd1"
    path.write_bytes(b"")
    run_python(f"""
        import sys, vesk
        reader = vesk.EventReader({str(path)!r}, "WD1")
        assert list(reader) == []
        assert "numpy" not in sys.modules, "NumPy was loaded without an event"
    """)


# How a sub-interpreter is made and how it reports a failure depend on the version:
# before 3.12 every sub-interpreter shares the main one's settings, and the
# module's own guard refuses it; from 3.12 on the default one is isolated and the
# interpreter itself refuses a module of single-phase initialisation, while a
# legacy one still reaches the guard; from 3.13 on run_string returns the failure
# instead of raising it.
SUB_INTERPRETER_IMPORT = """
import sys, vesk
if sys.version_info >= (3, 13):
    import _interpreters as interpreters
    makers = {"legacy": lambda: interpreters.create("legacy"),
              "isolated": lambda: interpreters.create("isolated")}
elif sys.version_info >= (3, 12):
    import _xxsubinterpreters as interpreters
    makers = {"legacy": lambda: interpreters.create(isolated=False),
              "isolated": lambda: interpreters.create(isolated=True)}
else:
    import _xxsubinterpreters as interpreters
    makers = {"legacy": interpreters.create}

def import_in(interp):
    if sys.version_info >= (3, 13):
        failure = interpreters.run_string(interp, "import vesk")
        return f"{failure.type.__name__}: {failure.msg}" if failure else "imported"
    try:
        interpreters.run_string(interp, "import vesk")
    except interpreters.RunFailedError as error:
        return str(error).replace("<class 'ImportError'>", "ImportError")
    return "imported"

for name, make in makers.items():
    print(f"{name}: {import_in(make())}")
assert vesk.EventReader.__name__ == "EventReader"
"""


def test_second_interpreter_cannot_import():
    lines = run_python(SUB_INTERPRETER_IMPORT).stdout.splitlines()
    expected = ["legacy: ImportError: vesk does not support sub-interpreters"]
    if sys.version_info >= (3, 12):
        expected.append("isolated: ImportError: module vesk does not support loading in subinterpreters")
    assert lines == expected
