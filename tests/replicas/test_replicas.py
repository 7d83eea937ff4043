"""Three mcp-demo-http replicas behind HAProxy, configured by haproxy.cfg beside this file (the one
the README shows): legacy sessions stick to the replica that opened them, and a replica killed in
the middle of a run loses its calls in flight and its sessions, nothing else.

    MCP_DEMO_HTTP_BINARY=build/default/mcp-demo-http python3 tests/replicas/test_replicas.py

Needs haproxy on the PATH (scripts/deps.sh replicas). HAProxy names the replica that answered in
X-Replica (r1, r2, r3: the order of MCP_REPLICA_1..3), which is how the test sees where a request
went. No step waits for time to pass: each waits for an answer, bounded by DEADLINE_S.
"""

import http.client
import json
import os
import pathlib
import re
import select
import socket
import subprocess
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
BINARY = os.environ.get("MCP_DEMO_HTTP_BINARY", str(HERE.parent.parent / "build/default/mcp-demo-http"))
CONFIG = HERE / "haproxy.cfg"
README = HERE.parent.parent / "README.md"
# The bound of every wait, far beyond what any step takes on a loaded machine.
DEADLINE_S = 60
READY = re.compile(rb"ready at http://127\.0\.0\.1:(\d+)/mcp")
LEGACY = "2025-06-18"


class Replica:
    """One mcp-demo-http on a port of its own choosing."""

    def __init__(self, name):
        self.name = name
        self.process = subprocess.Popen([BINARY, "--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.address = f"127.0.0.1:{self._ready_port()}"
        # Whatever else it says is read and dropped, so that it never blocks on a full pipe.
        self._drain = threading.Thread(target=self.process.stderr.read)
        self._drain.start()

    def _ready_port(self):
        said = b""
        end = time.monotonic() + DEADLINE_S
        while select.select([self.process.stderr], [], [], max(0, end - time.monotonic()))[0]:
            line = self.process.stderr.readline()
            if not line:
                break
            said += line
            if found := READY.search(line):
                return int(found.group(1))
        raise AssertionError(f"{BINARY} gave no ready line within {DEADLINE_S} s; it said {said!r}")

    def stop(self):
        """Ends it as an operator would (SIGTERM: running calls finish) and returns its status."""
        if self.process.poll() is None:
            self.process.terminate()
        status = self.process.wait(DEADLINE_S)
        self._drain.join(DEADLINE_S)
        self.process.stderr.close()
        return status


class Balancer:
    """HAProxy in front of the replicas, listening on a socket the test made, so its port is known
    before HAProxy starts and connections made early wait in the socket's backlog."""

    def __init__(self, replicas):
        listener = socket.create_server(("127.0.0.1", 0))
        self.port = listener.getsockname()[1]
        env = os.environ | {"MCP_BIND": f"fd@{listener.fileno()}"}
        env |= {f"MCP_REPLICA_{i}": replica.address for i, replica in enumerate(replicas, 1)}
        # HAProxy writes its warnings and alerts (a replica going DOWN) to the test's own output.
        self.process = subprocess.Popen(["haproxy", "-db", "-f", str(CONFIG)], env=env,
                                        pass_fds=[listener.fileno()], stdin=subprocess.DEVNULL)
        listener.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(DEADLINE_S)


class Exchange:
    """One HTTP request on a connection of its own, so that the balancer may route each anywhere."""

    def __init__(self, port, method, headers, message=None):
        self._connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE_S)
        body = None if message is None else json.dumps(message)
        self._connection.request(method, "/mcp", body, headers)
        self._response = self._connection.getresponse()
        self.status = self._response.status
        self.replica = self._response.getheader("X-Replica")
        self.session = self._response.getheader("Mcp-Session-Id")
        self._streams = self._response.getheader("Content-Type", "").startswith("text/event-stream")
        if not self._streams:
            self._body = self._response.read()
            self._connection.close()

    def messages(self):
        """The JSON-RPC messages of the answer as they arrive: its JSON body, or the data of each
        event of its event stream."""
        if not self._streams:
            if self._body:
                yield json.loads(self._body)
            return
        try:
            for line in self._response:
                if line.startswith(b"data:") and line[5:].strip():
                    yield json.loads(line[5:])
        finally:
            self._connection.close()

    def answer(self):
        """The last message: the response, once the stream has ended."""
        *_, last = self.messages()
        return last


class Session:
    """A legacy client's session, opened by initialize through the balancer."""

    def __init__(self, port):
        self.port = port
        opened = self._post({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": LEGACY, "capabilities": {"roots": {}},
            "clientInfo": {"name": "mcp-demo-replicas", "version": "1"}}}, {})
        assert opened.status == 200 and opened.session, f"initialize: {opened.status}"
        opened.answer()
        self.id, self.replica = opened.session, opened.replica
        self.notify("notifications/initialized")

    def _post(self, message, headers):
        return Exchange(self.port, "POST", headers | {
            "Content-Type": "application/json", "Accept": "application/json, text/event-stream"}, message)

    def _headers(self):
        return {"Mcp-Session-Id": self.id, "MCP-Protocol-Version": LEGACY}

    def request(self, id, method, params=None):
        return self._post({"jsonrpc": "2.0", "id": id, "method": method, "params": params or {}}, self._headers())

    def call(self, id, tool, arguments=None):
        return self.request(id, "tools/call", {"name": tool, "arguments": arguments or {}})

    def notify(self, method):
        return self._post({"jsonrpc": "2.0", "method": method}, self._headers())

    def respond(self, id, result):
        return self._post({"jsonrpc": "2.0", "id": id, "result": result}, self._headers())

    def delete(self):
        return Exchange(self.port, "DELETE", self._headers())


def text(response):
    """The text of a tool result."""
    assert "result" in response, f"not a result: {response}"
    return response["result"]["content"][0]["text"]


class Replicas(unittest.TestCase):
    """Three replicas behind the balancer, started afresh for each test."""

    def setUp(self):
        self.replicas = {}
        for name in ("r1", "r2", "r3"):
            self.replicas[name] = Replica(name)
            self.addCleanup(self.replicas[name].stop)
        self.balancer = Balancer(self.replicas.values())
        self.addCleanup(self.balancer.stop)
        self.port = self.balancer.port

    def tearDown(self):
        # The balancer goes first, so that it does not report the replicas stopping. A replica that
        # was not killed on purpose must not have ended on its own (a crash, a sanitizer's report)
        # and must stop cleanly.
        self.balancer.stop()
        for replica in self.replicas.values():
            if replica.process.returncode is None:
                self.assertIsNone(replica.process.poll(), f"{replica.name} ended during the test")
                self.assertEqual(replica.stop(), 0, f"{replica.name}'s exit status")

    def open_sessions(self):
        """One session on each replica: three initializes in a row go round robin."""
        sessions = [Session(self.port) for _ in self.replicas]
        self.assertEqual(sorted(s.replica for s in sessions), sorted(self.replicas))
        return sessions

    def test_legacy_sessions_stick_to_their_replica(self):
        sessions = self.open_sessions()
        # Each step is taken by every session in turn, so that a request routed round robin would
        # land elsewhere; every answer must come from the replica that opened the session.
        for s in sessions:
            listed = s.request(1, "tools/list")
            self.assertEqual((listed.status, listed.replica), (200, s.replica), "tools/list")
            self.assertEqual(listed.answer()["result"]["tools"][0]["name"], "echo")
        for s in sessions:
            echoed = s.call(2, "echo", {"text": s.id})
            self.assertEqual(echoed.replica, s.replica, "echo")
            self.assertEqual(text(echoed.answer()), s.id)
        # ask_client: the server's roots/list request waits in a call on the session's replica, and
        # only that replica can take the client's answer, which is a POST of its own.
        asks = [(s, s.call(3, "ask_client")) for s in sessions]
        for s, ask in asks:
            self.assertEqual(ask.replica, s.replica, "ask_client")
            ask.stream = ask.messages()
            question = next(ask.stream)
            self.assertEqual(question["method"], "roots/list")
            answered = s.respond(question["id"], {"roots": [{"uri": f"file:///{s.replica}", "name": s.id}]})
            self.assertEqual((answered.status, answered.replica), (202, s.replica), "the client's answer")
        for s, ask in asks:
            *_, response = ask.stream
            self.assertIn(s.id, text(response))
        for s in sessions:
            ended = s.delete()
            self.assertEqual((ended.status, ended.replica), (200, s.replica), "DELETE")
            gone = s.request(4, "tools/list")
            self.assertEqual((gone.status, gone.replica), (404, s.replica), "after DELETE")

    def test_a_killed_replica_loses_its_calls_in_flight_and_its_sessions_only(self):
        sessions = self.open_sessions()
        doomed, survivors = sessions[0], sessions[1:]
        victim = self.replicas[doomed.replica]
        in_flight = doomed.call(1, "slow", {"seconds": 60})
        self.assertEqual(in_flight.replica, victim.name)

        victim.process.kill()
        victim.process.wait(DEADLINE_S)

        # The call in flight on it is lost: its stream ends without an answer.
        try:
            answers = [m for m in in_flight.messages() if "id" in m]
        except (http.client.IncompleteRead, ConnectionError):
            answers = []
        self.assertEqual(answers, [], "a call on the killed replica")
        # Its session is unknown to the replica that its next request reaches...
        lost = doomed.request(2, "tools/list")
        self.assertEqual(lost.status, 404, "a request of a session of the killed replica")
        self.assertNotEqual(lost.replica, victim.name)
        # ...and the client that initializes again retries its call, on a survivor.
        again = Session(self.port)
        self.assertNotEqual(again.replica, victim.name)
        retried = again.call(1, "slow", {"seconds": 0})
        self.assertEqual(text(retried.answer()), "slept 0 s")
        # The sessions of the other replicas go on where they were.
        for s in survivors:
            echoed = s.call(2, "echo", {"text": "still here"})
            self.assertEqual(echoed.replica, s.replica)
            self.assertEqual(text(echoed.answer()), "still here")
        # New sessions go to the survivors only, whether or not HAProxy's checks have yet seen the
        # replica die (a refused connection is sent to another replica).
        for _ in range(4):
            self.assertNotEqual(Session(self.port).replica, victim.name)


class Readme(unittest.TestCase):
    def test_shows_the_configuration_the_test_runs(self):
        shown = re.search(r"```haproxy\n(.*?)```", README.read_text(), re.DOTALL)
        self.assertIsNotNone(shown, "README.md has no haproxy block")
        self.assertEqual(shown.group(1), CONFIG.read_text(), "README.md's haproxy block and haproxy.cfg differ")


if __name__ == "__main__":
    unittest.main()
