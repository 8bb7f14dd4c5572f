import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest


@pytest.fixture
def write_file(tmp_path):
    """Writes bytes to a fresh file and returns its path as a str."""
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = tmp_path / (name or f"events-{next(counter)}.bin")
        path.write_bytes(content)
        return str(path)

    return write


@pytest.fixture
def fifo_feeder(tmp_path):
    """A named pipe that a child process fills with given bytes.

    Opening a pipe blocks until a writer comes, with the interpreter lock held, so
    the writer must be another process, not a thread.
    """
    import contextlib

    @contextlib.contextmanager
    def feed(content):
        fifo = tmp_path / f"pipe-{len(list(tmp_path.iterdir()))}"
        os.mkfifo(fifo)
        source = tmp_path / f"{fifo.name}.bytes"
        source.write_bytes(content)
        env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
        writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", str(source), str(fifo)], env=env)
        try:
            yield str(fifo)
        finally:
            writer.wait(timeout=60)

    return feed


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_descriptor_leak():
    """Fails the test if it leaves more file descriptors open than it found."""
    before = open_descriptors()
    yield
    assert open_descriptors() == before


def run_python(code, env=None, cwd=None, check=True, argv=()):
    """Runs `code` in a fresh interpreter, with `argv` as sys.argv[1:], and returns the
    completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    completed = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *argv], capture_output=True,
                               text=True, env=full_env, cwd=cwd, timeout=120)
    if check and completed.returncode != 0:
        raise AssertionError(f"child failed ({completed.returncode}):\n{completed.stdout}\n{completed.stderr}")
    return completed


def interrupt_python(code, argv=(), env=None, settle=0.5, timeout=20):
    """Runs `code` in a fresh interpreter, sends it SIGINT `settle` seconds after it
    prints "calling" (time to be inside the call it makes next), and returns its
    (returncode, stdout, stderr), waiting at most `timeout` seconds for them."""
    child = subprocess.Popen([sys.executable, "-c", code, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env={**os.environ, **(env or {})})
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(settle)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    return child.returncode, out, err


def files_made_once(folder, make):
    """A function of (layout, case) that writes the (content, reader_type, channels)
    of `make(layout, case)` to a file in `folder` the first time it is asked for,
    and returns (path, reader_type, channels)."""
    made = {}

    def path_of(layout, case):
        if (layout, case) not in made:
            content, reader_type, channels = make(layout, case)
            path = folder / f"{layout}-{case}.bin".replace(" ", "_")
            path.write_bytes(content)
            made[layout, case] = (str(path), reader_type, channels)
        return made[layout, case]

    return path_of


class FaultShim:
    """A compiled LD_PRELOAD library that injects faults into one file's I/O."""

    def __init__(self, library):
        self.library = library

    def environment(self, path="", **settings):
        env = {"LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), self.library])),
               "FAULT_PATH": path or "/anything"}
        env.update({f"FAULT_{name.upper()}": str(value) for name, value in settings.items()})
        return env


@pytest.fixture(scope="session")
def fault_shim(tmp_path_factory):
    return FaultShim(build_shim(tmp_path_factory, "fault_shim"))


def build_shim(tmp_path_factory, name):
    """Compiles tests/<name>.c into a library to preload; returns its path."""
    source = os.path.join(os.path.dirname(__file__), name + ".c")
    library = str(tmp_path_factory.mktemp(name) / (name + ".so"))
    # The compiler is no Python: it runs without whatever sanitizer runtime the
    # tests themselves may have preloaded.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    subprocess.run([os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"],
                   check=True, env=env)
    return library
