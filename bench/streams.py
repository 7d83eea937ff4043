#!/usr/bin/env python3
"""Open event streams at scale: what N of them cost mcp-demo-http, and how fast one update reaches
them all.

One server (`mcp-demo-http --catalogue full`), N streams (19,000 by default; --streams) held by
several bench-streams-client processes (bench/streams_client.c), half legacy (a session of its own
each: initialize, notifications/initialized, resources/subscribe to test://watched-resource, GET)
and half modern (subscriptions/listen asking for the resource's updates). Each stream connects from
an address of its own in 127.0.0.0/8, so that source ports never run out. In order, on one server:
  idle           the server's VmRSS, the kernel's TCP memory (/proc/net/sockstat) and the socket
                 objects of its slab caches (/proc/slabinfo, when readable)
  open           the time from starting the clients until every stream is open
  per stream     VmRSS above idle (user space), over N; the kernel's: the buffers of the server's
                 end of each connection (ss -tm), one socket's objects (the object sizes in
                 /proc/slabinfo), and the growth of sockstat's TCP memory and of those caches
  idle CPU       the server's user + system time over a window longer than the keep-alive interval
                 (25 s in src/http/options.hpp, read from there; --idle-seconds), as a share of a core
  fan-out        one call of test_trigger_resource_update, then the time until each stream read its
                 update (CLOCK_MONOTONIC in the clients, from just before the call was written):
                 median, p99 and the last; fails unless every stream got it exactly once. With
                 --updates K, K updates in turn, each timed, and the median one's last counts
  call rate      modern echo calls pipelined 16 per write over 50 connections (wrk,
                 bench/http_echo.lua), of this server with its N streams open and of a second one,
                 fresh, with none, on the same CPUs, the one not measured stopped meanwhile; in
                 turns (--turns, 3), the ratio of the median turn counting
Targets: at most 4 KiB of user space per stream, idle CPU under 2 % of a core, the last update under
250 ms, the rate with N open at least 0.8 of the rate with none. --growth runs N = 2,000, 5,000,
10,000 and 19,000, each on a fresh server, prints the table and a linear projection to 100,000 and
1,000,000 streams.

--cpus pins the server with taskset (two CPUs: the target machine's cores), --client-cpus the
clients and wrk. The script raises its descriptor limit to the hard limit; the server and the
clients inherit it. Every wait is bounded, and the children are killed whatever happens.
"""

import argparse
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import launch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

MODERN = "2026-07-28"
META = ('"_meta":{"io.modelcontextprotocol/protocolVersion":"%s","io.modelcontextprotocol/clientInfo":'
        '{"name":"bench","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}}' % MODERN)
# The socket objects that an open TCP connection holds in the kernel, beside its buffers.
SLAB_CACHES = ("TCP", "sock_inode_cache", "filp", "dentry", "eventpoll_epi", "eventpoll_pwq")


def keep_alive_seconds():
    """The server's interval between comments on an idle event stream, as its source states it."""
    try:
        with open(os.path.join(ROOT, "src/http/options.hpp")) as f:
            return int(re.search(r"kKeepAlive\{(\d+)\}", f.read()).group(1))
    except (OSError, AttributeError):
        return 25


GROWTH = (2000, 5000, 10000, 19000)


def pinned(cpus, argv):
    return [shutil.which("taskset") or "taskset", "-c", cpus] + argv if cpus else argv


def modern_post(port, method, name, body):
    head = ["POST /mcp HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Content-Type: application/json",
            "Accept: application/json, text/event-stream", "MCP-Protocol-Version: " + MODERN,
            "Mcp-Method: " + method, "Content-Length: %d" % len(body.encode())]
    if name:
        head.append("Mcp-Name: " + name)
    return ("\r\n".join(head) + "\r\n\r\n" + body).encode()


def call_tool(port, tool, timeout=30):
    """One modern tools/call on a connection made beforehand; returns (the monotonic ns just before
    the request was written, the whole response)."""
    body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":{"text":"hello"},%s}}' % (tool, META)
    request = modern_post(port, "tools/call", tool, body)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        sent = time.monotonic_ns()
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + content_length(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    text = data.decode("utf-8", "replace")
    if not text.startswith("HTTP/1.1 200") or '"isError":false' not in text:
        raise launch.BenchError("%s was answered: %s" % (tool, text[:500]))
    return sent, text


def content_length(data):
    found = re.search(rb"\r\ncontent-length: *(\d+)", data[:data.index(b"\r\n\r\n") + 2], re.I)
    return int(found.group(1)) if found else 0


class Server:
    """mcp-demo-http --catalogue full, started through launch.py, its standard error in a file."""

    def __init__(self, args, streams):
        self.log = tempfile.TemporaryFile()
        # Room for every legacy stream's session, and none ends while the run lasts.
        argv = pinned(args.cpus, [args.binary, "--listen", "127.0.0.1:0", "--catalogue", "full",
                                  "--max-sessions", str(streams + 1000), "--session-timeout", "86400",
                                  "--unused-session-timeout", "86400"])
        null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
        try:
            self.pid = launch.spawn(argv, null, null, self.log.fileno(), args.isolated)
        finally:
            os.close(null)
        self.port = self._ready(30)

    def _ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.log.seek(0)
            found = re.search(rb"ready at http://127\.0\.0\.1:(\d+)/mcp", self.log.read())
            if found:
                return int(found.group(1))
            if os.waitpid(self.pid, os.WNOHANG)[0]:
                self.pid = None
                raise launch.BenchError("the server exited before its ready line: %s" % self.stderr())
            time.sleep(0.02)
        raise launch.BenchError("the server printed no ready line within %d s" % timeout)

    def stderr(self):
        self.log.seek(0)
        return self.log.read()[-2000:].decode("utf-8", "replace")

    def stat(self):
        with open("/proc/%d/stat" % self.pid) as f:
            return f.read().rpartition(")")[2].split()

    def cpu_seconds(self):
        fields = self.stat()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))

    def stop(self):
        if self.pid:
            launch.kill_and_reap(self.pid)
            self.pid = None
        self.log.close()


class Client:
    """One bench-streams-client process and its line protocol (see streams_client.c)."""

    def __init__(self, args, port, legacy, modern, first):
        argv = pinned(args.client_cpus, [args.client, "--port", str(port), "--legacy", str(legacy),
                                         "--modern", str(modern), "--first", str(first),
                                         "--timeout", str(args.open_timeout)])
        self.count = legacy + modern
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""

    def line(self, deadline):
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise launch.BenchError("a client said nothing in time")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise launch.BenchError("a client ended (status %s)" % self.proc.wait())
            self.pending += chunk
        text, _, self.pending = self.pending.partition(b"\n")
        text = text.decode()
        if text.startswith("error "):
            raise launch.BenchError("a client failed: %s" % text[6:])
        return text

    def send(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def report(self, deadline):
        """The answer to a wait: each stream's notifications and its update's time, the keep-alive
        comments and the streams that ended."""
        kinds = self.line(deadline).split()[1:]
        times = [int(t) for t in self.line(deadline).split()[1:]]
        keepalives = int(self.line(deadline).split()[1])
        closed = int(self.line(deadline).split()[1])
        if len(kinds) != self.count or len(times) != self.count:
            raise launch.BenchError("a client reported %d streams of %d" % (len(kinds), self.count))
        return kinds, times, keepalives, closed

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def sockstat_tcp_pages():
    with open("/proc/net/sockstat") as f:
        return int(re.search(r"TCP:.* mem (\d+)", f.read()).group(1))


def slab_caches():
    """(bytes in use, bytes of one object of each) over the socket objects' slab caches,
    system-wide; (None, None) where /proc/slabinfo is closed."""
    try:
        with open("/proc/slabinfo") as f:
            lines = f.readlines()
    except OSError:
        return None, None
    total = each = 0
    for row in lines[2:]:
        fields = row.split()
        if fields[0] in SLAB_CACHES:
            total += int(fields[1]) * int(fields[3])  # active objects × object size
            each += int(fields[3])
    return total, each


def buffer_bytes(port):
    """Bytes that the kernel holds in the buffers of the server's end of its connections (the
    skmem of `ss`: data received and sent, memory reserved ahead, options), and how many there are;
    (None, 0) without ss."""
    ss = shutil.which("ss")
    if not ss:
        return None, 0
    out = subprocess.run([ss, "-tmnH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, timeout=60).stdout
    total = sockets = 0
    for found in re.finditer(r"skmem:\(([^)]*)\)", out):
        fields = dict(re.match(r"([a-z]+)(\d+)", field).groups() for field in found.group(1).split(","))
        total += sum(int(fields.get(name, 0)) for name in ("r", "t", "f", "w", "o"))
        sockets += 1
    return total, sockets


def kernel_bytes():
    return sockstat_tcp_pages() * os.sysconf("SC_PAGE_SIZE"), slab_caches()[0]


def echo_rate(args, port, seconds):
    """Modern echo calls per second, pipelined as bench/http.py's figure (wrk, http_echo.lua)."""
    call_tool(port, "echo")  # answered with the echoed text, or the run stops here
    argv = pinned(args.client_cpus, ["wrk", "-t2", "-c%d" % args.connections, "-d%ds" % seconds, "--timeout", "10s",
                                     "-s", os.path.join(HERE, "http_echo.lua"), "http://127.0.0.1:%d/mcp" % port,
                                     "--", "modern", str(args.depth)])
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60).stdout
    found = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not found or re.search(r"Non-2xx|Socket errors", out):
        raise launch.BenchError("wrk failed:\n%s" % out)
    return float(found.group(1))


def rate_turns(args, holding):
    """(calls/s of `holding`, with its streams open, calls/s of a second server with none) in each of
    args.turns turns. Both run on the same CPUs; the one not measured is stopped (SIGSTOP) meanwhile,
    so each run has the CPUs to itself, and the speed of the shared machine, which drifts between
    runs by more than the margin that matters, is taken into each turn's ratio alike."""
    empty = Server(args, 0)
    try:
        turns = []
        for first in (holding, empty):  # a first run warms each process: its threads, its pages
            echo_rate(args, first.port, args.warmup)
        for turn in range(args.turns):
            rates = {}
            # Each goes first in every other turn, so that the order within a turn favours neither.
            order = (holding, empty) if turn % 2 == 0 else (empty, holding)
            for measured, paused in (order, order[::-1]):
                os.kill(paused.pid, signal.SIGSTOP)
                try:
                    rates[measured.port] = echo_rate(args, measured.port, args.seconds)
                finally:
                    os.kill(paused.pid, signal.SIGCONT)
            turns.append((rates[holding.port], rates[empty.port]))
        return turns
    finally:
        empty.stop()


def median_turn(turns):
    """The turn of the median ratio: (ratio, calls/s with streams, calls/s without)."""
    ranked = sorted((open_ / none, open_, none) for open_, none in turns)
    return ranked[len(ranked) // 2]


def percentile(sorted_values, share):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * share))]


def fan_out(server, clients, args):
    """One update: (median, p99, last) ms until the streams read it, and the keep-alive comments the
    clients had read before it. Fails unless every stream got it exactly once, and nothing else."""
    n = sum(client.count for client in clients)
    for client in clients:
        client.send("reset")
    for client in clients:
        if client.line(time.monotonic() + 30) != "reset":
            raise launch.BenchError("a client did not reset")
    sent, _ = call_tool(server.port, "test_trigger_resource_update")
    deadline = time.monotonic() + args.fanout_timeout + 10
    for client in clients:
        client.send("wait 1 %d" % args.fanout_timeout)
    kinds, times, keepalives, closed = [], [], 0, 0
    for client in clients:
        k, t, alive, ended = client.report(deadline)
        kinds += k
        times += t
        keepalives += alive
        closed += ended
    wrong = [i for i, k in enumerate(kinds) if k != "u"]
    if wrong or closed:
        raise launch.BenchError("%d of %d streams did not get the update exactly once (first: %s), %d ended"
                                % (len(wrong), n, [(i, kinds[i]) for i in wrong[:5]], closed))
    late = sorted((t - sent) / 1e6 for t in times)
    return statistics.median(late), percentile(late, 0.99), late[-1], keepalives


def median_fanout(fanouts):
    """The update whose last stream was the median one's: (median, p99, last) ms."""
    return sorted(fanouts, key=lambda f: f[2])[len(fanouts) // 2][:3]


def measure(args, n):
    """One run at N streams on a fresh server: a dict of the figures."""
    figures = {"n": n}
    server = Server(args, n)
    clients = []
    try:
        time.sleep(1)
        rss_idle = server.rss_kib()
        sock_idle, slab_idle = kernel_bytes()

        # Each client holds its share of both kinds, from addresses of its own.
        processes = max(1, min(args.clients, n // 2))
        legacy = n // 2
        started = time.monotonic()
        first = 0
        for i in range(processes):
            share_legacy = legacy // processes + (1 if i < legacy % processes else 0)
            share_modern = (n - legacy) // processes + (1 if i < (n - legacy) % processes else 0)
            clients.append(Client(args, server.port, share_legacy, share_modern, first))
            first += share_legacy + share_modern
        deadline = started + args.open_timeout + 10
        for client in clients:
            if not client.line(deadline).startswith("open "):
                raise launch.BenchError("a client did not say its streams were open")
        figures["open_s"] = time.monotonic() - started

        time.sleep(2)  # the last streams' first writes settle
        rss = server.rss_kib()
        sock, slab = kernel_bytes()
        figures["rss_per_stream"] = (rss - rss_idle) * 1024 / n
        figures["rss"] = (rss_idle, rss)
        figures["sock_per_stream"] = (sock - sock_idle) / n
        figures["slab_per_stream"] = None if slab is None else (slab - slab_idle) / n
        buffers, sockets = buffer_bytes(server.port)
        figures["buffers_per_stream"] = None if buffers is None else buffers / max(1, sockets)
        figures["sockets"] = sockets

        cpu = server.cpu_seconds()
        began = time.monotonic()
        time.sleep(args.idle_seconds)
        figures["idle_cpu"] = (server.cpu_seconds() - cpu) / (time.monotonic() - began)

        figures["fanouts"] = [fan_out(server, clients, args) for _ in range(args.updates)]
        figures["keepalives"] = figures["fanouts"][0][3]

        figures["rates"] = rate_turns(args, server) if args.seconds else []
        for client in clients:  # the streams were open all along
            client.send("wait 2 0")
            _, _, _, ended = client.report(time.monotonic() + 30)
            if ended:
                raise launch.BenchError("%d streams ended during the call rate's runs" % ended)
    finally:
        for client in clients:
            client.stop()
        server.stop()
    return figures


def met(ok):
    return "met" if ok else "missed"


def report(f, args):
    n = f["n"]
    rss_idle, rss = f["rss"]
    print("streams           %d (%d legacy GET on sessions of their own, %d subscriptions/listen), over %d clients"
          % (n, n // 2, n - n // 2, max(1, min(args.clients, n // 2))))
    print("opened in         %.2f s (%.0f streams/s)" % (f["open_s"], n / f["open_s"]))
    print("server RSS        %.0f bytes per stream above idle (VmRSS %d -> %d KiB)  (target at most 4096: %s)"
          % (f["rss_per_stream"], rss_idle, rss, met(f["rss_per_stream"] <= 4096)))
    slab, each, buffers = f["slab_per_stream"], slab_caches()[1], f["buffers_per_stream"]
    print("kernel            the server's end: %s bytes of buffers per connection (ss skmem, %d connections), %s bytes "
          "of one socket's objects (slab caches %s)" % ("unknown" if buffers is None else "%.0f" % buffers, f["sockets"],
                                        "unknown" if each is None else each, ", ".join(SLAB_CACHES)))
    print("                  per stream above idle, system-wide, both ends of loopback: %.0f bytes of TCP memory "
          "(sockstat), %s of those slab caches" % (f["sock_per_stream"], "unknown" if slab is None else "%.0f" % slab))
    print("idle CPU          %.2f %% of a core over %d s (a keep-alive every %d s; %d comments read)  (target under 2 %%: %s)"
          % (f["idle_cpu"] * 100, args.idle_seconds, keep_alive_seconds(), f["keepalives"], met(f["idle_cpu"] < 0.02)))
    for median, p99, last, _ in f["fanouts"]:
        print("fan-out           median %.1f ms, p99 %.1f ms, last %.1f ms; every stream got it exactly once"
              % (median, p99, last))
    median, p99, last = median_fanout(f["fanouts"])
    print("last update       %.1f ms%s  (target under 250 ms: %s)"
          % (last, ", the median update's" if len(f["fanouts"]) > 1 else "", met(last < 250)))
    for open_, none in f["rates"]:
        print("pipelined echo    %.0f calls/s with %d streams open, %.0f on a server with none, ratio %.3f"
              % (open_, n, none, open_ / none))
    if f["rates"]:
        ratio = median_turn(f["rates"])[0]
        print("pipelined ratio   %.3f, the median turn's  (target at least 0.8: %s)" % (ratio, met(ratio >= 0.8)))


def slope(points):
    """Least squares of y = a + b·x over (x, y) points: (a, b)."""
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    b = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x in xs)
    return my - b * mx, b


def growth(args, sizes):
    rows = []
    for n in sizes:
        f = measure(args, n)
        rows.append(f)
        print("--- N = %d" % n)
        report(f, args)
        sys.stdout.flush()
    print()
    print("%8s %8s %10s %11s %10s %8s %10s %8s %8s %7s" % ("N", "open s", "RSS B/str", "slab B/str", "buf B/str",
                                                          "idle %", "median ms", "p99 ms", "last ms", "rate"))
    for f in rows:
        median, p99, last = median_fanout(f["fanouts"])
        rate = "%.3f" % median_turn(f["rates"])[0] if f["rates"] else "-"
        print("%8d %8.2f %10.0f %11s %10s %8.2f %10.1f %8.1f %8.1f %7s"
              % (f["n"], f["open_s"], f["rss_per_stream"], "-" if f["slab_per_stream"] is None else "%.0f" % f["slab_per_stream"],
                 "-" if f["buffers_per_stream"] is None else "%.0f" % f["buffers_per_stream"], f["idle_cpu"] * 100,
                 median, p99, last, rate))
    print("(slab: the socket objects' caches above idle, system-wide, both ends of loopback; buf: the buffers of the "
          "server's end of each connection)")
    # A straight line through the points, for one process with its limits raised: what it says past
    # the measured range assumes nothing changes in kind (memory, caches, the scheduler).
    memory = slope([(f["n"], (f["rss"][1] - f["rss"][0]) * 1024) for f in rows])
    cpu = slope([(f["n"], f["idle_cpu"]) for f in rows])
    last = slope([(f["n"], median_fanout(f["fanouts"])[2]) for f in rows])
    # The kernel's share of the server's end: one socket's objects and its buffers, per connection.
    kernel = (slab_caches()[1] or 0) + statistics.fmean(f["buffers_per_stream"] or 0 for f in rows)
    print("projected (a straight line through the rows; the kernel: one socket's objects and buffers, the server's end):")
    for n in (100000, 1000000):
        print("%8d streams: server RSS +%.0f MiB, kernel %.0f MiB, idle CPU %.1f %% of a core, last update %.0f ms"
              % (n, (memory[0] + memory[1] * n) / 2**20, kernel * n / 2**20, (cpu[0] + cpu[1] * n) * 100,
                 last[0] + last[1] * n))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/default/mcp-demo-http"))
    parser.add_argument("--client", default=os.path.join(ROOT, "build/default/bench/bench-streams-client"))
    parser.add_argument("--streams", type=int, default=19000, help="open streams, half of each kind")
    parser.add_argument("--growth", nargs="?", const=",".join(map(str, GROWTH)), metavar="N,N,...",
                        help="N = %s (or the counts given) in turn, and the table" % ", ".join(map(str, GROWTH)))
    parser.add_argument("--clients", type=int, default=4, help="client processes holding the streams")
    parser.add_argument("--cpus", help="the server's CPUs for taskset (e.g. 12,13)")
    parser.add_argument("--client-cpus", help="the clients' and wrk's CPUs for taskset (e.g. 4-11)")
    parser.add_argument("--idle-seconds", type=int, default=keep_alive_seconds() + 5,
                        help="the window of the idle CPU figure, longer than the keep-alive interval")
    parser.add_argument("--seconds", type=int, default=10, help="length of each wrk run (0: no call rate)")
    parser.add_argument("--warmup", type=int, default=3, help="length of the wrk run that warms each server")
    parser.add_argument("--turns", type=int, default=3, help="turns of the two servers' call rates")
    parser.add_argument("--connections", type=int, default=50, help="wrk's connections")
    parser.add_argument("--depth", type=int, default=16, help="calls per write")
    parser.add_argument("--open-timeout", type=int, default=300, help="seconds for the streams to open")
    parser.add_argument("--updates", type=int, default=1,
                        help="updates made in turn, each timed; the median one's last counts")
    parser.add_argument("--fanout-timeout", type=int, default=30, help="seconds for the update to reach them all")
    args = parser.parse_args()
    for path in (args.binary, args.client):
        if not os.path.exists(path):
            sys.exit("not found: %s (build with the default preset)" % path)
    if args.seconds and not shutil.which("wrk"):
        sys.exit("wrk not found: bash scripts/deps.sh bench")
    try:
        sizes = [int(n) for n in args.growth.split(",")] if args.growth else [args.streams]
    except ValueError:
        sys.exit("--growth takes counts separated by commas")
    largest = max(sizes)
    if args.updates < 1:
        sys.exit("--updates must be at least 1")
    if min(sizes) < 2 or (args.growth and len(sizes) < 2):
        sys.exit("each count must be at least 2, and --growth needs two of them")

    # The server holds a descriptor per stream and wrk's connections; each client its share.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < largest + args.connections + 128:
        sys.exit("the descriptor limit (%d) is too low for %d streams" % (hard, largest))
    args.isolated = launch.isolate()
    # A SIGTERM ends the run as an error does: through the clean-up that kills the children.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    print("load average: %.2f %.2f %.2f; server on CPUs %s, clients on %s"
          % (os.getloadavg() + (args.cpus or "any", args.client_cpus or "any")))
    if args.growth:
        growth(args, sizes)
    else:
        report(measure(args, args.streams), args)
    print("load average: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    launch.run_main(main)
