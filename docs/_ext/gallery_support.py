"""How the gallery runs the examples: as the programs they are, from the command
line each is shown with, and with the pictures they write to files.

sphinx-gallery runs a script's code without the names a program run by Python
has (``__file__``, the module docstring as ``__doc__``) and with no arguments;
the examples use both, so ``command_line`` gives them back before each run.
"""

import ast
import glob
import os
import re
import shutil
import tempfile

from sphinx_gallery.scrapers import figure_rst

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "examples", "data")
# Where the examples write their pictures and files during the build.
OUTPUT = tempfile.mkdtemp(prefix="vesk-gallery-")
PICTURES = os.path.join(OUTPUT, "pictures")
os.makedirs(PICTURES)

ARGUMENTS = {
    "read_events.py": ["--plot", os.path.join(PICTURES, "events.png")],
    "event_by_event.py": [os.path.join(DATA, "run_0001.wd1"), "--threshold", "1500"],
    # Into a folder of its own: the bundled runs stay as they are.
    "make_sample_data.py": [os.path.join(OUTPUT, "data")],
}


def command_line(gallery_conf, script_vars):
    """The arguments of an example's run, after giving it the names of a program."""
    source = script_vars["src_file"]
    with open(source, encoding="utf-8") as file:
        docstring = ast.get_docstring(ast.parse(file.read()), clean=False)
    script_vars["example_globals"].update({"__file__": source, "__doc__": docstring})
    return ARGUMENTS.get(os.path.basename(source), [])


def written_pictures(block, block_vars, gallery_conf):
    """The pictures a block of an example wrote, moved to the gallery's images."""
    shown = []
    for picture in sorted(glob.glob(os.path.join(PICTURES, "*.png"))):
        destination = str(next(block_vars["image_path_iterator"]))
        shutil.move(picture, destination)
        shown.append(destination)
    return figure_rst(shown, gallery_conf["src_dir"]) if shown else ""


# An example's docstring shows its command lines indented, as --help text shows
# them; reStructuredText would read them as a quotation and run them together.
COMMAND_LINES = re.compile(r"\n\n((?:    python .*\n)+)")


def command_lines_as_shell(app, docname, source):
    """Sphinx's source-read handler: a gallery page's command lines as shell blocks."""
    if docname.startswith(app.config.sphinx_gallery_conf["gallery_dirs"] + "/"):
        source[0] = COMMAND_LINES.sub(lambda found: "\n\n.. code-block:: shell\n\n" + found.group(1), source[0])
