"""The account certificate authority: an ECDSA P-256 CA that issues device certificates.

A device certificate binds one device of one account on one server instance: subject
OU = the account's user id, O = the server instance id, CN = the device id, exactly one SAN
DNS name "d-<device id>.vessly.local", EKU serverAuth + clientAuth, not a CA.
"""

import calendar
import datetime
import os
import secrets
from pathlib import Path

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from .inputs import ApiError

CA_KEY_FILE = "ca-key.pem"
CA_CERT_FILE = "ca.pem"
CA_LIFETIME_SECONDS = 10 * 365 * 86400
# Issued certificates start a little in the past so that a device whose clock runs slightly
# behind the server's still accepts a fresh certificate.
BACKDATE_SECONDS = 300
SAN_SUFFIX = ".vessly.local"

TEXT_BAD_CSR = "证书签名请求无效"
TEXT_BAD_CSR_SIGNATURE = "证书签名请求的签名无效"
TEXT_BAD_CSR_KEY = "设备密钥必须是 ECDSA P-256"


def serial_text(serial):
    """Lower-case hex of the DER INTEGER's content octets (a leading 00 when the top bit is set)."""
    length = (serial.bit_length() + 8) // 8
    return serial.to_bytes(length, "big").hex()


def unix_time(moment):
    return calendar.timegm(moment.utctimetuple())


def _utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)


def device_san(device_id):
    return f"d-{device_id}{SAN_SUFFIX}"


def load_csr(csr_pem):
    """The CSR's P-256 public key, after checking the request's own signature."""
    try:
        csr = x509.load_pem_x509_csr(csr_pem.encode("utf-8"))
    except (ValueError, TypeError):
        raise ApiError(400, TEXT_BAD_CSR) from None
    try:
        valid = csr.is_signature_valid
    except Exception:  # an unsupported signature algorithm
        valid = False
    if not valid:
        raise ApiError(400, TEXT_BAD_CSR_SIGNATURE)
    key = csr.public_key()
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        raise ApiError(400, TEXT_BAD_CSR_KEY)
    return key


class CertificateAuthority:
    def __init__(self, key, certificate):
        self.key = key
        self.certificate = certificate
        self.ca_pem = certificate.public_bytes(serialization.Encoding.PEM).decode("ascii")

    @classmethod
    def generate(cls, now):
        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Vessly account server"),
            x509.NameAttribute(NameOID.COMMON_NAME, f"Vessly account CA {secrets.token_hex(4)}"),
        ])
        public = key.public_key()
        certificate = (
            x509.CertificateBuilder()
            .subject_name(name)
            .issuer_name(name)
            .public_key(public)
            .serial_number(x509.random_serial_number())
            .not_valid_before(_utc(now - BACKDATE_SECONDS))
            .not_valid_after(_utc(now + CA_LIFETIME_SECONDS))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=False, content_commitment=False, key_encipherment=False,
                    data_encipherment=False, key_agreement=False, key_cert_sign=True,
                    crl_sign=True, encipher_only=False, decipher_only=False),
                critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .sign(key, hashes.SHA256())
        )
        return cls(key, certificate)

    @classmethod
    def load_or_create(cls, directory, now):
        """The CA stored in the directory, or a new one written there."""
        directory = Path(directory)
        key_path = directory / CA_KEY_FILE
        cert_path = directory / CA_CERT_FILE
        if key_path.exists() and cert_path.exists():
            key = serialization.load_pem_private_key(key_path.read_bytes(), password=None)
            certificate = x509.load_pem_x509_certificate(cert_path.read_bytes())
            return cls(key, certificate)
        ca = cls.generate(now)
        ca.save(directory)
        return ca

    def save(self, directory):
        directory = Path(directory)
        key_bytes = self.key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption())
        _write_private(directory / CA_KEY_FILE, key_bytes)
        _write_private(directory / CA_CERT_FILE, self.ca_pem.encode("ascii"))

    def issue(self, public_key, *, user_id, instance_id, device_id, now, lifetime):
        """A device certificate for the key; returns (PEM text, serial text, notAfter)."""
        serial = 0
        while serial == 0:
            serial = secrets.randbits(128)
        not_after = now + lifetime
        certificate = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([
                x509.NameAttribute(NameOID.ORGANIZATION_NAME, instance_id),
                x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, user_id),
                x509.NameAttribute(NameOID.COMMON_NAME, device_id),
            ]))
            .issuer_name(self.certificate.subject)
            .public_key(public_key)
            .serial_number(serial)
            .not_valid_before(_utc(min(now - BACKDATE_SECONDS, not_after)))
            .not_valid_after(_utc(not_after))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(
                x509.KeyUsage(
                    digital_signature=True, content_commitment=False, key_encipherment=False,
                    data_encipherment=False, key_agreement=False, key_cert_sign=False,
                    crl_sign=False, encipher_only=False, decipher_only=False),
                critical=True)
            .add_extension(
                x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                       ExtendedKeyUsageOID.CLIENT_AUTH]),
                critical=False)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(device_san(device_id))]),
                           critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                critical=False)
            .sign(self.key, hashes.SHA256())
        )
        pem = certificate.public_bytes(serialization.Encoding.PEM).decode("ascii")
        return pem, serial_text(serial), not_after

    def signed(self, certificate):
        """Whether this CA's key signed the certificate."""
        if certificate.issuer != self.certificate.subject:
            return False
        try:
            self.key.public_key().verify(
                certificate.signature, certificate.tbs_certificate_bytes,
                ec.ECDSA(certificate.signature_hash_algorithm))
        except (InvalidSignature, TypeError, ValueError):
            return False
        return True


def _write_private(path, data):
    tmp = path.with_name(path.name + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(tmp, path)
