"""The API reference's listing of vesk_arrays, written from the package's __all__
when the documentation is built, so that every public name has a page."""

import inspect

SECTIONS = (
    ("Functions", lambda value: callable(value) and not inspect.isclass(value)),
    ("Errors and warnings", lambda value: inspect.isclass(value) and issubclass(value, BaseException)),
    ("Classes", lambda value: inspect.isclass(value) and not issubclass(value, BaseException)),
)


def listing(module):
    """The reStructuredText of the module's page: its docstring and one table per kind of name."""
    unplaced = [name for name in module.__all__
                if not any(belongs(getattr(module, name)) for _, belongs in SECTIONS)]
    if unplaced:
        raise ValueError(f"no section of the API reference takes {unplaced}: add one to SECTIONS")
    lines = [module.__name__, "=" * len(module.__name__), "",
             f".. automodule:: {module.__name__}", "", f".. currentmodule:: {module.__name__}", ""]
    for title, belongs in SECTIONS:
        names = [name for name in module.__all__ if belongs(getattr(module, name))]
        if names:
            lines += [title, "-" * len(title), "", ".. autosummary::", "   :toctree: generated", ""]
            lines += [f"   {name}" for name in names] + [""]
    return "\n".join(lines)


def write_listing(path, module):
    text = listing(module)
    try:
        with open(path, encoding="utf-8") as file:
            if file.read() == text:
                return  # unchanged: Sphinx need not read it again
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)

