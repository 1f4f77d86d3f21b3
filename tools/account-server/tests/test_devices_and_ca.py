"""Enrollment with the account CA, the issued certificate's profile, the trust bundle and
revocation, and the device list with its profiles."""

import base64
import calendar
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from accountserver.ca import serial_text as server_serial_text  # noqa: E402


def make_csr(key=None, common_name="placeholder"):
    key = key or ec.generate_private_key(ec.SECP256R1())
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
           .sign(key, hashes.SHA256()))
    return key, csr.public_bytes(serialization.Encoding.PEM).decode("ascii")


def enroll(client, device_id=None, key=None):
    device_id = device_id or str(uuid.uuid4())
    key, csr_pem = make_csr(key)
    reply = client.post("/devices/enroll", {"device_id": device_id, "csr_pem": csr_pem})
    assert reply.status == 200, reply
    return device_id, key, reply.json()


def serial_text(serial):
    return serial.to_bytes((serial.bit_length() + 8) // 8, "big").hex()


def openssl_verify(tmp_path, ca_pem, cert_pem, *options):
    (tmp_path / "ca.pem").write_text(ca_pem)
    (tmp_path / "device.pem").write_text(cert_pem)
    return subprocess.run(["openssl", "verify", *options, "-CAfile", str(tmp_path / "ca.pem"),
                           str(tmp_path / "device.pem")], capture_output=True, text=True)


def test_enrolled_certificate_passes_openssl_verify_against_the_trust_bundle(alice, tmp_path):
    _, _, enrollment = enroll(alice)
    trust = alice.get("/devices/trust").json()
    assert trust["ca_pem"] == enrollment["ca_pem"]
    for options in [(), ("-x509_strict",), ("-purpose", "sslserver"), ("-purpose", "sslclient")]:
        result = openssl_verify(tmp_path, trust["ca_pem"], enrollment["certificate_pem"],
                                *options)
        assert result.returncode == 0 and result.stdout.strip().endswith(": OK"), (options,
                                                                                     result)


def test_certificate_profile_binds_account_instance_and_device(alice, tmp_path):
    device_id, key, enrollment = enroll(alice)
    user_id = alice.get("/auth/me").json()["id"]
    cert = x509.load_pem_x509_certificate(enrollment["certificate_pem"].encode())

    assert cert.version == x509.Version.v3
    subject = cert.subject
    assert [a.value for a in subject.get_attributes_for_oid(NameOID.ORGANIZATIONAL_UNIT_NAME)] \
        == [user_id]
    assert [a.value for a in subject.get_attributes_for_oid(NameOID.ORGANIZATION_NAME)] \
        == [enrollment["instance_id"]]
    assert [a.value for a in subject.get_attributes_for_oid(NameOID.COMMON_NAME)] == [device_id]

    sans = [e for e in cert.extensions if e.oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME]
    assert len(sans) == 1
    assert list(sans[0].value) == [x509.DNSName(f"d-{device_id}.vessly.local")]

    ekus = [e for e in cert.extensions if e.oid == ExtensionOID.EXTENDED_KEY_USAGE]
    assert len(ekus) == 1
    assert set(ekus[0].value) == {ExtendedKeyUsageOID.SERVER_AUTH,
                                  ExtendedKeyUsageOID.CLIENT_AUTH}
    assert cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca is False

    assert cert.public_key().public_numbers() == key.public_key().public_numbers()
    assert calendar.timegm(cert.not_valid_after.utctimetuple()) == enrollment["expires_at"]
    assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)

    # An independent reading of the same certificate by OpenSSL.
    (tmp_path / "device.pem").write_text(enrollment["certificate_pem"])
    text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in",
                           str(tmp_path / "device.pem")], capture_output=True, text=True).stdout
    assert f"DNS:d-{device_id}.vessly.local" in text
    assert "TLS Web Server Authentication, TLS Web Client Authentication" in text
    assert "CA:FALSE" in text


def test_enrollment_reply_carries_the_trust_members(alice):
    _, _, enrollment = enroll(alice)
    assert set(enrollment) == {"instance_id", "ca_pem", "revoked_serials", "server_time",
                               "certificate_pem", "expires_at"}
    assert enrollment["revoked_serials"] == []
    assert enrollment["expires_at"] - enrollment["server_time"] == 30 * 86400
    trust = alice.get("/devices/trust").json()
    assert set(trust) == {"instance_id", "ca_pem", "revoked_serials", "server_time"}
    assert trust["instance_id"] == enrollment["instance_id"]


def test_revoked_serial_is_listed_as_lower_case_der_content_hex(alice, api):
    _, _, enrollment = enroll(alice)
    cert = x509.load_pem_x509_certificate(enrollment["certificate_pem"].encode())
    serial = serial_text(cert.serial_number)
    api.control("POST", "/revoke", {"serial": serial})
    assert alice.get("/devices/trust").json()["revoked_serials"] == [serial]
    assert serial == serial.lower()
    der_integer = cert.tbs_certificate_bytes
    assert bytes.fromhex(serial) in der_integer


def test_serial_text_keeps_the_leading_zero_octet():
    assert server_serial_text(0x7F) == "7f"
    assert server_serial_text(0x80) == "0080"
    assert server_serial_text(0x1234) == "1234"
    assert server_serial_text(0xFF00) == "00ff00"


def test_new_instance_id_and_new_ca_show_in_trust(alice, api):
    before = alice.get("/devices/trust").json()
    new_instance = api.control("POST", "/instance", {})["instance_id"]
    new_ca = api.control("POST", "/ca", {})["ca_pem"]
    after = alice.get("/devices/trust").json()
    assert after["instance_id"] == new_instance != before["instance_id"]
    assert after["ca_pem"] == new_ca != before["ca_pem"]


def test_certificate_lifetime_can_be_set(alice, api):
    api.control("POST", "/settings", {"certificate_lifetime": 3600})
    _, _, enrollment = enroll(alice)
    assert enrollment["expires_at"] - enrollment["server_time"] == 3600


@pytest.mark.parametrize("device_id,csr,message", [
    ("ABCDEF00-0000-4000-8000-000000000000", None, "设备编号无效"),
    (None, "not a csr", "证书签名请求无效"),
    (None, "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n",
     "证书签名请求无效"),
    (None, "rsa", "设备密钥必须是 ECDSA P-256"),
    (None, "p384", "设备密钥必须是 ECDSA P-256"),
])
def test_enrollment_refusals(alice, api, device_id, csr, message):
    if csr == "rsa":
        _, csr = make_csr(rsa.generate_private_key(public_exponent=65537, key_size=2048))
    elif csr == "p384":
        _, csr = make_csr(ec.generate_private_key(ec.SECP384R1()))
    elif csr is None:
        _, csr = make_csr()
    reply = alice.post("/devices/enroll", {"device_id": device_id or str(uuid.uuid4()),
                                           "csr_pem": csr})
    assert reply.status == 400 and reply.message == message
    assert api.control("GET", "/enrollments") == []


def test_csr_with_a_broken_signature_is_refused(alice):
    _, csr_pem = make_csr()
    der = bytearray(x509.load_pem_x509_csr(csr_pem.encode()).public_bytes(
        serialization.Encoding.DER))
    der[-3] ^= 0x01
    body = base64.encodebytes(bytes(der)).decode()
    broken = f"-----BEGIN CERTIFICATE REQUEST-----\n{body}-----END CERTIFICATE REQUEST-----\n"
    reply = alice.post("/devices/enroll", {"device_id": str(uuid.uuid4()), "csr_pem": broken})
    assert reply.status == 400 and reply.message == "证书签名请求的签名无效"


def test_enrolled_devices_are_listed_with_their_profiles(alice):
    device_id, _, _ = enroll(alice)
    listed = alice.get("/devices").json()
    assert [d["device_id"] for d in listed] == [device_id]
    assert listed[0]["authorized"] is True
    profile = {"default_name": "linux 设备", "platform": "linux", "os_version": "Debian 12",
               "app_version": "0.2.10", "addresses": ["192.168.1.20"]}
    reply = alice.put(f"/devices/{device_id}/profile", profile)
    assert reply.status == 200
    device = alice.get("/devices").json()[0]
    assert set(device) == {"device_id", "name", "platform", "os_version", "app_version",
                           "addresses", "last_seen_at", "online", "authorized"}
    assert device["name"] == "linux 设备" and device["platform"] == "linux"
    assert device["addresses"] == ["192.168.1.20"] and device["online"] is True
    renamed = alice.patch(f"/devices/{device_id}/profile", {"name": "  Desk  "})
    assert renamed.status == 200 and renamed.json()["name"] == "Desk"


@pytest.mark.parametrize("name", ["", "   ", "x" * 65, "a\u0007b", 5])
def test_device_name_refusals(alice, name):
    device_id, _, _ = enroll(alice)
    reply = alice.patch(f"/devices/{device_id}/profile", {"name": name})
    assert reply.status == 400 and reply.message == "设备名称应为 1 至 64 个字符"


def test_a_64_code_point_device_name_is_accepted(alice):
    device_id, _, _ = enroll(alice)
    assert alice.patch(f"/devices/{device_id}/profile", {"name": "😀" * 64}).status == 200


def test_profile_of_an_unknown_device_and_devices_of_other_accounts(alice, bob):
    device_id, _, _ = enroll(alice)
    assert bob.get("/devices").json() == []
    assert bob.patch(f"/devices/{device_id}/profile", {"name": "x"}).status == 404
    assert alice.patch("/devices/not-a-uuid/profile", {"name": "x"}).status == 400


def test_revocation_and_password_reset_end_device_authorization(alice, api):
    device_id, _, _ = enroll(alice)
    api.control("POST", "/users", {"username": "root", "password": "root password",
                                   "admin": True})
    admin = api.sign_in("root", "root password")
    user_id = alice.get("/auth/me").json()["id"]
    admin.post(f"/admin/users/{user_id}/reset", {"password": "brand new password"})
    fresh = api.sign_in("alice", "brand new password")
    assert fresh.get("/devices").json()[0]["authorized"] is False
    assert len(fresh.get("/devices/trust").json()["revoked_serials"]) == 1
