"""Ctrl+C in a terminal on a command that starts mcp-demo-http (the binary, or a launcher of it).

The terminal sends SIGINT to its whole foreground process group, launcher and binary alike. The
binary must see one SIGINT, as when it is started directly: it lets the running call finish and
answer, then exits 0. (A launcher that passed its own SIGINT on would make it a second one, which
ends the server at once, cutting the call.)

    python3 ctrl_c.py COMMAND [ARG...]
"""

import os
import pty
import select
import sys
import time

from mcp_http import DEADLINE_S, READY, SlowCall, open_session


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
    found = READY.search(screen)
    if not found:
        sys.exit(f"  FAILED: no ready line on the terminal: {screen!r}")
    url = found.group(1).decode()

    # A call that runs for 2 s: its event stream is open when Ctrl+C comes.
    call = SlowCall(url, open_session(url), 2)
    os.write(terminal, b"\x03")
    read_screen(lambda: False)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    answered = call.answered()
    print(f"  Ctrl+C during a 2 s call: the call {'answered' if answered else 'was cut'}, "
          f"the command ended with {'exit status ' + str(code) if code >= 0 else 'signal ' + str(-code)}")
    if not answered or code != 0:
        sys.exit(1)


main()
