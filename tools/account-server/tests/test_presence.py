"""LAN presence: the signed challenge, the lease, the snapshot of other devices and
withdrawal."""

import json

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

from test_devices_and_ca import enroll, serial_text

ENDPOINTS = [{"ip": "192.168.1.20", "port": 48213}, {"ip": "fd00::1", "port": 48213}]


class Device:
    def __init__(self, client):
        self.client = client
        self.device_id, self.key, self.enrollment = enroll(client)
        self.certificate_pem = self.enrollment["certificate_pem"]
        cert = x509.load_pem_x509_certificate(self.certificate_pem.encode())
        self.serial = serial_text(cert.serial_number)

    def challenge(self, endpoints=ENDPOINTS, certificate_pem=None):
        return self.client.post("/devices/lan-presence/challenge", {
            "protocol": 1, "certificate_pem": certificate_pem or self.certificate_pem,
            "endpoints": endpoints})

    def sign(self, text):
        return self.key.sign(text.encode(), ec.ECDSA(hashes.SHA256())).hex()

    def lease(self, endpoints=ENDPOINTS):
        challenge = self.challenge(endpoints).json()
        reply = self.client.put("/devices/lan-presence", {
            "protocol": 1, "challenge_id": challenge["challenge_id"],
            "signature_hex": self.sign(challenge["signing_text"])})
        assert reply.status == 200, reply
        return challenge, reply.json()

    def snapshot(self):
        reply = self.client.get(f"/devices/lan-presence?device_id={self.device_id}")
        assert reply.status == 200, reply
        return reply.json()


def test_challenge_carries_the_eight_line_signing_text(alice):
    device = Device(alice)
    user_id = alice.get("/auth/me").json()["id"]
    challenge = device.challenge().json()
    assert set(challenge) == {"protocol", "challenge_id", "signing_text", "server_time",
                              "expires_at"}
    assert challenge["protocol"] == 1
    assert len(challenge["challenge_id"]) == 64
    assert set(challenge["challenge_id"]) <= set("0123456789abcdef")
    assert 1 <= challenge["expires_at"] - challenge["server_time"] <= 15
    pieces = challenge["signing_text"].split("\n")
    assert len(pieces) == 9 and pieces[8] == ""
    assert pieces[:7] == [
        "Vessly LAN presence v1",
        f"instance_id={device.enrollment['instance_id']}",
        f"account_id={user_id}",
        f"device_id={device.device_id}",
        f"certificate_serial={device.serial}",
        f"challenge_id={challenge['challenge_id']}",
        f"expires_at={challenge['expires_at']}",
    ]
    assert pieces[7].startswith("endpoints=")
    assert json.loads(pieces[7][len("endpoints="):]) == ENDPOINTS
    assert len(challenge["signing_text"].encode()) <= 8192


def test_signed_challenge_gives_a_lease_of_sixty_to_ninety_seconds(alice):
    device = Device(alice)
    _, lease = device.lease()
    assert set(lease) == {"protocol", "server_time", "expires_at"}
    assert lease["protocol"] == 1
    assert 60 <= lease["expires_at"] - lease["server_time"] <= 90


def test_snapshot_lists_the_accounts_other_present_devices(alice, bob):
    laptop, desktop = Device(alice), Device(alice)
    stranger = Device(bob)
    laptop.lease()
    _, desk_lease = desktop.lease([{"ip": "10.0.0.5", "port": 5000}])
    stranger.lease()
    snapshot = laptop.snapshot()
    assert snapshot["protocol"] == 1
    assert snapshot["peers"] == [{"device_id": desktop.device_id,
                                  "expires_at": desk_lease["expires_at"],
                                  "endpoints": [{"ip": "10.0.0.5", "port": 5000}]}]
    assert {p["device_id"] for p in desktop.snapshot()["peers"]} == {laptop.device_id}


def test_lease_runs_out_on_the_servers_clock(alice, api):
    laptop, desktop = Device(alice), Device(alice)
    desktop.lease()
    api.control("POST", "/clock", {"advance": 91})
    assert laptop.snapshot()["peers"] == []


def test_withdrawal_removes_the_presence_by_serial(alice):
    laptop, desktop = Device(alice), Device(alice)
    challenge, _ = desktop.lease()
    reply = alice.delete(f"/devices/lan-presence?certificate_serial={desktop.serial}"
                         f"&challenge_id={challenge['challenge_id']}")
    assert reply.status == 204
    assert laptop.snapshot()["peers"] == []


def test_withdrawal_by_another_account_removes_nothing(alice, bob):
    laptop, desktop = Device(alice), Device(alice)
    challenge, _ = desktop.lease()
    bob.delete(f"/devices/lan-presence?certificate_serial={desktop.serial}"
               f"&challenge_id={challenge['challenge_id']}")
    assert [p["device_id"] for p in laptop.snapshot()["peers"]] == [desktop.device_id]


def test_wrong_signature_is_refused_and_grants_nothing(alice):
    laptop, desktop = Device(alice), Device(alice)
    challenge = desktop.challenge().json()
    forged = laptop.sign(challenge["signing_text"])
    reply = alice.put("/devices/lan-presence", {"protocol": 1,
                                                "challenge_id": challenge["challenge_id"],
                                                "signature_hex": forged})
    assert reply.status == 403 and reply.message == "签名无效"
    altered = desktop.sign(challenge["signing_text"].rstrip("\n"))
    reply = alice.put("/devices/lan-presence", {"protocol": 1,
                                                "challenge_id": challenge["challenge_id"],
                                                "signature_hex": altered})
    assert reply.status == 403
    assert laptop.snapshot()["peers"] == []


def test_a_challenge_is_used_once_and_expires(alice, api):
    device = Device(alice)
    challenge = device.challenge().json()
    body = {"protocol": 1, "challenge_id": challenge["challenge_id"],
            "signature_hex": device.sign(challenge["signing_text"])}
    assert alice.put("/devices/lan-presence", body).status == 200
    assert alice.put("/devices/lan-presence", body).status == 409
    late = device.challenge().json()
    api.control("POST", "/clock", {"advance": 15})
    reply = alice.put("/devices/lan-presence", {
        "protocol": 1, "challenge_id": late["challenge_id"],
        "signature_hex": device.sign(late["signing_text"])})
    assert reply.status == 404


@pytest.mark.parametrize("endpoints", [
    [],
    [{"ip": "192.168.1.2", "port": n} for n in range(1, 10)],
    [{"ip": "8.8.8.8", "port": 1}],
    [{"ip": "169.254.1.2", "port": 1}],
    [{"ip": "fe80::1", "port": 1}],
    [{"ip": "192.168.001.020", "port": 1}],
    [{"ip": "FD00::1", "port": 1}],
    [{"ip": "::ffff:192.168.1.2", "port": 1}],
    [{"ip": "fd00::1%eth0", "port": 1}],
    [{"ip": "192.168.1.5", "port": 0}],
    [{"ip": "192.168.1.5", "port": 65536}],
    [{"ip": "192.168.1.5", "port": "80"}],
    [{"ip": "192.168.1.5", "port": 4000}, {"ip": "192.168.1.5", "port": 4000}],
    ["192.168.1.5"],
])
def test_endpoints_a_device_would_refuse_are_refused(alice, endpoints):
    device = Device(alice)
    reply = device.challenge(endpoints)
    assert reply.status == 400, reply


def test_revoked_certificate_gets_no_challenge_and_loses_its_presence(alice, api):
    laptop, desktop = Device(alice), Device(alice)
    desktop.lease()
    api.control("POST", "/revoke", {"serial": desktop.serial})
    assert laptop.snapshot()["peers"] == []
    reply = desktop.challenge()
    assert reply.status == 403 and reply.message == "设备证书未获授权"


def test_certificate_of_another_account_or_another_ca_is_refused(alice, bob, api):
    mine, theirs = Device(alice), Device(bob)
    assert mine.challenge(certificate_pem=theirs.certificate_pem).status == 403
    api.control("POST", "/ca", {})
    assert mine.challenge().status == 403
    assert mine.challenge(certificate_pem="garbage").status == 400


def test_expired_certificate_is_refused(alice, api):
    api.control("POST", "/settings", {"certificate_lifetime": 60})
    device = Device(alice)
    api.control("POST", "/clock", {"advance": 61})
    reply = device.challenge()
    assert reply.status == 403 and reply.message == "设备证书已过期"


def test_lease_makes_the_device_show_online(alice):
    laptop = Device(alice)
    laptop.lease()
    listed = {d["device_id"]: d for d in alice.get("/devices").json()}
    assert listed[laptop.device_id]["online"] is True
