#!/usr/bin/env python3
"""Many ask_client calls waiting on the client at once, answered out of order.

Starts the server with pipes, sends an initialize and then N tools/call requests of `ask_client`
(ids 1..N, default N = 10,000) in one go, reads the N roots/list requests that the server sends
back (ids 1001..1000+N), and answers them in a shuffled order (fixed seed) as a scripted client
would, one line per answer:

    {"jsonrpc":"2.0","id":R,"result":{"roots":[{"uri":"file:///rR","name":"rR"}]}}

Which call asked which request is up to the server (the calls run concurrently), so the check is
on the whole: every call has exactly one response, each reports an intact answer ("client
answered: " followed by the compacted answer line) with one request id, every request id is
reported exactly once, and no call says that the client did not answer.

Reports the time from the last answer written to the last response read, the total time (first
call written to last response read), and the server's own peak RSS (started through launch.py).
Reading runs on its own thread, so that neither side ever waits on a full pipe.
"""
import argparse
import json
import os
import random
import sys
import tempfile
import threading
import time

import launch
from launch import BenchError

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIRST_REQUEST_ID = 1001  # the server numbers its own requests from here
ANSWERED = "client answered: "

INITIALIZE = (
    b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
    b'"capabilities":{"roots":{}},"clientInfo":{"name":"bench-ask-client","version":"1.0.0"}}}\n'
    b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
)


def call_line(call_id):
    return b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"ask_client"}}\n' % call_id


def answer_line(request_id):
    return (b'{"jsonrpc":"2.0","id":%d,"result":{"roots":[{"uri":"file:///r%d","name":"r%d"}]}}\n'
            % (request_id, request_id, request_id))


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class Reader(threading.Thread):
    """Reads the server's output line by line: its roots/list requests and the call responses."""

    def __init__(self, fd, calls):
        super().__init__(daemon=True)
        self.fd = fd
        self.calls = calls
        self.requests = []       # ids of the roots/list requests, in arrival order
        self.responses = {}      # call id -> response message
        self.initialized = False
        self.problems = []       # lines that are none of the above, or repeated ids
        self.all_requests = threading.Event()
        self.all_responses = threading.Event()
        self.ended = False
        self.requests_done_at = None
        self.last_response_at = None

    def run(self):
        try:
            self.read()
        finally:
            # End of output (or a failure here): nothing more can come, so nobody need wait.
            self.ended = True
            self.all_requests.set()
            self.all_responses.set()

    def read(self):
        with open(self.fd, "rb", closefd=False) as pipe:
            for line in pipe:
                now = time.perf_counter()
                try:
                    msg = json.loads(line)
                except ValueError:
                    self.problems.append("not JSON: %r" % line[:200])
                    continue
                if not isinstance(msg, dict) or not isinstance(msg.get("id"), int):
                    self.problems.append("unexpected line: %r" % line[:200])
                elif "method" in msg:
                    if msg["method"] != "roots/list":
                        self.problems.append("unexpected request: %r" % line[:200])
                        continue
                    self.requests.append(msg["id"])
                    if len(self.requests) == self.calls:
                        self.requests_done_at = now
                        self.all_requests.set()
                elif msg["id"] == 0:
                    self.initialized = "result" in msg
                elif msg["id"] in self.responses or not 1 <= msg["id"] <= self.calls:
                    self.problems.append("unexpected response: %r" % line[:200])
                else:
                    self.responses[msg["id"]] = msg
                    self.last_response_at = now
                    if len(self.responses) == self.calls:
                        self.all_responses.set()


def reported_request(call_id, msg):
    """The request id that the response of call `call_id` reports; BenchError when it is wrong."""
    try:
        result = msg["result"]
        text = result["content"][0]["text"]
    except (KeyError, IndexError, TypeError):
        raise BenchError("call %d: not a tool result: %s" % (call_id, json.dumps(msg)[:300])) from None
    if not text.startswith(ANSWERED) or result.get("isError") is not False:
        raise BenchError("call %d: %r (isError %r)" % (call_id, text[:200], result.get("isError")))
    try:
        rid = json.loads(text[len(ANSWERED):])["id"]
    except (ValueError, KeyError, TypeError):
        raise BenchError("call %d: the answer is not a response line: %r" % (call_id, text[:200])) from None
    # The answers are written compact, so the report must be the answer line for that id exactly.
    if not isinstance(rid, int) or text[len(ANSWERED):] != answer_line(rid).decode().rstrip("\n"):
        raise BenchError("call %d: the answer was altered: %r" % (call_id, text[:200]))
    return rid


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build/default/mcp-demo"))
    parser.add_argument("--calls", type=int, default=10000, help="ask_client calls (default %(default)s)")
    parser.add_argument("--seed", type=int, default=20250618, help="seed of the answer order")
    parser.add_argument("--timeout", type=float, default=60, help="seconds allowed for the whole run")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no server binary at {args.binary}; build it first (bash scripts/build.sh)")
    if args.calls < 1 or args.timeout <= 0:
        parser.error("--calls and --timeout must be positive")
    isolated = launch.isolate()
    load = os.getloadavg()[0]

    calls = b"".join(call_line(i) for i in range(1, args.calls + 1))
    request_ids = set(range(FIRST_REQUEST_ID, FIRST_REQUEST_ID + args.calls))

    with tempfile.TemporaryDirectory(prefix="bench-ask-") as tmp:
        stderr_path = os.path.join(tmp, "stderr")
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        err_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            pid = launch.spawn([args.binary], in_r, out_w, err_fd, isolated)
        except BaseException:
            for fd in (in_w, out_r):
                os.close(fd)
            raise
        finally:
            for fd in (in_r, out_w, err_fd):
                os.close(fd)

        watchdog = launch.Watchdog(pid, args.timeout)
        reader = Reader(out_r, args.calls)
        reaped = False
        deadline = time.monotonic() + args.timeout

        def left():
            return max(0.0, deadline - time.monotonic())

        try:
            reader.start()
            start = time.perf_counter()
            write_all(in_w, INITIALIZE + calls)
            calls_sent_at = time.perf_counter()
            # Each request times out 10 s after the server wrote it: waiting longer is pointless.
            reader.all_requests.wait(min(left(), 10))
            if len(reader.requests) != args.calls:
                raise BenchError("%d of %d roots/list requests arrived%s" % (
                    len(reader.requests), args.calls,
                    " before the server closed its output" if reader.ended else " in time"))
            if sorted(reader.requests) != sorted(request_ids):
                raise BenchError("the roots/list requests do not carry the ids %d..%d, each once"
                                 % (FIRST_REQUEST_ID, FIRST_REQUEST_ID + args.calls - 1))
            order = list(request_ids)
            random.Random(args.seed).shuffle(order)
            answers_from = time.perf_counter()
            for rid in order:
                write_all(in_w, answer_line(rid))
            last_answer_at = time.perf_counter()
            reader.all_responses.wait(left())
            if len(reader.responses) != args.calls:
                raise BenchError("%d of %d calls answered%s" % (
                    len(reader.responses), args.calls,
                    " before the server closed its output" if reader.ended else " in time"))
            os.close(in_w)  # end of input: the server exits once its tasks are done
            in_w = -1
            reader.join(left())
            if reader.is_alive():
                raise BenchError("the server did not exit after the end of input")
            status, usage = launch.reap(pid, args.binary)
            reaped = True
        except (BenchError, OSError) as e:
            if watchdog.fired:  # a write that failed on the killed server says less than this
                raise BenchError("no end after %g s; killed" % args.timeout) from None
            if isinstance(e, BrokenPipeError):
                launch.kill_and_reap(pid)
                reaped = True
                with open(stderr_path, "rb") as f:
                    raise BenchError("the server stopped reading its input; stderr:\n%s"
                                     % f.read()[-2000:].decode(errors="replace")) from None
            raise
        finally:
            watchdog.cancel()
            if not reaped:
                launch.kill_and_reap(pid)
            if in_w >= 0:
                os.close(in_w)
            reader.join(5)
            os.close(out_r)
        if watchdog.fired:
            raise BenchError("no end after %g s; killed" % args.timeout)
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            with open(stderr_path, "rb") as f:
                raise BenchError("server ended with %s; stderr:\n%s"
                                 % (launch.exit_text(status), f.read()[-2000:].decode(errors="replace")))

    if reader.problems:
        raise BenchError("%d unexpected lines, e.g. %s" % (len(reader.problems), reader.problems[0]))
    if not reader.initialized:
        raise BenchError("initialize was not answered with a result")
    reported = {}
    for call_id in range(1, args.calls + 1):
        rid = reported_request(call_id, reader.responses[call_id])
        if rid in reported:
            raise BenchError("calls %d and %d both report request %d" % (reported[rid], call_id, rid))
        reported[rid] = call_id
    if set(reported) != request_ids:
        raise BenchError("requests never reported, e.g. %s" % sorted(request_ids - set(reported))[:10])

    print("machine: %d CPUs, load average %.2f before the run" % (os.cpu_count(), load))
    print("%d ask_client calls written in %.3f s; all %d roots/list requests read after %.3f s"
          % (args.calls, calls_sent_at - start, args.calls, reader.requests_done_at - start))
    print("answers written in shuffled order (seed %d) in %.3f s"
          % (args.seed, last_answer_at - answers_from))
    print("last answer written -> last response read: %.1f ms" % ((reader.last_response_at - last_answer_at) * 1e3))
    print("total, first call written -> last response read: %.3f s" % (reader.last_response_at - start))
    print("server peak RSS: %.2f MiB  (cpu %.3f s)"
          % (usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime))
    print("checked: %d responses, each reporting its own intact answer; request ids %d..%d each "
          "reported once; none timed out" % (args.calls, FIRST_REQUEST_ID, FIRST_REQUEST_ID + args.calls - 1))
    return 0


if __name__ == "__main__":
    launch.run_main(main)
