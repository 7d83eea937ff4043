#!/usr/bin/env python3
"""N slow calls of one second in flight at once.

Sends N tools/call requests of `slow` with 1 second (each with its own id) in one go, ends the
input, and measures the wall time until the server exits and its peak RSS; checks that all N
responses arrived, each id once. For comparison it also times N pings (the cost of reading and
answering N lines; the best of a few runs) and the idle RSS (empty input).

Targets: peak RSS at most 1 KiB per call above idle; wall time within 1.5 s of 1 s + the time of
N pings.

Peak RSS is the server's own ru_maxrss: it is started through launch.py, which keeps this
script's resident size out of it.
"""
import argparse
import os
import re
import sys
import tempfile

import launch
from launch import BenchError

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TARGET_BYTES_PER_CALL = 1024
TARGET_SLACK_SECONDS = 1.5


def run(binary, input_path, timeout, isolated):
    """Runs the server on the input file; returns (wall seconds, peak RSS KiB, output lines)."""
    run = launch.run_on_file(binary, input_path, os.devnull, timeout, isolated)
    if not os.WIFEXITED(run.status) or os.WEXITSTATUS(run.status) != 0:
        raise BenchError(f"{os.path.basename(input_path)}: server ended with {launch.exit_text(run.status)}")
    return run.seconds, run.maxrss_kib, run.output.splitlines()


def write_input(path, n, template):
    with open(path, "w") as f:
        step = 10000
        for start in range(1, n + 1, step):
            f.write("".join(template % i for i in range(start, min(start + step, n + 1))))


def verdict(met):
    return "met" if met else "missed"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/default/mcp-demo"))
    parser.add_argument("--timeout", type=float, default=300, help="seconds allowed per run")
    parser.add_argument("--ping-runs", type=int, default=3, help="runs of the pings; the best counts")
    parser.add_argument("counts", nargs="*", type=int, default=[100_000, 1_000_000])
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no server binary at {args.binary}; build it first (bash scripts/build.sh)")
    if args.timeout <= 0 or args.ping_runs < 1 or any(n < 1 for n in args.counts):
        parser.error("--timeout, --ping-runs and the counts must be positive")
    isolated = launch.isolate()

    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} before the runs")
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty")
        open(empty, "w").close()
        _, idle_kib, _ = run(args.binary, empty, args.timeout, isolated)
        print(f"idle peak RSS: {idle_kib / 1024:.1f} MiB")
        for n in args.counts:
            slow = os.path.join(tmp, "slow")
            ping = os.path.join(tmp, "ping")
            write_input(slow, n, '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":1}}}\n')
            write_input(ping, n, '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n')
            # The best of a few: a single run of pings varies by a factor of two on a shared
            # machine, with where the scheduler puts the server and this script.
            ping_walls = []
            for _ in range(args.ping_runs):
                ping_wall, _, ping_lines = run(args.binary, ping, args.timeout, isolated)
                if len(ping_lines) != n:
                    raise BenchError(f"N={n}: {len(ping_lines)} responses to {n} pings")
                ping_walls.append(ping_wall)
            ping_wall = min(ping_walls)
            wall, peak_kib, lines = run(args.binary, slow, args.timeout, isolated)
            ids = [int(m.group(1)) for m in (re.match(rb'\{"id":(\d+),', l) for l in lines) if m]
            if len(lines) != n or sorted(ids) != list(range(1, n + 1)):
                raise BenchError(f"N={n}: expected {n} responses, one per id; got {len(lines)}")
            per_call = (peak_kib - idle_kib) * 1024 / n
            budget = 1 + ping_wall + TARGET_SLACK_SECONDS
            print(f"N={n}: wall {wall:.2f} s (budget 1 s + {ping_wall:.2f} s of pings + 1.5 s = {budget:.2f} s: "
                  f"{verdict(wall <= budget)}), peak RSS {peak_kib / 1024:.1f} MiB, {per_call:.0f} bytes per "
                  f"call above idle (target {TARGET_BYTES_PER_CALL}: {verdict(per_call <= TARGET_BYTES_PER_CALL)})")


if __name__ == "__main__":
    launch.run_main(main)
