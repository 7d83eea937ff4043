-- wrk script of bench/http.py: ping requests on one session, pipelined: each write carries
-- `depth` requests, and wrk counts each of their responses.
-- Arguments after "--": the session id, then the depth (default 16).
local pipelined

-- Formatted once wrk has set the Host header, after the script is loaded.
function init(args)
  local session = args[1]
  local depth = tonumber(args[2]) or 16
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format("POST", "/mcp", {
      ["Content-Type"] = "application/json",
      ["Accept"] = "application/json, text/event-stream",
      ["Mcp-Session-Id"] = session,
      ["MCP-Protocol-Version"] = "2025-06-18",
    }, '{"jsonrpc":"2.0","id":1,"method":"ping"}')
  end
  pipelined = table.concat(requests)
end

function request()
  return pipelined
end
