"""The container image (an OCI archive from release.sh) loaded and run as a user would, with podman:
it holds mcp-demo-http alone, serves MCP on a published port, and ends as `podman stop` asks
(SIGTERM to the server, which is the container's process 1): the call it was running answers, and
the container's status is 0.

    python3 container.py IMAGE_ARCHIVE
"""

import json
import re
import resource
import select
import subprocess
import sys
import tarfile
import time

from mcp_http import DEADLINE_S, SlowCall, open_session

READY = re.compile(rb"ready at http://0\.0\.0\.0:3001/mcp")
NAME = "mcp-demo-http-packaging-test"
# This machine's root may not raise its own limits (no CAP_SYS_RESOURCE), and podman's defaults
# for a container (descriptors 1048576, processes 32768) are above them: ask for what is there.
NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
RUN = ["podman", "--runtime", "runc", "run", "--name", NAME, "--ulimit", f"nofile={NOFILE}:{NOFILE}",
       "--ulimit", "nproc=4096:4096", "-p", "127.0.0.1::3001"]


def contents(archive):
    """The image's configuration and the names in its layers, read from the OCI archive itself."""
    with tarfile.open(archive) as oci:
        def blob(descriptor):
            return oci.extractfile("blobs/" + descriptor["digest"].replace(":", "/"))
        manifest = json.load(blob(json.load(oci.extractfile("index.json"))["manifests"][0]))
        config = json.load(blob(manifest["config"]))["config"]
        names = [member.name for layer in manifest["layers"]
                 for member in tarfile.open(fileobj=blob(layer)).getmembers()]
    return config, names


def main():
    archive = sys.argv[1]
    config, names = contents(archive)
    print(f"  layers hold {names}; entrypoint {config.get('Entrypoint')} {config.get('Cmd')}, user {config.get('User')}")
    if names != ["mcp-demo-http"] or config.get("Entrypoint") != ["/mcp-demo-http"]:
        sys.exit(1)

    loaded = subprocess.run(["podman", "load", "-q", "-i", archive], check=True, capture_output=True, text=True)
    image = loaded.stdout.strip().rsplit(" ", 1)[-1]
    subprocess.run(["podman", "rm", "-f", "--ignore", NAME], check=True, capture_output=True)
    server = subprocess.Popen(RUN + [image], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    try:
        said = b""
        end = time.monotonic() + DEADLINE_S
        while not READY.search(said):
            line = b""
            if select.select([server.stderr], [], [], max(0, end - time.monotonic()))[0]:
                line = server.stderr.readline()
            if not line:
                sys.exit(f"  no ready line from the container within {DEADLINE_S} s: {said!r}")
            said += line
        published = subprocess.run(["podman", "port", NAME, "3001/tcp"], check=True, capture_output=True,
                                   text=True).stdout.split()[0]
        url = f"http://{published}/mcp"
        call = SlowCall(url, open_session(url), 2)
        subprocess.run(["podman", "stop", "-t", str(DEADLINE_S), NAME], check=True, capture_output=True)
        status = server.wait(DEADLINE_S)
        answered = call.answered()
    finally:
        if server.poll() is None:
            server.kill()
        subprocess.run(["podman", "rm", "-f", "--ignore", NAME], capture_output=True)
        subprocess.run(["podman", "rmi", "-f", image], capture_output=True)
    print(f"  served at {url}; podman stop during a 2 s call: the call "
          f"{'answered' if answered else 'was cut'}, status {status}")
    if not answered or status != 0:
        sys.exit(1)


main()
