"""Resumable uploads: sessions, chunks at the server's offset, completion, downloads and
previews."""

import os
import uuid

import pytest

MB = 1_000_000
PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 92


def upload_body(size, *, filename="photo.bin", mime="application/octet-stream",
                temporary=False, transfer_id=None, title=None, request_id=None):
    return {"client_request_id": request_id or str(uuid.uuid4()), "filename": filename,
            "mime": mime, "size_bytes": size, "temporary": temporary, "title": title,
            "transfer_id": transfer_id}


def start(client, size, **kw):
    body = upload_body(size, **kw)
    reply = client.post("/uploads", body)
    assert reply.status == 200, reply
    return body, reply.json()


def put(client, upload_id, offset, data):
    return client.put(f"/uploads/{upload_id}?offset={offset}", body=data)


def upload_file(client, data, **kw):
    _, session = start(client, len(data), **kw)
    for offset in range(0, len(data), MB):
        assert put(client, session["upload_id"], offset, data[offset:offset + MB]).status == 200
    reply = client.post(f"/uploads/{session['upload_id']}/complete", {})
    assert reply.status in (200, 201), reply
    return reply.json()


def test_file_of_two_and_a_half_megabytes_goes_in_three_chunks(alice, api):
    data = os.urandom(2_500_000)
    _, session = start(alice, len(data), filename="big.bin")
    assert session["offset"] == 0
    for offset, end in [(0, MB), (MB, 2 * MB), (2 * MB, 2_500_000)]:
        reply = put(alice, session["upload_id"], offset, data[offset:end])
        assert reply.status == 200 and reply.json() == {"offset": end}
    item = alice.post(f"/uploads/{session['upload_id']}/complete", {}).json()
    assert item["kind"] == "file" and item["size_bytes"] == len(data)
    assert item["filename"] == "big.bin" and item["title"] == "big.bin"
    assert alice.get(f"/items/{item['id']}/download").body == data
    received = api.control("GET", "/uploads")[0]
    assert received["chunks"] == [[0, MB], [MB, MB], [2 * MB, 500_000]]


def test_posting_the_upload_again_reports_the_offset_to_resume_from(alice):
    body, session = start(alice, 2 * MB)
    put(alice, session["upload_id"], 0, b"a" * MB)
    again = alice.post("/uploads", body).json()
    assert again == {"upload_id": session["upload_id"], "offset": MB}


def test_chunk_at_a_wrong_offset_is_refused_with_409(alice):
    _, session = start(alice, 10)
    reply = put(alice, session["upload_id"], 5, b"12345")
    assert reply.status == 409 and reply.message == "上传进度不符：服务器已有 0 字节"
    assert put(alice, session["upload_id"], 0, b"12345").json() == {"offset": 5}
    replay = put(alice, session["upload_id"], 0, b"12345")
    assert replay.status == 409


def test_chunk_over_one_million_bytes_is_read_then_refused_with_413(alice):
    _, session = start(alice, 2 * MB)
    reply = put(alice, session["upload_id"], 0, b"x" * (MB + 1))
    assert reply.status == 413 and reply.message == "分块超过 1000000 字节"
    assert alice.post("/uploads", {**upload_body(1), "client_request_id": "other"}).status == 200
    assert put(alice, session["upload_id"], 0, b"x" * MB).json() == {"offset": MB}


def test_chunk_past_the_declared_size_is_refused(alice):
    _, session = start(alice, 3)
    reply = put(alice, session["upload_id"], 0, b"1234")
    assert reply.status == 400 and reply.message == "分块超出文件大小"


def test_completing_early_is_refused_and_completing_twice_returns_the_same_item(alice):
    body, session = start(alice, 4)
    early = alice.post(f"/uploads/{session['upload_id']}/complete", {})
    assert early.status == 409 and early.message == "上传尚未完成"
    put(alice, session["upload_id"], 0, b"abcd")
    first = alice.post(f"/uploads/{session['upload_id']}/complete", {}).json()
    second = alice.post(f"/uploads/{session['upload_id']}/complete", {})
    assert second.status == 200 and second.json() == first
    # The completed upload reports its whole size to a client that asks again.
    assert alice.post("/uploads", body).json() == {"upload_id": session["upload_id"],
                                                   "offset": 4}
    assert put(alice, session["upload_id"], 4, b"").status == 409


def test_empty_file_completes_without_any_chunk(alice):
    _, session = start(alice, 0, filename="empty.txt")
    item = alice.post(f"/uploads/{session['upload_id']}/complete", {}).json()
    assert item["size_bytes"] == 0
    assert alice.get(f"/items/{item['id']}/download").body == b""


def test_image_upload_becomes_an_image_item_with_a_preview(alice):
    item = upload_file(alice, PNG, filename="Clip.PNG", mime="image/png")
    assert item["kind"] == "image" and item["blob_id"]
    preview = alice.get(f"/items/{item['id']}/preview")
    assert preview.status == 200 and preview.body == PNG
    assert preview.headers["Content-Type"] == "image/png"
    assert preview.headers["Content-Length"] == str(len(PNG))


@pytest.mark.parametrize("filename,mime,expected", [
    ("movie.ogv", "application/octet-stream", "video/ogg"),
    ("a/b\\c.mp4", "video/mp4", "video/mp4"),
    ("pdf", "application/pdf", "application/pdf"),
    ("scan.JPEG", "image/jpeg", "image/jpeg"),
])
def test_preview_content_type_follows_the_file_name(alice, filename, mime, expected):
    item = upload_file(alice, b"content", filename=filename, mime=mime)
    preview = alice.get(f"/items/{item['id']}/preview")
    assert preview.status == 200 and preview.headers["Content-Type"] == expected


def test_files_without_a_previewable_type_are_refused(alice):
    item = upload_file(alice, b"zip", filename="archive.zip", mime="application/zip")
    reply = alice.get(f"/items/{item['id']}/preview")
    assert reply.status == 415 and reply.message == "此格式暂不支持在线预览"
    download = alice.get(f"/items/{item['id']}/download")
    assert download.headers["Content-Type"] == "application/zip"
    assert download.headers["Content-Length"] == "3"
    assert "archive.zip" in download.headers["Content-Disposition"]


def test_temporary_upload_expires_and_a_save_upload_keeps_its_transfer_id(alice):
    transfer_id = str(uuid.uuid4())
    temporary = upload_file(alice, b"bytes", temporary=True, transfer_id=transfer_id,
                            title="from laptop")
    assert temporary["expires_at"] == temporary["created_at"] + 600
    assert temporary["title"] == "from laptop"
    saved = upload_file(alice, b"bytes", temporary=False, transfer_id=transfer_id,
                        title="from laptop")
    assert saved["transfer_id"] == transfer_id and saved["expires_at"] is None
    assert saved["id"] != temporary["id"]


@pytest.mark.parametrize("changes,message", [
    ({"size_bytes": 200_000_001}, "字段 `size_bytes` 超出范围（0 至 200000000）"),
    ({"size_bytes": -1}, "字段 `size_bytes` 超出范围（0 至 200000000）"),
    ({"size_bytes": 1.5}, "字段 `size_bytes` 类型无效：小数，应为整数"),
    ({"size_bytes": True}, "字段 `size_bytes` 类型无效：布尔值，应为整数"),
    ({"filename": ""}, "字段 `filename` 不能为空"),
    ({"mime": "text/plain\r\nX-Evil: 1"}, "字段 `mime` 无效"),
    ({"temporary": True}, "临时内容需要 transfer_id"),
])
def test_upload_session_refusals(alice, api, changes, message):
    reply = alice.post("/uploads", {**upload_body(10), **changes})
    assert reply.status == 400 and reply.message == message
    assert api.control("GET", "/uploads") == []


@pytest.mark.parametrize("query", ["", "?offset=", "?offset=-1", "?offset=abc", "?offset=1.0"])
def test_chunk_with_a_bad_offset_parameter_is_refused(alice, query):
    _, session = start(alice, 10)
    reply = alice.put(f"/uploads/{session['upload_id']}{query}", body=b"1")
    assert reply.status == 400


def test_uploads_of_another_account_are_not_found(alice, bob):
    _, session = start(alice, 10)
    assert put(bob, session["upload_id"], 0, b"1").status == 404
    assert bob.post(f"/uploads/{session['upload_id']}/complete", {}).status == 404
