-- wrk script of bench/http.py: ping requests on one session, over keep-alive connections.
-- Arguments after "--": the session id.
local session

function init(args)
  session = args[1]
  wrk.method = "POST"
  wrk.path = "/mcp"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Accept"] = "application/json, text/event-stream"
  wrk.headers["Mcp-Session-Id"] = session
  wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
  wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
end
