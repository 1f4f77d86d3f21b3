"""The /_test control interface for fixtures; mounted only with --test-control.

It creates accounts, sessions, invites and reset tokens, shows what the server received,
injects faults into the next requests to a path, revokes certificates, replaces the instance
id or the CA, changes lifetimes, moves the clock, emits events and resets everything.
"""

from aiohttp import web

from . import accounts
from .ca import CertificateAuthority
from .inputs import ApiError, is_canonical_uuid, json_response, new_id, read_body
from .routing import public, state_of
from .state import INVITE_SECONDS, RESET_TOKEN_SECONDS, public_item

PREFIX = "/_test"
TEXT_NO_USER = "账号不存在"


# ----- injected faults

def take_fault(state, method, path):
    """The first fault that matches the request, counted down; None when none matches."""
    for fault in state.faults:
        if fault["method"] not in (None, method):
            continue
        if fault["match"] == "prefix":
            if not path.startswith(fault["path"]):
                continue
        elif path != fault["path"]:
            continue
        fault["remaining"] -= 1
        if fault["remaining"] <= 0:
            state.faults.remove(fault)
        return dict(fault)
    return None


def fault_response(fault):
    headers = dict(fault.get("headers") or {})
    status = fault["status"]
    if fault.get("raw_body") is not None:
        return web.Response(status=status, body=fault["raw_body"].encode("utf-8"),
                            headers=headers, content_type=fault.get("content_type") or "text/plain")
    if status == 204 or (fault.get("body") is None and fault.get("empty")):
        return web.Response(status=status, headers=headers)
    body = fault.get("body")
    if body is None:
        body = {"message": f"injected status {status}"}
    return json_response(body, status=status, headers=headers)


def _fault_path(path):
    # Paths may be given with or without the API prefix.
    return path[len("/api/v1"):] if path.startswith("/api/v1/") else path


@public
async def add_fault(request):
    state = state_of(request)
    body = await read_body(request)
    path = body.text("path", min_len=1)
    match = body.text("match", required=False, default="exact")
    if match not in ("exact", "prefix"):
        raise ApiError(400, "match 应为 exact 或 prefix")
    status = body.integer("status", required=False, nullable=True, minimum=100, maximum=999)
    delay = body.any("delay")
    if delay is not None and (isinstance(delay, bool) or not isinstance(delay, (int, float))
                              or not 0 <= delay <= 600):
        raise ApiError(400, "delay 应为 0 至 600 秒")
    headers = body.any("headers") or {}
    if not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values()):
        raise ApiError(400, "headers 应为文本对象")
    fault = {
        "id": new_id(),
        "path": _fault_path(path),
        "match": match,
        "method": body.text("method", required=False, nullable=True),
        "remaining": body.integer("count", required=False, default=1, minimum=1),
        "status": status,
        "body": body.any("body"),
        "raw_body": body.text("raw_body", required=False, nullable=True),
        "content_type": body.text("content_type", required=False, nullable=True),
        "empty": body.boolean("empty", required=False, default=False),
        "headers": headers,
        "delay": delay,
        "hang": body.boolean("hang", required=False, default=False),
    }
    state.faults.append(fault)
    return json_response(fault, status=201)


@public
async def list_faults(request):
    return json_response(state_of(request).faults)


@public
async def clear_faults(request):
    state_of(request).faults.clear()
    return json_response({"cleared": True})


# ----- accounts

def find_user(state, body):
    user = None
    if body.has("user_id"):
        user = state.users.get(body.text("user_id"))
    elif body.has("username"):
        user = state.user_by_name(body.text("username"))
    if user is None:
        raise ApiError(404, TEXT_NO_USER)
    return user


@public
async def create_user(request):
    state = state_of(request)
    body = await read_body(request)
    username = accounts.check_username(body.text("username"))
    password = body.text("password", min_len=1)
    admin = body.boolean("admin", required=False, default=False)
    enabled = body.boolean("enabled", required=False, default=True)
    password_hash = await accounts.hash_password(password)
    if state.user_by_name(username) is not None:
        raise ApiError(409, accounts.TEXT_USERNAME_TAKEN)
    user = state.create_user(username, password_hash, admin=admin, enabled=enabled)
    return json_response(state.user_record(user), status=201)


@public
async def create_session(request):
    state = state_of(request)
    user = find_user(state, await read_body(request))
    token = state.create_session(user)
    session, _ = state.session_for(token)
    device_id = session["device_id"] if session else None
    return json_response({"token": token, "device_id": device_id,
                          "user": state.user_record(user)}, status=201)


@public
async def create_invite(request):
    state = state_of(request)
    body = await read_body(request, required=False)
    seconds = body.integer("expires_in", required=False, default=INVITE_SECONDS)
    expires_at = state.now() + seconds
    token = state.new_secret("invites", {"expires_at": expires_at, "created_by": None})
    return json_response({"token": token, "expires_at": expires_at}, status=201)


@public
async def create_reset_token(request):
    state = state_of(request)
    body = await read_body(request)
    user = find_user(state, body)
    seconds = body.integer("expires_in", required=False, default=RESET_TOKEN_SECONDS)
    expires_at = state.now() + seconds
    token = state.new_secret("reset_tokens", {"user_id": user["id"], "expires_at": expires_at})
    return json_response({"token": token, "expires_at": expires_at}, status=201)


# ----- what the server received

def _upload_view(upload):
    return {key: value for key, value in upload.items() if key != "fingerprint"}


@public
async def list_uploads(request):
    return json_response([_upload_view(u) for u in state_of(request).uploads.values()])


@public
async def upload_content(request):
    state = state_of(request)
    upload = state.uploads.get(request.match_info["upload_id"])
    if upload is None:
        raise ApiError(404, "上传不存在")
    if upload["completed_item"] is not None:
        item = state.items.get(upload["completed_item"])
        path = state.blob_path(item["blob_id"]) if item else None
    else:
        path = state.upload_part(upload["id"])
    if path is None or not path.is_file():
        raise ApiError(404, "内容文件不存在")
    return web.Response(body=path.read_bytes(), content_type="application/octet-stream")


@public
async def list_items(request):
    state = state_of(request)
    views = []
    for item in sorted(state.items.values(), key=lambda i: i["seq"]):
        view = public_item(item)
        view.update(owner=item["owner"], origin_device_id=item["origin_device_id"],
                    mime=item.get("mime"), client_request_id=item.get("client_request_id"))
        views.append(view)
    return json_response(views)


@public
async def list_enrollments(request):
    return json_response(state_of(request).enroll_log)


@public
async def list_presence(request):
    state = state_of(request)
    return json_response({"log": state.presence_log, "leases": list(state.presence.values())})


@public
async def list_requests(request):
    return json_response(list(state_of(request).request_log))


@public
async def clear_requests(request):
    state_of(request).request_log.clear()
    return json_response({"cleared": True})


@public
async def list_events(request):
    state = state_of(request)
    user = find_user(state, await read_body(request))
    return json_response(state.events.get(user["id"], []))


# ----- certificates, instance, clock

@public
async def revoke(request):
    state = state_of(request)
    body = await read_body(request)
    revoked = []
    if body.has("serial"):
        serial = body.text("serial")
        cert = state.certificates.get(serial)
        if cert is None:
            raise ApiError(404, "证书不存在")
        cert["revoked"] = True
        for key in [k for k, p in state.presence.items() if p["serial"] == serial]:
            del state.presence[key]
        revoked.append(serial)
    else:
        user = find_user(state, body)
        device_id = body.text("device_id", required=False, nullable=True)
        before = set(state.revoked_serials(user["id"]))
        state.revoke_certificates(user["id"], device_id)
        revoked = sorted(set(state.revoked_serials(user["id"])) - before)
    state.changed()
    return json_response({"revoked": revoked})


@public
async def set_instance(request):
    state = state_of(request)
    body = await read_body(request, required=False)
    instance_id = body.text("instance_id", required=False, default=None) or new_id()
    if not is_canonical_uuid(instance_id):
        raise ApiError(400, "instance_id 应为小写的 UUID")
    state.instance_id = instance_id
    state.changed()
    return json_response({"instance_id": instance_id})


@public
async def replace_ca(request):
    state = state_of(request)
    state.ca = CertificateAuthority.generate(state.now())
    if state.data_dir:
        state.ca.save(state.data_dir)
    return json_response({"ca_pem": state.ca.ca_pem})


@public
async def settings(request):
    state = state_of(request)
    if request.method == "POST":
        body = await read_body(request)
        state.certificate_lifetime = body.integer(
            "certificate_lifetime", required=False, default=state.certificate_lifetime,
            minimum=-10 * 365 * 86400, maximum=10 * 365 * 86400)
        state.temporary_ttl = body.integer("temporary_ttl", required=False,
                                           default=state.temporary_ttl, minimum=1,
                                           maximum=365 * 86400)
        state.lease_seconds = body.integer("lease_seconds", required=False,
                                           default=state.lease_seconds, minimum=-3600,
                                           maximum=3600)
    return json_response({"certificate_lifetime": state.certificate_lifetime,
                          "temporary_ttl": state.temporary_ttl,
                          "lease_seconds": state.lease_seconds})


@public
async def clock(request):
    state = state_of(request)
    if request.method == "POST":
        body = await read_body(request)
        if body.has("set"):
            state.clock_offset += body.integer("set", minimum=0) - state.now()
        state.clock_offset += body.integer("advance", required=False, default=0)
        state.sweep()
    return json_response({"now": state.now(), "offset": state.clock_offset})


@public
async def emit_event(request):
    state = state_of(request)
    body = await read_body(request)
    user = find_user(state, body)
    event = state.emit(user["id"], body.text("kind", min_len=1), body.text("item_id"),
                       body.text("origin_device_id", required=False, default=""))
    return json_response(event, status=201)


@public
async def reset(request):
    state_of(request).reset()
    return json_response({"reset": True})


@public
async def health(request):
    state = state_of(request)
    return json_response({"ok": True, "instance_id": state.instance_id, "now": state.now(),
                          "waiting_polls": state.waiting_polls,
                          "open_requests": state.open_requests})


def add_routes(router):
    router.add_get(PREFIX + "/health", health)
    router.add_post(PREFIX + "/reset", reset)
    router.add_post(PREFIX + "/users", create_user)
    router.add_post(PREFIX + "/sessions", create_session)
    router.add_post(PREFIX + "/invites", create_invite)
    router.add_post(PREFIX + "/reset-tokens", create_reset_token)
    router.add_get(PREFIX + "/uploads", list_uploads)
    router.add_get(PREFIX + "/uploads/{upload_id}/content", upload_content)
    router.add_get(PREFIX + "/items", list_items)
    router.add_get(PREFIX + "/enrollments", list_enrollments)
    router.add_get(PREFIX + "/presence", list_presence)
    router.add_get(PREFIX + "/requests", list_requests)
    router.add_delete(PREFIX + "/requests", clear_requests)
    router.add_post(PREFIX + "/events", emit_event)
    router.add_post(PREFIX + "/events/list", list_events)
    router.add_post(PREFIX + "/faults", add_fault)
    router.add_get(PREFIX + "/faults", list_faults)
    router.add_delete(PREFIX + "/faults", clear_faults)
    router.add_post(PREFIX + "/revoke", revoke)
    router.add_post(PREFIX + "/instance", set_instance)
    router.add_post(PREFIX + "/ca", replace_ca)
    router.add_get(PREFIX + "/settings", settings)
    router.add_post(PREFIX + "/settings", settings)
    router.add_get(PREFIX + "/clock", clock)
    router.add_post(PREFIX + "/clock", clock)

