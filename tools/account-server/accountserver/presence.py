"""LAN presence: a device proves its certificate's key by signing a challenge that names its
context and endpoints, holds a short lease, and sees the account's other present devices.

The signing text has eight lines, each ended by one line feed. Endpoints are checked with the
same rule that the devices apply to snapshots, so that one device's bad announcement can
never make another device refuse the whole snapshot.
"""

import ipaddress
import re
import secrets

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding

from .ca import serial_text
from .inputs import (ApiError, dumps, is_canonical_uuid, json_response, no_content, query_text,
                     read_body)
from .routing import state_of
from .state import owned_key

PROTOCOL = 1
CHALLENGE_SECONDS = 10
MAX_ENDPOINTS = 8
MAX_PEERS = 100
MAX_CERTIFICATE_CHARS = 16384
SIGNING_DOMAIN = "Vessly LAN presence v1"

TEXT_PROTOCOL = "不支持的协议版本"
TEXT_BAD_CERTIFICATE = "设备证书无效"
TEXT_UNAUTHORIZED_CERTIFICATE = "设备证书未获授权"
TEXT_EXPIRED_CERTIFICATE = "设备证书已过期"
TEXT_ENDPOINT_COUNT = "地址数量应为 1 至 8 个"
TEXT_BAD_ENDPOINT = "地址无效或重复"
TEXT_UNKNOWN_CHALLENGE = "挑战不存在或已过期"
TEXT_USED_CHALLENGE = "挑战已使用"
TEXT_BAD_SIGNATURE_FORMAT = "签名格式无效"
TEXT_BAD_SIGNATURE = "签名无效"
TEXT_BAD_SERIAL = "证书序列号无效"

HEX = re.compile(r"^[0-9a-f]+$")
CHALLENGE_ID = re.compile(r"^[0-9a-f]{64}$")


def presence_address(text):
    """The address when it is a canonically written private LAN address, else None."""
    if not isinstance(text, str) or "%" in text:
        return None
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    if str(address) != text:
        return None
    packed = address.packed
    if address.version == 4:
        private = (packed[0] == 10 or (packed[0] == 172 and 16 <= packed[1] <= 31)
                   or (packed[0] == 192 and packed[1] == 168))
    else:
        private = packed[0] in (0xFC, 0xFD)
    return address if private else None


def check_endpoints(endpoints):
    """The endpoints as clean {ip, port} objects, refusing what a device would refuse."""
    if not isinstance(endpoints, list) or not 1 <= len(endpoints) <= MAX_ENDPOINTS:
        raise ApiError(400, TEXT_ENDPOINT_COUNT)
    seen = set()
    clean = []
    for endpoint in endpoints:
        if not isinstance(endpoint, dict):
            raise ApiError(400, TEXT_BAD_ENDPOINT)
        ip, port = endpoint.get("ip"), endpoint.get("port")
        if presence_address(ip) is None or isinstance(port, bool) or not isinstance(port, int):
            raise ApiError(400, TEXT_BAD_ENDPOINT)
        if not 1 <= port <= 65535 or (ip, port) in seen:
            raise ApiError(400, TEXT_BAD_ENDPOINT)
        seen.add((ip, port))
        clean.append({"ip": ip, "port": port})
    return clean


def signing_text(*, instance_id, account_id, device_id, serial, challenge_id, expires_at,
                 endpoints):
    lines = [
        SIGNING_DOMAIN,
        f"instance_id={instance_id}",
        f"account_id={account_id}",
        f"device_id={device_id}",
        f"certificate_serial={serial}",
        f"challenge_id={challenge_id}",
        f"expires_at={expires_at}",
        "endpoints=" + dumps(endpoints),
    ]
    return "".join(line + "\n" for line in lines)


def enrolled_certificate(state, owner, certificate_pem):
    """The account's issued certificate that the PEM text holds, with its serial text."""
    try:
        certificate = x509.load_pem_x509_certificate(certificate_pem.encode("utf-8"))
    except ValueError:
        raise ApiError(400, TEXT_BAD_CERTIFICATE) from None
    serial = serial_text(certificate.serial_number)
    issued = state.certificates.get(serial)
    if (issued is None or issued["owner"] != owner or issued["revoked"]
            or not state.ca.signed(certificate)):
        raise ApiError(403, TEXT_UNAUTHORIZED_CERTIFICATE)
    ours = x509.load_pem_x509_certificate(issued["certificate_pem"].encode("ascii"))
    if ours.public_bytes(Encoding.DER) != certificate.public_bytes(Encoding.DER):
        raise ApiError(403, TEXT_UNAUTHORIZED_CERTIFICATE)
    if issued["expires_at"] < state.now():
        raise ApiError(403, TEXT_EXPIRED_CERTIFICATE)
    return certificate, serial, issued


def _protocol(body):
    if body.integer("protocol", minimum=0, maximum=255) != PROTOCOL:
        raise ApiError(400, TEXT_PROTOCOL)


async def challenge(request):
    state = state_of(request)
    owner = request["user"]["id"]
    body = await read_body(request)
    _protocol(body)
    certificate_pem = body.text("certificate_pem", max_len=MAX_CERTIFICATE_CHARS)
    endpoints = check_endpoints(body.array("endpoints"))
    certificate, serial, issued = enrolled_certificate(state, owner, certificate_pem)
    now = state.now()
    challenge_id = secrets.token_hex(32)
    expires_at = now + CHALLENGE_SECONDS
    text = signing_text(instance_id=state.instance_id, account_id=owner,
                        device_id=issued["device_id"], serial=serial, challenge_id=challenge_id,
                        expires_at=expires_at, endpoints=endpoints)
    state.challenges[challenge_id] = {
        "owner": owner, "device_id": issued["device_id"], "serial": serial,
        "public_key": certificate.public_key(), "endpoints": endpoints, "signing_text": text,
        "expires_at": expires_at, "used": False}
    state.presence_log.append({"kind": "challenge", "user_id": owner,
                               "device_id": issued["device_id"], "serial": serial,
                               "challenge_id": challenge_id, "endpoints": endpoints,
                               "signing_text": text})
    return json_response({"protocol": PROTOCOL, "challenge_id": challenge_id,
                          "signing_text": text, "server_time": now, "expires_at": expires_at})


async def lease(request):
    state = state_of(request)
    owner = request["user"]["id"]
    body = await read_body(request)
    _protocol(body)
    challenge_id = body.text("challenge_id", max_len=64)
    signature_hex = body.text("signature_hex", max_len=1024)
    record = state.challenges.get(challenge_id)
    if record is None or record["owner"] != owner or record["expires_at"] <= state.now():
        raise ApiError(404, TEXT_UNKNOWN_CHALLENGE)
    if record["used"]:
        raise ApiError(409, TEXT_USED_CHALLENGE)
    if not signature_hex or len(signature_hex) % 2 or not HEX.fullmatch(signature_hex):
        raise ApiError(400, TEXT_BAD_SIGNATURE_FORMAT)
    try:
        record["public_key"].verify(bytes.fromhex(signature_hex),
                                    record["signing_text"].encode("utf-8"),
                                    ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        raise ApiError(403, TEXT_BAD_SIGNATURE) from None
    issued = state.certificates.get(record["serial"])
    if issued is None or issued["revoked"]:
        raise ApiError(403, TEXT_UNAUTHORIZED_CERTIFICATE)
    record["used"] = True
    now = state.now()
    expires_at = now + state.lease_seconds
    state.presence[owned_key(owner, record["device_id"])] = {
        "owner": owner, "device_id": record["device_id"], "serial": record["serial"],
        "endpoints": record["endpoints"], "expires_at": expires_at,
        "challenge_id": challenge_id}
    device = state.device(owner, record["device_id"], create=True)
    device["last_seen_at"] = now
    state.changed()
    state.presence_log.append({"kind": "lease", "user_id": owner,
                               "device_id": record["device_id"], "serial": record["serial"],
                               "challenge_id": challenge_id, "expires_at": expires_at})
    return json_response({"protocol": PROTOCOL, "server_time": now, "expires_at": expires_at})


async def snapshot(request):
    state = state_of(request)
    owner = request["user"]["id"]
    requester = query_text(request, "device_id", max_len=64)
    if requester is not None and not is_canonical_uuid(requester):
        raise ApiError(400, "设备编号无效")
    now = state.now()
    peers = []
    for entry in sorted(state.presence.values(), key=lambda p: p["device_id"]):
        issued = state.certificates.get(entry["serial"])
        if (entry["owner"] != owner or entry["device_id"] == requester
                or entry["expires_at"] <= now or issued is None or issued["revoked"]):
            continue
        peers.append({"device_id": entry["device_id"], "expires_at": entry["expires_at"],
                      "endpoints": entry["endpoints"]})
    return json_response({"protocol": PROTOCOL, "server_time": now, "peers": peers[:MAX_PEERS]})


async def withdraw(request):
    state = state_of(request)
    owner = request["user"]["id"]
    serial = query_text(request, "certificate_serial", required=True, max_len=128)
    challenge_id = query_text(request, "challenge_id", required=True, max_len=64)
    if not serial or not HEX.fullmatch(serial):
        raise ApiError(400, TEXT_BAD_SERIAL)
    if not CHALLENGE_ID.fullmatch(challenge_id):
        raise ApiError(400, TEXT_UNKNOWN_CHALLENGE)
    removed = [key for key, entry in state.presence.items()
               if entry["owner"] == owner and entry["serial"] == serial]
    for key in removed:
        del state.presence[key]
    record = state.challenges.get(challenge_id)
    if record is not None and record["owner"] == owner:
        record["used"] = True
    state.presence_log.append({"kind": "withdrawal", "user_id": owner, "serial": serial,
                               "challenge_id": challenge_id, "removed": len(removed)})
    return no_content()


def add_routes(router, prefix):
    router.add_post(prefix + "/devices/lan-presence/challenge", challenge)
    router.add_put(prefix + "/devices/lan-presence", lease)
    router.add_get(prefix + "/devices/lan-presence", snapshot)
    router.add_delete(prefix + "/devices/lan-presence", withdraw)
