"""Sign-in, registration with an invite, password reset with a reset token, the signed-in
account and sign-out; and the server's capabilities."""

import asyncio
import re

from . import credentials
from .inputs import ApiError, json_response, no_content, read_body
from .routing import public, state_of

MIN_PASSWORD_CHARS = 8
MAX_PASSWORD_BYTES = 1024
MAX_USERNAME_CHARS = 64

TEXT_BAD_LOGIN = "用户名或密码错误"
TEXT_DISABLED = "账号已停用"
TEXT_BAD_INVITE = "邀请凭证无效或已过期"
TEXT_BAD_RESET = "重置凭证无效或已过期"
TEXT_USERNAME_TAKEN = "用户名已被使用"
TEXT_BAD_USERNAME = "用户名应为 1 至 64 个字符，且不含空白或控制字符"
TEXT_BAD_PASSWORD = "密码至少 8 个字符，且不超过 1024 字节"

USERNAME_FORBIDDEN = re.compile(r"[\s\u0000-\u001f\u007f-\u009f]")
# Verified against when the user does not exist, so that both cases take the same time.
_DUMMY_HASH = credentials.hash_password("not a password of anyone")


def check_username(username):
    if not 1 <= len(username) <= MAX_USERNAME_CHARS or USERNAME_FORBIDDEN.search(username):
        raise ApiError(400, TEXT_BAD_USERNAME)
    return username


def check_new_password(password):
    if len(password) < MIN_PASSWORD_CHARS or len(password.encode("utf-8")) > MAX_PASSWORD_BYTES:
        raise ApiError(400, TEXT_BAD_PASSWORD)
    return password


async def hash_password(password):
    """Hashes off the event loop: scrypt takes tens of milliseconds."""
    return await asyncio.get_running_loop().run_in_executor(None, credentials.hash_password,
                                                            password)


async def verify_password(password, stored):
    return await asyncio.get_running_loop().run_in_executor(None, credentials.verify_password,
                                                            password, stored)


def take_secret(table, token):
    """The live record of a one-time secret, or None."""
    if not token:
        return None
    return table.get(credentials.token_digest(token))


def end_account_trust(state, user_id):
    """After a password change: every session and every device certificate of the account ends."""
    state.end_sessions_of(user_id)
    state.revoke_certificates(user_id)


@public
async def login(request):
    state = state_of(request)
    body = await read_body(request)
    username = body.text("username", max_len=4096)
    password = body.text("password", max_len=4096)
    user = state.user_by_name(username)
    matches = await verify_password(password, user["password_hash"] if user else _DUMMY_HASH)
    # The account may have changed while the hash was checked.
    user = state.users.get(user["id"]) if user else None
    if user is None or not matches:
        raise ApiError(401, TEXT_BAD_LOGIN)
    if not user["enabled"]:
        raise ApiError(403, TEXT_DISABLED)
    return json_response({"token": state.create_session(user), "user": state.user_record(user)})


@public
async def register(request):
    state = state_of(request)
    body = await read_body(request)
    invite = body.text("invite", max_len=4096)
    username = check_username(body.text("username", max_len=4096))
    password = check_new_password(body.text("password", max_len=4096))
    password_hash = await hash_password(password)
    record = take_secret(state.invites, invite)
    if record is None or record["expires_at"] <= state.now():
        raise ApiError(403, TEXT_BAD_INVITE)
    if state.user_by_name(username) is not None:
        raise ApiError(409, TEXT_USERNAME_TAKEN)
    del state.invites[credentials.token_digest(invite)]
    user = state.create_user(username, password_hash)
    return json_response({"token": state.create_session(user), "user": state.user_record(user)})


@public
async def reset(request):
    state = state_of(request)
    body = await read_body(request)
    reset_token = body.text("reset_token", max_len=4096)
    password = check_new_password(body.text("password", max_len=4096))
    password_hash = await hash_password(password)
    record = take_secret(state.reset_tokens, reset_token)
    user = state.users.get(record["user_id"]) if record else None
    if record is None or user is None or record["expires_at"] <= state.now():
        raise ApiError(403, TEXT_BAD_RESET)
    if not user["enabled"]:
        raise ApiError(403, TEXT_DISABLED)
    del state.reset_tokens[credentials.token_digest(reset_token)]
    user["password_hash"] = password_hash
    end_account_trust(state, user["id"])
    return json_response({"token": state.create_session(user), "user": state.user_record(user)})


async def me(request):
    record = state_of(request).user_record(request["user"])
    record["device_id"] = request["session"]["device_id"]
    return json_response(record)


async def logout(request):
    await read_body(request, required=False)
    state_of(request).end_session(request["token"])
    return no_content()


async def capabilities(request):
    return json_response({"temporary_transfers": True})


def add_routes(router, prefix):
    router.add_post(prefix + "/auth/login", login)
    router.add_post(prefix + "/auth/register", register)
    router.add_post(prefix + "/auth/reset", reset)
    router.add_get(prefix + "/auth/me", me)
    router.add_post(prefix + "/auth/logout", logout)
    router.add_get(prefix + "/capabilities", capabilities)
