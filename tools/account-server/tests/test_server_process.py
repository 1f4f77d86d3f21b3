"""The server as a process: start-up output, loopback binding, stopping on SIGTERM, logs,
the state directory, the optional control interface and https."""

import datetime
import ipaddress
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import PASSWORD, SERVER_SCRIPT, ServerProcess, wait_for_waiting_polls
from test_devices_and_ca import make_csr


@pytest.fixture
def started():
    processes = []

    def start(*args):
        process = ServerProcess(*args)
        processes.append(process)
        return process

    yield start
    for process in processes:
        process.kill()


def listening_addresses(port):
    """Local addresses of listening TCP sockets on the port, from /proc/net/tcp{,6}."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            next(rows)
            for row in rows:
                local, state = row.split()[1], row.split()[3]
                address, port_hex = local.split(":")
                if state == "0A" and int(port_hex, 16) == port:
                    found.append(address)
    return found


def test_prints_its_base_address_and_listens_only_on_loopback(started):
    process = started()
    assert process.base_url.startswith("http://127.0.0.1:")
    port = int(process.base_url.rsplit(":", 1)[1])
    assert port > 0
    assert listening_addresses(port) == ["0100007F"]


def test_demo_account_and_invite_are_printed_and_usable(started):
    process = started("--demo-user", "demo", "--demo-password", "demo password", "--invite")
    lines = [process.read_stdout_line() for _ in range(3)]
    assert lines[0].strip() == "demo user: demo"
    assert lines[1].strip() == "demo password: demo password"
    invite = lines[2].strip().removeprefix("invite: ")
    client = process.client()
    token = client.post("/auth/login", {"username": "demo", "password": "demo password"})
    me = client.with_token(token.json()["token"]).get("/auth/me").json()
    assert me["admin"] is True
    registered = client.post("/auth/register", {"invite": invite, "password": PASSWORD,
                                                "username": "newcomer"})
    assert registered.status == 200


def _long_polls(process, token):
    """Three event long polls, parked in the server; the stop must end them."""
    poller = process.client().with_token(token)
    outcome = []

    def poll():
        try:
            outcome.append(poller.get("/events?after=0&wait=25", timeout=30))
        except Exception as error:  # the connection may also just close
            outcome.append(error)

    threads = [threading.Thread(target=poll) for _ in range(3)]
    for thread in threads:
        thread.start()
    wait_for_waiting_polls(process.client(), 3)

    def check():
        for thread in threads:
            thread.join(5)
            assert not thread.is_alive()
        assert len(outcome) == 3
    return check


def _raw_connection(process, request=b"", receive_buffer=None):
    host, port = process.base_url.removeprefix("http://").rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect((host, int(port)))
    if request:
        sock.sendall(request)
    return sock


def _idle_keep_alive(process, token):
    """A connection that has had its answer and stays open for the next request."""
    sock = _raw_connection(process, b"GET /api/v1/auth/me HTTP/1.1\r\nHost: t\r\n"
                           b"Authorization: Bearer " + token.encode() + b"\r\n\r\n")
    assert sock.recv(65536).startswith(b"HTTP/1.1 200")
    return lambda: sock.close()


def _half_sent_chunk(process, token):
    """A chunk whose body stops after its first bytes."""
    session = process.client().with_token(token).post("/uploads", {
        "client_request_id": str(uuid.uuid4()), "filename": "a.bin",
        "mime": "application/octet-stream", "size_bytes": 1_000_000, "temporary": False,
        "title": None, "transfer_id": None}).json()
    sock = _raw_connection(
        process, f"PUT /api/v1/uploads/{session['upload_id']}?offset=0 HTTP/1.1\r\nHost: t\r\n"
        f"Authorization: Bearer {token}\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: 1000000\r\n\r\n".encode() + b"x" * 1000)
    return lambda: sock.close()


def _hanging_fault(process, token):
    """A request that the control interface holds until the server stops."""
    process.client().control("POST", "/faults", {"path": "/auth/me", "hang": True})
    sock = _raw_connection(process, b"GET /api/v1/auth/me HTTP/1.1\r\nHost: t\r\n"
                           b"Authorization: Bearer " + token.encode() + b"\r\n\r\n")
    return lambda: sock.close()


def _stalled_download(process, token):
    """A download whose reader stopped reading: the server is stuck writing it."""
    client = process.client().with_token(token)
    size = 8_000_000
    session = client.post("/uploads", {
        "client_request_id": str(uuid.uuid4()), "filename": "big.bin",
        "mime": "application/octet-stream", "size_bytes": size, "temporary": False,
        "title": None, "transfer_id": None}).json()
    for offset in range(0, size, 1_000_000):
        reply = client.put(f"/uploads/{session['upload_id']}?offset={offset}",
                           body=b"x" * 1_000_000)
        assert reply.status == 200, reply
    item = client.post(f"/uploads/{session['upload_id']}/complete", {}).json()
    sock = _raw_connection(process, f"GET /api/v1/items/{item['id']}/download HTTP/1.1\r\n"
                           f"Host: t\r\nAuthorization: Bearer {token}\r\n\r\n".encode(),
                           receive_buffer=4096)
    assert sock.recv(100).startswith(b"HTTP/1.1 200")
    return lambda: sock.close()


@pytest.mark.parametrize("open_connections", [
    _long_polls, _idle_keep_alive, _half_sent_chunk, _hanging_fault, _stalled_download])
def test_sigterm_ends_open_requests_and_exits_within_a_second(started, open_connections):
    process = started("--test-control", "--demo-user", "demo", "--demo-password",
                      "demo password")
    token = process.client().post("/auth/login", {"username": "demo",
                                                  "password": "demo password"}).json()["token"]
    finish = open_connections(process, token)
    elapsed = process.stop(timeout=5)
    assert elapsed < 1.0
    assert process.proc.returncode == 0
    finish()


def test_control_interface_is_absent_without_the_flag(started):
    process = started()
    client = process.client()
    for method, path in [("POST", "/_test/reset"), ("POST", "/_test/users"),
                         ("GET", "/_test/health")]:
        reply = client.request(method, path, body=b"{}", api=False)
        assert reply.status == 404


def test_logs_carry_no_tokens_passwords_or_keys(started):
    process = started("--log-level", "info", "--invite", "--demo-user", "demo",
                      "--demo-password", "demo secret pw")
    invite = None
    for _ in range(3):
        line = process.read_stdout_line()
        if line.startswith("invite: "):
            invite = line.strip().removeprefix("invite: ")
    client = process.client()
    registered = client.post("/auth/register", {"invite": invite, "password": "hunter2 secret",
                                                "username": "carol"}).json()
    token = registered["token"]
    carol = client.with_token(token)
    login = client.post("/auth/login", {"username": "demo", "password": "demo secret pw"})
    demo_token = login.json()["token"]
    _, csr_pem = make_csr()
    enrollment = carol.post("/devices/enroll", {"device_id": str(uuid.uuid4()),
                                                "csr_pem": csr_pem}).json()
    carol.get("/auth/me")
    shared = carol.post("/items", {"client_request_id": "r", "temporary": False, "text": "t",
                                   "title": None, "transfer_id": None}).json()
    now = carol.get("/devices/trust").json()["server_time"]
    share = carol.post("/shares", {"item_ids": [shared["id"]], "password": "share password",
                                   "expires_at": now + 60}).json()
    client.request("GET", share["path"], api=False)
    process.stop()
    logs = process.stderr_text()
    assert "POST /api/v1/auth/register 200" in logs
    assert "GET /s/*** 401" in logs
    for secret in [invite, "hunter2 secret", token, "demo secret pw", demo_token,
                   share["token"], "share password",
                   "BEGIN CERTIFICATE", "PRIVATE KEY", csr_pem.splitlines()[1],
                   enrollment["certificate_pem"].splitlines()[1]]:
        assert secret not in logs


def test_state_directory_keeps_accounts_contents_and_the_ca(started, tmp_path):
    state_dir = tmp_path / "state"
    first = started("--state-dir", str(state_dir), "--demo-user", "demo", "--demo-password",
                    "demo password")
    client = first.client()
    token = client.post("/auth/login", {"username": "demo",
                                        "password": "demo password"}).json()["token"]
    demo = client.with_token(token)
    item = demo.post("/items", {"client_request_id": "r", "temporary": False,
                                "text": "remember me", "title": None,
                                "transfer_id": None}).json()
    trust = demo.get("/devices/trust").json()
    cursor = demo.get("/events?after=0&wait=0").json()["cursor"]
    first.stop()

    second = started("--state-dir", str(state_dir))
    again = second.client().with_token(token)
    assert again.get(f"/items/{item['id']}").json()["text"] == "remember me"
    after = again.get("/devices/trust").json()
    assert (after["instance_id"], after["ca_pem"]) == (trust["instance_id"], trust["ca_pem"])
    again.post("/items", {"client_request_id": "s", "temporary": False, "text": "new",
                          "title": None, "transfer_id": None})
    newer = again.get(f"/events?after={cursor}&wait=0").json()["events"]
    assert len(newer) == 1 and newer[0]["cursor"] > cursor
    assert (state_dir / "ca-key.pem").stat().st_mode & 0o077 == 0


def make_tls_certificate(tmp_path):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = tmp_path / "tls.pem", tmp_path / "tls-key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


@pytest.mark.parametrize("url_host", ["127.0.0.1", "localhost"])
def test_tls_mode_serves_https(started, tmp_path, url_host):
    cert_path, key_path = make_tls_certificate(tmp_path)
    process = started("--tls", str(cert_path), str(key_path), "--url-host", url_host)
    assert process.base_url.startswith(f"https://{url_host}:")
    context = ssl.create_default_context(cafile=str(cert_path))
    reply = process.client(ssl_context=context).get("/capabilities")
    assert reply.status == 401 and reply.message == "登录已失效，请重新登录"


@pytest.mark.parametrize("address, host, table_address", [
    ("127.0.0.2", "127.0.0.2", "0200007F"),
    ("::1", "[::1]", "00000000000000000000000001000000"),
])
def test_listen_address_binds_that_address_and_names_it(started, address, host, table_address):
    process = started("--listen-address", address)
    assert process.base_url.startswith(f"http://{host}:")
    port = int(process.base_url.rsplit(":", 1)[1])
    assert listening_addresses(port) == [table_address]
    assert process.client().get("/auth/me").status == 401


@pytest.mark.parametrize("args", [
    ("--listen-address", "not an address"),
    ("--listen-address", "127.0.0.2", "--url-host", "localhost"),
])
def test_listen_address_refuses_what_it_cannot_use(args):
    result = subprocess.run([sys.executable, str(SERVER_SCRIPT), *args], capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 2
    assert "--listen-address" in result.stderr
