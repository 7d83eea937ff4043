#!/usr/bin/env python3
"""HTTP benchmark: mcp-demo-http against the TypeScript reference servers, in one run.

For each server, on a fresh process each time:
  pings/s        wrk, keep-alive connections, ping requests on one session (bench/http_ping.lua)
  sessions/s     wrk, initialize then notifications/initialized (bench/http_sessions.lua)
  RSS/session    VmRSS after opening N sessions (initialize + initialized each) less VmRSS
                 before, over N (100,000 for mcp-demo-http, 10,000 for the peer)
for mcp-demo-http against bench-http-floor (bench/http_floor.c), in turns:
  pipelined      wrk, 50 keep-alive connections, 16 pings per write on one session
                 (bench/http_pipelined.lua)
and for mcp-demo-http alone:
  slow calls     N tools/call of `slow` (1 s) in flight at once, each on a connection of its own;
                 fails unless every call is answered exactly once
Then the modern era (2026-07-28, no sessions; alone with --modern), a fresh process for each figure:
  echo calls/s   wrk, keep-alive connections, tools/call of echo one at a time (bench/http_echo.lua):
                 mcp-demo-http modern and legacy (on one session), and the SDK's server modern, with
                 the cores each server kept busy; bound by the round trips through wrk, not by our
                 server, so their ratio is for reference only
  pipelined      modern echo calls, 16 per write over 50 connections, for mcp-demo-http against
                 bench-http-floor's requests (the same bytes; it answers each with its fixed answer),
                 in turns (--turns, 3), the ratio of the median turn counting
  saturation     modern echo calls/s of each server at saturation, and the server's CPU time per
                 call during that run: mcp-demo-http's median pipelined turn above, and the SDK server's
                 best of its one-at-a-time run and one pipelined 16 per write over 10 connections
                 (a load it serves within wrk's time-out; more only adds latency)

The peer is @modelcontextprotocol/server-everything, started with `streamableHttp`; the SDK's server
is @modelcontextprotocol/server 2.x in its stateless mode serving the same echo tool
(bench/http/echo_server.js); both are pinned in bench/http (npm ci there first). Every load goes to
127.0.0.1 only, and every run is bounded in time.
"""

import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import typing

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}}})
INITIALIZED = '{"jsonrpc":"2.0","method":"notifications/initialized"}'
MODERN = "2026-07-28"
# The call of http_echo.lua in each era; a modern one carries the client's _meta and headers.
ECHO = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "echo", "arguments": {"text": "hello"}}}
MODERN_ECHO = json.dumps(dict(ECHO, params=dict(ECHO["params"], _meta={
    "io.modelcontextprotocol/protocolVersion": MODERN,
    "io.modelcontextprotocol/clientInfo": {"name": "bench", "version": "1"},
    "io.modelcontextprotocol/clientCapabilities": {}})))
MODERN_HEADERS = ["MCP-Protocol-Version: " + MODERN, "Mcp-Method: tools/call", "Mcp-Name: echo"]


class BenchError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError("server exited with status %s before listening" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise BenchError("server did not listen on port %d within %d s" % (port, timeout))


def wait_ready(log, proc, timeout=30):
    """The port named by the ready line ("... ready at http://127.0.0.1:PORT/mcp") in `log`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        log.seek(0)
        found = re.search(rb"ready at http://127\.0\.0\.1:(\d+)/mcp", log.read())
        if found:
            return int(found.group(1))
        if proc.poll() is not None:
            raise BenchError("%s exited with status %s before its ready line" % (proc.args[0], proc.returncode))
        time.sleep(0.02)
    raise BenchError("%s printed no ready line within %d s" % (proc.args[0], timeout))


class Server:
    """One server process on 127.0.0.1: mcp-demo-http ("ours"), the peer, the SDK's echo server
    ("sdk") or bench-http-floor."""

    def __init__(self, kind, args):
        self.kind = kind
        # mcp-demo-http and the floor take port 0 and name the port they got on standard error,
        # which goes to a file so that nothing they print later can fill a pipe and block them.
        self.log = tempfile.TemporaryFile()
        env = os.environ
        if kind == "ours":
            # Room for every session the script opens, and none ends while the others are opened.
            argv = [args.binary, "--listen", "127.0.0.1:0", "--max-sessions", "1000000",
                    "--unused-session-timeout", "86400", "--session-timeout", "86400"]
        elif kind == "floor":
            argv = [args.floor, "--listen", "127.0.0.1:0"]
        elif kind == "sdk":
            argv = [args.node, args.sdk]
        else:
            self.port = free_port()
            argv = [args.node, args.peer, "streamableHttp"]
            env = dict(os.environ, PORT=str(self.port))
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log)
        if kind == "peer":
            wait_listening(self.port, self.proc)
        else:
            self.port = wait_ready(self.log, self.proc)

    def cpu_seconds(self):
        """User + system time the server has used so far, all its threads included: the figures of
        /proc/PID/stat, which are the whole thread group's. Popen runs argv with no shell in
        between, so the pid is the server's own (node itself, for the peers)."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            # The name in parentheses may hold spaces; the fields after it start with the state.
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# A minimal HTTP/1.1 client on asyncio streams: enough for JSON bodies and event streams that end.
# A session id makes it a legacy request on that session; `extra` adds header lines.
def request(port, body, session=None, extra=()):
    head = ["POST /mcp HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Content-Type: application/json",
            "Accept: application/json, text/event-stream", "Content-Length: %d" % len(body.encode()), *extra]
    if session:
        head += ["Mcp-Session-Id: " + session, "MCP-Protocol-Version: 2025-06-18"]
    return ("\r\n".join(head) + "\r\n\r\n" + body).encode()


async def exchange(reader, writer, port, body, session=None, timeout=60, extra=()):
    writer.write(request(port, body, session, extra))
    await writer.drain()
    return await asyncio.wait_for(read_response(reader), timeout)


async def read_response(reader):
    status_line = await reader.readline()
    if not status_line:
        raise BenchError("connection closed before a response")
    status = int(status_line.split()[1])
    headers = {}
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode("latin1").partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            chunk = await reader.readexactly(size + 2)
            if size == 0:
                break
            body += chunk[:-2]
    elif "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    return status, headers, body.decode()


async def open_sessions(port, count, connections=8, depth=32):
    """Opens `count` sessions over a few keep-alive connections; returns their ids.

    Each connection writes `depth` initialize requests at once, reads their answers, then writes
    the `depth` notifications/initialized that the session ids allow and reads those answers: one
    request at a time, this client rather than the server set the pace (about 1,200 sessions/s).
    """
    ids = []
    per = [count // connections + (1 if i < count % connections else 0) for i in range(connections)]

    async def worker(n):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            while n > 0:
                batch = min(n, depth)
                n -= batch
                writer.write(request(port, INITIALIZE) * batch)
                sessions = []
                for _ in range(batch):
                    status, headers, _ = await asyncio.wait_for(read_response(reader), 60)
                    session = headers.get("mcp-session-id")
                    if status != 200 or not session:
                        raise BenchError("initialize answered %d" % status)
                    sessions.append(session)
                writer.write(b"".join(request(port, INITIALIZED, session) for session in sessions))
                for _ in range(batch):
                    status, _, _ = await asyncio.wait_for(read_response(reader), 60)
                    if status != 202:
                        raise BenchError("notifications/initialized answered %d" % status)
                ids.extend(sessions)
        finally:
            writer.close()

    await asyncio.gather(*(worker(n) for n in per if n))
    return ids


def run_wrk(port, script, seconds, connections, extra=()):
    # Two threads: wrk is the busier side against the floor, and one thread of it cannot keep up.
    argv = ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "10s", "-s",
            os.path.join(HERE, script), "http://127.0.0.1:%d/mcp" % port]
    if extra:
        argv += ["--", *extra]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return rate, out, int(non2xx.group(1)) if non2xx else 0, errors.group(1) if errors else ""


def pings(kind, args):
    with Server(kind, args) as server:
        session = asyncio.run(open_sessions(server.port, 1, 1))[0]
        rate, out, bad, errors = run_wrk(server.port, "http_ping.lua", args.seconds, args.connections, [session])
        if bad or errors:
            raise BenchError("%s: %d non-2xx answers, socket errors %s\n%s" % (kind, bad, errors, out))
        return rate


def pipelined(kind, args):
    with Server(kind, args) as server:
        # The floor answers any request alike and needs no session.
        session = asyncio.run(open_sessions(server.port, 1, 1))[0] if kind == "ours" else "0" * 32
        rate, out, bad, errors = run_wrk(server.port, "http_pipelined.lua", args.seconds, args.pipelined_connections,
                                         [session, str(args.depth)])
        if bad or errors:
            raise BenchError("%s: %d non-2xx answers, socket errors %s\n%s" % (kind, bad, errors, out))
        return rate


def messages(text):
    """The JSON-RPC messages of a response body: a JSON object, or the data lines of an event stream."""
    if text.startswith("{"):
        return [json.loads(text)]
    return [json.loads(line[6:]) for line in text.split("\n") if line.startswith("data: ") and len(line) > 6]


async def echo_once(port, session):
    """The answer to one echo call as http_echo.lua sends it (modern without a session)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        if session:
            return await exchange(reader, writer, port, json.dumps(ECHO), session)
        return await exchange(reader, writer, port, MODERN_ECHO, extra=MODERN_HEADERS)
    finally:
        writer.close()


class Load(typing.NamedTuple):
    """One wrk run of echo calls against one server."""
    rate: float  # calls per second, as wrk reports them
    calls: int  # the responses wrk counted
    cpu: float  # the server's user + system seconds during the run
    wall: float  # seconds between the two readings of the server's CPU time

    def cores(self):
        return self.cpu / self.wall

    def cpu_per_call_us(self):
        return self.cpu / self.calls * 1e6


def echo_calls(kind, args, era, depth, connections):
    """A Load of echo calls of one era, `depth` per write; fails unless a first call is answered
    with the echoed text (a JSON-RPC error comes with status 200 too, and wrk would count it)."""
    with Server(kind, args) as server:
        session = asyncio.run(open_sessions(server.port, 1, 1))[0] if era == "legacy" else None
        if kind != "floor":
            status, headers, text = asyncio.run(echo_once(server.port, session))
            answers = [m for m in messages(text) if "id" in m] if status == 200 else []
            if len(answers) != 1 or answers[0].get("result", {}).get("content") != [{"type": "text", "text": "hello"}] \
                    or (era == "modern" and "mcp-session-id" in headers):
                raise BenchError("%s: a %s echo call was answered %d %s" % (kind, era, status, text))
        extra = [era, session, str(depth)] if session else [era, str(depth)]
        started, cpu = time.monotonic(), server.cpu_seconds()
        rate, out, bad, errors = run_wrk(server.port, "http_echo.lua", args.seconds, connections, extra)
        cpu, wall = server.cpu_seconds() - cpu, time.monotonic() - started
        if bad or errors:
            raise BenchError("%s: %d non-2xx answers, socket errors %s\n%s" % (kind, bad, errors, out))
        return Load(rate, int(re.search(r"(\d+) requests in ", out).group(1)), cpu, wall)


def modern(args):
    """The modern figures, printed with their ratios and targets."""
    ours = echo_calls("ours", args, "modern", 1, args.connections)
    legacy = echo_calls("ours", args, "legacy", 1, args.connections)
    sdk = echo_calls("sdk", args, "modern", 1, args.connections)
    print("echo calls one at a time over %d connections, wrk -t2 (cores: the server's CPU time over the run's):"
          % args.connections)
    print("%-18s %10.0f calls/s modern (%.2f cores) %10.0f calls/s legacy, one session (%.2f cores)"
          % ("mcp-demo-http", ours.rate, ours.cores(), legacy.rate, legacy.cores()))
    print("%-18s %10.0f calls/s modern (%.2f cores)" % ("SDK server", sdk.rate, sdk.cores()))
    print("ratio modern/SDK  %.1f x  (one at a time: bound by round trips through wrk; for reference, no target)"
          % (ours.rate / sdk.rate))
    print("ratio modern/legacy %.2f" % (ours.rate / legacy.rate))

    # The floor and the server in turns: the speed of a shared machine drifts by more than the
    # margin that matters here between two runs, so the ratio is taken in each turn and the median
    # turn counts.
    print("pipelined modern echo calls, %d per write over %d connections, wrk -t2, %d turns:"
          % (args.depth, args.pipelined_connections, args.turns))
    turns = []
    for _ in range(args.turns):
        floor = echo_calls("floor", args, "modern", args.depth, args.pipelined_connections)
        ours = echo_calls("ours", args, "modern", args.depth, args.pipelined_connections)
        turns.append((ours.rate / floor.rate, ours))
        print("bench-http-floor %10.0f requests/s   mcp-demo-http %10.0f calls/s   ratio %.3f"
              % (floor.rate, ours.rate, ours.rate / floor.rate))
    ratio, ours = sorted(turns, key=lambda turn: turn[0])[len(turns) // 2]
    print("ratio server/floor %.3f, the median turn's  (target at least 0.4: %s)" % (ratio, met(ratio >= 0.4)))

    # The SDK server, one Node thread, is saturated one call at a time already; pipelined, it is
    # given no more than it can answer within wrk's time-out. Its figure is the better of the two.
    sdk_pipelined = echo_calls("sdk", args, "modern", args.sdk_depth, args.sdk_connections)
    best = max(sdk, sdk_pipelined, key=lambda load: load.rate)
    print("%-18s %10.0f calls/s modern, pipelined %d per write over %d connections (%.2f cores)"
          % ("SDK server", sdk_pipelined.rate, args.sdk_depth, args.sdk_connections, sdk_pipelined.cores()))
    print("modern echo calls at saturation (the SDK's: the better of its two runs) and the server's CPU time per call:")
    print("%-18s %10.0f calls/s %8.2f µs/call (%.2f cores, pipelined)"
          % ("mcp-demo-http", ours.rate, ours.cpu_per_call_us(), ours.cores()))
    print("%-18s %10.0f calls/s %8.2f µs/call (%.2f cores, %s)"
          % ("SDK server", best.rate, best.cpu_per_call_us(), best.cores(),
             "pipelined" if best is sdk_pipelined else "one at a time"))
    ratio = ours.rate / best.rate
    print("ratio ours/SDK at saturation %.1f x  (target at least 100 x: %s)" % (ratio, met(ratio >= 100)))
    print("ratio CPU per call SDK/ours %.1f x" % (best.cpu_per_call_us() / ours.cpu_per_call_us()))


def sessions_per_second(kind, args):
    with Server(kind, args) as server:
        _, out, _, errors = run_wrk(server.port, "http_sessions.lua", args.seconds, args.connections)
        opened = int(re.search(r"sessions opened: (\d+)", out).group(1))
        refused = int(re.search(r"refused: (\d+)", out).group(1))
        if refused or errors:
            raise BenchError("%s: %d sessions refused, socket errors %s\n%s" % (kind, refused, errors, out))
        return opened / args.seconds


def rss_per_session(kind, args, count):
    with Server(kind, args) as server:
        asyncio.run(open_sessions(server.port, 1, 1))  # the first session's one-time costs
        before = server.rss_kib()
        started = time.monotonic()
        opened = len(set(asyncio.run(open_sessions(server.port, count))))
        took = time.monotonic() - started
        if opened != count:
            raise BenchError("%s: %d distinct session ids for %d sessions" % (kind, opened, count))
        after = server.rss_kib()
        return (after - before) * 1024 / count, before, after, count, took


async def slow_calls(port, count, seconds):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    status, headers, _ = await exchange(reader, writer, port, INITIALIZE)
    session = headers["mcp-session-id"]
    await exchange(reader, writer, port, INITIALIZED, session)
    writer.close()

    connections = []
    for _ in range(count):
        connections.append(await asyncio.open_connection("127.0.0.1", port))
    answers = {}

    async def one(i, reader, writer):
        body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                           "params": {"name": "slow", "arguments": {"seconds": seconds}}})
        status, _, text = await exchange(reader, writer, port, body, session, timeout=seconds + 120)
        writer.close()
        for line in text.split("\n"):
            if line.startswith("data: ") and len(line) > 6:
                message = json.loads(line[6:])
                if message.get("id") is not None:
                    answers.setdefault(message["id"], []).append(message)

    started = time.monotonic()
    await asyncio.gather(*(one(i, r, w) for i, (r, w) in enumerate(connections)))
    took = time.monotonic() - started
    expected = {"content": [{"text": "slept %g s" % seconds, "type": "text"}], "isError": False}
    wrong = [i for i in range(count) if len(answers.get(i, [])) != 1 or answers[i][0].get("result") != expected]
    if wrong:
        raise BenchError("%d of %d slow calls not answered exactly once (first: %s)" % (len(wrong), count, wrong[:5]))
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build/default/mcp-demo-http"))
    parser.add_argument("--floor", default=os.path.join(ROOT, "build/default/bench/bench-http-floor"))
    parser.add_argument("--peer", default=os.path.join(
        HERE, "http/node_modules/@modelcontextprotocol/server-everything/dist/index.js"))
    parser.add_argument("--sdk", default=os.path.join(HERE, "http/echo_server.js"))
    parser.add_argument("--node", default=shutil.which("node") or "node")
    parser.add_argument("--modern", action="store_true", help="only the modern figures")
    parser.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
    parser.add_argument("--connections", type=int, default=10, help="wrk's keep-alive connections")
    parser.add_argument("--pipelined-connections", type=int, default=50,
                        help="wrk's keep-alive connections for the pipelined pings")
    parser.add_argument("--depth", type=int, default=16, help="pings per write for the pipelined pings")
    parser.add_argument("--turns", type=int, default=3,
                        help="turns of the floor and the server for the pipelined modern calls")
    parser.add_argument("--sdk-depth", type=int, default=16,
                        help="echo calls per write for the SDK server's pipelined run")
    parser.add_argument("--sdk-connections", type=int, default=10,
                        help="wrk's keep-alive connections for the SDK server's pipelined run")
    parser.add_argument("--sessions", type=int, default=100000,
                        help="idle sessions held by mcp-demo-http for the RSS figure")
    # The peer opens about 200 sessions per second and holds about 110 KiB for each: 100,000 would
    # take it some 9 minutes and 11 GiB.
    parser.add_argument("--peer-sessions", type=int, default=10000,
                        help="idle sessions held by the peer for the RSS figure")
    parser.add_argument("--slow", type=int, default=10000, help="slow calls in flight at once")
    args = parser.parse_args()
    for path in (args.binary, args.floor, args.peer, os.path.join(HERE, "http/node_modules/@modelcontextprotocol/server")):
        if not os.path.exists(path):
            sys.exit("not found: %s (build with the default preset; run npm ci in bench/http)" % path)
    if not shutil.which("wrk"):
        sys.exit("wrk not found: bash scripts/deps.sh bench")

    # Each slow call holds a descriptor here and one in the server, which inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, args.slow + 1024)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < args.slow + 64:
        sys.exit("the open-file limit (%d) is too low for %d slow calls" % (hard, args.slow))

    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    if args.modern:
        modern(args)
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        return
    figures = {}
    for kind in ("ours", "peer"):
        figures[kind] = {"pings": pings(kind, args), "sessions": sessions_per_second(kind, args),
                         "rss": rss_per_session(kind, args, args.sessions if kind == "ours" else args.peer_sessions)}
    for name, title in (("ours", "mcp-demo-http"), ("peer", "server-everything")):
        f = figures[name]
        per, before, after, count, took = f["rss"]
        print("%-18s %10.0f pings/s %10.0f sessions/s %8.2f KiB/session (VmRSS %d -> %d KiB over %d sessions, opened in %.1f s)"
              % (title, f["pings"], f["sessions"], per / 1024, before, after, count, took))
    ping_ratio = figures["ours"]["pings"] / figures["peer"]["pings"]
    session_ratio = figures["ours"]["sessions"] / figures["peer"]["sessions"]
    per_session = figures["ours"]["rss"][0]
    print("ratio pings/s     %.1f x  (target at least 20 x: %s)" % (ping_ratio, met(ping_ratio >= 20)))
    print("ratio sessions/s  %.1f x  (target at least 20 x: %s)" % (session_ratio, met(session_ratio >= 20)))
    print("idle session      %.0f bytes  (target at most 1024: %s)" % (per_session, met(per_session <= 1024)))

    floor = pipelined("floor", args)
    ours = pipelined("ours", args)
    print("pipelined pings, %d per write over %d connections, wrk -t2:" % (args.depth, args.pipelined_connections))
    print("%-18s %10.0f requests/s" % ("bench-http-floor", floor))
    print("%-18s %10.0f requests/s" % ("mcp-demo-http", ours))
    print("ratio server/floor %.3f  (target at least 0.25: %s)" % (ours / floor, met(ours / floor >= 0.25)))

    with Server("ours", args) as server:
        took = asyncio.run(slow_calls(server.port, args.slow, 1))
        print("slow calls        %d of 1 s, each on its own connection: all answered once, in %.2f s (met)" % (args.slow, took))
    modern(args)
    print("load average: %.2f %.2f %.2f" % os.getloadavg())


def met(ok):
    return "met" if ok else "missed"


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        sys.exit("bench/http.py: %s" % e)
