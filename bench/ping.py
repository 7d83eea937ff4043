#!/usr/bin/env python3
"""Ping throughput of mcp-demo against two floors, bench-lineecho and bench-batchecho.

Feeds one initialize and N ping requests (default 1,000,000) from a file on standard input to each
binary, drains its standard output through a pipe, and reports requests per second (best of
several interleaved runs), the ratios server/lineecho and server/batchecho, and the peak RSS of
each. lineecho writes each answer with its own write; batchecho answers all the lines of one read
with one write.

Targets: the server at least 3 times lineecho's throughput, and under 8 MiB of peak RSS.

Peak RSS is the child's own ru_maxrss from wait4: each binary is started through launch.py, which
keeps this script's resident size out of it.
"""

import argparse
import json
import os
import re
import tempfile

import launch
from launch import BenchError

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SERVER = os.path.join(ROOT, "build", "default", "mcp-demo")
DEFAULT_FLOORS = {name: os.path.join(ROOT, "build", "default", "bench", "bench-" + name)
                  for name in ("lineecho", "batchecho")}
NAMES = ("server", "lineecho", "batchecho")

TARGET_RATIO = 3.0  # server/lineecho
TARGET_RSS_KIB = 8 * 1024

INITIALIZE = (
    b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
    b'"capabilities":{},"clientInfo":{"name":"bench-ping","version":"1.0.0"}}}\n'
)

def write_input(path, count):
    """Writes the initialize request then `count` pings with ids 1..count; returns the size."""
    with open(path, "wb") as f:
        f.write(INITIALIZE)
        step = 10000
        for start in range(1, count + 1, step):
            stop = min(start + step, count + 1)
            f.write(b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i
                             for i in range(start, stop)))
        return f.tell()


def check_count(name, run, expected, stderr_path):
    lines = run.output.count(b"\n")
    if lines != expected or not os.WIFEXITED(run.status) or os.WEXITSTATUS(run.status) != 0:
        how = ("exit status %d" % os.WEXITSTATUS(run.status) if os.WIFEXITED(run.status)
               else "signal %d" % os.WTERMSIG(run.status))
        raise BenchError("%s: %d response lines for %d requests, %s. stderr:\n%s"
                         % (name, lines, expected, how, launch.tail(stderr_path)))


PING_ANSWER = re.compile(rb'\{"id":(\d+),"jsonrpc":"2\.0","result":\{\}\}')


def check_answers(run, count):
    """Every request has exactly one answer, a result, and the answers cover ids 0..count."""
    ids = []
    for number, line in enumerate(run.output.split(b"\n")[:-1], 1):
        m = PING_ANSWER.fullmatch(line)
        if m:
            ids.append(int(m.group(1)))
            continue
        # The answer to initialize, or a broken line.
        try:
            msg = json.loads(line)
        except ValueError:
            raise BenchError("server: response line %d is not JSON: %r" % (number, line[:200]))
        if not isinstance(msg, dict) or "result" not in msg or msg.get("id") != 0:
            raise BenchError("server: response line %d is not a ping result: %r" % (number, line[:200]))
        ids.append(0)
    ids.sort()
    if ids != list(range(count + 1)):
        missing = sorted(set(range(count + 1)) - set(ids))[:10]
        raise BenchError("server: requests without an answer (e.g. ids %s) or answered twice" % missing)


def check_binary(label, path):
    if not os.path.isfile(path):
        raise BenchError("%s binary not found: %s\n(build it: cmake --preset default && "
                         "cmake --build build/default, or pass its path)" % (label, path))
    if not os.access(path, os.X_OK):
        raise BenchError("%s binary is not executable: %s" % (label, path))


def mib(kib):
    return kib / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server", nargs="?", default=DEFAULT_SERVER,
                        help="the server binary (default: %(default)s)")
    parser.add_argument("lineecho", nargs="?", default=DEFAULT_FLOORS["lineecho"],
                        help="the floor that writes each line (default: %(default)s)")
    parser.add_argument("batchecho", nargs="?", default=DEFAULT_FLOORS["batchecho"],
                        help="the floor that writes the lines of a read at once (default: %(default)s)")
    parser.add_argument("--requests", type=int, default=1000000, help="pings per run")
    parser.add_argument("--runs", type=int, default=5, help="runs of each binary")
    parser.add_argument("--timeout", type=float, default=120, help="seconds allowed per run")
    parser.add_argument("-v", "--verbose", action="store_true", help="print every run")
    args = parser.parse_args()
    if args.requests < 1 or args.runs < 1 or args.timeout <= 0:
        parser.error("--requests, --runs and --timeout must be positive")

    binaries = {name: os.path.abspath(getattr(args, name)) for name in NAMES}
    for name in NAMES:
        check_binary(name, binaries[name])
    isolated = launch.isolate()

    load = os.getloadavg()[0]  # taken before the runs add their own
    expected = args.requests + 1
    with tempfile.TemporaryDirectory(prefix="bench-ping-") as tmp:
        input_path = os.path.join(tmp, "input.jsonl")
        size = write_input(input_path, args.requests)
        stderr_path = os.path.join(tmp, "stderr")
        runs = {name: [] for name in NAMES}
        for r in range(args.runs):
            # Rotate which goes first so that none always runs on a machine just warmed.
            order = NAMES[r % 3:] + NAMES[:r % 3]
            for name in order:
                run = launch.run_on_file(binaries[name], input_path, stderr_path, args.timeout, isolated)
                check_count(name, run, expected, stderr_path)
                if name == "server":
                    check_answers(run, args.requests)
                run.output = None
                runs[name].append(run)
                if args.verbose:
                    print("  run %d %-9s %8.3f s  %9.0f req/s  cpu %.3f s  peak RSS %.2f MiB"
                          % (r + 1, name, run.seconds, expected / run.seconds, run.cpu_seconds,
                             mib(run.maxrss_kib)))

    best = {name: min(rs, key=lambda r: r.seconds) for name, rs in runs.items()}
    peak = {name: max(r.maxrss_kib for r in rs) for name, rs in runs.items()}
    rate = {name: expected / r.seconds for name, r in best.items()}
    print("input: 1 initialize + %d ping, %.1f MiB; best of %d runs each"
          % (args.requests, size / (1 << 20), args.runs))
    # Other work on the machine has been seen to slow the floor more than the server, which
    # flatters the ratio: the load tells whether a figure was taken on a quiet machine.
    print("machine: %d CPUs, load average %.2f before the runs, %.2f after"
          % (os.cpu_count(), load, os.getloadavg()[0]))
    # The child's CPU time (of the fastest run) varies less than wall time on a busy machine.
    for name in NAMES:
        print("%-9s %11.0f req/s  %7.3f s  cpu %6.3f s  peak RSS %6.2f MiB  %s"
              % (name, rate[name], best[name].seconds, best[name].cpu_seconds, mib(peak[name]),
                 binaries[name]))
    ratio = rate["server"] / rate["lineecho"]
    print("ratio server/lineecho: %.3f  (target %.1f or better: %s)"
          % (ratio, TARGET_RATIO, "met" if ratio >= TARGET_RATIO else "missed"))
    print("ratio of CPU time lineecho/server: %.3f  (no target: steadier than wall time on a busy machine)"
          % (best["lineecho"].cpu_seconds / best["server"].cpu_seconds))
    # batchecho spends little CPU: its wall time is mostly this script's reading of the pipe.
    print("ratio server/batchecho: %.3f  (no target: how far the server is from gathering alone)"
          % (rate["server"] / rate["batchecho"]))
    print("server peak RSS: %.2f MiB  (target under %d MiB: %s)"
          % (mib(peak["server"]), TARGET_RSS_KIB // 1024,
             "met" if peak["server"] < TARGET_RSS_KIB else "missed"))
    return 0


if __name__ == "__main__":
    launch.run_main(main)
