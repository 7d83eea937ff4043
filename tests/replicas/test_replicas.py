"""Three mcp-demo-http replicas (full catalogue) behind HAProxy, configured by haproxy.cfg beside
this file (the one the README shows): modern requests go round robin and every tool works so,
ask_client's retry included; legacy sessions stick to the replica that opened them; tasks/* reach
the replica that made the task; a replica killed in the middle of a run loses its calls in flight,
its sessions and its tasks, nothing else; one that stops answering is taken out of the rotation.
Replicas that share one requestState key carry a multi-round call from replica to replica, past
the death of the one that began it.

    MCP_DEMO_HTTP_BINARY=build/default/mcp-demo-http python3 tests/replicas/test_replicas.py

Needs haproxy on the PATH (scripts/deps.sh replicas). HAProxy names the replica that answered in
X-Replica (r1, r2, r3: the order of MCP_REPLICA_1..3), which is how the test sees where a request
went. No step waits for time to pass: each waits for an answer or for HAProxy to say something,
bounded by DEADLINE_S.
"""

import http.client
import json
import os
import pathlib
import re
import secrets
import select
import signal
import socket
import subprocess
import sys
import tempfile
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
MODERN = "2026-07-28"


class Replica:
    """One mcp-demo-http on a port of its own choosing."""

    def __init__(self, name, args=()):
        self.name = name
        self.process = subprocess.Popen([BINARY, "--listen", "127.0.0.1:0", "--catalogue", "full", "--replica", name,
                                         *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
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
            self.process.send_signal(signal.SIGCONT)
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
        self.process = subprocess.Popen(["haproxy", "-db", "-f", str(CONFIG)], env=env, pass_fds=[listener.fileno()],
                                        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        listener.close()
        self._said = []
        self._news = threading.Condition()
        self._reader = threading.Thread(target=self._read)
        self._reader.start()

    def _read(self):
        # Its warnings and alerts (a replica going DOWN) go on to the test's own output too.
        for line in self.process.stderr:
            sys.stderr.write(line.decode(errors="replace"))
            with self._news:
                self._said.append(line.decode(errors="replace"))
                self._news.notify_all()

    def await_line(self, text):
        """Waits until HAProxy has written a line containing text."""
        with self._news:
            if not self._news.wait_for(lambda: any(text in line for line in self._said), DEADLINE_S):
                raise AssertionError(f"HAProxy did not say {text!r} within {DEADLINE_S} s")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(DEADLINE_S)
        self._reader.join(DEADLINE_S)
        self.process.stderr.close()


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

    def close(self):
        """Closes the connection, and with it the event stream: a modern call is cancelled so."""
        self._response.close()
        self._connection.close()


JSON_POST = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}


def modern(port, id, method, params=None, headers=None):
    """A modern request: no session, its revision in _meta, and the headers that mirror its body."""
    params = params or {}
    params["_meta"] = {"io.modelcontextprotocol/protocolVersion": MODERN,
                       "io.modelcontextprotocol/clientCapabilities": {"roots": {}}} | params.get("_meta", {})
    mirrored = {"MCP-Protocol-Version": MODERN, "Mcp-Method": method}
    if "name" in params:
        mirrored["Mcp-Name"] = params["name"]
    if "taskId" in params:
        mirrored["Mcp-Name"] = params["taskId"]
    return Exchange(port, "POST", JSON_POST | mirrored | (headers or {}),
                    {"jsonrpc": "2.0", "id": id, "method": method, "params": params})


def call(port, id, tool, arguments=None, **params):
    return modern(port, id, "tools/call", {"name": tool, "arguments": arguments or {}} | params)


def echo(port, id):
    """A modern echo call through the balancer; which replica answered it."""
    echoed = call(port, id, "echo", {"text": "on"})
    assert text(echoed.answer()) == "on", f"echo {id}"
    return echoed.replica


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
        return Exchange(self.port, "POST", JSON_POST | headers, message)

    def headers(self):
        return {"Mcp-Session-Id": self.id, "MCP-Protocol-Version": LEGACY}

    def request(self, id, method, params=None):
        return self._post({"jsonrpc": "2.0", "id": id, "method": method, "params": params or {}}, self.headers())

    def call(self, id, tool, arguments=None):
        return self.request(id, "tools/call", {"name": tool, "arguments": arguments or {}})

    def notify(self, method):
        return self._post({"jsonrpc": "2.0", "method": method}, self.headers())

    def respond(self, id, result):
        return self._post({"jsonrpc": "2.0", "id": id, "result": result}, self.headers())

    def delete(self):
        return Exchange(self.port, "DELETE", self.headers())


def text(response):
    """The text of a tool result: its last content item's."""
    assert "result" in response, f"not a result: {response}"
    return response["result"]["content"][-1]["text"]


class Fleet:
    """Three replicas behind the balancer, started afresh for each test with the same arguments."""

    def start(self, *args):
        self.replicas = {}
        for name in ("r1", "r2", "r3"):
            self.replicas[name] = Replica(name, args)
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


class Replicas(Fleet, unittest.TestCase):
    def setUp(self):
        self.start()
    def assertRoundRobin(self, replicas, what):
        """Consecutive requests went to the three replicas in turn."""
        self.assertEqual(sorted(replicas[:3]), sorted(self.replicas), what)
        self.assertEqual(replicas, [replicas[i % 3] for i in range(len(replicas))], what)

    def open_sessions(self):
        """One session on each replica: three initializes in a row go round robin."""
        sessions = [Session(self.port) for _ in self.replicas]
        self.assertRoundRobin([s.replica for s in sessions], "initialize")
        return sessions

    def test_modern_requests_go_round_robin_and_every_tool_works(self):
        tools = [  # tool, arguments, the result's text
            ("echo", {"text": "回声", "times": 2}, "回声 回声"),
            ("add", {"a": 1.5, "b": 2}, "3.5"),
            ("image", {"color": "blue"}, "32×32 blue gradient"),
            ("fail", {}, "This tool always fails (on purpose)."),
            ("slow", {"seconds": 0.01}, "slept 0.01 s"),
        ]
        went = []
        for id, (tool, arguments, expected) in enumerate(tools, 1):
            answered = call(self.port, id, tool, arguments)
            went.append(answered.replica)
            self.assertEqual(text(answered.answer()), expected, tool)
        # notify's progress notifications come through the balancer on the call's event stream.
        notified = call(self.port, 6, "notify", {"steps": 2}, _meta={"progressToken": "p"})
        went.append(notified.replica)
        *progress, response = notified.messages()
        self.assertEqual([m["params"]["progress"] for m in progress if m["method"] == "notifications/progress"], [1, 2])
        self.assertEqual(text(response), "done after 2 steps")
        # ask_client: input required from one replica, then the retry carrying the client's answer
        # is served by the next one, which has never seen the first call.
        asked = call(self.port, 7, "ask_client")
        went.append(asked.replica)
        self.assertEqual(asked.answer()["result"]["inputRequests"]["roots"]["method"], "roots/list")
        roots = {"roots": [{"uri": "file:///home/a", "name": "a"}]}
        retried = call(self.port, 8, "ask_client", inputResponses={"roots": roots})
        went.append(retried.replica)
        self.assertNotEqual(retried.replica, asked.replica, "ask_client's retry")
        self.assertEqual(text(retried.answer()), "client answered: " + json.dumps(roots, separators=(",", ":")))
        self.assertRoundRobin(went, "modern tool calls")

        # A modern request that carries a legacy session's id is routed as a modern one.
        session = Session(self.port)
        discovered = [modern(self.port, 9 + i, "server/discover", headers={"Mcp-Session-Id": session.id})
                      for i in range(3)]
        self.assertEqual([d.status for d in discovered], [200] * 3, "modern requests with a session id")
        self.assertRoundRobin([d.replica for d in discovered], "modern requests with a session id")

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
        legacy_call = doomed.call(1, "slow", {"seconds": 60})
        self.assertEqual(legacy_call.replica, victim.name)
        # A modern call in flight on it: the calls that land elsewhere are cancelled by closing
        # their streams. Its event stream is open once its headers are here.
        for id in range(1, 4):
            modern_call = call(self.port, id, "slow", {"seconds": 60})
            if modern_call.replica == victim.name:
                break
            modern_call.close()
        self.assertEqual(modern_call.replica, victim.name)

        victim.process.kill()
        victim.process.wait(DEADLINE_S)

        # The calls in flight on it are lost: their streams end without an answer...
        for lost_call in (legacy_call, modern_call):
            try:
                answers = [m for m in lost_call.messages() if "id" in m]
            except (http.client.IncompleteRead, ConnectionError):
                answers = []
            self.assertEqual(answers, [], "a call on the killed replica")
        # ...and the client's retry of each is answered by a survivor.
        retried = call(self.port, 4, "slow", {"seconds": 0})
        self.assertNotEqual(retried.replica, victim.name)
        self.assertEqual(text(retried.answer()), "slept 0 s")
        # Its session is unknown to the replica that its next request reaches...
        lost = doomed.request(2, "tools/list")
        self.assertEqual(lost.status, 404, "a request of a session of the killed replica")
        self.assertNotEqual(lost.replica, victim.name)
        # ...and the client that initializes again retries its call, on a survivor.
        again = Session(self.port)
        self.assertNotEqual(again.replica, victim.name)
        self.assertEqual(text(again.call(1, "slow", {"seconds": 0}).answer()), "slept 0 s")
        # The sessions of the other replicas go on where they were.
        for s in survivors:
            echoed = s.call(2, "echo", {"text": "still here"})
            self.assertEqual(echoed.replica, s.replica)
            self.assertEqual(text(echoed.answer()), "still here")
        # New sessions and modern requests go to the survivors only, whether or not HAProxy's
        # checks have yet seen the replica die (a refused connection is sent to another replica).
        for id in range(5, 11):
            self.assertNotEqual(Session(self.port).replica, victim.name)
            self.assertNotEqual(echo(self.port, id), victim.name)

    def test_a_task_is_served_by_the_replica_that_made_it_and_lost_with_it(self):
        tasks_meta = {"_meta": {"io.modelcontextprotocol/clientCapabilities": {
            "extensions": {"io.modelcontextprotocol/tasks": {}}}}}

        def task_request(id, method, task, **params):
            return modern(self.port, id, method, {"taskId": task} | params | tasks_meta)

        # Three tasks in a row go round robin, one to each replica, whose name begins the id.
        made = [call(self.port, id, "slow_compute", {"seconds": 60}, **tasks_meta) for id in range(1, 4)]
        owners = {m.replica: m.answer()["result"]["taskId"] for m in made}
        self.assertEqual(sorted(owners), sorted(self.replicas), "the replicas that made the tasks")
        for owner, task in owners.items():
            self.assertTrue(task.startswith(owner + "."), task)
        # Each tasks/* request reaches the task's own replica, however many come in a row.
        for id, (owner, task) in enumerate(list(owners.items()) * 2, 10):
            got = task_request(id, "tasks/get", task)
            self.assertEqual((got.replica, got.answer()["result"]["status"]), (owner, "working"), task)
        victim, doomed = "r1", owners["r1"]
        for id, (owner, task) in enumerate(owners.items(), 20):
            if owner == victim:
                continue
            cancelled = task_request(id, "tasks/cancel", task)
            acknowledged = cancelled.answer()["result"]
            self.assertEqual((cancelled.replica, sorted(acknowledged), acknowledged["resultType"]),
                             (owner, ["_meta", "resultType"], "complete"), "tasks/cancel")
            self.assertEqual(task_request(id + 10, "tasks/get", task).answer()["result"]["status"], "cancelled")
        # A killed replica's tasks are gone with it: another replica answers that it knows none.
        self.replicas[victim].process.kill()
        self.replicas[victim].process.wait(DEADLINE_S)
        lost = task_request(40, "tasks/get", doomed)
        self.assertNotEqual(lost.replica, victim)
        self.assertEqual(lost.answer()["error"]["code"], -32602)

    def test_a_replica_that_stops_answering_is_taken_out(self):
        # A stopped process still accepts connections (the kernel queues them), so only a check
        # that waits for an answer can tell.
        stuck = self.replicas["r2"]
        stuck.process.send_signal(signal.SIGSTOP)
        self.balancer.await_line("replicas/r2 is DOWN")
        went = [echo(self.port, id) for id in range(1, 7)]
        self.assertEqual(sorted(set(went)), ["r1", "r3"])
        stuck.process.send_signal(signal.SIGCONT)
        self.balancer.await_line("replicas/r2 is UP")
        went = [echo(self.port, id) for id in range(7, 10)]
        self.assertEqual(sorted(went), ["r1", "r2", "r3"])


class SharedKeyReplicas(Fleet, unittest.TestCase):
    """Replicas that read one requestState key from the same file."""

    def setUp(self):
        with tempfile.NamedTemporaryFile("w", suffix=".key", delete=False) as key:
            key.write(secrets.token_hex(32) + "\n")
        self.addCleanup(os.unlink, key.name)
        self.start("--state-key-file", key.name)

    def ask(self, id, **params):
        """A round of test_input_required_result_multi_round, from a client that can elicit."""
        return call(self.port, id, "test_input_required_result_multi_round",
                    _meta={"io.modelcontextprotocol/clientCapabilities": {"elicitation": {}}}, **params)

    def test_a_multi_round_call_goes_on_at_any_replica_after_the_one_that_began_it_is_killed(self):
        began = self.ask(1)
        first = began.answer()["result"]
        self.assertEqual(list(first["inputRequests"]), ["step1"])
        maker = self.replicas[began.replica]
        maker.process.kill()
        maker.process.wait(DEADLINE_S)

        went_on = self.ask(2, requestState=first["requestState"],
                           inputResponses={"step1": {"action": "accept", "content": {"name": "Ann"}}})
        self.assertNotEqual(went_on.replica, maker.name)
        second = went_on.answer()["result"]
        self.assertEqual(list(second["inputRequests"]), ["step2"])
        # Every survivor takes the state the other one sealed, and finishes the call with the name
        # that only the state carries.
        step2 = {"step2": {"action": "accept", "content": {"color": "teal"}}}
        finished = [self.ask(3 + i, requestState=second["requestState"], inputResponses=step2) for i in range(2)]
        self.assertEqual(sorted({f.replica for f in finished} | {went_on.replica}),
                         sorted(set(self.replicas) - {maker.name}))
        for f in finished:
            self.assertEqual(text(f.answer()), "Hello, Ann! Your favorite color is teal.")
        # A state changed in one character is refused by both.
        state = second["requestState"]
        tampered = state[:-1] + ("0" if state[-1] != "0" else "1")
        for id in (5, 6):
            refused = self.ask(id, requestState=tampered, inputResponses=step2).answer()
            self.assertEqual(refused["error"]["code"], -32602, refused)


class Readme(unittest.TestCase):
    def test_shows_the_configuration_the_test_runs(self):
        shown = re.search(r"```haproxy\n(.*?)```", README.read_text(), re.DOTALL)
        self.assertIsNotNone(shown, "README.md has no haproxy block")
        self.assertEqual(shown.group(1), CONFIG.read_text(), "README.md's haproxy block and haproxy.cfg differ")


if __name__ == "__main__":
    unittest.main()
