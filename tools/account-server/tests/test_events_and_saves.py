"""The event stream (cursors, long polls), temporary expiry and the permanent-save protocol."""

import threading
import time
import uuid

from conftest import wait_for_waiting_polls
from test_items import post_text


def temporary_text(client, text="temp"):
    return post_text(client, text, temporary=True, transfer_id=str(uuid.uuid4()))


def events(client, after=0, wait=0):
    reply = client.get(f"/events?after={after}&wait={wait}")
    assert reply.status == 200, reply
    return reply.json()


def test_events_report_creation_deletion_and_purge_with_increasing_cursors(alice):
    me = alice.get("/auth/me").json()
    item = post_text(alice, "x")
    alice.delete(f"/items/{item['id']}")
    alice.delete(f"/trash/{item['id']}")
    batch = events(alice)
    assert set(batch) == {"events", "cursor", "has_more"}
    kinds = [(e["kind"], e["item_id"]) for e in batch["events"]]
    assert kinds == [("created", item["id"]), ("deleted", item["id"]), ("purged", item["id"])]
    cursors = [e["cursor"] for e in batch["events"]]
    assert cursors == sorted(set(cursors)) and cursors[0] > 0
    assert all(e["origin_device_id"] == me["device_id"] for e in batch["events"])
    assert batch["cursor"] == cursors[-1] and batch["has_more"] is False
    after = events(alice, after=batch["cursor"])
    assert after == {"events": [], "cursor": batch["cursor"], "has_more": False}


def test_events_come_in_batches_with_has_more(alice):
    for n in range(105):
        alice.post("/items", {"client_request_id": f"r{n}", "temporary": False,
                              "text": str(n), "title": None, "transfer_id": None})
    first = events(alice)
    assert len(first["events"]) == 100 and first["has_more"] is True
    second = events(alice, after=first["cursor"])
    assert len(second["events"]) == 5 and second["has_more"] is False
    assert second["events"][0]["cursor"] > first["cursor"]


def test_events_of_one_account_stay_in_that_account(alice, bob):
    post_text(alice, "mine")
    assert events(bob)["events"] == []


def test_long_poll_answers_as_soon_as_an_event_arrives(alice, api):
    cursor = events(alice)["cursor"]
    result = {}

    def poll():
        started = time.monotonic()
        result["batch"] = events(alice, after=cursor, wait=25)
        result["elapsed"] = time.monotonic() - started

    thread = threading.Thread(target=poll)
    thread.start()
    wait_for_waiting_polls(api, 1)
    item = post_text(alice, "wake up")
    thread.join(10)
    assert [e["item_id"] for e in result["batch"]["events"]] == [item["id"]]
    assert result["elapsed"] < 10


def test_long_poll_without_events_ends_after_the_wait(alice):
    cursor = events(alice)["cursor"]
    started = time.monotonic()
    batch = events(alice, after=cursor, wait=1)
    assert 0.9 <= time.monotonic() - started < 10
    assert batch == {"events": [], "cursor": cursor, "has_more": False}


def test_event_query_refusals(alice):
    for query in ["", "after=x", "after=1.5", "after=0&wait=-1", "after=0&wait=x",
                  "after=99999999999999999999"]:
        reply = alice.get("/events?" + query)
        assert reply.status == 400, (query, reply)


def test_temporary_item_expires_and_emits_an_expired_event(alice, api):
    item = temporary_text(alice)
    cursor = events(alice)["cursor"]
    api.control("POST", "/clock", {"advance": 599})
    assert alice.get(f"/items/{item['id']}").status == 200
    api.control("POST", "/clock", {"advance": 1})
    gone = alice.get(f"/items/{item['id']}")
    assert gone.status == 410 and gone.message == "临时内容已过期"
    batch = events(alice, after=cursor)
    assert [(e["kind"], e["item_id"]) for e in batch["events"]] == [("expired", item["id"])]
    assert alice.get("/items").json()["items"] == []


def test_expiry_wakes_a_long_poll(alice, api):
    item = temporary_text(alice)
    cursor = events(alice)["cursor"]
    api.control("POST", "/settings", {"temporary_ttl": 600})
    result = {}
    thread = threading.Thread(
        target=lambda: result.setdefault("batch", events(alice, after=cursor, wait=25)))
    thread.start()
    wait_for_waiting_polls(api, 1)
    api.control("POST", "/clock", {"advance": 600})
    thread.join(10)
    assert [e["kind"] for e in result["batch"]["events"]] == ["expired"]
    assert result["batch"]["events"][0]["item_id"] == item["id"]


def test_save_is_not_found_until_done_then_returns_the_permanent_item(alice):
    item = temporary_text(alice)
    request_id = str(uuid.uuid4())
    pending = alice.get(f"/saves/{request_id}")
    assert pending.status == 404 and pending.message == "保存请求尚未完成"
    saved = alice.post(f"/items/{item['id']}/save", {"request_id": request_id})
    assert saved.status == 200
    record = saved.json()
    assert record["id"] == item["id"] and record["expires_at"] is None
    assert record["transfer_id"] == item["transfer_id"]
    done = alice.get(f"/saves/{request_id}")
    assert done.status == 200 and done.json() == record
    again = alice.post(f"/items/{item['id']}/save", {"request_id": request_id})
    assert again.status == 200 and again.json() == record


def test_saving_an_expired_item_answers_410(alice, api):
    item = temporary_text(alice)
    api.control("POST", "/clock", {"advance": 600})
    reply = alice.post(f"/items/{item['id']}/save", {"request_id": str(uuid.uuid4())})
    assert reply.status == 410


def test_save_record_of_a_purged_item_answers_410(alice):
    item = temporary_text(alice)
    request_id = str(uuid.uuid4())
    alice.post(f"/items/{item['id']}/save", {"request_id": request_id})
    alice.delete(f"/items/{item['id']}")
    alice.delete(f"/trash/{item['id']}")
    assert alice.get(f"/saves/{request_id}").status == 410


def test_saved_item_no_longer_expires(alice, api):
    item = temporary_text(alice)
    alice.post(f"/items/{item['id']}/save", {"request_id": str(uuid.uuid4())})
    api.control("POST", "/clock", {"advance": 3600})
    assert alice.get(f"/items/{item['id']}").json()["expires_at"] is None


def test_a_save_request_id_belongs_to_one_item_and_one_account(alice, bob):
    first = temporary_text(alice)
    second = temporary_text(alice)
    request_id = str(uuid.uuid4())
    alice.post(f"/items/{first['id']}/save", {"request_id": request_id})
    reused = alice.post(f"/items/{second['id']}/save", {"request_id": request_id})
    assert reused.status == 422
    assert bob.get(f"/saves/{request_id}").status == 404
    assert bob.post(f"/items/{second['id']}/save",
                    {"request_id": str(uuid.uuid4())}).status == 404
