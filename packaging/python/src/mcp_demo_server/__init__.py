"""Starts the mcp-demo binaries that this wheel carries, as the console scripts mcp-demo-server
and mcp-demo (the server over standard input and output) and mcp-demo-http (over Streamable HTTP).

On POSIX the script replaces itself with the binary (exec): the client talks to the server
directly, and no Python process stays between them. Windows has no exec; there the script runs the
binary with the same standard streams and ends with its exit status, and the binary does not
outlive the script's reason to run: Ctrl+C, and the end of the process that started the script,
ask it to end as Ctrl+C does when it runs alone.
"""

import os
import signal
import sys

__all__ = ["binary", "main", "main_http"]


def binary(name):
    """The path of one of the carried binaries: "mcp-demo" or "mcp-demo-http"."""
    suffix = ".exe" if os.name == "nt" else ""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", name + suffix)


def _run(name):
    path = binary(name)
    argv = [path, *sys.argv[1:]]
    if os.name != "nt":
        # Python starts with SIGPIPE and SIGXFSZ ignored, and an ignored signal stays ignored across
        # exec: give the binary the default actions it has when a client starts it directly.
        for signame in ("SIGPIPE", "SIGXFSZ"):
            if hasattr(signal, signame):
                signal.signal(getattr(signal, signame), signal.SIG_DFL)
        try:
            os.execv(path, argv)
        except OSError as error:
            sys.exit(f"mcp-demo-server: cannot run {path}: {error.strerror}")

    import subprocess

    # The binary runs in a console process group of its own, so that it can be sent Ctrl+Break
    # alone, which it takes as Ctrl+C (mcp-demo-http lets its calls finish, and stops at once on a
    # second). Such a group does not receive the console's Ctrl+C: this process passes it on.
    # Ctrl+Break, and the console's close, reach every process of the console, the binary included.
    try:
        child = subprocess.Popen(argv, creationflags=subprocess.CREATE_NEW_PROCESS_GROUP)
    except OSError as error:
        sys.exit(f"mcp-demo-server: cannot run {path}: {error.strerror}")

    def ask_to_end(*_):
        try:
            child.send_signal(signal.CTRL_BREAK_EVENT)
        except OSError:  # it has ended meanwhile
            pass

    signal.signal(signal.SIGINT, ask_to_end)
    signal.signal(signal.SIGBREAK, lambda *_: None)
    parent = _Parent()
    # The wait is cut into short ones: signal handlers run between them, and the parent is looked
    # at. Once it has gone, nobody waits for the binary any more: it is asked to end, once.
    while True:
        try:
            code = child.wait(timeout=0.5)
            break
        except subprocess.TimeoutExpired:
            if parent.gone():
                ask_to_end()
    # A Windows exit status is 32 bits unsigned (0xC0000005 for an access violation); sys.exit
    # takes a signed 32-bit value there, which ExitProcess turns back into the same bits.
    if code >= 2**31:
        code -= 2**32
    sys.exit(code)


class _Parent:
    """The process that started this one, on Windows, held by a handle taken at start: its end is
    seen once, and a later process that takes over its id is not mistaken for it."""

    def __init__(self):
        import ctypes

        self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        self._kernel32.OpenProcess.restype = ctypes.c_void_p
        self._kernel32.WaitForSingleObject.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        self._kernel32.WaitForSingleObject.restype = ctypes.c_uint32
        synchronize = 0x00100000
        # No handle (the parent is gone already, or may not be opened): nothing to watch.
        self._handle = self._kernel32.OpenProcess(synchronize, False, os.getppid())

    def gone(self):
        """True once, when the parent has ended."""
        wait_object_0 = 0
        if not self._handle or self._kernel32.WaitForSingleObject(self._handle, 0) != wait_object_0:
            return False
        self._handle = None
        return True


def main():
    """mcp-demo-server and mcp-demo: the server over standard input and output."""
    _run("mcp-demo")


def main_http():
    """mcp-demo-http: the server over Streamable HTTP."""
    _run("mcp-demo-http")
