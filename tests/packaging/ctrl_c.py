"""Ctrl+C in a terminal on a command that starts mcp-demo-http (the binary, or a launcher of it).

The terminal sends SIGINT to its whole foreground process group, launcher and binary alike. The
binary must see one SIGINT, as when it is started directly: it lets the running call finish and
answer, then exits 0. (A launcher that passed its own SIGINT on would make it a second one, which
ends the server at once, cutting the call.)

    python3 ctrl_c.py COMMAND [ARG...]
"""

import http.client
import json
import os
import pty
import re
import select
import sys
import threading
import time
import urllib.request

DEADLINE_S = 30


def main():
    command = sys.argv[1:]
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvp(command[0], command + ["--listen", "127.0.0.1:0"])

    screen = b""
    started = time.monotonic()

    def read_screen(until):
        nonlocal screen
        while not until() and time.monotonic() - started < DEADLINE_S:
            ready, _, _ = select.select([terminal], [], [], 0.1)
            if ready:
                try:
                    data = os.read(terminal, 4096)
                except OSError:  # the terminal is gone with the last process on it
                    return
                if not data:
                    return
                screen += data

    read_screen(lambda: b"ready at" in screen)
    found = re.search(rb"http://127\.0\.0\.1:\d+/mcp", screen)
    if not found:
        sys.exit(f"  FAILED: no ready line on the terminal: {screen!r}")
    url = found.group().decode()

    def post(message, session=None):
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if session:
            headers |= {"Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18"}
        request = urllib.request.Request(url, json.dumps(message).encode(), headers)
        return urllib.request.urlopen(request, timeout=DEADLINE_S)

    with post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {},
            "clientInfo": {"name": "ctrl-c", "version": "1"}}}) as answer:
        session = answer.headers["Mcp-Session-Id"]
    post({"jsonrpc": "2.0", "method": "notifications/initialized"}, session).close()

    # A call that runs for 2 s: its event stream is open when Ctrl+C comes.
    call = post({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": "slow", "arguments": {"seconds": 2}}}, session)
    body = []

    def read_call():
        try:
            body.append(call.read().decode())
        except http.client.IncompleteRead as cut:
            body.append(cut.partial.decode())

    reader = threading.Thread(target=read_call)
    reader.start()

    os.write(terminal, b"\x03")
    read_screen(lambda: False)
    _, status = os.waitpid(pid, 0)
    reader.join(DEADLINE_S)
    code = os.waitstatus_to_exitcode(status)
    answered = bool(body) and "slept 2 s" in body[0]
    print(f"  Ctrl+C during a 2 s call: the call {'answered' if answered else 'was cut'}, "
          f"the command ended with {'exit status ' + str(code) if code >= 0 else 'signal ' + str(-code)}")
    if not answered or code != 0:
        sys.exit(1)


main()
