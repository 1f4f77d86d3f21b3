"""Command line start: binds 127.0.0.1 (or the address given for tests in network namespaces),
prints the base address, runs until SIGTERM or SIGINT.

The first line on standard output is "account server listening on <base address>"; fixtures
read it to learn the port. Logs go to standard error and never carry tokens, passwords or keys.
"""

import argparse
import asyncio
import ipaddress
import logging
import secrets
import signal
import ssl
import sys

from aiohttp import web

from . import credentials
from .app import make_app
from .state import INVITE_SECONDS, State

BIND_HOST = "127.0.0.1"
ADDRESS_LINE = "account server listening on "
# Open requests get this long to finish after a stop signal before they are cut off.
SHUTDOWN_GRACE_SECONDS = 0.2

log = logging.getLogger("accountserver")


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="account-server",
        description="Local account server for development, the demo and tests.")
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 (0 picks a free one; the default)")
    parser.add_argument("--state-dir", help="keep accounts, contents and the CA in this directory")
    parser.add_argument("--demo-user", help="make sure this administrator account exists")
    parser.add_argument("--demo-password",
                        help="the demo account's password (a random one when left out)")
    parser.add_argument("--invite", action="store_true", help="create an invite and print it")
    parser.add_argument("--test-control", action="store_true",
                        help="serve the /_test control interface for fixtures")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="serve https with this certificate chain and key")
    parser.add_argument("--url-host", choices=("127.0.0.1", "localhost"), default=None,
                        help="host name written in the printed base address")
    parser.add_argument("--listen-address", metavar="ADDRESS", default=None,
                        help="listen on this IP address instead of 127.0.0.1 (for tests in "
                             "network namespaces of their own); the base address names it")
    parser.add_argument("--log-level", default="info",
                        choices=("debug", "info", "warning", "error"))
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0 to 65535")
    if args.demo_password and not args.demo_user:
        parser.error("--demo-password needs --demo-user")
    if args.listen_address is not None:
        if args.url_host is not None:
            parser.error("--listen-address and --url-host exclude each other")
        try:
            address = ipaddress.ip_address(args.listen_address)
        except ValueError:
            parser.error("--listen-address must be an IP address")
        args.bind_host = str(address)
        args.url_host = f"[{address}]" if address.version == 6 else str(address)
    else:
        args.bind_host = BIND_HOST
        args.url_host = args.url_host or BIND_HOST
    return args


def say(line):
    print(line, flush=True)


def prepare_demo(state, args):
    """Creates or refreshes the demo administrator and the invite; returns the lines that
    tell their secrets."""
    lines = []
    if args.demo_user:
        password = args.demo_password or secrets.token_urlsafe(12)
        password_hash = credentials.hash_password(password)
        user = state.user_by_name(args.demo_user)
        if user is None:
            state.create_user(args.demo_user, password_hash, admin=True)
        else:
            user.update(password_hash=password_hash, admin=True, enabled=True)
            state.changed()
        lines += [f"demo user: {args.demo_user}", f"demo password: {password}"]
    if args.invite:
        token = state.new_secret("invites", {"expires_at": state.now() + INVITE_SECONDS,
                                             "created_by": None})
        lines.append(f"invite: {token}")
    return lines


async def serve(args):
    ssl_context = None
    if args.tls:
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        try:
            ssl_context.load_cert_chain(args.tls[0], args.tls[1])
        except (OSError, ssl.SSLError) as error:
            print(f"account server: cannot load the TLS certificate and key: {error}",
                  file=sys.stderr, flush=True)
            return 2
    try:
        state = State(args.state_dir)
    except (OSError, ValueError, KeyError, RuntimeError) as error:
        print(f"account server: cannot use the state directory {args.state_dir}: {error}",
              file=sys.stderr, flush=True)
        return 2
    # The accounts exist before the address is printed, so whoever reads it can sign in.
    demo_lines = prepare_demo(state, args)
    app = make_app(state, test_control=args.test_control)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.bind_host, args.port, ssl_context=ssl_context,
                       shutdown_timeout=SHUTDOWN_GRACE_SECONDS)
    try:
        await site.start()
    except OSError as error:
        await runner.cleanup()
        print(f"account server: cannot listen on {args.bind_host}:{args.port}: {error.strerror}",
              file=sys.stderr, flush=True)
        return 2

    port = runner.addresses[0][1]
    scheme = "https" if ssl_context else "http"
    say(f"{ADDRESS_LINE}{scheme}://{args.url_host}:{port}")
    for line in demo_lines:
        say(line)
    if args.test_control:
        log.warning("test control interface enabled under /_test")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    await stop.wait()
    log.info("stopping")
    await runner.cleanup()
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=args.log_level.upper(), stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    try:
        return asyncio.run(serve(args))
    except KeyboardInterrupt:
        return 0
