"""Servers on 127.0.0.1 for the remote-input tests: a small HTTP server that
answers byte ranges and counts what it is asked, and moto's S3 server."""

import contextlib
import http.server
import re
import threading

import pytest

_RANGE = re.compile(r"bytes=(\d+)-(\d*)")


class _RangeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: without this, each response waits
    # for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def do_HEAD(self):
        self._answer(send_body=False)

    def do_GET(self):
        self._answer(send_body=True)

    def _answer(self, send_body):
        content = self.server.files.get(self.path.split("?")[0])
        if content is None:
            self.server.requests.append((self.command, self.path, None))
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        start, stop = 0, len(content)
        match = _RANGE.fullmatch(self.headers.get("Range", ""))
        if match:
            start = int(match.group(1))
            stop = min(int(match.group(2)) + 1 if match.group(2) else len(content), len(content))
        body = content[start:stop]
        self.server.requests.append((self.command, self.path, len(body) if send_body else None))
        self.send_response(206 if match else 200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(body)))
        if match:
            self.send_header("Content-Range", f"bytes {start}-{stop - 1}/{len(content)}")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def log_message(self, *args):
        pass


class RangeServer:
    """Serves `files` (URL path -> bytes) and records each request as
    (method, path, bytes sent or None)."""

    def __init__(self):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _RangeHandler)
        self._server.daemon_threads = True
        self._server.files = {}
        self._server.requests = []
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def files(self):
        return self._server.files

    @property
    def requests(self):
        return self._server.requests

    def url(self, path):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}{path}"

    def start(self):
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)


@contextlib.contextmanager
def range_server():
    server = RangeServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@contextlib.contextmanager
def moto_s3_server():
    """moto's S3 server on a free port; yields its endpoint URL."""
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield f"http://{host}:{port}"
    finally:
        server.stop()


@pytest.fixture(scope="session")
def http_server():
    pytest.importorskip("aiohttp")  # fsspec's HTTP filesystem
    with range_server() as server:
        yield server


@pytest.fixture(scope="session")
def s3_bucket():
    """An S3 filesystem (s3fs) over moto's server, with a bucket "runs", and its storage options."""
    pytest.importorskip("moto.server")
    s3fs = pytest.importorskip("s3fs")
    with moto_s3_server() as endpoint:
        options = {"key": "testing", "secret": "testing", "client_kwargs": {"endpoint_url": endpoint},
                   "config_kwargs": {"connect_timeout": 5, "read_timeout": 10, "retries": {"max_attempts": 1}}}
        fs = s3fs.S3FileSystem(**options)
        fs.mkdir("runs")
        yield fs, options
