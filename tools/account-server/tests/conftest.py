"""Fixtures: the server runs as a child process on 127.0.0.1 with a free port, and tests talk
to it over HTTP like any client would."""

import http.client
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

SERVER_SCRIPT = Path(__file__).resolve().parents[1] / "server.py"
ADDRESS_LINE = "account server listening on "
PASSWORD = "correct horse battery"


def wait_for(condition, timeout=10, what="the condition"):
    """Polls `condition` until it returns a true value, which it returns; fails after
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def wait_for_waiting_polls(client, count):
    """Waits until `count` event long polls are parked in the server (control interface)."""
    wait_for(lambda: client.control("GET", "/health")["waiting_polls"] == count,
             what=f"{count} waiting long polls")


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def message(self):
        return self.json()["message"]

    def __repr__(self):
        return f"<Response {self.status} {self.body[:200]!r}>"


class Client:
    """A tiny HTTP/1.1 client: one connection per request, bodies read whole."""

    def __init__(self, base_url, token=None, ssl_context=None):
        parsed = urllib.parse.urlsplit(base_url)
        self.scheme = parsed.scheme
        self.host = parsed.hostname
        self.port = parsed.port
        self.token = token
        self.ssl_context = ssl_context

    def with_token(self, token):
        return Client(f"{self.scheme}://{self.host}:{self.port}", token, self.ssl_context)

    def request(self, method, path, json_body=None, body=None, headers=None, timeout=30,
                api=True):
        if self.scheme == "https":
            conn = http.client.HTTPSConnection(self.host, self.port, timeout=timeout,
                                               context=self.ssl_context)
        else:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        all_headers = dict(headers or {})
        if self.token is not None and api:
            all_headers.setdefault("Authorization", "Bearer " + self.token)
        if json_body is not None:
            body = json.dumps(json_body).encode("utf-8")
            all_headers.setdefault("Content-Type", "application/json")
        full_path = ("/api/v1" + path) if api else path
        try:
            conn.request(method, full_path, body=body, headers=all_headers)
            reply = conn.getresponse()
            data = reply.read()
            return Response(reply.status, reply.headers, data)
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, json_body=None, **kw):
        return self.request("POST", path, json_body=json_body, **kw)

    def put(self, path, json_body=None, **kw):
        return self.request("PUT", path, json_body=json_body, **kw)

    def patch(self, path, json_body=None, **kw):
        return self.request("PATCH", path, json_body=json_body, **kw)

    def delete(self, path, **kw):
        return self.request("DELETE", path, **kw)

    # ----- the control interface

    def control(self, method, path, json_body=None):
        reply = self.request(method, "/_test" + path, json_body=json_body, api=False)
        assert reply.status < 300, reply
        return reply.json()

    def create_user(self, username, password=PASSWORD, admin=False):
        self.control("POST", "/users", {"username": username, "password": password,
                                        "admin": admin})
        return self.sign_in(username, password)

    def sign_in(self, username, password=PASSWORD):
        reply = self.post("/auth/login", {"username": username, "password": password})
        assert reply.status == 200, reply
        return self.with_token(reply.json()["token"])


class ServerProcess:
    def __init__(self, *args, start_timeout=15):
        self.args = [sys.executable, str(SERVER_SCRIPT), "--port", "0", *args]
        # Standard error goes to a file so that a chatty server can never block on a full pipe.
        self.stderr_file = tempfile.TemporaryFile(mode="w+", encoding="utf-8")
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.stderr_file,
                                     text=True, start_new_session=True)
        # A reader thread hands the output over line by line (a buffered pipe and select() do
        # not mix: several lines may already sit in the reader's buffer).
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        line = self.read_stdout_line(start_timeout)
        if line is None or not line.startswith(ADDRESS_LINE):
            self.kill()
            raise RuntimeError(f"server did not start ({line!r}): " + self.stderr_text())
        self.base_url = line[len(ADDRESS_LINE):].strip()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def read_stdout_line(self, timeout=5):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def client(self, ssl_context=None):
        return Client(self.base_url, ssl_context=ssl_context)

    def stop(self, timeout=10):
        """Sends SIGTERM and waits; returns the seconds it took the process to end."""
        if self.proc.poll() is not None:
            return 0.0
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout)
        return time.monotonic() - started

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.fixture(scope="session")
def server():
    process = ServerProcess("--test-control", "--log-level", "warning")
    yield process
    try:
        process.stop()
    finally:
        process.kill()
    # No request of the whole run may have failed inside the server.
    logs = process.stderr_text()
    assert "Traceback" not in logs and "unexpected failure" not in logs, logs[-4000:]


@pytest.fixture
def api(server):
    """A client of a freshly reset server (no token)."""
    client = server.client()
    client.control("POST", "/reset")
    return client


@pytest.fixture
def alice(api):
    return api.create_user("alice")


@pytest.fixture
def bob(api):
    return api.create_user("bob")
