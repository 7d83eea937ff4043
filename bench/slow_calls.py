#!/usr/bin/env python3
"""N slow calls of one second in flight at once, the server against bench-slowecho.

Sends N tools/call requests of `slow` with 1 second (ids 1..N, default N = 1,000,000) in one go
from a file, ends the input, and measures the wall time until the binary exits and its peak RSS.
The same input goes to bench-slowecho, the least work that answers it: one thread, a deadline
heap, replies gathered into 64 KiB writes. Runs alternate between the two; the best wall time of
each counts. Both must answer every id exactly once with the line the server writes for `slow`.
The idle peak RSS (empty input) of each is measured too. A binary that has not read all its
input by the time of its first answer never had all N calls in flight at once; the script says so,
since its RSS per call is then flattered.

Targets: the server's wall time at most 2 times slowecho's; at most 256 bytes of peak RSS per call
above idle.

Peak RSS is each binary's own ru_maxrss: it is started through launch.py, which keeps this
script's resident size out of it.
"""
import argparse
import os
import re
import tempfile

import launch
from launch import BenchError

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = ("server", "slowecho")

TARGET_WALL_RATIO = 2.0
TARGET_BYTES_PER_CALL = 256

CALL = b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":1}}}\n'
ANSWER = re.compile(
    rb'\{"id":(\d+),"jsonrpc":"2\.0","result":\{"content":\[\{"text":"slept 1 s","type":"text"\}\],'
    rb'"isError":false\}\}')


def run(binary, input_path, timeout, isolated):
    """Runs the binary on the input file. Run.read_at_first is how many bytes of the input it had
    read when its first answer arrived (None if unknown): all of it, when every call was in flight
    at once."""
    offsets = []
    run = launch.run_on_file(binary, input_path, os.devnull, timeout, isolated,
                             lambda pid: offsets.append(launch.input_offset(pid)))
    if not os.WIFEXITED(run.status) or os.WEXITSTATUS(run.status) != 0:
        raise BenchError(f"{binary}: ended with {launch.exit_text(run.status)}")
    run.read_at_first = offsets[0] if offsets else None
    return run


def check_answers(name, output, n):
    """Every id 1..n answered exactly once, each with the whole answer line of `slow`."""
    lines = output.split(b"\n")
    if lines[-1]:
        raise BenchError(f"{name}: the output ends inside a line: {lines[-1][:200]!r}")
    ids = []
    for line in lines[:-1]:
        m = ANSWER.fullmatch(line)
        if not m:
            raise BenchError(f"{name}: not the answer of slow: {line[:200]!r}")
        ids.append(int(m.group(1)))
    if len(ids) != n:
        raise BenchError(f"{name}: {len(ids)} answers to {n} calls")
    ids.sort()
    if ids != list(range(1, n + 1)):
        raise BenchError(f"{name}: {n} answers, but not one for each id")


def write_input(path, n):
    with open(path, "wb") as f:
        step = 10000
        for start in range(1, n + 1, step):
            f.write(b"".join(CALL % i for i in range(start, min(start + step, n + 1))))


def verdict(met):
    return "met" if met else "missed"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/default/mcp-demo"),
                        help="the server (default: %(default)s)")
    parser.add_argument("--floor", default=os.path.join(REPO, "build/default/bench/bench-slowecho"),
                        help="the floor (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=300, help="seconds allowed per run")
    parser.add_argument("--runs", type=int, default=2, help="runs of each binary per count; the best counts")
    parser.add_argument("counts", nargs="*", type=int, default=[1_000_000],
                        help="calls in flight (default 1000000; 100000 is quicker)")
    args = parser.parse_args()
    binaries = {"server": args.binary, "slowecho": args.floor}
    for name, path in binaries.items():
        if not os.access(path, os.X_OK):
            raise BenchError(f"no {name} binary at {path}; build it first "
                             "(cmake --preset default && cmake --build build/default)")
    if args.timeout <= 0 or args.runs < 1 or any(n < 1 for n in args.counts):
        parser.error("--timeout, --runs and the counts must be positive")
    isolated = launch.isolate()

    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} before the runs")
    with tempfile.TemporaryDirectory(prefix="bench-slow-") as tmp:
        empty = os.path.join(tmp, "empty")
        open(empty, "w").close()
        idle = {name: run(path, empty, args.timeout, isolated).maxrss_kib for name, path in binaries.items()}
        print("idle peak RSS: " + ", ".join(f"{name} {idle[name] / 1024:.1f} MiB" for name in NAMES))
        for n in args.counts:
            slow = os.path.join(tmp, "slow")
            write_input(slow, n)
            size = os.path.getsize(slow)
            walls = {name: [] for name in NAMES}
            # Calls still unread when the first answer came were never in flight with the first
            # ones: the peak RSS per call then flatters a binary that reads slowly.
            unread = {name: 0 for name in NAMES}
            cpus = {name: [] for name in NAMES}
            peaks = {name: 0 for name in NAMES}
            for r in range(args.runs):
                for name in NAMES if r % 2 == 0 else NAMES[::-1]:
                    result = run(binaries[name], slow, args.timeout, isolated)
                    check_answers(name, result.output, n)
                    walls[name].append(result.seconds)
                    cpus[name].append(result.cpu_seconds)
                    if result.read_at_first is None:
                        unread[name] = None
                    elif unread[name] is not None:
                        unread[name] = max(unread[name], size - result.read_at_first)
                    peaks[name] = max(peaks[name], result.maxrss_kib)
            wall = {name: min(walls[name]) for name in NAMES}
            per_call = {name: (peaks[name] - idle[name]) * 1024 / n for name in NAMES}
            for name in NAMES:
                print(f"N={n} {name:8}: wall {wall[name]:.2f} s (best of {args.runs}), "
                      f"cpu {min(cpus[name]):.2f} s (least), peak RSS "
                      f"{peaks[name] / 1024:.1f} MiB, {per_call[name]:.0f} bytes per call above idle")
            for name in NAMES:
                if unread[name] is None:
                    print(f"N={n} {name:8}: could not tell how much input was read by the first answer")
                elif unread[name] > 0:
                    print(f"N={n} {name:8}: warning: {unread[name] / size:.1%} of the input (about "
                          f"{unread[name] * n // size} calls) was still unread when the first answer "
                          "came, so not all calls were in flight at once; the RSS per call flatters it")
            ratio = wall["server"] / wall["slowecho"]
            print(f"N={n} ratio of wall server/slowecho: {ratio:.2f} (target at most {TARGET_WALL_RATIO:g}: "
                  f"{verdict(ratio <= TARGET_WALL_RATIO)})")
            print(f"N={n} server peak RSS per call above idle: {per_call['server']:.0f} bytes (target at "
                  f"most {TARGET_BYTES_PER_CALL}: {verdict(per_call['server'] <= TARGET_BYTES_PER_CALL)})")
            print(f"N={n} checked: both answered every id once, each with the whole answer line")
    print(f"machine: load average {os.getloadavg()[0]:.2f} after the runs")


if __name__ == "__main__":
    launch.run_main(main)
