"""The server's state: accounts, sessions, items, uploads, events, devices and the rest.

Everything lives in plain dictionaries on one asyncio thread, so handlers need no locks as
long as they do not await between reading and changing the state. With a state directory the
durable part is written as one JSON snapshot (state.json, replaced atomically) and file
contents lie under blobs/; without one, contents go to a temporary directory removed at exit.
Short-lived records (presence challenges and leases, injected faults, logs) are never stored.
"""

import asyncio
import collections
import json
import logging
import os
import shutil
import tempfile
import time
from pathlib import Path

from . import credentials
from .ca import CertificateAuthority
from .inputs import new_id

log = logging.getLogger("accountserver.state")

SNAPSHOT_FILE = "state.json"
SNAPSHOT_VERSION = 1
TEMPORARY_TTL_SECONDS = 600
CERTIFICATE_LIFETIME_SECONDS = 30 * 86400
LEASE_SECONDS = 75
TRASH_RETENTION_SECONDS = 30 * 86400
UPLOAD_RETENTION_SECONDS = 86400
INVITE_SECONDS = 7 * 86400
RESET_TOKEN_SECONDS = 3600
EVENTS_KEPT_PER_ACCOUNT = 10000
EVENT_BATCH_LIMIT = 100

ITEM_FIELDS = ("id", "kind", "title", "text", "blob_id", "filename", "size_bytes", "folder_id",
               "version", "created_at", "updated_at", "deleted_at", "transfer_id", "expires_at")

# The records that the snapshot keeps, each a dictionary keyed by text.
DURABLE = ("users", "sessions", "invites", "reset_tokens", "items", "item_requests", "uploads",
           "upload_requests", "saves", "gone", "events", "folders", "shares", "devices",
           "certificates")


def public_item(item):
    """The item record as clients read it: exactly the fourteen fields."""
    return {key: item.get(key) for key in ITEM_FIELDS}


def owned_key(owner, key):
    return f"{owner}/{key}"


class State:
    def __init__(self, data_dir=None):
        self.data_dir = Path(data_dir) if data_dir else None
        self._tempdir = None
        if self.data_dir:
            self.data_dir.mkdir(parents=True, exist_ok=True)
            self.blob_dir = self.data_dir / "blobs"
        else:
            self._tempdir = tempfile.TemporaryDirectory(prefix="vessly-account-server-")
            self.blob_dir = Path(self._tempdir.name) / "blobs"
        (self.blob_dir / "uploads").mkdir(parents=True, exist_ok=True)

        self.clock_offset = 0
        self.shutting_down = asyncio.Event()
        # Long polls of the event stream that are waiting now (the control interface tells it,
        # so that tests know a poll is parked before they wake it).
        self.waiting_polls = 0
        # Requests inside their handlers now, the control interface's own left out.
        self.open_requests = 0
        self.dirty = False
        self.ca = None
        self.instance_id = None
        self._clear()
        self._clear_volatile()
        if self.data_dir and (self.data_dir / SNAPSHOT_FILE).exists():
            self._load_snapshot()
        if self.instance_id is None:
            self.instance_id = new_id()
        if self.data_dir:
            self.ca = CertificateAuthority.load_or_create(self.data_dir, self.now())
        else:
            self.ca = CertificateAuthority.generate(self.now())
        self.changed()

    # ----- lifecycle

    def _clear(self):
        for name in DURABLE:
            setattr(self, name, {})
        self.item_seq = 0
        self.last_cursor = 0

    def _clear_volatile(self):
        self.challenges = {}
        self.presence = {}
        self.faults = []
        self.request_log = collections.deque(maxlen=5000)
        self.enroll_log = []
        self.presence_log = []
        self.temporary_ttl = TEMPORARY_TTL_SECONDS
        self.certificate_lifetime = CERTIFICATE_LIFETIME_SECONDS
        self.lease_seconds = LEASE_SECONDS
        self._event_signals = {}

    def reset(self):
        """Forgets every account and everything in them; the CA and instance id stay."""
        self._wake_all()
        self._clear()
        self._clear_volatile()
        self.clock_offset = 0
        shutil.rmtree(self.blob_dir, ignore_errors=True)
        (self.blob_dir / "uploads").mkdir(parents=True, exist_ok=True)
        self.changed()

    def close(self):
        self.save_snapshot()
        if self._tempdir is not None:
            self._tempdir.cleanup()
            self._tempdir = None

    # ----- clock

    def now(self):
        """The server's clock in Unix seconds (tests may move it forward)."""
        return int(time.time()) + self.clock_offset

    # ----- persistence

    def changed(self):
        self.dirty = True

    def save_snapshot(self):
        if not self.data_dir or not self.dirty:
            return
        data = {name: getattr(self, name) for name in DURABLE}
        data.update(version=SNAPSHOT_VERSION, instance_id=self.instance_id,
                    item_seq=self.item_seq, last_cursor=self.last_cursor)
        path = self.data_dir / SNAPSHOT_FILE
        tmp = path.with_name(path.name + ".tmp")
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            json.dump(data, out, ensure_ascii=False, separators=(",", ":"))
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, path)
        self.dirty = False

    def _load_snapshot(self):
        with open(self.data_dir / SNAPSHOT_FILE, encoding="utf-8") as src:
            data = json.load(src)
        if data.get("version") != SNAPSHOT_VERSION:
            raise RuntimeError(f"unsupported state file version {data.get('version')!r}")
        for name in DURABLE:
            setattr(self, name, data.get(name, {}))
        self.instance_id = data["instance_id"]
        self.item_seq = data.get("item_seq", 0)
        self.last_cursor = data.get("last_cursor", 0)

    # ----- accounts and sessions

    def user_by_name(self, username):
        folded = username.casefold()
        for user in self.users.values():
            if user["username"].casefold() == folded:
                return user
        return None

    def create_user(self, username, password_hash, admin=False, enabled=True):
        user = {"id": new_id(), "username": username, "password_hash": password_hash,
                "admin": admin, "enabled": enabled, "created_at": self.now(),
                "seq": self.next_seq()}
        self.users[user["id"]] = user
        self.changed()
        return user

    def create_session(self, user):
        """A new bearer token for the user; each session has its own device id."""
        token = credentials.new_token()
        self.sessions[credentials.token_digest(token)] = {
            "user_id": user["id"], "device_id": new_id(), "created_at": self.now()}
        self.changed()
        return token

    def session_for(self, token):
        session = self.sessions.get(credentials.token_digest(token))
        if session is None:
            return None, None
        user = self.users.get(session["user_id"])
        if user is None or not user["enabled"]:
            return None, None
        return session, user

    def end_session(self, token):
        self.sessions.pop(credentials.token_digest(token), None)
        self.changed()

    def end_sessions_of(self, user_id):
        for digest in [d for d, s in self.sessions.items() if s["user_id"] == user_id]:
            del self.sessions[digest]
        self.changed()

    def new_secret(self, table, record):
        """Stores a one-time secret (invite, reset token) by digest and returns its text."""
        token = credentials.new_token()
        getattr(self, table)[credentials.token_digest(token)] = record
        self.changed()
        return token

    def user_record(self, user):
        return {"id": user["id"], "username": user["username"], "admin": user["admin"],
                "enabled": user["enabled"]}

    # ----- devices and certificates

    def device(self, owner, device_id, create=False):
        key = owned_key(owner, device_id)
        device = self.devices.get(key)
        if device is None and create:
            device = {"owner": owner, "device_id": device_id, "name": None,
                      "default_name": None, "platform": None, "os_version": None,
                      "app_version": None, "addresses": [], "last_seen_at": None,
                      "first_seen_at": self.now()}
            self.devices[key] = device
            self.changed()
        return device

    def revoke_certificates(self, owner, device_id=None):
        for cert in self.certificates.values():
            if cert["owner"] == owner and (device_id is None or cert["device_id"] == device_id):
                cert["revoked"] = True
        for key in [k for k, p in self.presence.items()
                    if p["owner"] == owner and (device_id is None or p["device_id"] == device_id)]:
            del self.presence[key]
        self.changed()

    def revoked_serials(self, owner):
        return sorted(serial for serial, cert in self.certificates.items()
                      if cert["owner"] == owner and cert["revoked"])

    # ----- events

    def emit(self, owner, kind, item_id, origin_device_id=""):
        self.last_cursor = max(self.last_cursor + 1, time.time_ns() // 1000)
        event = {"cursor": self.last_cursor, "item_id": item_id, "kind": kind,
                 "origin_device_id": origin_device_id}
        stream = self.events.setdefault(owner, [])
        stream.append(event)
        if len(stream) > EVENTS_KEPT_PER_ACCOUNT:
            del stream[: len(stream) - EVENTS_KEPT_PER_ACCOUNT]
        self.changed()
        signal = self._event_signals.pop(owner, None)
        if signal is not None:
            signal.set()
        return event

    def events_after(self, owner, after, limit=EVENT_BATCH_LIMIT):
        stream = self.events.get(owner, [])
        # Streams are short and ordered by cursor; a linear scan from the end is enough.
        start = len(stream)
        while start > 0 and stream[start - 1]["cursor"] > after:
            start -= 1
        batch = stream[start:start + limit]
        return batch, start + limit < len(stream)

    def event_signal(self, owner):
        signal = self._event_signals.get(owner)
        if signal is None:
            signal = self._event_signals[owner] = asyncio.Event()
        return signal

    def _wake_all(self):
        for signal in self._event_signals.values():
            signal.set()
        self._event_signals = {}

    # ----- items

    def next_seq(self):
        self.item_seq += 1
        return self.item_seq

    def add_item(self, owner, origin_device_id, **fields):
        now = self.now()
        item = {key: None for key in ITEM_FIELDS}
        item.update(id=new_id(), version=1, created_at=now, updated_at=now)
        item.update(fields)
        item.update(owner=owner, seq=self.next_seq(), origin_device_id=origin_device_id)
        self.items[item["id"]] = item
        self.emit(owner, "created", item["id"], origin_device_id)
        return item

    def touch_item(self, item):
        item["version"] += 1
        item["updated_at"] = self.now()
        self.changed()

    def drop_item(self, item, reason, origin_device_id=""):
        """Removes an item for good and tells the owner's devices why."""
        self.items.pop(item["id"], None)
        self.gone[item["id"]] = {"owner": item["owner"], "reason": reason}
        self.emit(item["owner"], reason, item["id"], origin_device_id)

    def sweep(self):
        """Expires temporary items, empties old trash and forgets stale short-lived records."""
        now = self.now()
        dropped = False
        for item in list(self.items.values()):
            if item["expires_at"] is not None and item["expires_at"] <= now:
                self.drop_item(item, "expired")
                dropped = True
            elif (item["deleted_at"] is not None
                  and item["deleted_at"] + TRASH_RETENTION_SECONDS <= now):
                self.drop_item(item, "purged")
                dropped = True
        for upload_id, upload in list(self.uploads.items()):
            if (upload["completed_item"] is None
                    and upload["created_at"] + UPLOAD_RETENTION_SECONDS <= now):
                del self.uploads[upload_id]
                self.upload_requests.pop(owned_key(upload["owner"], upload["client_request_id"]),
                                         None)
                self.upload_part(upload_id).unlink(missing_ok=True)
                self.changed()
        for table in (self.invites, self.reset_tokens):
            for digest in [d for d, r in table.items() if r["expires_at"] <= now]:
                del table[digest]
                self.changed()
        for challenge_id in [c for c, r in self.challenges.items() if r["expires_at"] <= now]:
            del self.challenges[challenge_id]
        for key in [k for k, p in self.presence.items() if p["expires_at"] <= now]:
            del self.presence[key]
        if dropped:
            self.collect_blobs()

    # ----- file contents

    def blob_path(self, blob_id):
        return self.blob_dir / blob_id

    def upload_part(self, upload_id):
        return self.blob_dir / "uploads" / upload_id

    def collect_blobs(self):
        """Removes stored contents that no item and no live share refers to any more."""
        used = {item["blob_id"] for item in self.items.values() if item["blob_id"]}
        now = self.now()
        for share in self.shares.values():
            if not share["revoked"] and share["expires_at"] > now:
                used.update(entry["blob_id"] for entry in share["items"] if entry["blob_id"])
        for entry in self.blob_dir.iterdir():
            if entry.is_file() and entry.name not in used:
                entry.unlink(missing_ok=True)

    def remove_account(self, user_id):
        """Deletes an account with everything in it."""
        self.users.pop(user_id, None)
        self.end_sessions_of(user_id)
        self.revoke_certificates(user_id)
        for table_name in ("items", "folders", "shares", "uploads"):
            table = getattr(self, table_name)
            for key in [k for k, r in table.items() if r["owner"] == user_id]:
                if table_name == "uploads":
                    self.upload_part(key).unlink(missing_ok=True)
                del table[key]
        prefix = owned_key(user_id, "")
        for table_name in ("item_requests", "upload_requests", "saves", "devices"):
            table = getattr(self, table_name)
            for key in [k for k in table if k.startswith(prefix)]:
                del table[key]
        for item_id in [k for k, r in self.gone.items() if r["owner"] == user_id]:
            del self.gone[item_id]
        self.events.pop(user_id, None)
        for table in (self.invites, self.reset_tokens):
            for digest in [d for d, r in table.items() if r.get("user_id") == user_id]:
                del table[digest]
        self.collect_blobs()
        self.changed()
