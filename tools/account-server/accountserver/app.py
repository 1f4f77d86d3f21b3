"""The aiohttp application: middlewares (logging, refusals, injected faults, expiry, bearer
tokens) and the route table assembled from the area modules."""

import asyncio
import contextlib
import logging
import time
import urllib.parse

from aiohttp import web

from . import accounts, admin, devices, items, library, presence, public_shares, testctl
from .inputs import ApiError, json_response
from .routing import STATE_KEY
from .state import State

log = logging.getLogger("accountserver")
access_log = logging.getLogger("accountserver.access")

API_PREFIX = "/api/v1"
# Room for a 1,000,000-byte text that doubles in size when escaped as JSON.
MAX_JSON_BODY_BYTES = 16 * 1024 * 1024
SWEEP_INTERVAL_SECONDS = 0.25
SNAPSHOT_INTERVAL_SECONDS = 1.0
SENSITIVE_QUERY_KEYS = {"token", "password", "reset_token", "invite", "access_token"}

TEXT_LOGIN_REQUIRED = "登录已失效，请重新登录"
TEXT_UNKNOWN_PATH = "未知的接口"
TEXT_METHOD = "不支持的请求方式"
TEXT_BODY_TOO_LARGE = "请求内容过大"
TEXT_INTERNAL = "服务器内部错误"


def redacted_path(request):
    # A share link's token is the key to the share, so it stays out of the logs.
    if request.path.startswith("/s/"):
        rest = request.path[len("/s/"):]
        return "/s/***" + (rest[rest.index("/"):] if "/" in rest else "")
    return request.path


def redacted_query(request):
    pairs = [(key, "***" if key.lower() in SENSITIVE_QUERY_KEYS else value)
             for key, value in request.query.items()]
    return urllib.parse.urlencode(pairs)


@web.middleware
async def access_middleware(request, handler):
    started = time.monotonic()
    status = 500
    state = request.app[STATE_KEY]
    counted = not request.path.startswith(testctl.PREFIX + "/")
    if counted:
        state.open_requests += 1
    try:
        response = await handler(request)
        status = response.status
        return response
    except asyncio.CancelledError:
        status = 499
        raise
    finally:
        if counted:
            state.open_requests -= 1
        path, query = redacted_path(request), redacted_query(request)
        shown = path + ("?" + query if query else "")
        elapsed = (time.monotonic() - started) * 1000
        access_log.info("%s %s %d %.1fms", request.method, shown, status, elapsed)
        state.request_log.append(
            {"method": request.method, "path": path, "query": query, "status": status})


@web.middleware
async def error_middleware(request, handler):
    try:
        return await handler(request)
    except ApiError as refusal:
        response = json_response({"message": refusal.message}, refusal.status,
                                 headers=refusal.headers)
        if refusal.close:
            response.force_close()
        return response
    except web.HTTPException as http_error:
        if http_error.status < 400:
            raise
        headers = {}
        if isinstance(http_error, web.HTTPMethodNotAllowed):
            headers["Allow"] = ",".join(sorted(http_error.allowed_methods))
            message = TEXT_METHOD
        elif isinstance(http_error, web.HTTPNotFound):
            message = TEXT_UNKNOWN_PATH
        elif isinstance(http_error, web.HTTPRequestEntityTooLarge):
            message = TEXT_BODY_TOO_LARGE
        else:
            message = http_error.reason
        return json_response({"message": message}, http_error.status, headers=headers)
    except (asyncio.CancelledError, ConnectionResetError):
        raise
    except Exception:
        log.exception("unexpected failure in %s %s", request.method, request.path)
        return json_response({"message": TEXT_INTERNAL}, 500)


async def wait_or_shutdown(state, seconds):
    """Sleeps, but returns at once when the server stops."""
    with contextlib.suppress(asyncio.TimeoutError):
        await asyncio.wait_for(state.shutting_down.wait(), seconds)


@web.middleware
async def fault_middleware(request, handler):
    state = request.app[STATE_KEY]
    if not request.path.startswith(API_PREFIX + "/"):
        return await handler(request)
    fault = testctl.take_fault(state, request.method, request.path[len(API_PREFIX):])
    if fault is None:
        return await handler(request)
    if fault.get("delay"):
        await wait_or_shutdown(state, fault["delay"])
    if fault.get("hang"):
        await state.shutting_down.wait()
        return json_response({"message": "服务器正在停止"}, 503)
    if fault.get("status") is None:
        return await handler(request)
    return testctl.fault_response(fault)


@web.middleware
async def session_middleware(request, handler):
    state = request.app[STATE_KEY]
    state.sweep()
    route_handler = getattr(request.match_info, "handler", None)
    if request.match_info.http_exception is not None or getattr(route_handler, "public", False):
        return await handler(request)
    header = request.headers.get("Authorization", "")
    token = header[len("Bearer "):] if header.startswith("Bearer ") else ""
    session, user = state.session_for(token) if token else (None, None)
    if session is None:
        raise ApiError(401, TEXT_LOGIN_REQUIRED)
    request["token"] = token
    request["session"] = session
    request["user"] = user
    return await handler(request)


async def _background(app):
    state = app[STATE_KEY]
    last_snapshot = time.monotonic()
    while True:
        await asyncio.sleep(SWEEP_INTERVAL_SECONDS)
        try:
            state.sweep()
            if time.monotonic() - last_snapshot >= SNAPSHOT_INTERVAL_SECONDS:
                last_snapshot = time.monotonic()
                state.save_snapshot()
        except Exception:
            log.exception("background sweep failed")


async def _on_startup(app):
    app["background"] = asyncio.get_running_loop().create_task(_background(app))


async def _on_shutdown(app):
    state = app[STATE_KEY]
    state.shutting_down.set()
    state._wake_all()


async def _on_cleanup(app):
    task = app.get("background")
    if task is not None:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task
    app[STATE_KEY].close()


def make_app(state=None, test_control=False):
    state = state or State()
    app = web.Application(
        middlewares=[access_middleware, error_middleware, fault_middleware, session_middleware],
        client_max_size=MAX_JSON_BODY_BYTES)
    app[STATE_KEY] = state
    router = app.router
    for area in (accounts, items, devices, presence, library, admin):
        area.add_routes(router, API_PREFIX)
    public_shares.add_routes(router)
    if test_control:
        testctl.add_routes(router)
    app.on_startup.append(_on_startup)
    app.on_shutdown.append(_on_shutdown)
    app.on_cleanup.append(_on_cleanup)
    return app
