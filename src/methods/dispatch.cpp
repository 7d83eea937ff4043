// The table of MCP methods answered on the reading task, and the initialize handshake.
#include <array>
#include <utility>

#include "methods/resources.hpp"
#include "server/server.hpp"

using json::Value;

namespace {

// The supported protocol revisions, newest first; the first is the default.
constexpr std::array<std::string_view, 3> protocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

Answer initialize(const Server&, const Value& params) {
  const std::string* requested = params.findString("protocolVersion");
  std::string_view chosen = protocolVersions.front();
  for (std::string_view v : protocolVersions)
    if (requested && *requested == v) chosen = v;
  auto capabilities = Value::object()
                          .set("tools", Value::object().set("listChanged", Value::boolean(false)))
                          .set("resources", Value::object())
                          .set("prompts", Value::object())
                          .set("logging", Value::object());
  auto serverInfo = Value::object()
                        .set("name", Value::string("quelm-demo-zorv"))
                        .set("title", Value::string("示例服务端（Zorv）"))
                        .set("version", Value::string("1.0.0"));
  return Value::object()
      .set("protocolVersion", Value::string(std::string(chosen)))
      .set("capabilities", std::move(capabilities))
      .set("serverInfo", std::move(serverInfo))
      .set("instructions",
           Value::string("A demo server written in Zorv: try echo, image, notify and ask_client."));
}

Answer empty(const Server&, const Value&) { return Value::object(); }

using Method = Answer (*)(const Server&, const Value& params);

constexpr std::pair<std::string_view, Method> kMethods[] = {
    {"initialize", initialize},
    {"ping", empty},
    {"logging/setLevel", empty},
    {"tools/list", [](const Server& s, const Value& p) { return s.toolsPage(p); }},
    {"resources/list", [](const Server&, const Value&) { return listResources(); }},
    {"resources/templates/list", [](const Server&, const Value&) { return listResourceTemplates(); }},
    {"resources/read",
     [](const Server&, const Value& p) {
       const std::string* uri = p.findString("uri");
       return readResource(uri ? std::string_view(*uri) : std::string_view());
     }},
    {"prompts/list", [](const Server&, const Value&) { return listPrompts(); }},
    {"prompts/get", [](const Server&, const Value& p) { return getPrompt(p); }},
};

}  // namespace

Answer Server::dispatch(std::string_view method, const Value& params) const {
  for (const auto& [name, handler] : kMethods)
    if (name == method) return handler(*this, params);
  return std::unexpected(errors::methodNotFound(method));
}
