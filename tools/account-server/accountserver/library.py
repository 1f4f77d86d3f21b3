"""Folders, share links, the trash and the account's storage use."""

import secrets
import shutil

from . import accounts
from .inputs import ApiError, clean_name, json_response, new_id, no_content, read_body
from .items import origin, owned_folder, owned_item
from .routing import state_of
from .state import public_item

MAX_SHARE_ITEMS = 100
MAX_SHARE_SECONDS = 366 * 86400

TEXT_BAD_FOLDER_NAME = "文件夹名称应为 1 至 64 个字符"
TEXT_SHARE_TARGET = "请指定要分享的内容或文件夹"
TEXT_SHARE_PASSWORD = "分享密码至少 8 个字符，且不超过 1024 字节"
TEXT_SHARE_EXPIRY = "分享有效期无效"
TEXT_SHARE_TEMPORARY = "临时内容需先保存到服务器"
TEXT_SHARE_DELETED = "回收站中的内容不能分享"
TEXT_SHARE_NOT_FOUND = "分享不存在"
TEXT_NOT_IN_TRASH = "内容不在回收站中"


# ----- folders

def folder_record(folder):
    return {"id": folder["id"], "name": folder["name"], "created_at": folder["created_at"]}


async def list_folders(request):
    state = state_of(request)
    owner = request["user"]["id"]
    mine = sorted((f for f in state.folders.values() if f["owner"] == owner),
                  key=lambda f: f["seq"])
    return json_response([folder_record(f) for f in mine])


async def create_folder(request):
    state = state_of(request)
    body = await read_body(request)
    name = clean_name(body.any("name"), TEXT_BAD_FOLDER_NAME)
    folder = {"id": new_id(), "owner": request["user"]["id"], "name": name,
              "created_at": state.now(), "seq": state.next_seq()}
    state.folders[folder["id"]] = folder
    state.changed()
    return json_response(folder_record(folder), status=201)


async def rename_folder(request):
    state = state_of(request)
    folder = owned_folder(request, request.match_info["folder_id"])
    body = await read_body(request)
    folder["name"] = clean_name(body.any("name"), TEXT_BAD_FOLDER_NAME)
    state.changed()
    return json_response(folder_record(folder))


async def delete_folder(request):
    """Removes the folder; what it held goes to the trash (and restores to the inbox)."""
    state = state_of(request)
    folder = owned_folder(request, request.match_info["folder_id"])
    for item in list(state.items.values()):
        if item["owner"] != folder["owner"] or item["folder_id"] != folder["id"]:
            continue
        item["folder_id"] = None
        if item["deleted_at"] is None:
            item["deleted_at"] = state.now()
            state.emit(item["owner"], "deleted", item["id"], origin(request))
        state.touch_item(item)
    del state.folders[folder["id"]]
    state.changed()
    return no_content()


# ----- shares

def share_record(share):
    return {"id": share["id"], "token": share["token"], "path": "/s/" + share["token"],
            "protected": share["password_hash"] is not None, "revoked": share["revoked"],
            "expires_at": share["expires_at"], "created_at": share["created_at"],
            "item_ids": [entry["id"] for entry in share["items"]],
            "folder_id": share["folder_id"]}


async def list_shares(request):
    state = state_of(request)
    owner = request["user"]["id"]
    mine = sorted((s for s in state.shares.values() if s["owner"] == owner),
                  key=lambda s: s["seq"], reverse=True)
    return json_response([share_record(s) for s in mine])


def _shareable(item):
    if item["expires_at"] is not None:
        raise ApiError(409, TEXT_SHARE_TEMPORARY)
    if item["deleted_at"] is not None:
        raise ApiError(409, TEXT_SHARE_DELETED)
    entry = public_item(item)
    entry["mime"] = item.get("mime")
    return entry


async def create_share(request):
    state = state_of(request)
    owner = request["user"]["id"]
    body = await read_body(request)
    item_ids = body.array("item_ids", required=False, nullable=True, max_items=MAX_SHARE_ITEMS)
    folder_id = body.text("folder_id", required=False, nullable=True)
    password = body.text("password", required=False, nullable=True, max_len=4096)
    expires_at = body.integer("expires_at")
    if (item_ids is None) == (folder_id is None) or item_ids == []:
        raise ApiError(400, TEXT_SHARE_TARGET)
    if password is not None and (len(password) < 8 or len(password.encode("utf-8")) > 1024):
        raise ApiError(400, TEXT_SHARE_PASSWORD)
    now = state.now()
    if not now < expires_at <= now + MAX_SHARE_SECONDS:
        raise ApiError(400, TEXT_SHARE_EXPIRY)
    if item_ids is not None and not all(isinstance(item_id, str) for item_id in item_ids):
        raise ApiError(400, "字段 `item_ids` 应为文本数组")
    password_hash = await accounts.hash_password(password) if password is not None else None
    if item_ids is not None:
        entries = [_shareable(owned_item(request, item_id)) for item_id in dict.fromkeys(item_ids)]
        folder_name = None
    else:
        folder = owned_folder(request, folder_id)
        folder_name = folder["name"]
        held = sorted((i for i in state.items.values()
                       if i["owner"] == owner and i["folder_id"] == folder_id
                       and i["deleted_at"] is None and i["expires_at"] is None),
                      key=lambda i: i["seq"], reverse=True)
        entries = [_shareable(item) for item in held]
    # The contents are copied now: later edits or deletions of the originals do not reach it.
    share = {"id": new_id(), "owner": owner, "token": secrets.token_urlsafe(18),
             "password_hash": password_hash, "revoked": False, "expires_at": expires_at,
             "created_at": state.now(), "seq": state.next_seq(), "items": entries,
             "folder_id": folder_id, "folder_name": folder_name}
    state.shares[share["id"]] = share
    state.changed()
    return json_response(share_record(share), status=201)


async def revoke_share(request):
    state = state_of(request)
    share = state.shares.get(request.match_info["share_id"])
    if share is None or share["owner"] != request["user"]["id"]:
        raise ApiError(404, TEXT_SHARE_NOT_FOUND)
    share["revoked"] = True
    state.changed()
    state.collect_blobs()
    return no_content()


# ----- trash

def trashed_item(request):
    item = owned_item(request, request.match_info["item_id"])
    if item["deleted_at"] is None:
        raise ApiError(409, TEXT_NOT_IN_TRASH)
    return item


async def purge_item(request):
    state = state_of(request)
    item = trashed_item(request)
    state.drop_item(item, "purged", origin(request))
    state.collect_blobs()
    return no_content()


async def restore_item(request):
    state = state_of(request)
    await read_body(request, required=False)
    item = trashed_item(request)
    item["deleted_at"] = None
    if item["folder_id"] is not None and item["folder_id"] not in state.folders:
        item["folder_id"] = None
    state.touch_item(item)
    state.emit(item["owner"], "updated", item["id"], origin(request))
    return json_response(public_item(item))


# ----- usage

async def usage(request):
    state = state_of(request)
    owner = request["user"]["id"]
    used = sum(item["size_bytes"] for item in state.items.values()
               if item["owner"] == owner and item["expires_at"] is None)
    return json_response({"used_bytes": used,
                          "free_bytes": shutil.disk_usage(state.blob_dir).free})


def add_routes(router, prefix):
    router.add_get(prefix + "/folders", list_folders)
    router.add_post(prefix + "/folders", create_folder)
    router.add_patch(prefix + "/folders/{folder_id}", rename_folder)
    router.add_delete(prefix + "/folders/{folder_id}", delete_folder)
    router.add_get(prefix + "/shares", list_shares)
    router.add_post(prefix + "/shares", create_share)
    router.add_delete(prefix + "/shares/{share_id}", revoke_share)
    router.add_delete(prefix + "/trash/{item_id}", purge_item)
    router.add_post(prefix + "/trash/{item_id}/restore", restore_item)
    router.add_get(prefix + "/usage", usage)

