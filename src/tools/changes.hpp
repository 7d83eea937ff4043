// What changes in the full catalogue: the resource test://watched-resource, whose contents change
// on each call of test_trigger_resource_update, and the tools that announce changes of the lists.
// Each change reaches the listeners through the Server's subscribers (server/subscriptions.hpp).
//
// The lists themselves never change: a trigger tells the listeners that they did, so that a client
// can try its refresh; a client that lists again gets the same lists. The watched resource's
// version is the process's, whichever client changes it. Any task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/server.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

inline constexpr std::string_view kWatchedResource = "test://watched-resource";

// What the section can change: its lists, and the watched resource.
Offer changesOffer();

// The trigger tools.
std::span<const Tool> changeTools();

// The trigger tools' descriptions, in the order tools/list gives them.
inline constexpr std::string_view changeToolDescriptions = R"json([
  {"name": "test_trigger_tool_change", "title": "宣布工具列表变化", "description": "Tell every listener that the tool list changed (notifications/tools/list_changed); the list stays the same.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_trigger_prompt_change", "title": "宣布提示列表变化", "description": "Tell every listener that the prompt list changed (notifications/prompts/list_changed); the list stays the same.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_trigger_resource_list_change", "title": "宣布资源列表变化", "description": "Tell every listener that the resource list changed (notifications/resources/list_changed); the list stays the same.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "test_trigger_resource_update", "title": "更新被监视的资源", "description": "Change test://watched-resource to its next version and tell its subscribers (notifications/resources/updated).",
   "inputSchema": {"type": "object", "properties": {}}}
])json";

// The watched resource, as resources/list gives it.
inline constexpr std::string_view changeResources = R"json([
  {"uri": "test://watched-resource", "name": "watched-resource", "title": "被监视的资源", "description": "A text that changes on each call of test_trigger_resource_update: subscribe to it to hear when.", "mimeType": "text/plain"}
])json";

// The watched resource's version: 1 until it first changes.
std::uint64_t watchedVersion();

// resources/read of the watched resource ("version N"); nothing for any other uri. A modern read
// is stale at once (ttlMs 0): a client that caches it asks again, or hears of the next version.
std::optional<Answer> readWatched(std::string_view uri, Era era);

}  // namespace mcpdemo::tools
