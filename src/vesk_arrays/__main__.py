"""`python -m vesk_arrays FILE...`: a summary of each event file (see `--help`)."""

import sys

from ._cli import main

sys.exit(main(prog="python -m vesk_arrays"))
