"""Refusals and strict readers for request bodies, query strings and path ids.

Every refusal is an ApiError, which the error middleware turns into a JSON body
{"message": ...} with the error's status. Readers never let a malformed value through to the
handlers, so a handler only sees values of the types and ranges it asked for.
"""

import json
import re
import uuid

from aiohttp import web

I64_MIN = -(2**63)
I64_MAX = 2**63 - 1
MAX_JSON_DEPTH = 64

TEXT_NOT_UTF8 = "请求内容不是有效的 UTF-8"
TEXT_NOT_JSON = "请求内容不是有效的 JSON"
TEXT_NOT_OBJECT = "请求内容必须是 JSON 对象"
TEXT_TOO_DEEP = "请求内容嵌套过深"
TEXT_EMPTY_BODY = "请求内容不能为空"

CANONICAL_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
CONTROL_CHARS = re.compile("[\u0000-\u001f\u007f-\u009f]")


class ApiError(Exception):
    """A refusal with an HTTP status and the message the client shows."""

    def __init__(self, status, message, headers=None, close=False):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = headers or {}
        # Whether the connection must close after the refusal (its body was not read).
        self.close = close


def new_id():
    """A new canonical lower-case UUID text."""
    return str(uuid.uuid4())


def is_canonical_uuid(text):
    return isinstance(text, str) and CANONICAL_UUID.fullmatch(text) is not None


def dumps(value):
    """Compact JSON text as the server writes it."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def json_response(value, status=200, headers=None):
    return web.Response(
        body=dumps(value).encode("utf-8"),
        status=status,
        content_type="application/json",
        charset="utf-8",
        headers=headers,
    )


def no_content():
    return web.Response(status=204)


class _DuplicateKey(Exception):
    def __init__(self, key):
        super().__init__(key)
        self.key = key


def _pairs(pairs):
    result = {}
    for key, value in pairs:
        if key in result:
            raise _DuplicateKey(key)
        result[key] = value
    return result


def _refuse_constant(name):
    raise ValueError(name)


def _has_surrogate(text):
    return any(0xD800 <= ord(ch) <= 0xDFFF for ch in text)


def _check_value(value, depth):
    # Strings holding lone surrogates (from \ud800 escapes) could not be written back as
    # UTF-8, and very deep values only serve to exhaust the stack.
    if depth > MAX_JSON_DEPTH:
        raise ApiError(400, TEXT_TOO_DEEP)
    if isinstance(value, str):
        if _has_surrogate(value):
            raise ApiError(400, TEXT_NOT_UTF8)
    elif isinstance(value, list):
        for element in value:
            _check_value(element, depth + 1)
    elif isinstance(value, dict):
        for key, element in value.items():
            if _has_surrogate(key):
                raise ApiError(400, TEXT_NOT_UTF8)
            _check_value(element, depth + 1)


def parse_json_bytes(raw):
    """Parses a request body strictly: UTF-8, no duplicate keys, no NaN, bounded depth."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ApiError(400, TEXT_NOT_UTF8) from None
    try:
        value = json.loads(text, object_pairs_hook=_pairs, parse_constant=_refuse_constant)
    except _DuplicateKey as dup:
        raise ApiError(400, f"字段 `{dup.key}` 重复") from None
    except RecursionError:
        raise ApiError(400, TEXT_TOO_DEEP) from None
    except ValueError:
        raise ApiError(400, TEXT_NOT_JSON) from None
    _check_value(value, 0)
    return value


async def read_body(request, required=True):
    """The request's JSON object as a Body. An empty body is {} unless one is required."""
    raw = await request.read()
    if not raw.strip():
        if required:
            raise ApiError(400, TEXT_EMPTY_BODY)
        return Body({})
    return Body(parse_json_bytes(raw))


def _type_name(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "布尔值"
    if isinstance(value, int):
        return "整数"
    if isinstance(value, float):
        return "小数"
    if isinstance(value, str):
        return "文本"
    if isinstance(value, list):
        return "数组"
    return "对象"


class Body:
    """Typed access to the members of a JSON object; unknown members are ignored."""

    _MISSING = object()

    def __init__(self, value):
        if not isinstance(value, dict):
            raise ApiError(400, TEXT_NOT_OBJECT)
        self.value = value

    def has(self, key):
        return key in self.value

    def _get(self, key, required, nullable, expected):
        if key not in self.value:
            if required:
                raise ApiError(400, f"缺少字段 `{key}`")
            return self._MISSING
        value = self.value[key]
        if value is None:
            if not nullable:
                raise ApiError(400, f"字段 `{key}` 类型无效：null，应为{expected}")
            return None
        return value

    def _wrong(self, key, value, expected):
        return ApiError(400, f"字段 `{key}` 类型无效：{_type_name(value)}，应为{expected}")

    def text(self, key, *, required=True, nullable=False, default=None, min_len=0,
             max_len=None, max_bytes=None, no_control=False):
        value = self._get(key, required, nullable, "文本")
        if value is self._MISSING or value is None:
            return default
        if not isinstance(value, str):
            raise self._wrong(key, value, "文本")
        if len(value) < min_len:
            raise ApiError(400, f"字段 `{key}` 不能少于 {min_len} 个字符")
        if max_len is not None and len(value) > max_len:
            raise ApiError(400, f"字段 `{key}` 不能超过 {max_len} 个字符")
        if max_bytes is not None and len(value.encode("utf-8")) > max_bytes:
            raise ApiError(400, f"字段 `{key}` 不能超过 {max_bytes} 字节")
        if no_control and CONTROL_CHARS.search(value):
            raise ApiError(400, f"字段 `{key}` 不能包含控制字符")
        return value

    def integer(self, key, *, required=True, nullable=False, default=None, minimum=I64_MIN,
                maximum=I64_MAX):
        value = self._get(key, required, nullable, "整数")
        if value is self._MISSING or value is None:
            return default
        if isinstance(value, bool) or not isinstance(value, int):
            raise self._wrong(key, value, "整数")
        if value < minimum or value > maximum:
            raise ApiError(400, f"字段 `{key}` 超出范围（{minimum} 至 {maximum}）")
        return value

    def boolean(self, key, *, required=True, nullable=False, default=None):
        value = self._get(key, required, nullable, "布尔值")
        if value is self._MISSING or value is None:
            return default
        if not isinstance(value, bool):
            raise self._wrong(key, value, "布尔值")
        return value

    def array(self, key, *, required=True, nullable=False, default=None, max_items=None):
        value = self._get(key, required, nullable, "数组")
        if value is self._MISSING or value is None:
            return default
        if not isinstance(value, list):
            raise self._wrong(key, value, "数组")
        if max_items is not None and len(value) > max_items:
            raise ApiError(400, f"字段 `{key}` 最多 {max_items} 项")
        return value

    def any(self, key, default=None):
        return self.value.get(key, default)


def query_text(request, key, *, required=False, default=None, max_len=1024):
    values = request.query.getall(key, [])
    if not values:
        if required:
            raise ApiError(400, f"缺少查询参数 `{key}`")
        return default
    if len(values) > 1:
        raise ApiError(400, f"查询参数 `{key}` 重复")
    value = values[0]
    if len(value) > max_len:
        raise ApiError(400, f"查询参数 `{key}` 过长")
    return value


def query_int(request, key, *, required=False, default=None, minimum=I64_MIN, maximum=I64_MAX):
    text = query_text(request, key, required=required)
    if text is None:
        return default
    if not re.fullmatch(r"-?[0-9]{1,19}", text):
        raise ApiError(400, f"查询参数 `{key}` 不是整数")
    value = int(text)
    if value < minimum or value > maximum:
        raise ApiError(400, f"查询参数 `{key}` 超出范围（{minimum} 至 {maximum}）")
    return value


def query_bool(request, key, default=False):
    text = query_text(request, key)
    if text is None:
        return default
    if text == "true":
        return True
    if text == "false":
        return False
    raise ApiError(400, f"查询参数 `{key}` 应为 true 或 false")


def clean_name(text, message):
    """A user-given display name: trimmed, 1 to 64 code points, no control characters."""
    if not isinstance(text, str):
        raise ApiError(400, message)
    name = text.strip()
    if not 1 <= len(name) <= 64 or CONTROL_CHARS.search(name):
        raise ApiError(400, message)
    return name
