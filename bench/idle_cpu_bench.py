#!/usr/bin/python3
"""The processor time an idle, signed-in window takes, on the inbox and on the devices page.

The real program (its steered build) starts with fresh folders on a private X display, signs
in to a local account server by typing into its sign-in screen, and is left alone until its
list has been quiet for 3 s. Then, in alternating windows of --seconds each, each begun
--settle seconds after the page was opened (so that drawing the page and its first reads are
not counted), it shows the inbox (the baseline: the clock every second, the local refresh every 3 s, the profile report
every 30 s) and the devices page (the same, plus its diagnostics read every 5 s). For each
window the user and system time of the program and of WebKit's helper processes (from
/proc/<pid>/stat) is summed and given as a share of one processor over the window's wall
time.

    bench/idle_cpu_bench.py [--rounds 2] [--seconds 60] [--settle 5] [--build build]
"""

import argparse
import json
import os
import shutil
import sys
import time

from startup_bench import (PASSWORD, ROOT, SIGN_IN_SCRIPT, START_PAGE, UNTIL, USER, Program,
                           end_all, fresh_folders, helper_processes, print_medians,
                           private_desktop)
from list_bench import QUIET, control

PAGE_WAIT_MS = 60000
TICKS = os.sysconf("SC_CLK_TCK")

OPEN_PAGE = UNTIL + (
    "[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes(%s)).click();"
    "await until('the page', () => document.querySelector('.page-title').textContent === %s, %d);"
    "await painted();"
    "return true;"
)

# What the window shows at the end of a window, to be sure it stayed where it was put.
SHOWN = "return [document.querySelector('.page-title').textContent, document.hidden];"


def cpu_seconds(pid):
    """User and system time of one process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read()
    rest = fields[fields.rindex(")") + 2:].split()
    # utime and stime are the 14th and 15th fields of the whole line.
    return (int(rest[11]) + int(rest[12])) / TICKS


def processes(program):
    found = {"program": program.process.pid}
    for name, pid in helper_processes(program.process.pid).items():
        found[{"WebKitWebProces": "web_process", "WebKitNetworkPr": "network_process"}.get(name, name)] = pid
    return found


def measure(program, seconds):
    """Per process and in all, the share of one processor (per cent) over `seconds`."""
    pids = processes(program)
    before = {name: cpu_seconds(pid) for name, pid in pids.items()}
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    used = {name: cpu_seconds(pid) - before[name] for name, pid in pids.items()}
    shares = {f"{name}_cpu_percent": 100 * value / wall for name, value in used.items()}
    shares["total_cpu_percent"] = 100 * sum(used.values()) / wall
    return shares


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()

    path = os.path.join(args.build, "tests", "vessly_steered_interface")
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is missing: ninja -C {args.build} vessly_steered_interface")

    started = []
    root = None
    program = None
    try:
        desktop_env, server_url = private_desktop(started, ["--test-control"])
        control(server_url, "/users", {"username": USER, "password": PASSWORD})
        root, env = fresh_folders(desktop_env, f"bench.vessly.idle.p{os.getpid()}")
        program = Program(path, env)
        program.line(START_PAGE)
        fields = json.dumps({"server": server_url, "username": USER, "password": PASSWORD})
        program.js(SIGN_IN_SCRIPT % fields)
        program.js(QUIET % PAGE_WAIT_MS)
        diagnostics = program.js(
            "try { await window.__nativeBridge.invoke('lan_diagnostics', {}); return 'answered'; }"
            " catch (error) { return String(error); }")
        print(f"lan_diagnostics: {diagnostics}", file=sys.stderr, flush=True)

        results = {}
        pages = (("inbox", "收件箱", "收件箱"), ("devices", "设备", "设备"))
        for number in range(args.rounds):
            for name, label, title in pages:
                program.js(OPEN_PAGE % (json.dumps(label), json.dumps(title), PAGE_WAIT_MS))
                time.sleep(args.settle)
                figures = measure(program, args.seconds)
                shown = program.js(SHOWN)
                if shown != [title, False]:
                    raise RuntimeError(f"the window showed {shown} instead of {title}")
                results.setdefault(name, []).append(figures)
                print(f"round {number + 1} {name}: " +
                      ", ".join(f"{k} {v:.2f}" for k, v in sorted(figures.items())),
                      file=sys.stderr, flush=True)

        print_medians(results, f"medians of {args.rounds} windows of {args.seconds:.0f} s each",
                      lambda key: " %")
    finally:
        if program is not None:
            program.stop()
        if root is not None:
            shutil.rmtree(root, ignore_errors=True)
        end_all(started)


if __name__ == "__main__":
    main()
