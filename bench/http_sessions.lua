-- wrk script of bench/http.py: opens sessions as clients do, initialize and then the
-- notifications/initialized that its session id allows, counting the sessions opened.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local pending = {}   -- session ids waiting for their initialized notification (per thread)
opened = 0           -- initialize requests answered with a session id (read by done)
refused = 0          -- any other answer

local initialize

-- Formatted once wrk has set the Host header, after the script is loaded.
function init(args)
  initialize = wrk.format("POST", "/mcp", {
    ["Content-Type"] = "application/json",
    ["Accept"] = "application/json, text/event-stream",
  }, '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",' ..
     '"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}')
end

function request()
  local id = table.remove(pending)
  if id == nil then return initialize end
  return wrk.format("POST", "/mcp", {
    ["Content-Type"] = "application/json",
    ["Accept"] = "application/json, text/event-stream",
    ["Mcp-Session-Id"] = id,
    ["MCP-Protocol-Version"] = "2025-06-18",
  }, '{"jsonrpc":"2.0","method":"notifications/initialized"}')
end

function response(status, headers, body)
  local id = headers["Mcp-Session-Id"] or headers["mcp-session-id"]
  if status == 200 and id ~= nil then
    opened = opened + 1
    table.insert(pending, id)
  elseif status ~= 202 then
    refused = refused + 1
  end
end

function done(summary, latency, requests)
  local o, r = 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("opened")
    r = r + t:get("refused")
  end
  io.write(string.format("sessions opened: %d\nrefused: %d\n", o, r))
end
