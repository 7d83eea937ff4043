"""A command that starts mcp-demo-http (npx, say) ended by a signal from outside any terminal, as a
process manager, a container runtime or a closed terminal ends it.

Whatever the signal, and whatever the command passes on, nothing may outlive the command for long:
the server lets its running call finish and answer, exits 0, and leaves its port free, and every
process that the command started has ended, all within seconds. (Before, SIGTERM or SIGHUP to npx
left the launcher and the server running, holding the port.)

    python3 stop.py SIGNAL COMMAND [ARG...]      SIGNAL: SIGTERM, SIGHUP, SIGKILL, ...
"""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

from mcp_http import DEADLINE_S, READY, SlowCall, open_session

# prctl(PR_SET_CHILD_SUBREAPER): the orphans of the command become this process's children, so
# that it sees each of them end, as init would, and can wait for them.
PR_SET_CHILD_SUBREAPER = 36


def descendants(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as file:
            children = [int(c) for c in file.read().split()]
    except OSError:
        return []
    return [p for c in children for p in (c, *descendants(c))]


def name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return "?"


def port_free(port):
    """Whether a new server could listen on the port, as mcp-demo-http does (SO_REUSEADDR)."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            probe.listen()
            return True
        except OSError:
            return False


def ending(status):
    code = os.waitstatus_to_exitcode(status)
    return f"exit status {code}" if code >= 0 else f"signal {signal.Signals(-code).name}"


def main():
    sig = signal.Signals[sys.argv[1]]
    command = sys.argv[2:]
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("  FAILED: cannot become a subreaper")
    # A session of its own: no terminal, and nothing that the test's own group receives.
    started = subprocess.Popen(command + ["--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    stderr = b""
    deadline = time.monotonic() + DEADLINE_S
    while not READY.search(stderr) and time.monotonic() < deadline:
        chunk = os.read(started.stderr.fileno(), 4096)
        if not chunk:
            break
        stderr += chunk
    found = READY.search(stderr)
    if not found:
        started.kill()
        sys.exit(f"  FAILED: no ready line: {stderr!r}")
    url, port = found.group(1).decode(), int(found.group(2))

    call = SlowCall(url, open_session(url), 2)
    tree = {started.pid: os.path.basename(command[0])} | {p: name(p) for p in descendants(started.pid)}
    if "mcp-demo-http" not in tree.values():
        os.killpg(started.pid, signal.SIGKILL)
        sys.exit(f"  FAILED: no mcp-demo-http among {tree}")

    os.kill(started.pid, sig)
    signalled = time.monotonic()
    # The statuses of those that end as this process's children (the command, and the orphans it
    # leaves); the others are waited for by their parents.
    statuses = {}
    left = dict(tree)
    while left and time.monotonic() - signalled < DEADLINE_S:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pid = 0
        if pid != 0:
            statuses[pid] = ending(status)
        left = {p: n for p, n in left.items() if p not in statuses and os.path.exists(f"/proc/{p}")}
        if pid == 0:
            time.sleep(0.05)
    took = time.monotonic() - signalled
    if left:
        os.killpg(started.pid, signal.SIGKILL)
    answered = call.answered()
    free = port_free(port)

    print(f"  {sig.name} to {tree[started.pid]} during a 2 s call: the call "
          f"{'answered' if answered else 'was cut'}; the port {'free' if free else 'still taken'}")
    print("  " + "; ".join(f"{n} {'still running' if p in left else statuses.get(p, 'ended')}"
                           for p, n in tree.items()) + f"; {took:.1f} s after the signal")
    if left or not answered or not free:
        sys.exit(1)

main()
