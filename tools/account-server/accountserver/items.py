"""Items, resumable uploads, permanent saves and the event stream.

Texts arrive whole through POST /items; files through an upload session whose chunks must
come in order at the offset the server holds. Both are idempotent per client_request_id, so
a client that lost a reply can send the same request again and gets the same answer.
Temporary items (with a transfer id) expire; every creation, deletion, expiry and purge
becomes an event in the owner's stream.
"""

import asyncio
import contextlib
import re
import urllib.parse

from aiohttp import web

from .inputs import (ApiError, is_canonical_uuid, json_response, new_id, no_content, query_bool,
                     query_int, query_text, read_body)
from .routing import state_of
from .state import owned_key, public_item

MAX_TEXT_BYTES = 1_000_000
MAX_FILE_BYTES = 200_000_000
MAX_CHUNK_BYTES = 1_000_000
# An oversized chunk is read to its end before the refusal, up to this much; a longer body
# gets the refusal and the connection is closed.
MAX_DRAINED_BYTES = 16 * 1024 * 1024
MAX_TITLE_BYTES = 512
MAX_FILENAME_BYTES = 512
MAX_MIME_BYTES = 200
MAX_REQUEST_ID_CHARS = 128
MAX_WAIT_SECONDS = 25
LIST_LIMIT = 50
LIST_LIMIT_MAX = 200
SELECTION_LIMIT = 500
SELECTION_LIMIT_MAX = 1000
AUTO_TITLE_CHARS = 80
STREAM_PIECE_BYTES = 64 * 1024

TEXT_NOT_FOUND = "内容不存在"
TEXT_EXPIRED = "临时内容已过期"
TEXT_FOLDER_NOT_FOUND = "文件夹不存在"
TEXT_REQUEST_REUSED = "client_request_id 已用于其他内容"
TEXT_SAVE_REUSED = "request_id 已用于其他内容"
TEXT_TEMPORARY_NEEDS_TRANSFER = "临时内容需要 transfer_id"
TEXT_BAD_TRANSFER_ID = "transfer_id 应为小写的 UUID"
TEXT_BAD_TEXT = "文字应为 1 至 1000000 字节"
TEXT_UPLOAD_NOT_FOUND = "上传不存在"
TEXT_UPLOAD_DONE = "上传已完成"
TEXT_UPLOAD_INCOMPLETE = "上传尚未完成"
TEXT_CHUNK_TOO_LARGE = "分块超过 1000000 字节"
TEXT_CHUNK_PAST_END = "分块超出文件大小"
TEXT_BAD_CURSOR = "分页游标无效"
TEXT_VERSION_CONFLICT = "内容已被其他设备修改，请刷新后重试"
TEXT_IN_TRASH = "内容在回收站中，请先恢复"
TEXT_TEMPORARY_EDIT = "临时内容需先保存到服务器"
TEXT_NOT_TEXT = "只有文字内容可以修改正文"
TEXT_NOTHING_TO_CHANGE = "没有要修改的字段"
TEXT_ALREADY_SAVED = "内容已保存，请刷新后再删除"
TEXT_SAVE_PENDING = "保存请求尚未完成"
TEXT_SAVE_GONE = "保存的内容已不存在"
TEXT_NO_PREVIEW = "此内容无法预览"
TEXT_PREVIEW_FORMAT = "此格式暂不支持在线预览"
TEXT_CONTENT_MISSING = "内容文件不存在"
TEXT_BAD_MIME = "字段 `mime` 无效"

MIME_TEXT = re.compile(r"^[\x21-\x7e]*$")

PREVIEW_TYPES = {
    "png": "image/png", "jpg": "image/jpeg", "jpeg": "image/jpeg", "webp": "image/webp",
    "gif": "image/gif", "webm": "video/webm", "mp4": "video/mp4", "ogg": "video/ogg",
    "ogv": "video/ogg", "pdf": "application/pdf",
}


# ----- shared lookups

def owned_item(request, item_id):
    """The signed-in account's item, or the refusal a missing one deserves."""
    state = state_of(request)
    item = state.items.get(item_id)
    if item is not None and item["owner"] == request["user"]["id"]:
        return item
    gone = state.gone.get(item_id)
    if gone is not None and gone["owner"] == request["user"]["id"] and gone["reason"] == "expired":
        raise ApiError(410, TEXT_EXPIRED)
    raise ApiError(404, TEXT_NOT_FOUND)


def owned_folder(request, folder_id):
    folder = state_of(request).folders.get(folder_id)
    if folder is None or folder["owner"] != request["user"]["id"]:
        raise ApiError(404, TEXT_FOLDER_NOT_FOUND)
    return folder


def origin(request):
    return request["session"]["device_id"]


def auto_title(text):
    for line in text.splitlines():
        line = line.strip()
        if line:
            return line[:AUTO_TITLE_CHARS]
    return ""


def _bounded_text(body, key, max_bytes, *, nullable=True, min_bytes=0):
    value = body.text(key, required=False, nullable=nullable, max_bytes=max_bytes)
    if value is not None and len(value.encode("utf-8")) < min_bytes:
        raise ApiError(400, f"字段 `{key}` 不能为空")
    return value


def _mime(body):
    # The type is sent back as a Content-Type header, so only header-safe text passes.
    mime = _bounded_text(body, "mime", MAX_MIME_BYTES)
    if mime is not None and not MIME_TEXT.fullmatch(mime):
        raise ApiError(400, TEXT_BAD_MIME)
    return mime


def _transfer_id(body):
    transfer_id = body.text("transfer_id", required=False, nullable=True)
    if transfer_id is not None and not is_canonical_uuid(transfer_id):
        raise ApiError(400, TEXT_BAD_TRANSFER_ID)
    return transfer_id


def _request_id(body, key):
    return body.text(key, min_len=1, max_len=MAX_REQUEST_ID_CHARS)


# ----- texts

async def create_text_item(request):
    state = state_of(request)
    owner = request["user"]["id"]
    body = await read_body(request)
    client_request_id = _request_id(body, "client_request_id")
    temporary = body.boolean("temporary", required=False, default=False)
    text = body.text("text", required=False, nullable=True)
    title = _bounded_text(body, "title", MAX_TITLE_BYTES)
    transfer_id = _transfer_id(body)
    if text is None or not 1 <= len(text.encode("utf-8")) <= MAX_TEXT_BYTES:
        raise ApiError(400, TEXT_BAD_TEXT)
    if temporary and transfer_id is None:
        raise ApiError(400, TEXT_TEMPORARY_NEEDS_TRANSFER)
    fingerprint = ["text", temporary, text, title, transfer_id]

    key = owned_key(owner, client_request_id)
    earlier = state.item_requests.get(key)
    if earlier is not None:
        if earlier["fingerprint"] != fingerprint:
            raise ApiError(422, TEXT_REQUEST_REUSED)
        current = state.items.get(earlier["item_id"])
        return json_response(public_item(current) if current else earlier["snapshot"])

    item = state.add_item(
        owner, origin(request), kind="text", title=title if title is not None else auto_title(text),
        text=text, size_bytes=len(text.encode("utf-8")), transfer_id=transfer_id,
        expires_at=state.now() + state.temporary_ttl if temporary else None,
        title_auto=title is None, client_request_id=client_request_id)
    record = public_item(item)
    state.item_requests[key] = {"item_id": item["id"], "fingerprint": fingerprint,
                                "snapshot": record}
    return json_response(record, status=201)


# ----- uploads

async def create_upload(request):
    state = state_of(request)
    owner = request["user"]["id"]
    body = await read_body(request)
    client_request_id = _request_id(body, "client_request_id")
    filename = _bounded_text(body, "filename", MAX_FILENAME_BYTES, min_bytes=1)
    mime = _mime(body)
    size_bytes = body.integer("size_bytes", minimum=0, maximum=MAX_FILE_BYTES)
    temporary = body.boolean("temporary", required=False, default=False)
    title = _bounded_text(body, "title", MAX_TITLE_BYTES)
    transfer_id = _transfer_id(body)
    if temporary and transfer_id is None:
        raise ApiError(400, TEXT_TEMPORARY_NEEDS_TRANSFER)
    fingerprint = [filename, mime, size_bytes, temporary, title, transfer_id]

    key = owned_key(owner, client_request_id)
    upload_id = state.upload_requests.get(key)
    if upload_id is not None and upload_id in state.uploads:
        upload = state.uploads[upload_id]
        if upload["fingerprint"] != fingerprint:
            raise ApiError(422, TEXT_REQUEST_REUSED)
        return json_response({"upload_id": upload_id, "offset": upload["offset"]})

    upload_id = new_id()
    state.uploads[upload_id] = {
        "id": upload_id, "owner": owner, "client_request_id": client_request_id,
        "fingerprint": fingerprint, "filename": filename, "mime": mime,
        "size_bytes": size_bytes, "temporary": temporary, "title": title,
        "transfer_id": transfer_id, "offset": 0, "chunks": [], "created_at": state.now(),
        "completed_item": None, "completed_snapshot": None}
    state.upload_requests[key] = upload_id
    state.upload_part(upload_id).write_bytes(b"")
    state.changed()
    return json_response({"upload_id": upload_id, "offset": 0})


async def _read_chunk(request):
    """The whole chunk, or None when it exceeds the limit (its rest is read and dropped)."""
    data = bytearray()
    while True:
        piece = await request.content.read(MAX_CHUNK_BYTES + 1 - len(data))
        if not piece:
            return bytes(data)
        data.extend(piece)
        if len(data) > MAX_CHUNK_BYTES:
            break
    drained = len(data)
    while drained <= MAX_DRAINED_BYTES:
        piece = await request.content.read(STREAM_PIECE_BYTES)
        if not piece:
            return None
        drained += len(piece)
    raise ApiError(413, TEXT_CHUNK_TOO_LARGE, close=True)


def owned_upload(request, upload_id):
    upload = state_of(request).uploads.get(upload_id)
    if upload is None or upload["owner"] != request["user"]["id"]:
        raise ApiError(404, TEXT_UPLOAD_NOT_FOUND)
    return upload


async def put_chunk(request):
    state = state_of(request)
    offset = query_int(request, "offset", required=True, minimum=0, maximum=MAX_FILE_BYTES)
    chunk = await _read_chunk(request)
    if chunk is None:
        raise ApiError(413, TEXT_CHUNK_TOO_LARGE)
    upload = owned_upload(request, request.match_info["upload_id"])
    if upload["completed_item"] is not None:
        raise ApiError(409, TEXT_UPLOAD_DONE)
    if offset != upload["offset"]:
        raise ApiError(409, f"上传进度不符：服务器已有 {upload['offset']} 字节")
    if offset + len(chunk) > upload["size_bytes"]:
        raise ApiError(400, TEXT_CHUNK_PAST_END)
    with open(state.upload_part(upload["id"]), "ab") as part:
        part.write(chunk)
    upload["offset"] += len(chunk)
    upload["chunks"].append([offset, len(chunk)])
    state.changed()
    return json_response({"offset": upload["offset"]})


async def complete_upload(request):
    state = state_of(request)
    await read_body(request, required=False)
    upload = owned_upload(request, request.match_info["upload_id"])
    if upload["completed_item"] is not None:
        current = state.items.get(upload["completed_item"])
        return json_response(public_item(current) if current else upload["completed_snapshot"])
    if upload["offset"] != upload["size_bytes"]:
        raise ApiError(409, TEXT_UPLOAD_INCOMPLETE)
    part = state.upload_part(upload["id"])
    if not part.exists():
        raise ApiError(409, TEXT_CONTENT_MISSING)
    blob_id = new_id()
    part.rename(state.blob_path(blob_id))
    mime = upload["mime"]
    filename = upload["filename"]
    item = state.add_item(
        upload["owner"], origin(request),
        kind="image" if mime and mime.startswith("image/") else "file",
        title=upload["title"] if upload["title"] is not None else (filename or ""),
        blob_id=blob_id, filename=filename, size_bytes=upload["size_bytes"],
        transfer_id=upload["transfer_id"], mime=mime,
        expires_at=state.now() + state.temporary_ttl if upload["temporary"] else None,
        client_request_id=upload["client_request_id"], upload_id=upload["id"])
    record = public_item(item)
    upload["completed_item"] = item["id"]
    upload["completed_snapshot"] = record
    return json_response(record, status=201)


# ----- listing

def _matches(item, query):
    folded = query.casefold()
    return any(value and folded in value.casefold()
               for value in (item["title"], item["filename"], item["text"]))


def item_page(request, default_limit, max_limit):
    state = state_of(request)
    owner = request["user"]["id"]
    query = query_text(request, "q", max_len=1000)
    trash = query_bool(request, "trash")
    inbox = query_bool(request, "inbox")
    folder_id = query_text(request, "folder_id")
    cursor = query_text(request, "cursor", max_len=32)
    limit = query_int(request, "limit", default=default_limit, minimum=1, maximum=max_limit)
    if folder_id is not None:
        owned_folder(request, folder_id)
    if cursor is not None and not re.fullmatch(r"[0-9]{1,18}", cursor):
        raise ApiError(400, TEXT_BAD_CURSOR)

    selected = []
    for item in state.items.values():
        if item["owner"] != owner or (item["deleted_at"] is not None) != trash:
            continue
        if inbox and item["folder_id"] is not None:
            continue
        if folder_id is not None and item["folder_id"] != folder_id:
            continue
        if query and not _matches(item, query):
            continue
        if cursor is not None and item["seq"] >= int(cursor):
            continue
        selected.append(item)
    selected.sort(key=lambda item: item["seq"], reverse=True)
    page = selected[:limit]
    next_cursor = str(page[-1]["seq"]) if len(selected) > limit else None
    return json_response({"items": [public_item(item) for item in page],
                          "next_cursor": next_cursor})


async def list_items(request):
    return item_page(request, LIST_LIMIT, LIST_LIMIT_MAX)


async def list_selection(request):
    return item_page(request, SELECTION_LIMIT, SELECTION_LIMIT_MAX)


# ----- one item

async def get_item(request):
    return json_response(public_item(owned_item(request, request.match_info["item_id"])))


async def patch_item(request):
    state = state_of(request)
    item = owned_item(request, request.match_info["item_id"])
    body = await read_body(request)
    expected_version = body.integer("expected_version")
    changes = {}
    if body.has("folder_id"):
        folder_id = body.text("folder_id", nullable=True)
        if folder_id is not None:
            owned_folder(request, folder_id)
        changes["folder_id"] = folder_id
    if body.has("text"):
        text = body.text("text")
        if not 1 <= len(text.encode("utf-8")) <= MAX_TEXT_BYTES:
            raise ApiError(400, TEXT_BAD_TEXT)
        if item["kind"] != "text":
            raise ApiError(400, TEXT_NOT_TEXT)
        changes["text"] = text
        changes["size_bytes"] = len(text.encode("utf-8"))
        if item.get("title_auto"):
            changes["title"] = auto_title(text)
    if body.has("title"):
        changes["title"] = body.text("title", max_bytes=MAX_TITLE_BYTES)
        changes["title_auto"] = False
    if not changes:
        raise ApiError(400, TEXT_NOTHING_TO_CHANGE)
    if expected_version != item["version"]:
        raise ApiError(409, TEXT_VERSION_CONFLICT)
    if item["deleted_at"] is not None:
        raise ApiError(409, TEXT_IN_TRASH)
    if item["expires_at"] is not None:
        raise ApiError(409, TEXT_TEMPORARY_EDIT)
    item.update(changes)
    state.touch_item(item)
    state.emit(item["owner"], "updated", item["id"], origin(request))
    return json_response(public_item(item))


async def delete_item(request):
    state = state_of(request)
    temporary_only = query_bool(request, "temporary_only")
    item = owned_item(request, request.match_info["item_id"])
    if item["expires_at"] is not None:
        state.drop_item(item, "deleted", origin(request))
        state.collect_blobs()
    elif temporary_only:
        raise ApiError(409, TEXT_ALREADY_SAVED)
    elif item["deleted_at"] is None:
        item["deleted_at"] = state.now()
        state.touch_item(item)
        state.emit(item["owner"], "deleted", item["id"], origin(request))
    return no_content()


def content_disposition(filename):
    quoted = urllib.parse.quote(filename, safe="")
    return f"attachment; filename*=UTF-8''{quoted}"


async def stream_file(request, path, size_bytes, content_type, filename):
    """Sends a stored file with its exact Content-Type and Content-Length."""
    if path is None or not path.is_file():
        raise ApiError(404, TEXT_CONTENT_MISSING)
    response = web.StreamResponse(headers={"Content-Type": content_type})
    response.content_length = size_bytes
    if filename:
        response.headers["Content-Disposition"] = content_disposition(filename)
    with open(path, "rb") as src:
        await response.prepare(request)
        while piece := src.read(STREAM_PIECE_BYTES):
            await response.write(piece)
    await response.write_eof()
    return response


async def _send_item_file(request, item, content_type):
    state = state_of(request)
    path = state.blob_path(item["blob_id"]) if item["blob_id"] else None
    return await stream_file(request, path, item["size_bytes"], content_type, item["filename"])


async def download_item(request):
    item = owned_item(request, request.match_info["item_id"])
    if item["kind"] == "text":
        return web.Response(body=(item["text"] or "").encode("utf-8"),
                            content_type="text/plain", charset="utf-8")
    return await _send_item_file(request, item, item.get("mime") or "application/octet-stream")


def preview_type(filename):
    name = (filename or "").replace("\\", "/").rsplit("/", 1)[-1]
    extension = name.rsplit(".", 1)[-1] if "." in name else name
    return PREVIEW_TYPES.get(extension.lower())


async def preview_item(request):
    item = owned_item(request, request.match_info["item_id"])
    if item["kind"] == "text" or item["deleted_at"] is not None:
        raise ApiError(415, TEXT_NO_PREVIEW)
    mime = preview_type(item["filename"])
    if mime is None:
        raise ApiError(415, TEXT_PREVIEW_FORMAT)
    return await _send_item_file(request, item, mime)


# ----- permanent saves

async def save_item(request):
    state = state_of(request)
    owner = request["user"]["id"]
    item_id = request.match_info["item_id"]
    body = await read_body(request)
    request_id = _request_id(body, "request_id")
    key = owned_key(owner, request_id)
    earlier = state.saves.get(key)
    if earlier is not None and earlier["item_id"] != item_id:
        raise ApiError(422, TEXT_SAVE_REUSED)
    item = owned_item(request, item_id)
    if item["expires_at"] is not None:
        item["expires_at"] = None
        state.touch_item(item)
        state.emit(owner, "updated", item["id"], origin(request))
    if earlier is None:
        state.saves[key] = {"item_id": item_id, "saved_at": state.now()}
        state.changed()
    return json_response(public_item(item))


async def get_save(request):
    state = state_of(request)
    record = state.saves.get(owned_key(request["user"]["id"], request.match_info["request_id"]))
    if record is None:
        raise ApiError(404, TEXT_SAVE_PENDING)
    item = state.items.get(record["item_id"])
    if item is None:
        raise ApiError(410, TEXT_SAVE_GONE)
    return json_response(public_item(item))


# ----- events

async def _wait_for_event(state, owner, seconds):
    signal = state.event_signal(owner)
    waiters = [asyncio.ensure_future(signal.wait()),
               asyncio.ensure_future(state.shutting_down.wait())]
    state.waiting_polls += 1
    try:
        await asyncio.wait(waiters, timeout=seconds, return_when=asyncio.FIRST_COMPLETED)
    finally:
        state.waiting_polls -= 1
        for waiter in waiters:
            waiter.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await waiter


async def events(request):
    state = state_of(request)
    owner = request["user"]["id"]
    after = query_int(request, "after", required=True)
    wait = query_int(request, "wait", default=0, minimum=0)
    batch, more = state.events_after(owner, after)
    if not batch and wait > 0 and not state.shutting_down.is_set():
        await _wait_for_event(state, owner, min(wait, MAX_WAIT_SECONDS))
        batch, more = state.events_after(owner, after)
    return json_response({"events": batch, "cursor": batch[-1]["cursor"] if batch else after,
                          "has_more": more})


def add_routes(router, prefix):
    router.add_post(prefix + "/items", create_text_item)
    router.add_get(prefix + "/items", list_items)
    router.add_get(prefix + "/items/selection", list_selection)
    router.add_get(prefix + "/items/{item_id}", get_item)
    router.add_patch(prefix + "/items/{item_id}", patch_item)
    router.add_delete(prefix + "/items/{item_id}", delete_item)
    router.add_get(prefix + "/items/{item_id}/download", download_item)
    router.add_get(prefix + "/items/{item_id}/preview", preview_item)
    router.add_post(prefix + "/items/{item_id}/save", save_item)
    router.add_get(prefix + "/saves/{request_id}", get_save)
    router.add_post(prefix + "/uploads", create_upload)
    router.add_put(prefix + "/uploads/{upload_id}", put_chunk)
    router.add_post(prefix + "/uploads/{upload_id}/complete", complete_upload)
    router.add_get(prefix + "/events", events)
