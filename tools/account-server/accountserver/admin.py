"""Administration: the account list, enabling, disabling and deleting accounts, password
resets and invitations. Only administrators reach these routes, and none of them acts on the
caller's own account, so the caller always remains an enabled administrator."""

from . import accounts
from .inputs import ApiError, json_response, no_content, read_body
from .routing import state_of
from .state import INVITE_SECONDS, RESET_TOKEN_SECONDS

TEXT_ADMIN_ONLY = "需要管理员权限"
TEXT_USER_NOT_FOUND = "账号不存在"
TEXT_OWN_ACCOUNT = "不能对自己的账号执行此操作"
TEXT_NOTHING_TO_CHANGE = "没有要修改的字段"


def require_admin(request):
    if not request["user"]["admin"]:
        raise ApiError(403, TEXT_ADMIN_ONLY)


def target_user(request):
    require_admin(request)
    user = state_of(request).users.get(request.match_info["user_id"])
    if user is None:
        raise ApiError(404, TEXT_USER_NOT_FOUND)
    if user["id"] == request["user"]["id"]:
        raise ApiError(409, TEXT_OWN_ACCOUNT)
    return user


async def list_users(request):
    require_admin(request)
    state = state_of(request)
    users = sorted(state.users.values(), key=lambda u: u["seq"])
    return json_response([state.user_record(user) for user in users])


async def patch_user(request):
    state = state_of(request)
    user = target_user(request)
    body = await read_body(request)
    enabled = body.boolean("enabled", required=False, default=user["enabled"])
    admin = body.boolean("admin", required=False, default=user["admin"])
    if not body.has("enabled") and not body.has("admin"):
        raise ApiError(400, TEXT_NOTHING_TO_CHANGE)
    if user["enabled"] and not enabled:
        # A disabled account loses its sessions and its devices' trust at once.
        accounts.end_account_trust(state, user["id"])
    user["enabled"] = enabled
    user["admin"] = admin
    state.changed()
    return json_response(state.user_record(user))


async def delete_user(request):
    state = state_of(request)
    user = target_user(request)
    state.remove_account(user["id"])
    return no_content()


async def reset_user(request):
    """With a password: sets it. Without: hands out a reset token valid for an hour."""
    state = state_of(request)
    target_user(request)
    body = await read_body(request, required=False)
    password = body.text("password", required=False, nullable=True, max_len=4096)
    if password is None:
        user = target_user(request)
        expires_at = state.now() + RESET_TOKEN_SECONDS
        token = state.new_secret("reset_tokens", {"user_id": user["id"], "expires_at": expires_at})
        return json_response({"token": token, "expires_at": expires_at})
    password_hash = await accounts.hash_password(accounts.check_new_password(password))
    user = target_user(request)
    user["password_hash"] = password_hash
    accounts.end_account_trust(state, user["id"])
    return json_response({"password_reset": True})


async def create_invite(request):
    require_admin(request)
    state = state_of(request)
    await read_body(request, required=False)
    expires_at = state.now() + INVITE_SECONDS
    token = state.new_secret("invites", {"expires_at": expires_at,
                                         "created_by": request["user"]["id"]})
    return json_response({"token": token, "expires_at": expires_at})


def add_routes(router, prefix):
    router.add_get(prefix + "/admin/users", list_users)
    router.add_patch(prefix + "/admin/users/{user_id}", patch_user)
    router.add_delete(prefix + "/admin/users/{user_id}", delete_user)
    router.add_post(prefix + "/admin/users/{user_id}/reset", reset_user)
    router.add_post(prefix + "/admin/invites", create_invite)
