"""`python -m vesk_arrays [COMMAND] ...`: the command line (see `--help`)."""

import sys

from ._cli import main

sys.exit(main(prog="python -m vesk_arrays"))
