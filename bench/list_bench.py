#!/usr/bin/python3
"""Rendering a long inbox in the program with its interface, on a private X display.

Two accounts on a local account server: one with 2,000 saved text items, one with 20, made
through the server's own interface by another session of each account before the rounds. In
alternating rounds the real program (its steered build) starts with fresh folders, signs in
by typing into its sign-in screen and measures in the page:

- first render: from pressing "登录" to the first page of cards (the server's page of 50, or
  all 20) painted;
- all pages: once the sync loop's first passes are over (their "content-changed" reloads the
  first page), "加载更多" pressed again and again, as the list's cursor says, until the last
  page is painted (the long account only), with the longest frame seen while the pages came
  in;
- scrolling: the page scrolled from top to bottom, one step per frame (300 pixels, or a 200th
  of the page where that is more), with the longest frame and the number of frames over
  100 ms (rAF intervals); the clock's tick and the local refresh every 3 s run meanwhile as
  always;
- refresh: "刷新" pressed with the whole list shown, until the list's heading has gone from
  "正在同步…" back to its count (the list drawn anew; a refresh asks for the first page again,
  as the list's paging says).

    bench/list_bench.py [--rounds 3] [--build build] [--items 2000]
"""

import argparse
import json
import os
import shutil
import sys
import time
import urllib.request

from startup_bench import (FILL_SIGN_IN, ROOT, START_PAGE, UNTIL, Program, end_all,
                           fresh_folders, print_medians, private_desktop)

PASSWORD = "bench-password-1"
PAGE_WAIT_MS = 120000

# Frame intervals from requestAnimationFrame while `run` is awaited: the longest, and how
# many were over 100 ms.
FRAMES = (
    "const frames = async (run) => {"
    "  const seen = []; let last = performance.now(); let going = true;"
    "  const tick = (now) => { seen.push(now - last); last = now; if (going) requestAnimationFrame(tick); };"
    "  requestAnimationFrame(tick);"
    "  try { await run(); } finally { going = false; }"
    "  await painted();"
    "  return {longest: Math.max(0, ...seen), over_100: seen.filter((d) => d > 100).length,"
    "          frames: seen.length};"
    "};"
    "const cards = () => document.querySelectorAll('.item-card').length;"
    "const idle = () => !document.querySelector('.list-count')?.textContent.includes('正在同步');"
    "const press = (text) => [...document.querySelectorAll('button')]"
    "  .find((b) => b.textContent.trim() === text).click();"
)

SIGN_IN = UNTIL + FRAMES + FILL_SIGN_IN + (
    "const start = performance.now();"
    "form.querySelector('button[type=\"submit\"]').click();"
    "await until('the first cards', () => cards() >= %d && idle(), %d);"
    "await painted();"
    "return performance.now() - start;"
)

# The program's sync loop tells the page of the account's earlier items in its first passes,
# and each "content-changed" reloads the list from its first page: wait until it has been
# quiet for 3 s.
QUIET = UNTIL + (
    "let last = performance.now();"
    "const stop = await window.__nativeBridge.listen('content-changed', () => { last = performance.now(); });"
    "await until('a quiet list', () => performance.now() - last > 3000, %d);"
    "stop();"
    "return true;"
)

ALL_PAGES = UNTIL + FRAMES + (
    "const start = performance.now();"
    "const seen = await frames(async () => {"
    "  while (document.querySelector('.load-more')) {"
    "    const before = cards();"
    "    press('加载更多');"
    "    await until('the next page', () => cards() > before && idle(), %d);"
    "    await painted();"
    "  }"
    "});"
    "return {ms: performance.now() - start, cards: cards(), ...seen};"
)

SCROLL = UNTIL + FRAMES + (
    "window.scrollTo(0, 0); await painted();"
    "const step = Math.max(300, Math.ceil(document.documentElement.scrollHeight / 200));"
    "return await frames(async () => {"
    "  for (;;) {"
    "    const before = window.scrollY;"
    "    window.scrollBy(0, step);"
    "    await new Promise((done) => requestAnimationFrame(done));"
    "    if (window.scrollY === before) break;"
    "  }"
    "});"
)

REFRESH = UNTIL + FRAMES + (
    "window.scrollTo(0, 0); await painted();"
    "const head = document.querySelector('.list-count');"
    "let synced = false; let done = null;"
    "const finished = new Promise((resolve) => { done = resolve; });"
    "const watch = new MutationObserver(() => {"
    "  const syncing = head.textContent.includes('正在同步');"
    "  if (syncing) synced = true; else if (synced) done(performance.now());"
    "});"
    "watch.observe(head, {childList: true, characterData: true, subtree: true});"
    "const start = performance.now();"
    "let end = 0;"
    "const seen = await frames(async () => {"
    "  press('刷新');"
    "  end = await Promise.race([finished, new Promise((_, fail) => setTimeout(() => "
    "    fail(new Error('no refresh')), %d))]);"
    "  await painted();"
    "});"
    "watch.disconnect();"
    "return {ms: end - start, cards: cards(), ...seen};"
)


def control(base, path, body):
    request = urllib.request.Request(base + "/_test" + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


def make_items(base, username, count):
    """`count` saved text items for `username`, made by another session of the account."""
    control(base, "/users", {"username": username, "password": PASSWORD})
    token = control(base, "/sessions", {"username": username})["token"]
    for number in range(count):
        body = {"client_request_id": f"bench-{number}", "title": f"第 {number + 1} 条",
                "text": f"第 {number + 1} 条内容：会议纪要、购物清单和一个链接 https://example.org/{number}"}
        request = urllib.request.Request(
            base + "/api/v1/items", data=json.dumps(body).encode(), method="POST",
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            reply.read()


def one_round(path, desktop_env, server_url, username, count, round_number):
    root, env = fresh_folders(desktop_env, f"bench.vessly.list.p{os.getpid()}.r{round_number}")
    try:
        program = Program(path, env)
        try:
            program.line(START_PAGE)
            fields = json.dumps({"server": server_url, "username": username, "password": PASSWORD})
            figures = {"first_render_ms": program.js(
                SIGN_IN % (fields, min(count, 50), PAGE_WAIT_MS))}
            program.js(QUIET % PAGE_WAIT_MS)
            pages = program.js(ALL_PAGES % PAGE_WAIT_MS)
            if pages["cards"] != count:
                raise RuntimeError(f"{pages['cards']} cards shown of {count}")
            if count > 50:
                figures.update({"all_pages_ms": pages["ms"], "pages_longest_frame_ms": pages["longest"],
                                "pages_frames_over_100": pages["over_100"]})
            scroll = program.js(SCROLL)
            figures.update({"scroll_longest_frame_ms": scroll["longest"],
                            "scroll_frames_over_100": scroll["over_100"],
                            "scroll_frames": scroll["frames"]})
            refresh = program.js(REFRESH % PAGE_WAIT_MS)
            figures.update({"refresh_ms": refresh["ms"], "refresh_longest_frame_ms": refresh["longest"]})
            return figures
        finally:
            program.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--items", type=int, default=2000)
    args = parser.parse_args()

    program_path = os.path.join(args.build, "tests", "vessly_steered_interface")
    if not os.access(program_path, os.X_OK):
        sys.exit(f"{program_path} is missing: ninja -C {args.build} vessly_steered_interface")

    started = []
    try:
        desktop_env, server_url = private_desktop(started, ["--test-control"])
        accounts = (("long", args.items), ("short", 20))
        for username, count in accounts:
            made = time.monotonic()
            make_items(server_url, username, count)
            print(f"{count} items made for {username} in {time.monotonic() - made:.1f} s",
                  file=sys.stderr, flush=True)

        results = {}
        for number in range(args.rounds):
            for username, count in accounts:
                figures = one_round(program_path, desktop_env, server_url, username, count,
                                    len(results) * 100 + number)
                results.setdefault(f"{count} items", []).append(figures)
                print(f"round {number + 1} {count} items: " +
                      ", ".join(f"{k} {v:.0f}" for k, v in sorted(figures.items())),
                      file=sys.stderr, flush=True)

        print_medians(results, f"medians of {args.rounds} rounds",
                      lambda key: " ms" if key.endswith("_ms") else "")
    finally:
        end_all(started)


if __name__ == "__main__":
    main()
