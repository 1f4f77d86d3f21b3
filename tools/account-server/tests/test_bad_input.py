"""Malformed requests get a clear 4xx with a JSON message, never a 500, and change nothing."""

import itertools
import json
import re
import sys
import uuid
from pathlib import Path

import pytest

from test_items import post_text

MALFORMED_BODIES = [
    b"",
    b"{",
    b"[]",
    b"null",
    b'"text"',
    b"12",
    b"\xff\xfe{}",
    b'{"a": 1, "a": 2}',
    b'{"x": NaN}',
    b'{"x": Infinity}',
    b'{"x": "\\ud800"}',
    b"[" * 100000 + b"]" * 100000,
    b'{"x": ' + b"[" * 200 + b"]" * 200 + b"}",
    b'{"username": "a"} trailing',
]

JSON_ROUTES = [
    ("POST", "/auth/login"), ("POST", "/auth/register"), ("POST", "/auth/reset"),
    ("POST", "/items"), ("POST", "/uploads"), ("POST", "/folders"), ("POST", "/shares"),
    ("POST", "/devices/enroll"), ("POST", "/devices/lan-presence/challenge"),
    ("PUT", "/devices/lan-presence"), ("POST", "/admin/invites"),
]


def snapshot(api):
    return (api.control("GET", "/items"), api.control("GET", "/uploads"),
            api.control("GET", "/enrollments"), api.control("GET", "/presence"))


def check_refusal(reply):
    assert 400 <= reply.status < 500, reply
    assert reply.headers["Content-Type"].startswith("application/json")
    body = reply.json()
    assert isinstance(body["message"], str) and body["message"]


def test_malformed_json_bodies_are_refused_on_every_json_route(api):
    admin = api.create_user("root", admin=True)
    before = snapshot(api)
    for method, path in JSON_ROUTES:
        for body in MALFORMED_BODIES:
            if body == b"" and path == "/admin/invites":
                continue  # an empty body is the invite route's empty request
            reply = admin.request(method, path, body=body,
                                  headers={"Content-Type": "application/json"})
            check_refusal(reply)
    assert snapshot(api) == before


@pytest.mark.parametrize("body", [
    {"client_request_id": 5, "text": "x"},
    {"client_request_id": "a", "text": ["x"]},
    {"client_request_id": "a", "text": "x", "transfer_id": 1},
    {"client_request_id": "a", "text": "x", "temporary": 1},
    {"client_request_id": None, "text": "x"},
    {"text": "x"},
])
def test_wrong_types_in_a_text_item_are_refused(alice, api, body):
    reply = alice.post("/items", body)
    check_refusal(reply)
    assert reply.status == 400
    assert api.control("GET", "/items") == []


def test_integers_outside_64_bits_are_refused(alice):
    item = post_text(alice, "x")
    reply = alice.request("PATCH", f"/items/{item['id']}",
                          body=b'{"expected_version": 99999999999999999999, "text": "y"}')
    check_refusal(reply)
    reply = alice.request("PATCH", f"/items/{item['id']}",
                          body=b'{"expected_version": 1.0, "text": "y"}')
    check_refusal(reply)
    assert alice.get(f"/items/{item['id']}").json()["version"] == 1


def test_body_over_the_json_limit_is_refused_with_413(alice, api):
    big = json.dumps({"client_request_id": "a", "text": "x" * (17 * 1024 * 1024)}).encode()
    reply = alice.request("POST", "/items", body=big,
                          headers={"Content-Type": "application/json"})
    assert reply.status == 413 and reply.message == "请求内容过大"
    assert api.control("GET", "/items") == []


def test_a_text_of_a_million_escaped_characters_fits_the_body_limit(alice):
    text = "\u0001" * 1_000_000
    reply = alice.post("/items", {"client_request_id": "a", "temporary": False, "text": text,
                                  "title": None, "transfer_id": None})
    assert reply.status == 201 and reply.json()["size_bytes"] == 1_000_000


def test_unknown_paths_and_methods_get_json_refusals(alice):
    for method, path in [("GET", "/nothing"), ("GET", "/items/a/b/c"), ("POST", "/auth/me"),
                         ("DELETE", "/capabilities"), ("PUT", "/items")]:
        reply = alice.request(method, path)
        check_refusal(reply)
        assert reply.status in (404, 405), (method, path, reply)
    assert alice.request("GET", "/nothing").message == "未知的接口"
    assert alice.request("POST", "/auth/me").message == "不支持的请求方式"
    outside = alice.request("GET", "/other", api=False)
    check_refusal(outside)


@pytest.mark.parametrize("path", [
    "/items/..%2F..%2Fetc", "/items/%00", "/items/%ff", "/items/" + "x" * 5000,
    "/saves/%2e%2e", "/uploads/..%2Fx/complete",
])
def test_odd_ids_in_paths_are_not_found(alice, path):
    reply = alice.request("GET" if "complete" not in path else "POST", path)
    check_refusal(reply)


def test_test_control_is_refused_with_malformed_bodies(api):
    for path in ["/_test/users", "/_test/faults", "/_test/clock", "/_test/events"]:
        reply = api.request("POST", path, body=b"{", api=False)
        check_refusal(reply)


def api_routes():
    """Every (method, path template) the server serves outside the control interface."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from accountserver.app import make_app
    from accountserver.state import State
    state = State()
    try:
        app = make_app(state)
        return sorted({(r.method, r.resource.canonical) for r in app.router.routes()})
    finally:
        state.close()


JUNK_BODIES = [b"", b"{}", b"[]", b"nul", b'{"x": 1}',
               json.dumps({key: value for key in (
                   "username", "password", "invite", "reset_token", "client_request_id", "text",
                   "title", "transfer_id", "temporary", "filename", "mime", "size_bytes",
                   "expected_version", "folder_id", "request_id", "name", "item_ids",
                   "expires_at", "enabled", "admin", "device_id", "csr_pem", "protocol",
                   "certificate_pem", "endpoints", "challenge_id", "signature_hex",
                   "default_name", "platform", "os_version", "app_version", "addresses")
                   for value in [{"nested": [1]}]}).encode()]
JUNK_QUERY = ("?after=x&wait=-5&offset=1e3&cursor=%00&device_id=..&q=%ff&inbox=maybe"
              "&certificate_serial=ZZ&challenge_id=1&temporary_only=0&limit=-1")


def test_no_route_answers_junk_with_a_server_error(api):
    admin = api.create_user("root", admin=True)
    other = api.create_user("other")
    item = post_text(admin, "real item")
    folder = admin.post("/folders", {"name": "F"}).json()
    values = {"item_id": [item["id"], "x"], "folder_id": [folder["id"], "x"],
              "user_id": [other.get("/auth/me").json()["id"], "x"],
              "upload_id": ["x"], "request_id": ["x"], "share_id": ["x"], "token": ["x"],
              "device_id": [str(uuid.uuid4()), "x"]}
    for method, template in api_routes():
        names = re.findall(r"{(\w+)}", template)
        choices = [values[name] for name in names]
        for combination in itertools.product(*choices) if choices else [()]:
            path = template
            for name, value in zip(names, combination):
                path = path.replace("{" + name + "}", value)
            for query in ("", JUNK_QUERY):
                for body in JUNK_BODIES if method not in ("GET", "HEAD") else [b""]:
                    reply = admin.request(method, path + query, body=body, api=False,
                                          headers={"Authorization": "Bearer " + admin.token})
                    assert reply.status < 500, (method, path + query, body[:40], reply)
