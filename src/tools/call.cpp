// tools/call: the tool table, the name check on the reading task, and the tool task.
#include <array>

#include "json/reader.hpp"
#include "server/content.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

namespace {

// Tools that pause return their own task; the others are done before they return.
constexpr Tool kTools[] = {
    {"echo", [](const ToolCall& c) { return ready(echo(c.args.view())); }},
    {"add", [](const ToolCall& c) { return ready(add(c.args.view())); }},
    {"image", [](const ToolCall& c) { return ready(image(c.args.view())); }},
    {"fail", [](const ToolCall&) { return ready(fail()); }},
    {"slow", slow},
    {"notify", notify},
    {"ask_client", ask_client},
    {"crash", [](const ToolCall& c) { return ready(crash(c)); }},
};

const Tool* findTool(std::string_view name) {
  for (const Tool& t : kTools)
    if (t.name == name) return &t;
  return nullptr;
}

// The tool task of one accepted call. `counted` lowers `running` when the frame is destroyed,
// whatever path the call took; as the first parameter it is destroyed last.
Detached toolTask([[maybe_unused]] WaitGroup::Token counted, ToolCall call) {
  co_await call.server.scheduler().schedule();
  ToolResult result = co_await callTool(call);
  if (result) {
    call.server.reply(call.id.view(), std::move(*result));
  } else {
    call.server.reply(call.id.view(), std::unexpected(errors::invalidArguments(result.error())));
  }
}

}  // namespace

std::span<const Tool> toolTable() { return kTools; }

void startToolCall(Server& server, json::Valid id, json::Valid params, const Exit& exit) {
  // One walk over the params picks out the three members a call uses; of repeated names the last
  // one counts, and a member of another type than expected counts as absent.
  std::optional<json::Valid> name, args, meta;
  json::MemberReader members(params);
  std::string scratch;
  while (members.next()) {
    std::string_view member = members.name(scratch);
    json::Valid value = members.value();
    bool isObject = json::kindOf(value) == json::Value::Kind::Object;
    if (member == "name") name = json::kindOf(value) == json::Value::Kind::String ? std::optional(value) : std::nullopt;
    if (member == "arguments") args = isObject ? std::optional(value) : std::nullopt;
    if (member == "_meta") meta = isObject ? std::optional(value) : std::nullopt;
  }
  std::string toolName = name ? json::decodeString(name->text()) : std::string();
  const Tool* tool = name ? findTool(toolName) : nullptr;
  if (!tool) return server.reply(id, std::unexpected(errors::unknownTool(toolName)));
  ToolCall call{server, exit, *tool, json::ValidString(id), json::ValidString(args.value_or(json::Valid::emptyObject())),
                std::nullopt};
  if (meta) {
    std::optional<json::Valid> token = json::find(*meta, "progressToken");
    if (token && json::kindOf(*token) != json::Value::Kind::Null) call.progressToken.emplace(*token);
  }
  toolTask(server.running.add(), std::move(call));
}

std::function<void(Server&, json::Valid, json::Valid)> starter(Exit exit) {
  return [exit = std::move(exit)](Server& server, json::Valid id, json::Valid params) {
    startToolCall(server, id, params, exit);
  };
}

Task<ToolResult> callTool(const ToolCall& call) { return call.tool.run(call); }

json::Value textResult(std::string text, bool isError) {
  return json::Value::object()
      .set("content", json::Value::array().push(textContent(std::move(text))))
      .set("isError", json::Value::boolean(isError));
}

}  // namespace mcpdemo::tools
