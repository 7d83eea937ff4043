"""Starts the mcp-demo binaries that this wheel carries, as the console scripts mcp-demo-server
and mcp-demo (the server over standard input and output) and mcp-demo-http (over Streamable HTTP).

On POSIX the script replaces itself with the binary (exec): the client talks to the server
directly, and no Python process stays between them. Windows has no exec; there the script runs the
binary with the same standard streams and ends with its exit status.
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

    # Ctrl+C reaches every process of the console: the binary decides what it means, and this
    # process waits for its end instead of dying first.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        child = subprocess.Popen(argv)
    except OSError as error:
        sys.exit(f"mcp-demo-server: cannot run {path}: {error.strerror}")
    code = child.wait()
    # A Windows exit status is 32 bits unsigned (0xC0000005 for an access violation); sys.exit
    # takes a signed 32-bit value there, which ExitProcess turns back into the same bits.
    if code >= 2**31:
        code -= 2**32
    sys.exit(code)


def main():
    """mcp-demo-server and mcp-demo: the server over standard input and output."""
    _run("mcp-demo")


def main_http():
    """mcp-demo-http: the server over Streamable HTTP."""
    _run("mcp-demo-http")
