"""Small helpers shared by the area modules that register routes."""

STATE_KEY = "state"


def public(handler):
    """Marks a handler that needs no bearer token."""
    handler.public = True
    return handler


def state_of(request):
    return request.app[STATE_KEY]
