#!/usr/bin/env python3
"""N slow calls of one second in flight at once.

Sends N tools/call requests of `slow` with 1 second (each with its own id) in one go, ends the
input, and measures the wall time until the server exits and its peak RSS; checks that all N
responses arrived, each id once. For comparison it also times N pings (the cost of reading and
answering N lines) and the idle RSS (empty input).

Targets: peak RSS at most 1 KiB per call above idle; wall time within 1.5 s of 1 s + the time of
N pings.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(binary, input_path):
    """Runs the server on the input file; returns (wall seconds, peak RSS KiB, output lines)."""
    with open(input_path, "rb") as stdin:
        start = time.monotonic()
        proc = subprocess.Popen([binary], stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lines = proc.stdout.read().splitlines()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"server exited with {os.waitstatus_to_exitcode(status)}")
    return wall, usage.ru_maxrss, lines


def write_input(path, n, template):
    with open(path, "w") as f:
        for i in range(1, n + 1):
            f.write(template % i)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/default/mcp-demo"))
    parser.add_argument("counts", nargs="*", type=int, default=[100_000, 1_000_000])
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no server binary at {args.binary}; build it first (bash scripts/build.sh)")

    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty")
        open(empty, "w").close()
        _, idle_kib, _ = run(args.binary, empty)
        print(f"idle peak RSS: {idle_kib / 1024:.1f} MiB")
        for n in args.counts:
            slow = os.path.join(tmp, "slow")
            ping = os.path.join(tmp, "ping")
            write_input(slow, n, '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":1}}}\n')
            write_input(ping, n, '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n')
            ping_wall, _, ping_lines = run(args.binary, ping)
            wall, peak_kib, lines = run(args.binary, slow)
            ids = [int(m.group(1)) for m in (re.match(rb'\{"id":(\d+),', l) for l in lines) if m]
            if len(lines) != n or sorted(ids) != list(range(1, n + 1)) or len(ping_lines) != n:
                sys.exit(f"N={n}: expected {n} responses, one per id; got {len(lines)}")
            per_call = (peak_kib - idle_kib) * 1024 / n
            budget = 1 + ping_wall + 1.5
            print(f"N={n}: wall {wall:.2f} s (budget 1 s + {ping_wall:.2f} s of pings + 1.5 s = {budget:.2f} s), "
                  f"peak RSS {peak_kib / 1024:.1f} MiB, {per_call:.0f} bytes per call above idle")


if __name__ == "__main__":
    main()
