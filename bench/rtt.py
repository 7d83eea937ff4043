#!/usr/bin/env python3
"""Ping round trip of mcp-demo against bench-lineecho: one request at a time over pipes.

Starts both binaries with pipes, sends each an initialize, then pings one at a time: a ping is
written, and the next one only once its whole answer has been read. After a warm-up (default
2,000 round trips each), the two take turns in blocks of 500 round trips until each has done N
(default 20,000), so that both see the same machine. Reports the median and the 99th percentile of
each, and the ratio of the medians server/lineecho.

The time of a round trip includes this script's write and read, the same for both binaries.

Target: the server's median at most 3 times lineecho's.
"""
import argparse
import os
import statistics
import tempfile
import time

import launch
from launch import BenchError

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = ("server", "lineecho")
BLOCK = 500
TARGET_RATIO = 3.0

INITIALIZE = (
    b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
    b'"capabilities":{},"clientInfo":{"name":"bench-rtt","version":"1.0.0"}}}\n'
)
PING = b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n'
ANSWER = b'{"id":%d,"jsonrpc":"2.0","result":{}}\n'
FLOOR_ANSWER = b'{"id":1,"jsonrpc":"2.0","result":{}}\n'


class Peer:
    """A binary started with pipes, asked one line at a time."""

    def __init__(self, name, binary, stderr_path, timeout, isolated):
        self.name = name
        self.binary = binary
        self.stderr_path = stderr_path
        in_r, self.in_w = os.pipe()
        self.out_r, out_w = os.pipe()
        err_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            self.pid = launch.spawn([binary], in_r, out_w, err_fd, isolated)
        except BaseException:
            os.close(self.in_w)
            os.close(self.out_r)
            raise
        finally:
            for fd in (in_r, out_w, err_fd):
                os.close(fd)
        self.watchdog = launch.Watchdog(self.pid, timeout)
        self.next_id = 1
        self.samples = []
        self.reaped = False

    def ask(self, line):
        """Writes `line`, reads until a line feed; returns (answer, nanoseconds)."""
        start = time.perf_counter_ns()
        os.write(self.in_w, line)
        answer = os.read(self.out_r, 65536)
        while not answer.endswith(b"\n"):
            more = os.read(self.out_r, 65536)
            if not more:
                break
            answer += more
        return answer, time.perf_counter_ns() - start

    def ping(self, record):
        i = self.next_id
        self.next_id += 1
        answer, ns = self.ask(PING % i)
        if answer != (ANSWER % i if self.name == "server" else FLOOR_ANSWER):
            raise BenchError("%s: ping %d answered %r" % (self.name, i, answer[:200]))
        if record:
            self.samples.append(ns)

    def close(self):
        """Ends the input and reaps the binary; BenchError unless it exits cleanly."""
        os.close(self.in_w)
        self.in_w = -1
        rest = os.read(self.out_r, 65536)
        status, _ = launch.reap(self.pid, self.binary)
        self.reaped = True
        self.watchdog.cancel()
        if rest or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            raise BenchError("%s: %s after the end of input, output %r; stderr:\n%s"
                             % (self.name, launch.exit_text(status), rest[:200],
                                launch.tail(self.stderr_path)))

    def cleanup(self):
        self.watchdog.cancel()
        if not self.reaped:
            launch.kill_and_reap(self.pid)
        for fd in (self.in_w, self.out_r):
            if fd >= 0:
                os.close(fd)
        self.in_w = self.out_r = -1


def percentile(sorted_ns, p):
    return sorted_ns[min(len(sorted_ns) - 1, int(p * len(sorted_ns)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/default/mcp-demo"),
                        help="the server (default: %(default)s)")
    parser.add_argument("--floor", default=os.path.join(REPO, "build/default/bench/bench-lineecho"),
                        help="the floor (default: %(default)s)")
    parser.add_argument("--trips", type=int, default=20000, help="measured round trips of each")
    parser.add_argument("--warmup", type=int, default=2000, help="round trips of each before measuring")
    parser.add_argument("--timeout", type=float, default=300, help="seconds allowed for the whole run")
    args = parser.parse_args()
    binaries = {"server": args.binary, "lineecho": args.floor}
    for name, path in binaries.items():
        if not os.access(path, os.X_OK):
            raise BenchError("no %s binary at %s; build it first "
                             "(cmake --preset default && cmake --build build/default)" % (name, path))
    if args.trips < 1 or args.warmup < 0 or args.timeout <= 0:
        parser.error("--trips and --timeout must be positive, --warmup at least 0")
    isolated = launch.isolate()

    load = os.getloadavg()[0]
    peers = {}
    with tempfile.TemporaryDirectory(prefix="bench-rtt-") as tmp:
        try:
            for name in NAMES:
                peers[name] = Peer(name, binaries[name], os.path.join(tmp, name + ".stderr"),
                                   args.timeout, isolated)
            for peer in peers.values():
                answer, _ = peer.ask(INITIALIZE)
                if not answer.startswith(b'{"id":') or answer.count(b"\n") != 1:
                    raise BenchError("%s: initialize answered %r" % (peer.name, answer[:200]))
                for _ in range(args.warmup):
                    peer.ping(False)
            done = 0
            while done < args.trips:
                block = min(BLOCK, args.trips - done)
                # Alternate which goes first in each block.
                for name in NAMES if (done // BLOCK) % 2 == 0 else NAMES[::-1]:
                    for _ in range(block):
                        peers[name].ping(True)
                done += block
            for peer in peers.values():
                peer.close()
        except OSError as e:
            if any(p.watchdog.fired for p in peers.values()):
                raise BenchError("no end after %g s; killed" % args.timeout) from None
            raise BenchError("%s (did a binary exit early?)" % e) from None
        finally:
            for peer in peers.values():
                peer.cleanup()

    stats = {}
    for name in NAMES:
        ns = sorted(peers[name].samples)
        stats[name] = (statistics.median(ns) / 1e3, percentile(ns, 0.99) / 1e3)
    print("%d round trips of each after %d of warm-up, in turns of %d"
          % (args.trips, args.warmup, BLOCK))
    print("machine: %d CPUs, load average %.2f before the run, %.2f after"
          % (os.cpu_count(), load, os.getloadavg()[0]))
    for name in NAMES:
        print("%-8s median %7.1f µs  p99 %7.1f µs  %s" % (name, stats[name][0], stats[name][1], binaries[name]))
    ratio = stats["server"][0] / stats["lineecho"][0]
    print("ratio of medians server/lineecho: %.2f  (target at most %.1f: %s)"
          % (ratio, TARGET_RATIO, "met" if ratio <= TARGET_RATIO else "missed"))
    print("ratio of p99 server/lineecho: %.2f  (no target)" % (stats["server"][1] / stats["lineecho"][1]))
    return 0


if __name__ == "__main__":
    launch.run_main(main)
