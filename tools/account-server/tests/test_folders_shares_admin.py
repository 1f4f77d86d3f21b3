"""Folders, share links, storage use and administration."""

import base64
import uuid

import pytest

from conftest import PASSWORD
from test_items import post_text
from test_uploads import upload_file


def test_folders_are_created_renamed_and_listed(alice):
    created = alice.post("/folders", {"name": "  Work "})
    assert created.status == 201
    folder = created.json()
    assert folder["name"] == "Work"
    renamed = alice.patch(f"/folders/{folder['id']}", {"name": "Office"})
    assert renamed.status == 200
    assert [(f["id"], f["name"]) for f in alice.get("/folders").json()] == [(folder["id"],
                                                                             "Office")]


@pytest.mark.parametrize("name", ["", "x" * 65, None, 3, "a\nb"])
def test_folder_name_refusals(alice, name):
    reply = alice.post("/folders", {"name": name})
    assert reply.status == 400 and reply.message == "文件夹名称应为 1 至 64 个字符"
    assert alice.get("/folders").json() == []


def test_folders_of_another_account_are_not_found(alice, bob):
    folder = alice.post("/folders", {"name": "Mine"}).json()
    assert bob.get("/folders").json() == []
    assert bob.patch(f"/folders/{folder['id']}", {"name": "x"}).status == 404
    assert bob.delete(f"/folders/{folder['id']}").status == 404
    item = post_text(bob, "b")
    moved = bob.patch(f"/items/{item['id']}", {"expected_version": 1,
                                               "folder_id": folder["id"]})
    assert moved.status == 404


def share_link(api, path, password=None):
    headers = {}
    if password is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(
            f"x:{password}".encode()).decode()
    return api.request("GET", path, headers=headers, api=False)


def test_share_link_serves_a_copy_without_sign_in(alice, api):
    item = post_text(alice, "shared words")
    now = alice.get("/devices/trust").json()["server_time"]
    reply = alice.post("/shares", {"item_ids": [item["id"]], "password": None,
                                   "expires_at": now + 7 * 86400})
    assert reply.status == 201
    share = reply.json()
    assert share["path"] == "/s/" + share["token"]
    listed = alice.get("/shares").json()
    assert [(s["id"], s["protected"], s["revoked"], s["expires_at"]) for s in listed] == [
        (share["id"], False, False, now + 7 * 86400)]
    page = share_link(api, share["path"])
    assert page.status == 200 and "shared words" in page.body.decode()
    # Later edits of the original do not reach the shared copy.
    alice.patch(f"/items/{item['id']}", {"expected_version": 1, "text": "edited"})
    entry = share_link(api, f"{share['path']}/items/{item['id']}")
    assert entry.body == b"shared words"
    assert alice.delete(f"/shares/{share['id']}").status == 204
    assert alice.get("/shares").json()[0]["revoked"] is True
    assert share_link(api, share["path"]).status == 410


def test_protected_share_needs_its_password(alice, api):
    item = upload_file(alice, b"file body", filename="notes.txt", mime="text/plain")
    now = alice.get("/devices/trust").json()["server_time"]
    share = alice.post("/shares", {"item_ids": [item["id"]], "password": "share secret",
                                   "expires_at": now + 86400}).json()
    assert share["protected"] is True
    assert share_link(api, share["path"]).status == 401
    assert share_link(api, share["path"], "wrong one").status == 401
    entry = share_link(api, f"{share['path']}/items/{item['id']}", "share secret")
    assert entry.status == 200 and entry.body == b"file body"
    # Deleting the original for good leaves the shared copy in place.
    alice.delete(f"/items/{item['id']}")
    alice.delete(f"/trash/{item['id']}")
    assert share_link(api, f"{share['path']}/items/{item['id']}",
                      "share secret").body == b"file body"


def test_folder_share_and_share_expiry(alice, api):
    folder = alice.post("/folders", {"name": "Album"}).json()
    item = post_text(alice, "in album")
    alice.patch(f"/items/{item['id']}", {"expected_version": 1, "folder_id": folder["id"]})
    now = alice.get("/devices/trust").json()["server_time"]
    share = alice.post("/shares", {"folder_id": folder["id"], "password": None,
                                   "expires_at": now + 60}).json()
    assert share["item_ids"] == [item["id"]]
    assert "in album" in share_link(api, share["path"]).body.decode()
    api.control("POST", "/clock", {"advance": 61})
    assert share_link(api, share["path"]).status == 410


# "ITEM" and "TEMP" stand for the ids of a saved and of a temporary item.
@pytest.mark.parametrize("body,status", [
    ({"password": None}, 400),
    ({"item_ids": [], "password": None}, 400),
    ({"item_ids": ["x"], "folder_id": "y", "password": None}, 400),
    ({"item_ids": ["missing"], "password": None}, 404),
    ({"item_ids": "TEMP", "password": None}, 409),
    ({"item_ids": "ITEM", "password": "short"}, 400),
    ({"item_ids": "ITEM", "password": None, "expires_at": 0}, 400),
])
def test_share_refusals(alice, body, status):
    item = post_text(alice, "x")
    temp = post_text(alice, "t", temporary=True, transfer_id=str(uuid.uuid4()))
    now = alice.get("/devices/trust").json()["server_time"]
    full = {"expires_at": now + 86400, **body}
    if full.get("item_ids") == "ITEM":
        full["item_ids"] = [item["id"]]
    if full.get("item_ids") == "TEMP":
        full["item_ids"] = [temp["id"]]
    reply = alice.post("/shares", full)
    assert reply.status == status, reply
    assert alice.get("/shares").json() == []


def test_usage_counts_saved_items(alice):
    upload_file(alice, b"x" * 1000, filename="a.bin")
    post_text(alice, "hello")
    usage = alice.get("/usage").json()
    assert usage["used_bytes"] == 1005 and usage["free_bytes"] > 0


@pytest.fixture
def admin(api):
    return api.create_user("root", admin=True)


def user_id(client):
    return client.get("/auth/me").json()["id"]


def test_admin_lists_accounts_and_issues_invites(admin, alice, api):
    users = admin.get("/admin/users").json()
    assert [(u["username"], u["admin"], u["enabled"]) for u in users] == [
        ("root", True, True), ("alice", False, True)]
    assert set(users[0]) == {"id", "username", "admin", "enabled"}
    invite = admin.post("/admin/invites", {}).json()
    assert invite["token"]
    reply = api.post("/auth/register", {"invite": invite["token"], "password": PASSWORD,
                                        "username": "carol"})
    assert reply.status == 200


def test_non_admins_are_refused_administration(alice, admin):
    for method, path in [("GET", "/admin/users"), ("POST", "/admin/invites"),
                         ("PATCH", f"/admin/users/{user_id(admin)}"),
                         ("DELETE", f"/admin/users/{user_id(admin)}"),
                         ("POST", f"/admin/users/{user_id(admin)}/reset")]:
        reply = alice.request(method, path, body=b'{"enabled": false}')
        assert reply.status == 403 and reply.message == "需要管理员权限", (method, path)


def test_admin_reset_sets_the_password_or_hands_out_a_reset_token(admin, alice, api):
    target = user_id(alice)
    reply = admin.post(f"/admin/users/{target}/reset", {"password": "set by admin"})
    assert reply.json() == {"password_reset": True}
    assert alice.get("/auth/me").status == 401
    api.sign_in("alice", "set by admin")
    token = admin.post(f"/admin/users/{target}/reset", {}).json()["token"]
    reset = api.post("/auth/reset", {"password": "chosen by alice", "reset_token": token})
    assert reset.status == 200
    api.sign_in("alice", "chosen by alice")


def test_admin_disables_enables_and_deletes_accounts(admin, alice, api):
    target = user_id(alice)
    post_text(alice, "data")
    disabled = admin.patch(f"/admin/users/{target}", {"enabled": False})
    assert disabled.json()["enabled"] is False
    assert alice.get("/auth/me").status == 401
    admin.patch(f"/admin/users/{target}", {"enabled": True})
    again = api.sign_in("alice")
    assert len(again.get("/items").json()["items"]) == 1
    assert admin.delete(f"/admin/users/{target}").status == 204
    assert again.get("/auth/me").status == 401
    assert [u["username"] for u in admin.get("/admin/users").json()] == ["root"]


def test_admin_cannot_act_on_their_own_account(admin):
    own = user_id(admin)
    for method, path, body in [("PATCH", f"/admin/users/{own}", {"enabled": False}),
                               ("DELETE", f"/admin/users/{own}", None),
                               ("POST", f"/admin/users/{own}/reset", {"password": "x" * 8})]:
        reply = admin.request(method, path, json_body=body)
        assert reply.status == 409 and reply.message == "不能对自己的账号执行此操作"
    assert admin.get("/auth/me").status == 200


def test_a_demoted_admin_loses_administration(admin, api):
    second = api.create_user("second", admin=True)
    assert second.get("/admin/users").status == 200
    demoted = admin.patch(f"/admin/users/{user_id(second)}", {"admin": False})
    assert demoted.status == 200 and demoted.json()["admin"] is False
    assert second.get("/admin/users").status == 403
