#!/usr/bin/env python3
"""Instructions per tools/call echo, legacy against modern, and per ping, counted by callgrind in one run.

Runs the server under valgrind's callgrind: with no input (the cost of starting and ending), with
N legacy echo calls (after one initialize), with the initialize alone, with N modern echo calls
(each naming the revision and the client's capabilities in its _meta, as a 2026-07-28 client sends
them) and with P pings (after one initialize): the cost of a message that has no params at all.
Each figure is the instructions the whole process executed, every thread included, less the
initialize alone (legacy) or the empty run (modern, ping), divided by the number of messages.
Prints the three, the ratio modern/legacy, and the bytes of one request and one response of each.
Then L tools/list pages (after one initialize) in the default catalogue and in the full one
(--catalogue full): the first page of each, the ratio full/default, and the full catalogue's page
at cursor "21" (its longest descriptions). Last, the pings and the legacy echo calls again with the
client check-up watching (--checkup FILE.json): the cost of the record, against the figures above.

Fails unless each run answers every call once. Counts, not times: the figures hold on a loaded
machine, and one run is enough.
"""

import argparse
import os
import re
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SERVER = os.path.join(ROOT, "build", "default", "mcp-demo")

INITIALIZE = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
              '"capabilities":{},"clientInfo":{"name":"bench-call-cost","version":"1.0.0"}}}\n')
MODERN_META = ('"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",'
               '"io.modelcontextprotocol/clientInfo":{"name":"bench-call-cost","version":"1.0.0"},'
               '"io.modelcontextprotocol/clientCapabilities":{}}')


def echo(i, modern):
    meta = "," + MODERN_META if modern else ""
    return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"echo",'
            '"arguments":{"text":"hello"}%s}}\n' % (i, meta))


def ping(i):
    return '{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i


def tools_page(i, cursor):
    params = ',"params":{"cursor":"%s"}' % cursor if cursor else ""
    return '{"jsonrpc":"2.0","id":%d,"method":"tools/list"%s}\n' % (i, params)


def run(server, text, expected, arguments=()):
    """Total instructions of one callgrind run over `text`; checks the number of responses."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, server, *arguments],
            input=text.encode(), capture_output=True, timeout=600, check=False)
    if done.returncode != 0:
        raise SystemExit("server exited with %d:\n%s" % (done.returncode, done.stderr.decode()[-2000:]))
    lines = done.stdout.decode().splitlines()
    if len(lines) != expected:
        raise SystemExit("expected %d responses, got %d" % (expected, len(lines)))
    found = re.search(r"Collected : (\d+)", done.stderr.decode())
    if not found:
        raise SystemExit("no instruction count in callgrind's report")
    return int(found.group(1)), lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=DEFAULT_SERVER, help="the server (default: the default build)")
    parser.add_argument("-n", type=int, default=5000, help="calls per era (default 5000)")
    parser.add_argument("-p", type=int, default=20000, help="pings (default 20000)")
    parser.add_argument("-l", type=int, default=5000, help="tools/list pages of each kind (default 5000)")
    args = parser.parse_args()
    n, p = args.n, args.p
    empty, _ = run(args.binary, "", 0)
    legacy, legacy_lines = run(args.binary, INITIALIZE + "".join(echo(i, False) for i in range(1, n + 1)), n + 1)
    initialize, _ = run(args.binary, INITIALIZE, 1)
    modern, modern_lines = run(args.binary, "".join(echo(i, True) for i in range(1, n + 1)), n)
    pings, ping_lines = run(args.binary, INITIALIZE + "".join(ping(i) for i in range(1, p + 1)), p + 1)
    per_legacy = (legacy - initialize) / n
    per_modern = (modern - empty) / n
    per_ping = (pings - empty) / p
    print("calls per era:         %d" % n)
    print("legacy echo:           %.0f instructions per call (request %d B, response %d B)"
          % (per_legacy, len(echo(1, False)), len(legacy_lines[-1]) + 1))
    print("modern echo:           %.0f instructions per call (request %d B, response %d B)"
          % (per_modern, len(echo(1, True)), len(modern_lines[-1]) + 1))
    print("modern / legacy:       %.2f" % (per_modern / per_legacy))
    print("ping:                  %.0f instructions per ping over %d (request %d B, response %d B)"
          % (per_ping, p, len(ping(1)), len(ping_lines[-1]) + 1))
    pages = {}
    for name, arguments, cursor in (("default", (), None), ("full", ("--catalogue", "full"), None),
                                    ("full, cursor 21", ("--catalogue", "full"), "21")):
        alone, _ = run(args.binary, INITIALIZE, 1, arguments)
        total, lines = run(args.binary, INITIALIZE + "".join(tools_page(i, cursor) for i in range(1, args.l + 1)),
                           args.l + 1, arguments)
        pages[name] = (total - alone) / args.l
        print("tools/list, %-11s %.0f instructions per page over %d (response %d B)"
              % (name + ":", pages[name], args.l, len(lines[-1]) + 1))
    print("full / default page:   %.2f" % (pages["full"] / pages["default"]))
    with tempfile.TemporaryDirectory() as scratch:
        watch = ("--checkup", os.path.join(scratch, "checkup.json"))
        empty_watched, _ = run(args.binary, "", 0, watch)
        pings_watched, _ = run(args.binary, INITIALIZE + "".join(ping(i) for i in range(1, p + 1)), p + 1, watch)
        init_watched, _ = run(args.binary, INITIALIZE, 1, watch)
        legacy_watched, _ = run(args.binary, INITIALIZE + "".join(echo(i, False) for i in range(1, n + 1)), n + 1,
                                watch)
    per_ping_watched = (pings_watched - empty_watched) / p
    per_legacy_watched = (legacy_watched - init_watched) / n
    print("ping, watched:         %.0f instructions per ping (%.2f of unwatched)"
          % (per_ping_watched, per_ping_watched / per_ping))
    print("legacy echo, watched:  %.0f instructions per call (%.2f of unwatched)"
          % (per_legacy_watched, per_legacy_watched / per_legacy))


if __name__ == "__main__":
    main()
