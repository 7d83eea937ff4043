-- wrk script of bench/http.py: tools/call of echo, in either protocol era, `depth` requests per
-- write (1: one at a time); wrk counts each response.
-- Arguments after "--": the era ("modern", or "legacy" followed by the session id), then the depth.
-- A modern call carries what a 2026-07-28 client sends with each request: the revision, the method
-- and the tool's name as headers, and the revision, client info and capabilities in its _meta. Its
-- requests are made once: without a session, calls with the same id do not meet. A legacy session
-- refuses an id that a call in flight has, so each legacy request gets an id of its own.
local threads = 0
local headers = {["Content-Type"] = "application/json", ["Accept"] = "application/json, text/event-stream"}
local depth, batch, legacy, next_id

function setup(thread)
  threads = threads + 1
  thread:set("first_id", threads * 1000000000)
end

local function call(id, meta)
  return wrk.format("POST", "/mcp", headers,
    '{"jsonrpc":"2.0","id":' .. id .. ',"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}' ..
    meta .. '}}')
end

-- Run once wrk has set the Host header, after the script is loaded.
function init(args)
  legacy = args[1] == "legacy"
  if legacy then
    headers["Mcp-Session-Id"] = args[2]
    headers["MCP-Protocol-Version"] = "2025-06-18"
    depth = tonumber(args[3]) or 1
    next_id = first_id
    return
  end
  headers["MCP-Protocol-Version"] = "2026-07-28"
  headers["Mcp-Method"] = "tools/call"
  headers["Mcp-Name"] = "echo"
  depth = tonumber(args[2]) or 1
  local requests = {}
  for i = 1, depth do
    requests[i] = call(1, ',"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",' ..
      '"io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"},' ..
      '"io.modelcontextprotocol/clientCapabilities":{}}')
  end
  batch = table.concat(requests)
end

function request()
  if not legacy then return batch end
  local requests = {}
  for i = 1, depth do
    requests[i] = call(next_id, "")
    next_id = next_id + 1
  end
  return table.concat(requests)
end
