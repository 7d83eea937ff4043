"""The little of a Streamable HTTP client that the stop checks need: a session, and a call of the
slow tool whose answer is read on a thread of its own while the check stops the server."""

import http.client
import json
import re
import threading
import urllib.request

DEADLINE_S = 30
READY = re.compile(rb"demo MCP server \(Zorv\) ready at (http://127\.0\.0\.1:(\d+)/mcp)")


def post(url, message, session=None):
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if session:
        headers |= {"Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18"}
    request = urllib.request.Request(url, json.dumps(message).encode(), headers)
    return urllib.request.urlopen(request, timeout=DEADLINE_S)


def open_session(url):
    """Initializes a session and returns its id."""
    with post(url, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {},
            "clientInfo": {"name": "mcp-demo-packaging", "version": "1"}}}) as answer:
        session = answer.headers["Mcp-Session-Id"]
    post(url, {"jsonrpc": "2.0", "method": "notifications/initialized"}, session).close()
    return session


class SlowCall:
    """A call of the slow tool; its event stream is open once the constructor has returned."""

    def __init__(self, url, session, seconds):
        self._expected = f"slept {seconds} s"
        self._response = post(url, {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                    "params": {"name": "slow", "arguments": {"seconds": seconds}}}, session)
        self._body = None
        self._reader = threading.Thread(target=self._read)
        self._reader.start()

    def _read(self):
        try:
            self._body = self._response.read().decode()
        except http.client.IncompleteRead as cut:
            self._body = cut.partial.decode()
        except OSError:
            self._body = ""

    def answered(self):
        """Waits for the end of the stream: whether it carried the call's answer."""
        self._reader.join(DEADLINE_S)
        return self._body is not None and self._expected in self._body
