"""Text items, listing and search, edits with versions, the trash and account isolation."""

import uuid

import pytest

ITEM_KEYS = {"id", "kind", "title", "text", "blob_id", "filename", "size_bytes", "folder_id",
             "version", "created_at", "updated_at", "deleted_at", "transfer_id", "expires_at"}


def text_body(text, temporary=False, transfer_id=None, title=None, request_id=None):
    return {"client_request_id": request_id or str(uuid.uuid4()), "temporary": temporary,
            "text": text, "title": title, "transfer_id": transfer_id}


def post_text(client, text, **kw):
    reply = client.post("/items", text_body(text, **kw))
    assert reply.status in (200, 201), reply
    return reply.json()


def test_text_item_has_exactly_the_item_fields(alice):
    item = post_text(alice, "hello\nworld")
    assert set(item) == ITEM_KEYS
    assert item["kind"] == "text" and item["text"] == "hello\nworld"
    assert item["size_bytes"] == len("hello\nworld".encode())
    assert item["version"] == 1 and item["expires_at"] is None and item["transfer_id"] is None
    assert item["title"] == "hello"


def test_same_client_request_id_returns_the_same_item(alice):
    body = text_body("once")
    first = alice.post("/items", body).json()
    second = alice.post("/items", body)
    assert second.status == 200 and second.json() == first
    listed = alice.get("/items?inbox=true").json()["items"]
    assert [i["id"] for i in listed] == [first["id"]]


def test_same_client_request_id_with_other_content_is_refused(alice):
    body = text_body("once")
    alice.post("/items", body)
    reply = alice.post("/items", dict(body, text="other"))
    assert reply.status == 422 and reply.message == "client_request_id 已用于其他内容"


def test_temporary_text_keeps_transfer_and_title_and_expires_after_600_seconds(alice):
    transfer_id = str(uuid.uuid4())
    item = post_text(alice, "temp", temporary=True, transfer_id=transfer_id, title="clip")
    assert item["transfer_id"] == transfer_id and item["title"] == "clip"
    assert item["expires_at"] == item["created_at"] + 600


@pytest.mark.parametrize("body,message", [
    ({"text": ""}, "文字应为 1 至 1000000 字节"),
    ({"text": None}, "文字应为 1 至 1000000 字节"),
    ({"text": "x" * 1_000_001}, "文字应为 1 至 1000000 字节"),
    ({"temporary": True}, "临时内容需要 transfer_id"),
    ({"transfer_id": "ABCDEF00-0000-0000-0000-000000000000"}, "transfer_id 应为小写的 UUID"),
    ({"temporary": "yes"}, "字段 `temporary` 类型无效：文本，应为布尔值"),
    ({"client_request_id": ""}, "字段 `client_request_id` 不能少于 1 个字符"),
    ({"title": "é" * 257}, "字段 `title` 不能超过 512 字节"),
])
def test_text_item_refusals(alice, body, message):
    full = text_body("x")
    full.update(body)
    reply = alice.post("/items", full)
    assert reply.status == 400 and reply.message == message
    assert alice.get("/items").json()["items"] == []


def test_a_text_of_exactly_one_million_bytes_is_accepted(alice):
    item = post_text(alice, "x" * 1_000_000)
    assert item["size_bytes"] == 1_000_000


def test_listing_pages_newest_first_without_repeats(alice):
    ids = [post_text(alice, f"note {n}")["id"] for n in range(7)]
    seen, cursors, cursor = [], [], None
    while True:
        path = "/items?inbox=true&limit=3" + (f"&cursor={cursor}" if cursor else "")
        page = alice.get(path).json()
        seen += [i["id"] for i in page["items"]]
        cursor = page["next_cursor"]
        if cursor is None:
            break
        assert cursor not in cursors
        cursors.append(cursor)
    assert seen == list(reversed(ids))


def test_listing_filters_by_inbox_folder_search_and_trash(alice):
    folder = alice.post("/folders", {"name": "Work"}).json()
    inbox_item = post_text(alice, "Shopping list")
    filed = post_text(alice, "Quarterly report")
    alice.patch(f"/items/{filed['id']}", {"expected_version": 1, "folder_id": folder["id"]})
    trashed = post_text(alice, "old shopping")
    alice.delete(f"/items/{trashed['id']}")

    def ids(query):
        reply = alice.get("/items?" + query)
        assert reply.status == 200, reply
        return {i["id"] for i in reply.json()["items"]}

    assert ids("inbox=true") == {inbox_item["id"]}
    assert ids(f"folder_id={folder['id']}") == {filed["id"]}
    assert ids("q=SHOPPING") == {inbox_item["id"]}
    assert ids("q=report") == {filed["id"]}
    assert ids("trash=true") == {trashed["id"]}
    assert ids("trash=true&q=shop") == {trashed["id"]}
    assert ids("selection_unknown_parameter=1") == {inbox_item["id"], filed["id"]}


def test_selection_lists_the_whole_list_in_pages(alice):
    for n in range(5):
        post_text(alice, f"n{n}")
    page = alice.get("/items/selection?inbox=true&limit=2").json()
    collected = [i["id"] for i in page["items"]]
    while page["next_cursor"]:
        page = alice.get(f"/items/selection?inbox=true&limit=2&cursor={page['next_cursor']}").json()
        collected += [i["id"] for i in page["items"]]
    assert len(collected) == len(set(collected)) == 5


@pytest.mark.parametrize("query,message", [
    ("cursor=abc", "分页游标无效"),
    ("inbox=yes", "查询参数 `inbox` 应为 true 或 false"),
    ("limit=0", "查询参数 `limit` 超出范围（1 至 200）"),
    ("folder_id=" + str(uuid.uuid4()), "文件夹不存在"),
])
def test_listing_refusals(alice, query, message):
    reply = alice.get("/items?" + query)
    assert reply.status in (400, 404) and reply.message == message


def test_edit_needs_the_current_version(alice):
    item = post_text(alice, "first draft")
    edited = alice.patch(f"/items/{item['id']}", {"expected_version": 1, "text": "second"})
    assert edited.status == 200
    assert edited.json()["version"] == 2 and edited.json()["text"] == "second"
    assert edited.json()["title"] == "second"
    stale = alice.patch(f"/items/{item['id']}", {"expected_version": 1, "text": "third"})
    assert stale.status == 409 and stale.message == "内容已被其他设备修改，请刷新后重试"
    assert alice.get(f"/items/{item['id']}").json()["text"] == "second"


def test_temporary_items_cannot_be_edited_before_they_are_saved(alice):
    item = post_text(alice, "temp", temporary=True, transfer_id=str(uuid.uuid4()))
    reply = alice.patch(f"/items/{item['id']}", {"expected_version": 1, "text": "x"})
    assert reply.status == 409 and reply.message == "临时内容需先保存到服务器"


def test_delete_moves_a_saved_item_to_the_trash_and_restore_brings_it_back(alice):
    item = post_text(alice, "keep me")
    assert alice.delete(f"/items/{item['id']}").status == 204
    trashed = alice.get(f"/items/{item['id']}").json()
    assert trashed["deleted_at"] is not None and trashed["version"] == 2
    restored = alice.post(f"/trash/{item['id']}/restore", {})
    assert restored.status == 200 and restored.json()["deleted_at"] is None
    assert alice.get("/items?inbox=true").json()["items"][0]["id"] == item["id"]


def test_purging_from_the_trash_removes_the_item(alice):
    item = post_text(alice, "bye")
    not_in_trash = alice.delete(f"/trash/{item['id']}")
    assert not_in_trash.status == 409 and not_in_trash.message == "内容不在回收站中"
    alice.delete(f"/items/{item['id']}")
    assert alice.delete(f"/trash/{item['id']}").status == 204
    gone = alice.get(f"/items/{item['id']}")
    assert gone.status == 404 and gone.message == "内容不存在"


def test_temporary_only_delete_refuses_a_saved_item(alice):
    saved = post_text(alice, "saved")
    reply = alice.delete(f"/items/{saved['id']}?temporary_only=true")
    assert reply.status == 409 and reply.message == "内容已保存，请刷新后再删除"
    assert alice.get(f"/items/{saved['id']}").json()["deleted_at"] is None
    temp = post_text(alice, "temp", temporary=True, transfer_id=str(uuid.uuid4()))
    assert alice.delete(f"/items/{temp['id']}?temporary_only=true").status == 204
    assert alice.get(f"/items/{temp['id']}").status == 404


def test_trashed_items_are_purged_after_thirty_days(alice, api):
    item = post_text(alice, "old")
    alice.delete(f"/items/{item['id']}")
    api.control("POST", "/clock", {"advance": 30 * 86400})
    assert alice.get(f"/items/{item['id']}").status == 404


def test_one_account_never_sees_another_accounts_items(alice, bob):
    item = post_text(alice, "private")
    assert bob.get("/items").json()["items"] == []
    assert bob.get("/items?q=private").json()["items"] == []
    for method, path in [("GET", f"/items/{item['id']}"), ("DELETE", f"/items/{item['id']}"),
                         ("GET", f"/items/{item['id']}/download"),
                         ("POST", f"/trash/{item['id']}/restore")]:
        reply = bob.request(method, path, body=b"{}")
        assert reply.status == 404, (method, path, reply)
    patched = bob.patch(f"/items/{item['id']}", {"expected_version": 1, "text": "mine"})
    assert patched.status == 404
    # The same client_request_id in another account is another request.
    body = text_body("same id", request_id="shared-id")
    assert alice.post("/items", body).status == 201
    assert bob.post("/items", body).status == 201
    assert alice.get(f"/items/{item['id']}").json()["text"] == "private"


def test_deleting_a_folder_moves_its_items_to_the_trash_and_restores_to_the_inbox(alice):
    folder = alice.post("/folders", {"name": "Temp"}).json()
    item = post_text(alice, "filed")
    alice.patch(f"/items/{item['id']}", {"expected_version": 1, "folder_id": folder["id"]})
    assert alice.delete(f"/folders/{folder['id']}").status == 204
    assert alice.get("/folders").json() == []
    trashed = alice.get(f"/items/{item['id']}").json()
    assert trashed["deleted_at"] is not None and trashed["folder_id"] is None
    alice.post(f"/trash/{item['id']}/restore", {})
    assert [i["id"] for i in alice.get("/items?inbox=true").json()["items"]] == [item["id"]]


def test_text_download_serves_the_text(alice):
    item = post_text(alice, "plain words ✓")
    reply = alice.get(f"/items/{item['id']}/download")
    assert reply.status == 200 and reply.body == "plain words ✓".encode()
    assert reply.headers["Content-Type"].startswith("text/plain")
    preview = alice.get(f"/items/{item['id']}/preview")
    assert preview.status == 415 and preview.message == "此内容无法预览"
