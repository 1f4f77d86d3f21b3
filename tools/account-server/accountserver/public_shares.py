"""Share links: /s/{token} shows the shared copy without a sign-in; a protected share asks
for its password through HTTP Basic authentication (the user name is ignored)."""

import base64
import html

from aiohttp import web

from . import accounts
from .inputs import ApiError
from .items import stream_file
from .routing import public, state_of

REALM = 'Basic realm="Vessly share", charset="UTF-8"'

TEXT_SHARE_NOT_FOUND = "分享不存在"
TEXT_SHARE_REVOKED = "分享已取消"
TEXT_SHARE_EXPIRED = "分享已过期"
TEXT_SHARE_PASSWORD = "需要分享密码"
TEXT_ENTRY_NOT_FOUND = "分享中没有这项内容"


def _basic_password(request):
    header = request.headers.get("Authorization", "")
    if not header.startswith("Basic "):
        return None
    try:
        decoded = base64.b64decode(header[len("Basic "):], validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None
    return decoded.split(":", 1)[1] if ":" in decoded else None


async def open_share(request):
    state = state_of(request)
    share = next((s for s in state.shares.values() if s["token"] == request.match_info["token"]),
                 None)
    if share is None:
        raise ApiError(404, TEXT_SHARE_NOT_FOUND)
    owner = state.users.get(share["owner"])
    if share["revoked"] or owner is None or not owner["enabled"]:
        raise ApiError(410, TEXT_SHARE_REVOKED)
    if share["expires_at"] <= state.now():
        raise ApiError(410, TEXT_SHARE_EXPIRED)
    if share["password_hash"] is not None:
        password = _basic_password(request)
        if password is None or not await accounts.verify_password(password,
                                                                  share["password_hash"]):
            raise ApiError(401, TEXT_SHARE_PASSWORD, headers={"WWW-Authenticate": REALM})
    return share


@public
async def share_page(request):
    share = await open_share(request)
    token = html.escape(share["token"])
    rows = []
    for entry in share["items"]:
        title = html.escape(entry["title"] or entry["filename"] or "未命名")
        link = f'/s/{token}/items/{html.escape(entry["id"])}'
        if entry["kind"] == "text":
            rows.append(f'<li><h2>{title}</h2><pre>{html.escape(entry["text"] or "")}</pre>'
                        f'<a href="{link}">下载</a></li>')
        else:
            rows.append(f'<li><a href="{link}">{title}</a> ({entry["size_bytes"]} 字节)</li>')
    heading = html.escape(share["folder_name"] or "分享的内容")
    page = (f'<!doctype html><html lang="zh"><meta charset="utf-8"><title>{heading}</title>'
            f'<h1>{heading}</h1><ul>{"".join(rows)}</ul></html>')
    return web.Response(text=page, content_type="text/html", charset="utf-8")


@public
async def share_entry(request):
    state = state_of(request)
    share = await open_share(request)
    entry = next((e for e in share["items"] if e["id"] == request.match_info["item_id"]), None)
    if entry is None:
        raise ApiError(404, TEXT_ENTRY_NOT_FOUND)
    if entry["kind"] == "text":
        return web.Response(text=entry["text"] or "", content_type="text/plain", charset="utf-8")
    path = state.blob_path(entry["blob_id"]) if entry["blob_id"] else None
    return await stream_file(request, path, entry["size_bytes"],
                             entry.get("mime") or "application/octet-stream", entry["filename"])


def add_routes(router):
    router.add_get("/s/{token}", share_page)
    router.add_get("/s/{token}/items/{item_id}", share_entry)
