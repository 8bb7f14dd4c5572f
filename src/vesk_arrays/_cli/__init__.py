"""The command line `vesk-arrays`: without a command name, a summary of each event
file (`summarize`); the first argument may name another command instead.
"""

from __future__ import annotations

import importlib
import sys
from typing import Callable, Sequence

# What a command says of a file whose extension does not tell its format.
FORMAT_ADVICE = "pass --format WD1 or --format WD2"

# Command name -> the module of this package whose `main(argv, prog)` runs it.
COMMANDS: dict[str, str] = {
    "summarize": "summarize",
    "pulses": "pulses",
    "convert": "convert",
}


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    prog = prog or "vesk-arrays"
    if arguments and arguments[0] in COMMANDS:
        name = arguments.pop(0)
        return command(name)(arguments, f"{prog} {name}")
    return command("summarize")(arguments, prog)


def command(name: str) -> Callable[[Sequence[str], str], int]:
    """The `main` of a command, imported only when it runs."""
    module = importlib.import_module(f".{COMMANDS[name]}", __name__)
    return module.main  # type: ignore[no-any-return]
