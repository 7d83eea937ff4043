#!/usr/bin/env python3
"""Image tool throughput through the process, against zlib alone on one core (bench-deflate).

Sends one initialize, and once it is answered N tools/call requests of `image` (ids 1..N, default
N = 20,000, the colour cycling red, green, blue) in one go, and measures the wall time from that
write until the server has answered them all and exited: calls per second. The answers go to a
file, so that no reader competes with the server for the cores. The floor is bench-deflate, which
deflates the picture's 3104 scanline bytes N times with one reused compressor at the default level
on one thread and reports its own calls per second. Runs alternate between the two; the best of
each counts.

Every call must be answered once with a PNG and a text that names its colour, and every answer of
one colour must carry the same picture.

Target: the server's calls per second at least 1.3 times the floor's.
"""
import argparse
import json
import os
import re
import subprocess
import tempfile
import time

import launch
from launch import BenchError

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLOURS = ("red", "green", "blue")
TARGET_RATIO = 1.3

INITIALIZE = (
    b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
    b'"capabilities":{},"clientInfo":{"name":"bench-image","version":"1.0.0"}}}\n'
)
CALL = b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"image","arguments":{"color":"%s"}}}\n'
FLOOR_LINE = re.compile(r"(\d+) calls in ([0-9.]+) s \(cpu ([0-9.]+) s\): ([0-9.]+) calls/s")


def calls_of(n):
    return b"".join(CALL % (i, COLOURS[(i - 1) % 3].encode()) for i in range(1, n + 1))


def check_answers(output, n):
    """Ids 0..n answered once each; every call a PNG, the same picture for the same colour."""
    lines = output.split(b"\n")
    if lines[-1]:
        raise BenchError("server: the output ends inside a line: %r" % lines[-1][:200])
    pictures = {}
    seen = set()
    for line in lines[:-1]:
        try:
            msg = json.loads(line)
            call_id = msg["id"]
            result = msg["result"]
        except (ValueError, KeyError, TypeError):
            raise BenchError("server: not a result: %r" % line[:200]) from None
        if call_id in seen or not isinstance(call_id, int) or not 0 <= call_id <= n:
            raise BenchError("server: unexpected or repeated id %r" % call_id)
        seen.add(call_id)
        if call_id == 0:
            continue
        try:
            image = result["content"][0]
            ok = (result.get("isError") is not True and image["type"] == "image"
                  and image["mimeType"] == "image/png"
                  and any(COLOURS[(call_id - 1) % 3] in item.get("text", "") for item in result["content"]))
            data = image["data"]
        except (KeyError, IndexError, TypeError):
            ok = False
        if not ok:
            raise BenchError("server: call %d was not answered with a PNG of its colour: %r" % (call_id, line[:300]))
        colour = (call_id - 1) % 3
        if pictures.setdefault(colour, data) != data:
            raise BenchError("server: call %d (%s) carries another picture than the calls before it"
                             % (call_id, COLOURS[colour]))
    if len(seen) != n + 1:
        raise BenchError("server: %d answers to %d requests" % (len(seen), n + 1))


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def answered(path):
    """Whether the file holds a whole line: the answer to initialize."""
    with open(path, "rb") as f:
        return f.read().endswith(b"\n")


def run_server(binary, calls, output_path, stderr_path, timeout, isolated):
    """Runs the server on the calls; returns a launch.Run whose output is all it wrote.

    The server's standard input is a pipe and its standard output a file, so that no reader
    competes with it for the cores. It is sent the initialize first, and once that is answered
    all the calls at once, then the end of input. The time runs from that write to the server's
    exit, which comes once every call is answered: starting the process is left out.
    """
    in_r, in_w = os.pipe()
    out_fd = os.open(output_path, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    err_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        pid = launch.spawn([binary], in_r, out_fd, err_fd, isolated)
    except BaseException:
        os.close(in_w)
        raise
    finally:
        for fd in (in_r, out_fd, err_fd):
            os.close(fd)
    watchdog = launch.Watchdog(pid, timeout)
    reaped = False
    try:
        write_all(in_w, INITIALIZE)
        deadline = time.monotonic() + timeout
        while not answered(output_path):
            if watchdog.fired or time.monotonic() > deadline:
                raise BenchError("server: no answer to initialize")
            time.sleep(0.001)
        start = time.perf_counter()
        write_all(in_w, calls)
        os.close(in_w)
        in_w = -1
        status, usage = launch.reap(pid, binary)
        reaped = True
        seconds = time.perf_counter() - start
    except OSError as e:
        raise BenchError("server: %s (did it exit early?) stderr:\n%s" % (e, launch.tail(stderr_path))) from None
    finally:
        watchdog.cancel()
        if not reaped:
            launch.kill_and_reap(pid)
        if in_w >= 0:
            os.close(in_w)
    if watchdog.fired:
        raise BenchError("server: no end after %g s; killed. stderr:\n%s" % (timeout, launch.tail(stderr_path)))
    with open(output_path, "rb") as f:
        output = f.read()
    return launch.Run(seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, output, status)


def run_floor(floor, n, timeout):
    try:
        done = subprocess.run([floor, str(n)], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BenchError("%s: no end after %g s" % (floor, timeout)) from None
    m = FLOOR_LINE.search(done.stdout)
    if done.returncode != 0 or not m:
        raise BenchError("%s: exit status %d, output %r, stderr %r"
                         % (floor, done.returncode, done.stdout, done.stderr[-2000:]))
    return float(m.group(4)), float(m.group(3))  # calls/s, CPU seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/default/mcp-demo"),
                        help="the server (default: %(default)s)")
    parser.add_argument("--floor", default=os.path.join(REPO, "build/default/bench/bench-deflate"),
                        help="the floor (default: %(default)s)")
    parser.add_argument("--calls", type=int, default=20000, help="image calls per run")
    parser.add_argument("--runs", type=int, default=5, help="runs of each; the best counts")
    parser.add_argument("--timeout", type=float, default=120, help="seconds allowed per run")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every run")
    args = parser.parse_args()
    for name, path in (("server", args.binary), ("floor", args.floor)):
        if not os.access(path, os.X_OK):
            raise BenchError("no %s binary at %s; build it first "
                             "(cmake --preset default && cmake --build build/default)" % (name, path))
    if args.calls < 1 or args.runs < 1 or args.timeout <= 0:
        parser.error("--calls, --runs and --timeout must be positive")
    isolated = launch.isolate()

    load = os.getloadavg()[0]
    server_runs = []
    floor_runs = []  # (calls/s, CPU seconds)
    with tempfile.TemporaryDirectory(prefix="bench-image-") as tmp:
        calls = calls_of(args.calls)
        output_path = os.path.join(tmp, "output.jsonl")
        stderr_path = os.path.join(tmp, "stderr")
        for r in range(args.runs):
            for name in ("server", "floor") if r % 2 == 0 else ("floor", "server"):
                if name == "floor":
                    floor_runs.append(run_floor(args.floor, args.calls, args.timeout))
                    if args.verbose:
                        print("  run %d floor  %9.0f calls/s  cpu %.3f s" % ((r + 1,) + floor_runs[-1]))
                    continue
                run = run_server(args.binary, calls, output_path, stderr_path, args.timeout, isolated)
                if not os.WIFEXITED(run.status) or os.WEXITSTATUS(run.status) != 0:
                    raise BenchError("server: ended with %s; stderr:\n%s"
                                     % (launch.exit_text(run.status), launch.tail(stderr_path)))
                check_answers(run.output, args.calls)
                run.output = None
                server_runs.append(run)
                if args.verbose:
                    print("  run %d server %9.0f calls/s  %.3f s  cpu %.3f s  peak RSS %.1f MiB"
                          % (r + 1, args.calls / run.seconds, run.seconds, run.cpu_seconds,
                             run.maxrss_kib / 1024))

    best = min(server_runs, key=lambda r: r.seconds)
    server_rate = args.calls / best.seconds
    floor_rate, floor_cpu = max(floor_runs)
    ratio = server_rate / floor_rate
    print("input: 1 initialize + %d image calls (red, green, blue in turn); best of %d runs each"
          % (args.calls, args.runs))
    print("machine: %d CPUs, load average %.2f before the runs, %.2f after"
          % (os.cpu_count(), load, os.getloadavg()[0]))
    print("server %9.0f calls/s  wall %.3f s  cpu %.3f s (%.2f cores busy)  peak RSS %.1f MiB"
          % (server_rate, best.seconds, best.cpu_seconds, best.cpu_seconds / best.seconds,
             max(r.maxrss_kib for r in server_runs) / 1024))
    print("floor  %9.0f calls/s  cpu %.3f s  (zlib alone, one thread, one reused stream)"
          % (floor_rate, floor_cpu))
    # CPU per call says how much work a call costs beyond the deflate, whatever the load.
    print("cpu per call: server %.1f µs, floor %.1f µs" % (best.cpu_seconds / args.calls * 1e6,
                                                          floor_cpu / args.calls * 1e6))
    print("ratio server/floor: %.3f  (target %.1f or better: %s)"
          % (ratio, TARGET_RATIO, "met" if ratio >= TARGET_RATIO else "missed"))
    print("checked: every call answered once with a PNG of its colour, one picture per colour")
    return 0


if __name__ == "__main__":
    launch.run_main(main)
