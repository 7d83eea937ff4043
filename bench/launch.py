"""Starts a benchmarked binary so that its peak RSS is its own.

ru_maxrss, as wait4 reports it, is the high-water mark of the process's resident size, and it
survives exec: a child forked (or vforked) straight from a Python script starts with the script's
resident size (10 MiB and more) as its peak, whatever the binary it then runs. So the binary is
started by a /bin/sh (small) that forks it in the background and exits at once, and the script is
made a child subreaper beforehand, so that the orphaned binary becomes its child and is reaped
here, with its own rusage.

Use: isolate() once, then spawn() for each run, and reap() (or a Watchdog, then reap()) for its
end. Everything here is standard library.
"""

import ctypes
import os
import select
import signal
import sys
import threading
import time

# Run by /bin/sh with the binary as $0 and its arguments as $1...: starts it in the background with
# the shell's standard input (a non-interactive shell would give a background command /dev/null,
# hence fd 4), writes its pid to fd 3 and exits without waiting for it.
LAUNCHER = 'exec 4<&0; "$0" "$@" <&4 4<&- 3>&- & echo $! >&3'

PR_SET_CHILD_SUBREAPER = 36


class BenchError(Exception):
    pass


def become_subreaper():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, ctypes.c_ulong(1), ctypes.c_ulong(0),
                          ctypes.c_ulong(0), ctypes.c_ulong(0)) == 0
    except (OSError, AttributeError):
        return False


def isolate():
    """Makes this process a child subreaper; True when spawn() can then isolate the binary.

    Prints a warning when it cannot: the peak RSS of every run would then include this script's.
    """
    isolated = become_subreaper() and os.access("/bin/sh", os.X_OK)
    if not isolated:
        print("warning: cannot become a child subreaper; peak RSS includes this script's",
              file=sys.stderr)
    return isolated


def read_pid(fd, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise BenchError("the launcher shell did not report the pid in time")
        chunk = os.read(fd, 64)
        if not chunk:
            break
        data += chunk
    try:
        return int(data)
    except ValueError:
        raise BenchError("the launcher shell reported no pid (got %r)" % data) from None


def spawn(argv, stdin, stdout, stderr, isolated):
    """Starts argv[0] with the three descriptors as its standard streams; returns its pid.

    With `isolated` (see isolate()) the binary is started through the launcher shell, which has
    exited when this returns; the caller then reaps the binary with reap(). The caller keeps its
    own descriptors and closes them itself; pass descriptors that are close-on-exec (as os.pipe()
    and os.open(..., O_CLOEXEC) make them), so that the binary inherits only its three streams.
    """
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdout, 1),
               (os.POSIX_SPAWN_DUP2, stderr, 2)]
    if not isolated:
        return os.posix_spawn(argv[0], list(argv), os.environ, file_actions=actions)
    pid_r, pid_w = os.pipe()
    try:
        actions.append((os.POSIX_SPAWN_DUP2, pid_w, 3))
        shell = os.posix_spawn("/bin/sh", ["sh", "-c", LAUNCHER] + list(argv), os.environ,
                               file_actions=actions)
        os.close(pid_w)
        pid_w = -1
        try:
            return read_pid(pid_r, 10)
        finally:
            os.waitpid(shell, 0)
    finally:
        if pid_w >= 0:
            os.close(pid_w)
        os.close(pid_r)


def reap(pid, name="the binary"):
    """Waits for the spawned binary to exit; returns (status, rusage) as os.wait4 gives them."""
    try:
        _, status, usage = os.wait4(pid, 0)
    except ChildProcessError:
        raise BenchError("%s: could not wait for the process; did it exit at once?" % name) from None
    return status, usage


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def kill_and_reap(pid):
    """Leaves no process behind: for runs that were interrupted or failed."""
    kill(pid)
    try:
        os.wait4(pid, 0)
    except ChildProcessError:
        pass


class Watchdog:
    """Kills the process `pid` with SIGKILL unless cancelled within `timeout` seconds.

    Lets the caller use plain blocking reads and waits, which keep the measuring side light, and
    still bound the run. `fired` tells afterwards whether the process was killed by it.
    """

    def __init__(self, pid, timeout):
        self.pid = pid
        self._fired = threading.Event()
        self._timer = threading.Timer(timeout, self._kill)
        self._timer.daemon = True
        self._timer.start()

    def _kill(self):
        self._fired.set()
        kill(self.pid)

    @property
    def fired(self):
        return self._fired.is_set()

    def cancel(self):
        self._timer.cancel()


def exit_text(status):
    """'exit status N' or 'signal N', for messages."""
    if os.WIFEXITED(status):
        return "exit status %d" % os.WEXITSTATUS(status)
    return "signal %d" % os.WTERMSIG(status)


class Run:
    def __init__(self, seconds, cpu_seconds, maxrss_kib, output, status):
        self.seconds = seconds
        self.cpu_seconds = cpu_seconds  # user + system time of the child
        self.maxrss_kib = maxrss_kib
        self.output = output
        self.status = status


def tail(path, limit=2000):
    with open(path, "rb") as f:
        data = f.read()
    return data[-limit:].decode("utf-8", "replace").rstrip()


def input_offset(pid):
    """How many bytes of its standard input (a file) the process `pid` has read; None if unknown."""
    try:
        with open("/proc/%d/fdinfo/0" % pid) as f:
            for line in f:
                if line.startswith("pos:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def run_on_file(binary, input_path, stderr_path, timeout, isolated, on_first_output=None):
    """Runs `binary` with the input file on standard input and its output drained from a pipe;
    returns a Run once it has exited. on_first_output(pid), when given, is called once as soon
    as the first output has been read."""
    out_r, out_w = os.pipe()
    in_fd = os.open(input_path, os.O_RDONLY | os.O_CLOEXEC)
    err_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        start = time.perf_counter()
        pid = spawn([binary], in_fd, out_w, err_fd, isolated)
    except BaseException:
        os.close(out_r)
        raise
    finally:
        for fd in (in_fd, err_fd, out_w):
            os.close(fd)

    # Blocking reads keep the reader as light as possible; a watchdog kills a child that hangs.
    watchdog = Watchdog(pid, timeout)
    # Reads into one preallocated buffer of the pipe's size, so that the reader allocates nothing
    # per read.
    output = bytearray()
    buffer = bytearray(1 << 16)
    view = memoryview(buffer)
    pipe = open(out_r, "rb", buffering=0, closefd=False)
    reaped = False
    try:
        while True:
            n = pipe.readinto(buffer)
            if not n:
                break
            if on_first_output is not None and not output:
                on_first_output(pid)
            output += view[:n]
        try:
            status, usage = reap(pid, binary)
        except BenchError as e:
            raise BenchError("%s stderr:\n%s" % (e, tail(stderr_path))) from None
        reaped = True
        seconds = time.perf_counter() - start
    finally:
        watchdog.cancel()
        if not reaped:  # interrupted or failed: leave no process behind
            kill_and_reap(pid)
        view.release()
        pipe.close()
        os.close(out_r)
    if watchdog.fired:
        raise BenchError("%s: no end after %g s; killed. stderr:\n%s"
                         % (binary, timeout, tail(stderr_path)))
    return Run(seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, output, status)


def run_main(main):
    """Runs a benchmark's main and exits with its status: 1 with a message on a failure, 130 on ^C."""
    try:
        sys.exit(main())
    except (BenchError, OSError) as e:
        print("error: %s" % e, file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
