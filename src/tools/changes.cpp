// The watched resource and the trigger tools.
#include "tools/changes.hpp"

#include <atomic>
#include <string>

namespace mcpdemo::tools {

using json::Value;

namespace {

// The process's one watched resource: its version rises by one at each update.
std::atomic<std::uint64_t> version{1};

// A tool that announces a change of a list.
template <Change change>
ToolRun announce(const ToolCall& call) {
  // The change is fixed as a template argument, so each table row below gets its own plain
  // function. A list change is announced without a uri, unlike the resource update in update().
  call.server.subscribers().changed(change);
  return ToolResult(textResult("sent " + std::string(notificationOf(change)), false));
}

ToolRun update(const ToolCall& call) {
  // The atomic increment yields the new value, so two calls at once report different versions; the
  // first update gives 2. It comes before the announcement, so a listener that reads on hearing it
  // finds this version or a later one.
  std::uint64_t now = ++version;
  call.server.subscribers().changed(Change::ResourceUpdated, kWatchedResource);
  return ToolResult(textResult(std::string(kWatchedResource) + " is now at version " + std::to_string(now), false));
}

constexpr Tool kTools[] = {
    {"test_trigger_tool_change", announce<Change::ToolsList>},
    {"test_trigger_prompt_change", announce<Change::PromptsList>},
    {"test_trigger_resource_list_change", announce<Change::ResourcesList>},
    {"test_trigger_resource_update", update},
};

}  // namespace

Offer changesOffer() { return Offer{true, {std::string(kWatchedResource)}}; }

std::span<const Tool> changeTools() { return kTools; }

std::uint64_t watchedVersion() { return version.load(); }

// An empty optional means the uri is not this resource, which is no error here. The version is
// loaded while the result is built, so an update just after leaves this text one behind.
std::optional<Answer> readWatched(std::string_view uri, Era era) {
  if (uri != kWatchedResource) return std::nullopt;
  Value result = Value::object().set(
      "contents", Value::array().push(Value::object()
                                          .set("uri", Value::string(std::string(uri)))
                                          .set("mimeType", Value::string("text/plain"))
                                          .set("text", Value::string("version " + std::to_string(watchedVersion())))));
  if (era == Era::Modern) result.set("ttlMs", Value::integer(0));
  return Answer(std::move(result));
}

}  // namespace mcpdemo::tools
