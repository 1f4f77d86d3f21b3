"""Sign-in, registration, password reset, the account record and sign-out."""

import re

import pytest

from conftest import PASSWORD

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def test_login_returns_a_token_whose_account_record_names_the_session_device(api):
    api.control("POST", "/users", {"username": "alice", "password": PASSWORD})
    reply = api.post("/auth/login", {"password": PASSWORD, "username": "alice"})
    assert reply.status == 200
    me = api.with_token(reply.json()["token"]).get("/auth/me")
    assert me.status == 200
    record = me.json()
    assert set(record) == {"id", "username", "admin", "enabled", "device_id"}
    assert record["username"] == "alice" and record["admin"] is False
    assert record["enabled"] is True
    assert UUID.match(record["id"]) and UUID.match(record["device_id"])


def test_each_sign_in_gets_its_own_device_id(alice, api):
    second = api.sign_in("alice")
    first_device = alice.get("/auth/me").json()["device_id"]
    second_device = second.get("/auth/me").json()["device_id"]
    assert first_device != second_device
    assert alice.get("/auth/me").json()["device_id"] == first_device


@pytest.mark.parametrize("username,password", [
    ("alice", "wrong password"),
    ("nobody", PASSWORD),
])
def test_login_with_wrong_credentials_answers_401_with_a_message(alice, api, username, password):
    reply = api.post("/auth/login", {"username": username, "password": password})
    assert reply.status == 401
    assert reply.message == "用户名或密码错误"


def test_every_route_but_the_three_auth_posts_needs_a_valid_token(api):
    routes = [("GET", "/auth/me"), ("POST", "/auth/logout"), ("GET", "/capabilities"),
              ("GET", "/items"), ("POST", "/items"), ("POST", "/uploads"),
              ("GET", "/events?after=0&wait=0"), ("GET", "/devices"),
              ("GET", "/devices/trust"), ("POST", "/devices/enroll"), ("GET", "/folders"),
              ("GET", "/shares"), ("GET", "/usage"), ("GET", "/admin/users"),
              ("GET", "/saves/x"), ("PUT", "/devices/lan-presence")]
    for token in (None, "", "not-a-token"):
        client = api.with_token(token)
        for method, path in routes:
            reply = client.request(method, path, body=b"{}")
            assert reply.status == 401, (method, path, token, reply)
            assert reply.message == "登录已失效，请重新登录"


def test_logout_ends_only_that_session(alice, api):
    other = api.sign_in("alice")
    assert alice.post("/auth/logout", {}).status == 204
    assert alice.get("/auth/me").status == 401
    assert other.get("/auth/me").status == 200


def test_capabilities_confirm_temporary_transfers(alice):
    assert alice.get("/capabilities").json() == {"temporary_transfers": True}


def test_register_with_an_invite_works_once(api):
    invite = api.control("POST", "/invites")["token"]
    body = {"invite": invite, "password": PASSWORD, "username": "carol"}
    reply = api.post("/auth/register", body)
    assert reply.status == 200
    token = reply.json()["token"]
    assert api.with_token(token).get("/auth/me").json()["username"] == "carol"
    again = api.post("/auth/register", dict(body, username="dave"))
    assert again.status == 403 and again.message == "邀请凭证无效或已过期"


@pytest.mark.parametrize("changes,status,message", [
    ({"invite": ""}, 403, "邀请凭证无效或已过期"),
    ({"invite": "made-up"}, 403, "邀请凭证无效或已过期"),
    ({"password": "short"}, 400, "密码至少 8 个字符，且不超过 1024 字节"),
    ({"password": "é" * 513}, 400, "密码至少 8 个字符，且不超过 1024 字节"),
    ({"username": ""}, 400, "用户名应为 1 至 64 个字符，且不含空白或控制字符"),
    ({"username": "a b"}, 400, "用户名应为 1 至 64 个字符，且不含空白或控制字符"),
    ({"username": "ALICE"}, 409, "用户名已被使用"),
])
def test_register_refusals(alice, api, changes, status, message):
    invite = api.control("POST", "/invites")["token"]
    body = {"invite": invite, "password": PASSWORD, "username": "carol"}
    body.update(changes)
    reply = api.post("/auth/register", body)
    assert (reply.status, reply.message) == (status, message)
    if status != 403:
        # The invite was not used up by the refused attempt.
        ok = api.post("/auth/register", {"invite": invite, "password": PASSWORD,
                                         "username": "erin"})
        assert ok.status == 200


def test_expired_invite_is_refused(api):
    invite = api.control("POST", "/invites", {"expires_in": 5})["token"]
    api.control("POST", "/clock", {"advance": 6})
    reply = api.post("/auth/register", {"invite": invite, "password": PASSWORD,
                                        "username": "carol"})
    assert reply.status == 403


def test_reset_token_sets_a_new_password_and_ends_old_sessions(alice, api):
    token = api.control("POST", "/reset-tokens", {"username": "alice"})["token"]
    reply = api.post("/auth/reset", {"password": "a new password", "reset_token": token})
    assert reply.status == 200
    assert api.with_token(reply.json()["token"]).get("/auth/me").status == 200
    assert alice.get("/auth/me").status == 401
    assert api.post("/auth/login", {"username": "alice", "password": PASSWORD}).status == 401
    assert api.post("/auth/login", {"username": "alice",
                                    "password": "a new password"}).status == 200
    reused = api.post("/auth/reset", {"password": "another password", "reset_token": token})
    assert reused.status == 403 and reused.message == "重置凭证无效或已过期"


def test_disabled_account_cannot_sign_in(api):
    api.control("POST", "/users", {"username": "admin", "password": PASSWORD, "admin": True})
    admin = api.sign_in("admin")
    user = api.create_user("alice")
    user_id = user.get("/auth/me").json()["id"]
    assert admin.patch(f"/admin/users/{user_id}", {"enabled": False}).status == 200
    assert user.get("/auth/me").status == 401
    reply = api.post("/auth/login", {"username": "alice", "password": PASSWORD})
    assert reply.status == 403 and reply.message == "账号已停用"
