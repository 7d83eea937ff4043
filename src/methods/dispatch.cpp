// The table of MCP methods answered on the reading task, and the initialize handshake.
#include <array>
#include <utility>

#include "methods/methods.hpp"
#include "methods/resources.hpp"
#include "server/revisions.hpp"

namespace mcpdemo::methods {

using json::Value;

namespace {

Answer initialize(const Catalogue&, json::Valid params) {
  std::optional<std::string> requested = json::findString(params, "protocolVersion");
  std::string_view chosen = legacyRevisions.front();
  for (std::string_view v : legacyRevisions)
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

Answer empty(const Catalogue&, json::Valid) { return Value::object(); }

// {member: document}, for the fixed lists.
Value listOf(std::string_view member, json::Valid document) {
  return Value::object().set(std::string(member), Value::raw(document));
}

using Method = Answer (*)(const Catalogue& catalogue, json::Valid params);

constexpr std::pair<std::string_view, Method> kMethods[] = {
    {"initialize", initialize},
    {"ping", empty},
    {"logging/setLevel", empty},
    {"tools/list", toolsPage},
    {"resources/list", [](const Catalogue& c, json::Valid) -> Answer { return listOf("resources", c.resources); }},
    {"resources/templates/list",
     [](const Catalogue& c, json::Valid) -> Answer { return listOf("resourceTemplates", c.resourceTemplates); }},
    {"resources/read",
     [](const Catalogue&, json::Valid p) { return readResource(json::findString(p, "uri").value_or("")); }},
    {"prompts/list", [](const Catalogue& c, json::Valid) -> Answer { return listOf("prompts", c.prompts); }},
    {"prompts/get", [](const Catalogue&, json::Valid p) { return getPrompt(p); }},
};

}  // namespace

Answer dispatch(const Catalogue& catalogue, std::string_view method, json::Valid params) {
  for (const auto& [name, handler] : kMethods)
    if (name == method) return handler(catalogue, params);
  return std::unexpected(errors::methodNotFound(method));
}

std::function<Answer(std::string_view, json::Valid)> dispatcher(const Catalogue& catalogue) {
  return [&catalogue](std::string_view method, json::Valid params) { return dispatch(catalogue, method, params); };
}

}  // namespace mcpdemo::methods
