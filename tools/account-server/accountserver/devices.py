"""The account's devices: their reported profiles, enrollment with the account CA and the
trust bundle."""

from .ca import load_csr
from .inputs import (ApiError, CONTROL_CHARS, clean_name, is_canonical_uuid, json_response,
                     read_body)
from .routing import state_of
from .state import owned_key

# A device counts as online while it holds a presence lease or reported within this time.
ONLINE_SECONDS = 120
MAX_CSR_CHARS = 16384
MAX_ADDRESSES = 32

TEXT_BAD_DEVICE_ID = "设备编号无效"
TEXT_DEVICE_NOT_FOUND = "设备不存在"
TEXT_BAD_DEVICE_NAME = "设备名称应为 1 至 64 个字符"


def device_id_from_path(request):
    device_id = request.match_info["device_id"]
    if not is_canonical_uuid(device_id):
        raise ApiError(400, TEXT_BAD_DEVICE_ID)
    return device_id


def certificate_authorized(state, owner, device_id):
    now = state.now()
    return any(cert["owner"] == owner and cert["device_id"] == device_id
               and not cert["revoked"] and cert["expires_at"] > now
               for cert in state.certificates.values())


def device_record(state, device):
    now = state.now()
    owner = device["owner"]
    lease = state.presence.get(owned_key(owner, device["device_id"]))
    last_seen = device["last_seen_at"]
    online = (lease is not None and lease["expires_at"] > now) or (
        last_seen is not None and now - last_seen <= ONLINE_SECONDS)
    return {
        "device_id": device["device_id"],
        "name": device["name"] or device["default_name"] or "",
        "platform": device["platform"],
        "os_version": device["os_version"],
        "app_version": device["app_version"],
        "addresses": list(device["addresses"]),
        "last_seen_at": last_seen,
        "online": online,
        "authorized": certificate_authorized(state, owner, device["device_id"]),
    }


async def list_devices(request):
    state = state_of(request)
    owner = request["user"]["id"]
    mine = [d for d in state.devices.values() if d["owner"] == owner]
    mine.sort(key=lambda d: (d["first_seen_at"], d["device_id"]))
    return json_response([device_record(state, d) for d in mine])


def _optional_text(body, key, max_len):
    return body.text(key, required=False, nullable=True, max_len=max_len, no_control=True)


async def put_profile(request):
    state = state_of(request)
    device_id = device_id_from_path(request)
    body = await read_body(request)
    default_name = _optional_text(body, "default_name", 128)
    platform = _optional_text(body, "platform", 32)
    os_version = _optional_text(body, "os_version", 256)
    app_version = _optional_text(body, "app_version", 64)
    addresses = body.array("addresses", required=False, nullable=True, default=[],
                           max_items=MAX_ADDRESSES)
    for address in addresses:
        if not isinstance(address, str) or len(address) > 64 or CONTROL_CHARS.search(address):
            raise ApiError(400, "字段 `addresses` 应为不超过 64 个字符的文本数组")
    device = state.device(request["user"]["id"], device_id, create=True)
    device.update(default_name=default_name, platform=platform, os_version=os_version,
                  app_version=app_version, addresses=addresses, last_seen_at=state.now())
    state.changed()
    return json_response(device_record(state, device))


async def patch_profile(request):
    state = state_of(request)
    device_id = device_id_from_path(request)
    body = await read_body(request)
    name = clean_name(body.any("name"), TEXT_BAD_DEVICE_NAME)
    device = state.device(request["user"]["id"], device_id)
    if device is None:
        raise ApiError(404, TEXT_DEVICE_NOT_FOUND)
    device["name"] = name
    state.changed()
    return json_response(device_record(state, device))


def trust_record(state, owner):
    return {"instance_id": state.instance_id, "ca_pem": state.ca.ca_pem,
            "revoked_serials": state.revoked_serials(owner), "server_time": state.now()}


async def enroll(request):
    state = state_of(request)
    owner = request["user"]["id"]
    body = await read_body(request)
    device_id = body.text("device_id")
    if not is_canonical_uuid(device_id):
        raise ApiError(400, TEXT_BAD_DEVICE_ID)
    public_key = load_csr(body.text("csr_pem", max_len=MAX_CSR_CHARS))
    now = state.now()
    certificate_pem, serial, expires_at = state.ca.issue(
        public_key, user_id=owner, instance_id=state.instance_id, device_id=device_id, now=now,
        lifetime=state.certificate_lifetime)
    state.certificates[serial] = {"owner": owner, "device_id": device_id,
                                  "certificate_pem": certificate_pem, "issued_at": now,
                                  "expires_at": expires_at, "revoked": False}
    device = state.device(owner, device_id, create=True)
    device["last_seen_at"] = now
    state.changed()
    state.enroll_log.append({"user_id": owner, "device_id": device_id, "serial": serial,
                             "csr_pem": body.value["csr_pem"],
                             "certificate_pem": certificate_pem, "expires_at": expires_at,
                             "session_device_id": request["session"]["device_id"]})
    record = trust_record(state, owner)
    record.update(certificate_pem=certificate_pem, expires_at=expires_at)
    return json_response(record)


async def trust(request):
    return json_response(trust_record(state_of(request), request["user"]["id"]))


def add_routes(router, prefix):
    router.add_get(prefix + "/devices", list_devices)
    router.add_post(prefix + "/devices/enroll", enroll)
    router.add_get(prefix + "/devices/trust", trust)
    router.add_put(prefix + "/devices/{device_id}/profile", put_profile)
    router.add_patch(prefix + "/devices/{device_id}/profile", patch_profile)
