#!/usr/bin/env python3
"""The launcher window's start and idle memory, next to a bare WebKitGTK page.

Under a private Xvfb, against a seeded development registry on loopback:

* start: seconds from the launcher's process start to the page's mark
  "kivo-first-catalog-paint" (set once the Discover view's catalogue cards are in the
  document and a frame with them was painted). The automation build is started by
  WebKitWebDriver, which reads the mark; the process start is the kernel's (/proc/PID/stat,
  10 ms ticks), and the mark's time is performance.timeOrigin + startTime, both on the
  wall clock.
* idle: the PSS (proportional set size, /proc/PID/smaps_rollup) of the shipped launcher and
  every process it started (web process, network process, sandbox helpers), 10 s after it
  was started by this script.
* build output: the peak resident memory (VmHWM) of the launcher and of its web process while
  a build started from the Developer view writes --build-output-mib MiB in 80-character
  lines, and in 100,000-character lines, until the page shows its outcome; next to the same
  for a build that prints nothing. One run of each.

The anchor is bench_bare_webview: one WebKitWebView in a GTK window showing a static page of
the same number of cards, which reports its own mark the same way. Prints one JSON object;
each figure is the median of --runs runs after one warm-up run.
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

MARK = "kivo-first-catalog-paint"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_start_epoch(pid):
    """Wall-clock time at which process `pid` was started, from its start in boot-time ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    started_after_boot = int(fields[19]) / TICKS
    now_boot = time.clock_gettime(time.CLOCK_BOOTTIME)
    return time.time() - (now_boot - started_after_boot)


def children():
    """Parent pid -> child pids, for every process now."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        tree.setdefault(parent, []).append(int(entry))
    return tree


def descendants(pid):
    tree = children()
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(tree.get(current, []))
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_pss(pid):
    """Total PSS in MiB of `pid` and its descendants, and the share of each by name."""
    shares = {}
    for member in descendants(pid):
        name = process_name(member)
        shares[name] = shares.get(name, 0) + pss_kib(member) / 1024
    return sum(shares.values()), shares


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.load(answer)["value"]

    def start(self, binary, args):
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self.call("POST", "/session", capabilities)["sessionId"]

    def execute(self, script):
        return self.call("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": []})

    def end(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        except OSError:
            pass


def launcher_child(driver_pid, binary):
    """The launcher process that WebKitWebDriver started."""
    for pid in descendants(driver_pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(binary):
                return pid
        except OSError:
            continue
    return None


READ_MARK = (f"const mark = performance.getEntriesByName('{MARK}')[0];"
             "return mark ? performance.timeOrigin + mark.startTime : null;")
# Where the time went, for --explain: milliseconds after navigation start.
READ_STAGES = ("const n = performance.getEntriesByType('navigation')[0];"
               "return {time_origin: performance.timeOrigin, response_end: n.responseEnd,"
               " dom_content_loaded: n.domContentLoadedEventEnd,"
               " first_paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime"
               " ?? null};")
EXPLAIN = []


def start_automation(client, driver, automation):
    """Waits for WebKitWebDriver to answer, starts the automation launcher through it and
    returns the launcher's process id."""
    for _ in range(200):
        try:
            client.call("GET", "/status")
            break
        except OSError:
            time.sleep(0.025)
    client.start(automation, ["--automation"])
    return launcher_child(driver.pid, automation)


def first_paint(automation):
    """Seconds from the automation launcher's process start to the page's mark."""
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = WebDriver(port)
    try:
        pid = start_automation(client, driver, automation)
        started = process_start_epoch(pid)
        until = time.time() + 30
        while time.time() < until:
            painted = client.execute(READ_MARK)
            if painted is not None:
                if EXPLAIN:
                    stages = client.execute(READ_STAGES)
                    origin = stages.pop("time_origin") / 1000 - started
                    print(f"navigation start {origin:.3f} s, then (ms) "
                          + ", ".join(f"{k} {v:.0f}" for k, v in stages.items() if v)
                          + f", mark {(painted / 1000 - started - origin) * 1000:.0f}",
                          file=sys.stderr)
                return painted / 1000 - started
            time.sleep(0.05)
        raise RuntimeError("the page never marked its first catalogue paint")
    finally:
        client.end()
        stop(driver)


def idle_memory(command, seconds=10.0):
    """Total PSS (MiB) of the program and its descendants `seconds` after it started."""
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = time.time()
    try:
        time.sleep(max(0.0, started + seconds - time.time()))
        if process.poll() is not None:
            raise RuntimeError(f"{command[0]} ended early")
        return tree_pss(process.pid)
    finally:
        stop(process)


# An 80-character line as compilers print them, as bench/build_bench.cpp writes them.
SHORT_LINE = "src/world/terrain_chunk.cpp:412:17: warning: unused variable 'seams' [-Wunused]"
# Build output shapes: each is `sh -c` text writing `size` bytes.
SHAPES = {
    "short_lines": lambda size: f"yes {json.dumps(SHORT_LINE)} | head -c {size}",
    # 100,000-character lines, each cut to 64 KiB by the launcher and sent as one event.
    "long_lines": lambda size: ("l=$(head -c 100000 /dev/zero | tr '\\0' a); "
                                f"yes \"$l\" | head -c {size}"),
}
BUILD_DONE = "Build completed with exit status 0\n"


def high_water_mib(pid):
    """VmHWM of `pid` in MiB: the most resident memory it ever had; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def build_output_peak(automation, script, timeout):
    """Runs `sh -c script` as a build from the Developer view's Project tab of the automation
    launcher, as a user would, and waits until the page shows the build's outcome after its
    last line. Returns the VmHWM (MiB) of the launcher and of its web processes, and the seconds
    from the confirmation to the outcome."""
    project = tempfile.TemporaryDirectory(prefix="kivo-window-build-")
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = WebDriver(port)

    def wait_for(expression, seconds=30):
        until = time.time() + seconds
        while time.time() < until:
            if client.execute(f"return !!({expression});"):
                return
            time.sleep(0.1)
        raise RuntimeError(f"the page never showed: {expression}")

    def click(label, scope):
        button = (f"[...document.querySelectorAll('{scope} button')]"
                  f".find(b => b.textContent === {json.dumps(label)} && !b.disabled)")
        wait_for(button)
        client.execute(f"{button}.click();")

    try:
        pid = start_automation(client, driver, automation)
        wait_for("document.querySelector('#content')?.children.length > 0 && "
                 "!document.querySelector('#content .loading')")
        click("Developer", ".sidebar")
        click("Project", "#content .tabs")
        wait_for("document.querySelector('#content [name=executable]')")
        fields = {"directory": project.name, "executable": "/bin/sh", "argText": "-c\n" + script}
        client.call("POST", f"/session/{client.session}/execute/sync", {
            "script": "for (const [name, value] of Object.entries(arguments[0])) {"
                      " const f = document.querySelector(`#content [name=${name}]`);"
                      " f.value = value; f.dispatchEvent(new Event('input')); }",
            "args": [fields]})
        click("Run build", "#content")
        wait_for("document.querySelector('#dialog').open")
        started = time.time()
        client.execute("document.querySelector('#dialog-accept').click();")
        wait_for("document.querySelector('#build-log')?.textContent.endsWith("
                 + json.dumps(BUILD_DONE) + ")", timeout)
        seconds = time.time() - started
        web = sum(high_water_mib(member) for member in descendants(pid)
                  if process_name(member).startswith("WebKitWebProc"))
        return high_water_mib(pid), web, seconds
    finally:
        client.end()
        stop(driver)
        project.cleanup()


def build_output(automation, size_mib):
    """The window's peak memory while builds write `size_mib` MiB in each shape, and while a
    build writes nothing."""
    timeout = max(120, size_mib * 10)
    launcher, web, _ = build_output_peak(automation, "true", timeout)
    result = {"output_mib": size_mib, "quiet": {"launcher_peak_mib": launcher,
                                                "web_peak_mib": web}}
    for shape, script in SHAPES.items():
        launcher, web, seconds = build_output_peak(automation, script(size_mib << 20), timeout)
        result[shape] = {"launcher_peak_mib": launcher, "web_peak_mib": web, "seconds": seconds}
    return result


def bare_first_paint(bare):
    """The bare page's own report: seconds from its process start to its mark."""
    output = subprocess.run([bare, "--first-paint"], capture_output=True, text=True,
                            timeout=60, check=True).stdout
    return float(output.split()[0])


def median_of(runs, measure):
    measure()  # warm-up: caches, fonts, the data directory
    return statistics.median(measure() for _ in range(runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--automation", required=True)
    parser.add_argument("--devregistry", required=True)
    parser.add_argument("--bare", help="bench_bare_webview, the anchor")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--explain", action="store_true",
                        help="print where each start's time went to standard error")
    parser.add_argument("--start-only", action="store_true", help="measure the start alone")
    parser.add_argument("--build-output-mib", type=int, default=50,
                        help="MiB each build writes for the build output figures (0: none)")
    parser.add_argument("--build-output-only", action="store_true",
                        help="measure the window under build output alone")
    options = parser.parse_args()
    if options.explain:
        EXPLAIN.append(True)

    home = tempfile.TemporaryDirectory(prefix="kivo-window-bench-")
    env = os.environ
    env["HOME"] = home.name
    env["XDG_DATA_HOME"] = os.path.join(home.name, "data")
    env["XDG_CACHE_HOME"] = os.path.join(home.name, "cache")
    env["XDG_CONFIG_HOME"] = os.path.join(home.name, "config")
    # No accessibility bus exists under Xvfb; GTK would look for one.
    env["GTK_A11Y"] = "none"
    env["NO_AT_BRIDGE"] = "1"

    display = None
    for number in range(700 + os.getpid() % 200, 940):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(
                f"/tmp/.X{number}-lock"):
            display = number
            break
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x900x24", "-nolisten",
                             "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    registry = None
    try:
        for _ in range(200):
            if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                break
            time.sleep(0.03)
        env["DISPLAY"] = f":{display}"
        registry = subprocess.Popen(
            [options.devregistry, "--seed", "--port", "0", "--data",
             os.path.join(home.name, "registry")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        url = registry.stdout.readline().strip()
        env["KIVO_LAUNCHER_REGISTRY"] = url
        env["KIVO_LAUNCHER_SITE"] = url

        result = {"runs": options.runs}

        def build_output_figures():
            # One run of each: the peak is steady, and a run takes a while.
            if options.build_output_mib > 0:
                result["build_output"] = build_output(options.automation,
                                                      options.build_output_mib)
            json.dump(result, sys.stdout, indent=1)
            print()

        if options.build_output_only:
            return build_output_figures()
        result["first_paint_s"] = median_of(options.runs,
                                            lambda: first_paint(options.automation))
        if options.start_only:
            json.dump(result, sys.stdout, indent=1)
            print()
            return
        def idle(binary):
            """The median idle PSS of `binary` and the last run's share of each process."""
            shares = {}

            def once():
                total, parts = idle_memory([binary])
                shares.update(parts)
                return total

            return median_of(options.runs, once), shares

        result["idle_pss_mib"], result["idle_pss_by_process_mib"] = idle(options.launcher)
        if options.bare:
            result["bare_first_paint_s"] = median_of(options.runs,
                                                     lambda: bare_first_paint(options.bare))
            result["bare_idle_pss_mib"], result["bare_idle_pss_by_process_mib"] = idle(
                options.bare)
        build_output_figures()
    finally:
        if registry is not None:
            stop(registry)
        stop(xvfb)


if __name__ == "__main__":
    main()
