"""The module and the class as Python code sees them, and what happens at import."""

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


def test_second_interpreter_cannot_import():
    result = run_python("""
        import vesk
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        interp = interpreters.create()
        try:
            # Older interpreters raise the failure; newer ones return a snapshot of it.
            failure = interpreters.run_string(interp, "import vesk")
        except Exception as error:
            print("refused:", error)
        else:
            print(f"refused: {failure.type.__name__}: {failure.msg}" if failure else "imported")
        assert vesk.EventReader.__name__ == "EventReader"
    """)
    assert "refused" in result.stdout and "ImportError" in result.stdout, result.stdout
