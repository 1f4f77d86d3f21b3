"""The /_test control interface that fixtures drive."""

import threading
import time

from conftest import wait_for, wait_for_waiting_polls
from test_events_and_saves import events
from test_items import post_text


def test_injected_status_and_body_answer_the_next_requests_then_stop(alice, api):
    api.control("POST", "/faults", {"path": "/capabilities", "status": 503, "count": 2,
                                    "body": {"message": 7}})
    for _ in range(2):
        reply = alice.get("/capabilities")
        assert reply.status == 503 and reply.json() == {"message": 7}
    assert alice.get("/capabilities").status == 200
    assert api.control("GET", "/faults") == []


def test_injected_fault_can_match_a_method_and_a_path_prefix(alice, api):
    api.control("POST", "/faults", {"path": "/api/v1/uploads/", "match": "prefix",
                                    "method": "PUT", "status": 500, "raw_body": "oops"})
    upload = alice.post("/uploads", {"client_request_id": "u", "filename": "a", "mime": None,
                                     "size_bytes": 1, "temporary": False, "title": None,
                                     "transfer_id": None})
    assert upload.status == 200
    reply = alice.put(f"/uploads/{upload.json()['upload_id']}?offset=0", body=b"1")
    assert reply.status == 500 and reply.body == b"oops"
    retry = alice.put(f"/uploads/{upload.json()['upload_id']}?offset=0", body=b"1")
    assert retry.json() == {"offset": 1}


def test_injected_empty_2xx_reply(alice, api):
    api.control("POST", "/faults", {"path": "/auth/me", "status": 200, "empty": True})
    reply = alice.get("/auth/me")
    assert reply.status == 200 and reply.body == b""


def test_injected_delay_holds_the_reply(alice, api):
    api.control("POST", "/faults", {"path": "/capabilities", "delay": 0.5})
    started = time.monotonic()
    assert alice.get("/capabilities").status == 200
    assert time.monotonic() - started >= 0.5


def test_injected_hang_never_answers(alice, api):
    api.control("POST", "/faults", {"path": "/capabilities", "hang": True})
    started = time.monotonic()
    try:
        alice.get("/capabilities", timeout=0.5)
        raise AssertionError("a hanging request was answered")
    except TimeoutError:
        pass
    assert time.monotonic() - started < 10
    assert alice.get("/capabilities").status == 200


def test_health_counts_the_requests_being_handled(alice, api):
    # Earlier tests of this server may have left hanging requests behind: count from here.
    before = api.control("GET", "/health")["open_requests"]
    api.control("POST", "/faults", {"path": "/capabilities", "delay": 0.5})
    replies = []
    thread = threading.Thread(target=lambda: replies.append(alice.get("/capabilities")))
    thread.start()
    wait_for(lambda: api.control("GET", "/health")["open_requests"] == before + 1,
             what="the delayed request")
    thread.join(10)
    assert [reply.status for reply in replies] == [200]
    assert api.control("GET", "/health")["open_requests"] == before


def test_received_requests_are_recorded(alice, api):
    api.request("DELETE", "/_test/requests", api=False)
    alice.get("/events?after=0&wait=0")
    logged = api.control("GET", "/requests")
    assert {"method": "GET", "path": "/api/v1/events", "query": "after=0&wait=0",
            "status": 200} in logged


def test_emitted_events_reach_the_account_stream_and_wake_long_polls(alice, api):
    cursor = events(alice)["cursor"]
    result = {}
    thread = threading.Thread(
        target=lambda: result.setdefault("batch", events(alice, after=cursor, wait=25)))
    thread.start()
    wait_for_waiting_polls(api, 1)
    emitted = api.control("POST", "/events", {"username": "alice", "kind": "created",
                                              "item_id": "made-up",
                                              "origin_device_id": "elsewhere"})
    thread.join(10)
    assert result["batch"]["events"] == [emitted]


def test_clock_moves_forward_and_reset_forgets_everything(alice, api):
    before = api.control("GET", "/clock")["now"]
    after = api.control("POST", "/clock", {"advance": 3600})["now"]
    assert after - before >= 3600
    post_text(alice, "x")
    api.control("POST", "/reset")
    assert api.control("GET", "/clock")["offset"] == 0
    assert api.control("GET", "/items") == []
    assert alice.get("/auth/me").status == 401
