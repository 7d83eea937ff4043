// The handlers of the methods answered on the reading task, registered by method; the initialize
// handshake and discovery.
#include <utility>

#include "methods/methods.hpp"
#include "methods/resources.hpp"
#include "server/identity.hpp"
#include "server/revisions.hpp"

namespace mcpdemo::methods {

using json::Value;

namespace {

constexpr std::string_view kInstructions = "A demo server written in Zorv: try echo, image, notify and ask_client.";

// What the server offers, the same in both eras. The full catalogue adds completions, resource
// subscriptions and the notifications of changed lists.
Value capabilities(CatalogueKind kind) {
  bool full = kind == CatalogueKind::Full;
  Value resources = Value::object();
  if (full) resources.set("subscribe", Value::boolean(true)).set("listChanged", Value::boolean(true));
  Value prompts = Value::object();
  if (full) prompts.set("listChanged", Value::boolean(true));
  Value offered = Value::object()
                      .set("tools", Value::object().set("listChanged", Value::boolean(full)))
                      .set("resources", std::move(resources))
                      .set("prompts", std::move(prompts))
                      .set("logging", Value::object());
  if (full) offered.set("completions", Value::object());
  return offered;
}

// The handshake: the revision the client asks for when the catalogue speaks it, else the newest.
Answer initialize(CatalogueKind kind, json::Valid params) {
  std::span<const std::string_view> revisions = legacyRevisionsOf(kind);
  std::optional<std::string> requested = json::findString(params, "protocolVersion");
  std::string_view chosen = revisions.front();
  for (std::string_view v : revisions)
    if (requested && *requested == v) chosen = v;
  return Value::object()
      .set("protocolVersion", Value::string(std::string(chosen)))
      .set("capabilities", capabilities(kind))
      .set("serverInfo", serverInfo())
      .set("instructions", Value::string(std::string(kInstructions)));
}

// server/discover: the revisions reached through params._meta, what the server offers, and who it
// is (in the result's "_meta", like every modern result).
Answer discover(CatalogueKind kind) {
  // The full catalogue offers the Tasks extension, which only modern requests can declare.
  Value offered = capabilities(kind);
  if (kind == CatalogueKind::Full)
    offered.set("extensions", Value::object().set(std::string(kTasksExtension), Value::object()));
  return Value::object()
      .set("supportedVersions", Value::array().push(Value::string(std::string(modernRevision))))
      .set("capabilities", std::move(offered))
      .set("instructions", Value::string(std::string(kInstructions)));
}

// {member: document}, for the fixed lists. Each is one page, so no cursor names a page of it: a
// modern request's is invalid (the legacy era ignores it).
Answer listOf(const MethodRequest& r, std::string_view member, json::Valid document) {
  if (r.context.era == Era::Modern)
    if (std::optional<std::string> cursor = json::findString(r.params, "cursor"))
      return std::unexpected(errors::invalidCursor(*cursor));
  return Value::object().set(std::string(member), Value::raw(document));
}

}  // namespace

Handlers handlers(const Catalogue& catalogue, Handlers::CallStarter startToolCall) {
  Handlers h;
  h.answer(Method::Initialize, [&catalogue](const MethodRequest& r) { return initialize(catalogue.kind, r.params); });
  h.answer(Method::Ping, [](const MethodRequest&) -> Answer { return Value::object(); });
  h.answer(Method::SetLogLevel, [](const MethodRequest&) -> Answer { return Value::object(); });
  h.answer(Method::Discover, [&catalogue](const MethodRequest&) { return discover(catalogue.kind); });
  h.answer(Method::ListTools, [&catalogue](const MethodRequest& r) { return toolsPage(catalogue, r.params); });
  h.answer(Method::ListResources,
           [&catalogue](const MethodRequest& r) { return listOf(r, "resources", catalogue.resources); });
  h.answer(Method::ListResourceTemplates, [&catalogue](const MethodRequest& r) {
    return listOf(r, "resourceTemplates", catalogue.resourceTemplates);
  });
  h.answer(Method::ReadResource,
           [&catalogue](const MethodRequest& r) { return readResource(catalogue, r.namedString().value_or(""), r); });
  h.answer(Method::ListPrompts,
           [&catalogue](const MethodRequest& r) { return listOf(r, "prompts", catalogue.prompts); });
  h.answer(Method::GetPrompt, [&catalogue](const MethodRequest& r) { return getPrompt(catalogue, r.namedString(), r); });
  // The default catalogue has no completions: the method stays unknown there.
  if (catalogue.kind == CatalogueKind::Full)
    h.answer(Method::Complete, [&catalogue](const MethodRequest& r) { return complete(catalogue, r); });
  h.startToolCall = std::move(startToolCall);
  return h;
}

}  // namespace mcpdemo::methods
