// The table of MCP methods answered on the reading task, the initialize handshake and discovery.
#include <array>
#include <utility>

#include "methods/methods.hpp"
#include "methods/resources.hpp"
#include "server/identity.hpp"
#include "server/revisions.hpp"

namespace mcpdemo::methods {

using json::Value;

namespace {

constexpr std::string_view kInstructions = "A demo server written in Zorv: try echo, image, notify and ask_client.";

// What the server offers, the same in both eras.
Value capabilities() {
  return Value::object()
      .set("tools", Value::object().set("listChanged", Value::boolean(false)))
      .set("resources", Value::object())
      .set("prompts", Value::object())
      .set("logging", Value::object());
}

Answer initialize(const Catalogue&, json::Valid params) {
  std::optional<std::string> requested = json::findString(params, "protocolVersion");
  std::string_view chosen = legacyRevisions.front();
  for (std::string_view v : legacyRevisions)
    if (requested && *requested == v) chosen = v;
  return Value::object()
      .set("protocolVersion", Value::string(std::string(chosen)))
      .set("capabilities", capabilities())
      .set("serverInfo", serverInfo())
      .set("instructions", Value::string(std::string(kInstructions)));
}

// server/discover: the revisions reached through params._meta, what the server offers, and who it
// is (in the result's "_meta", like every modern result).
Answer discover(const Catalogue&, json::Valid) {
  return Value::object()
      .set("supportedVersions", Value::array().push(Value::string(std::string(modernRevision))))
      .set("capabilities", capabilities())
      .set("instructions", Value::string(std::string(kInstructions)));
}

Answer empty(const Catalogue&, json::Valid) { return Value::object(); }

// {member: document}, for the fixed lists.
Value listOf(std::string_view member, json::Valid document) {
  return Value::object().set(std::string(member), Value::raw(document));
}

using Method = Answer (*)(const Catalogue& catalogue, json::Valid params, const Context& context);

// Which eras serve a method, and whether its modern result carries caching hints.
enum class Served : unsigned char { Legacy, Modern, Both };

struct Entry {
  std::string_view name;
  Method handler;
  Served served = Served::Both;
  bool cacheable = false;
};

// Most methods need neither the catalogue nor the context.
template <Answer (*f)(const Catalogue&, json::Valid)>
Answer plain(const Catalogue& c, json::Valid p, const Context&) {
  return f(c, p);
}

constexpr Entry kMethods[] = {
    {"initialize", plain<initialize>, Served::Legacy},
    {"ping", plain<empty>, Served::Legacy},
    {"logging/setLevel", plain<empty>, Served::Legacy},
    {"server/discover", plain<discover>, Served::Modern, true},
    {"tools/list", plain<toolsPage>, Served::Both, true},
    {"resources/list",
     [](const Catalogue& c, json::Valid, const Context&) -> Answer { return listOf("resources", c.resources); },
     Served::Both, true},
    {"resources/templates/list",
     [](const Catalogue& c, json::Valid, const Context&) -> Answer {
       return listOf("resourceTemplates", c.resourceTemplates);
     },
     Served::Both, true},
    {"resources/read",
     [](const Catalogue&, json::Valid p, const Context& context) {
       return readResource(json::findString(p, "uri").value_or(""), context.era);
     },
     Served::Both, true},
    {"prompts/list",
     [](const Catalogue& c, json::Valid, const Context&) -> Answer { return listOf("prompts", c.prompts); },
     Served::Both, true},
    {"prompts/get", [](const Catalogue&, json::Valid p, const Context&) { return getPrompt(p); }},
};

bool serves(Served served, Era era) {
  return served == Served::Both || (served == Served::Modern) == (era == Era::Modern);
}

// How long a client may keep a list or a read: the catalogue and the texts never change while the
// process runs, and none of them depends on who asks.
constexpr std::int64_t kTtlMs = 3600000;

}  // namespace

Answer dispatch(const Catalogue& catalogue, std::string_view method, json::Valid params, const Context& context) {
  for (const Entry& e : kMethods) {
    if (e.name != method || !serves(e.served, context.era)) continue;
    Answer answer = e.handler(catalogue, params, context);
    if (answer && e.cacheable && context.era == Era::Modern)
      answer->set("ttlMs", Value::integer(kTtlMs)).set("cacheScope", Value::string("public"));
    return answer;
  }
  return std::unexpected(errors::methodNotFound(method));
}

std::function<Answer(std::string_view, json::Valid, const Context&)> dispatcher(const Catalogue& catalogue) {
  return [&catalogue](std::string_view method, json::Valid params, const Context& context) {
    return dispatch(catalogue, method, params, context);
  };
}

}  // namespace mcpdemo::methods
