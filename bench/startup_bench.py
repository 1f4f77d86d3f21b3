#!/usr/bin/python3
"""Start-up and memory of the program with its interface, on a private X display.

Each round starts the real program (the steered build of it, which is the program plus a
line-based control on standard input) with fresh, empty folders, and measures:

- first paint: from the moment the process is spawned to the page's first contentful paint
  (the Paint Timing entry, on the same wall clock), and to the first frame drawn with the
  sign-in screen in it;
- memory after sign-in: the program signs in against a local account server by typing into
  its sign-in screen; once the frame is shown and a few seconds have passed, the proportional
  set size (Pss in /proc/<pid>/smaps_rollup) of the program and of each of WebKit's helper
  processes.

The same is measured for the same shell showing the desktop suite's one-line test page, as the
baseline of what the shell and WebKit cost before the interface adds anything. Medians of the
rounds are printed as a table.

    bench/startup_bench.py [--rounds 5] [--build build]
"""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
START_PAGE = "@@ LOADED app://localhost/index.html"
USER = "bench"
PASSWORD = "bench-password-1"
SETTLE_SECONDS = 3.0
LIMIT_SECONDS = 60.0

UNTIL = (
    "const until = async (what, test, ms) => {"
    "  const end = Date.now() + ms;"
    "  for (;;) {"
    "    const value = test();"
    "    if (value) return value;"
    "    if (Date.now() > end) throw new Error('timed out waiting for ' + what);"
    "    await new Promise((done) => setTimeout(done, 20));"
    "  }"
    "};"
    "const painted = () => new Promise((done) =>"
    "  requestAnimationFrame(() => requestAnimationFrame(() => done(true))));"
)

# The wall-clock times (ms) of the first contentful paint and of the first frame that
# showed `selector`, which is watched from the moment the page's scripts can run.
PAINT_SCRIPT = UNTIL + (
    "const paint = await until('a paint entry', () => performance.getEntriesByType('paint')"
    "  .find((e) => e.name === 'first-contentful-paint'), 20000);"
    "return performance.timeOrigin + paint.startTime;"
)

# Types the fields (a JSON object by name, for %s) into the sign-in form; `form` is defined.
FILL_SIGN_IN = (
    "const form = await until('the sign-in form', () => document.querySelector('form.login-card'), 20000);"
    "for (const [name, value] of Object.entries(%s)) {"
    "  const input = form.querySelector(`input[name=\"${name}\"]`);"
    "  input.value = value;"
    "  input.dispatchEvent(new Event('input', {bubbles: true}));"
    "}"
    "await painted();"
)

SIGN_IN_SCRIPT = UNTIL + FILL_SIGN_IN + (
    "form.querySelector('button[type=\"submit\"]').click();"
    "await until('the frame', () => document.querySelector('.app-frame'), 20000);"
    "return true;"
)


def spawn_with_fd_line(argv, **kwargs):
    """Starts `argv` with "{fd}" replaced by a pipe's write end; returns it and the first line
    written there."""
    read_end, write_end = os.pipe()
    argv = [a.replace("{fd}", str(write_end)) for a in argv]
    process = subprocess.Popen(argv, pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    os.close(write_end)
    data = b""
    end = time.monotonic() + 30
    while b"\n" not in data and time.monotonic() < end:
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 256)
            if not chunk:
                break
            data += chunk
    os.close(read_end)
    if b"\n" not in data:
        process.kill()
        raise RuntimeError(f"{argv[0]} did not start")
    return process, data.split(b"\n")[0].decode()


class Program:
    """The steered program, read line by line."""

    def __init__(self, path, env):
        self.spawned_ms = time.time() * 1000
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)
        self.buffer = b""
        self.script = 0

    def line(self, prefix, limit=LIMIT_SECONDS):
        end = time.monotonic() + limit
        while True:
            while b"\n" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\n", 1)
                text = raw.decode(errors="replace")
                if text.startswith(prefix):
                    return text
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no line starting with {prefix!r}")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise RuntimeError("the program ended")
                self.buffer += chunk

    def js(self, body):
        self.script += 1
        self.process.stdin.write(f"js {self.script} {body}\n".encode())
        self.process.stdin.flush()
        answer = self.line(f"@@ JS {self.script} ")
        ok = f"@@ JS {self.script} ok "
        if not answer.startswith(ok):
            raise RuntimeError(answer)
        return json.loads(answer[len(ok):])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        # WebKit's helpers end with the program's process group.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()


def pss_kib(pid):
    """Pss and its anonymous and file-backed shares (KiB) from /proc/<pid>/smaps_rollup."""
    found = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            key = line.split(":")[0]
            if key in ("Pss", "Pss_Anon", "Pss_File", "Pss_Shmem"):
                found[key] = int(line.split()[1])
    if "Pss" not in found:
        raise RuntimeError(f"no Pss for {pid}")
    return found


def add_memory(figures, name, pid):
    for key, value in pss_kib(pid).items():
        suffix = "" if key == "Pss" else "_" + key[4:].lower()
        figures[f"{name}_pss{suffix}_kib"] = value


def helper_processes(parent):
    """WebKit's helper processes of `parent`: {name: pid}."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read()
        except OSError:
            continue
        name = fields[fields.index("(") + 1:fields.rindex(")")]
        ppid = int(fields[fields.rindex(")") + 2:].split()[1])
        if ppid == parent and name.startswith("WebKit"):
            found[name] = int(entry)
    return found


def fresh_folders(desktop_env, app_id):
    """A new folder with empty home, data, config, cache and runtime folders, and the
    program's environment over them with the application id `app_id`: (root, env). The
    program is handed no network interface: its account server listens on loopback, and its
    LAN side must never listen or send on this machine's own interfaces."""
    root = tempfile.mkdtemp(prefix="vessly-bench-")
    for folder in ("home", "data", "config", "cache", "runtime"):
        os.makedirs(os.path.join(root, folder))
    os.chmod(os.path.join(root, "runtime"), 0o700)
    env = dict(desktop_env)
    env.update({
        "HOME": f"{root}/home", "XDG_DATA_HOME": f"{root}/data",
        "XDG_CONFIG_HOME": f"{root}/config", "XDG_CACHE_HOME": f"{root}/cache",
        "XDG_RUNTIME_DIR": f"{root}/runtime", "VESSLY_TEST_APP_ID": app_id,
        "VESSLY_LAN_INTERFACES": "",
    })
    return root, env


def one_round(path, desktop_env, server_url, sign_in, round_number):
    root, env = fresh_folders(desktop_env, f"bench.vessly.startup.p{os.getpid()}.r{round_number}")
    try:
        program = Program(path, env)
        try:
            program.line(START_PAGE)
            figures = {"first_paint_ms": program.js(PAINT_SCRIPT) - program.spawned_ms}
            if sign_in:
                fields = json.dumps({"server": server_url, "username": USER,
                                     "password": PASSWORD})
                program.js(SIGN_IN_SCRIPT % fields)
            time.sleep(SETTLE_SECONDS)
            add_memory(figures, "program", program.process.pid)
            for name, pid in helper_processes(program.process.pid).items():
                short = {"WebKitWebProces": "web_process",
                         "WebKitNetworkPr": "network_process"}.get(name, name)
                add_memory(figures, short, pid)
            return figures
        finally:
            program.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def print_medians(results, header, unit):
    """Prints `header`, then per name of `results` ({name: [figures of a round]}) the median
    of each figure, with the text `unit(key)` after it."""
    print(header)
    for name, rounds in results.items():
        for key in sorted({key for figures in rounds for key in figures}):
            value = statistics.median(r[key] for r in rounds if key in r)
            print(f"  {name:10} {key:32} {value:.2f}{unit(key)}")


def median_table(rounds):
    keys = sorted({key for figures in rounds for key in figures})
    return {key: statistics.median(r[key] for r in rounds if key in r) for key in keys}


def private_desktop(started, server_args):
    """Starts Xvfb, a session bus and the local account server (with `server_args`), each
    appended to `started` to be ended by the caller; the programs' environment on that
    display and bus, and the server's base address."""
    xvfb, display = spawn_with_fd_line(
        ["Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x900x24", "-nolisten", "tcp"])
    started.append(xvfb)
    bus, bus_address = spawn_with_fd_line(
        ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"])
    started.append(bus)
    state = tempfile.mkdtemp(prefix="vessly-bench-server-")
    server = subprocess.Popen(
        [PYTHON, os.path.join(ROOT, "tools", "account-server", "server.py"), "--port", "0",
         "--state-dir", state, "--log-level", "warning", *server_args],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started.append(server)
    server_url = server.stdout.readline().strip().rsplit(" ", 1)[-1]
    desktop_env = {key: value for key, value in os.environ.items()
                   if not key.startswith(("DBUS_", "XDG_", "GTEST_", "VESSLY_", "WAYLAND_"))}
    desktop_env.update({"DISPLAY": ":" + display, "DBUS_SESSION_BUS_ADDRESS": bus_address,
                        "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
                        "GSETTINGS_BACKEND": "memory"})
    return desktop_env, server_url


def end_all(started):
    """Ends what `private_desktop` started, last first."""
    for process in reversed(started):
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment variable for the program (for comparisons)")
    args = parser.parse_args()

    interface = os.path.join(args.build, "tests", "vessly_steered_interface")
    baseline = os.path.join(args.build, "tests", "vessly_steered_program")
    for path in (interface, baseline):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: ninja -C {args.build} vessly_steered_interface "
                     "vessly_steered_program")

    started = []
    try:
        desktop_env, server_url = private_desktop(
            started, ["--demo-user", USER, "--demo-password", PASSWORD])
        desktop_env.update(item.split("=", 1) for item in args.env)

        results = {}
        # Alternating rounds, so that a change of load on the machine falls on both alike.
        for number in range(args.rounds):
            for name, path, sign_in in (("interface", interface, True),
                                        ("baseline", baseline, False)):
                figures = one_round(path, desktop_env, server_url, sign_in, len(results) * 100 + number)
                results.setdefault(name, []).append(figures)
                print(f"round {number + 1} {name}: " +
                      ", ".join(f"{k} {v:.0f}" for k, v in sorted(figures.items())),
                      file=sys.stderr, flush=True)

        print(f"medians of {args.rounds} rounds")
        for name, rounds in results.items():
            for key, value in median_table(rounds).items():
                shown = f"{value / 1024:.1f} MiB" if key.endswith("_kib") else f"{value:.0f} ms"
                print(f"  {name:9} {key:32} {shown}")
    finally:
        end_all(started)


if __name__ == "__main__":
    main()
