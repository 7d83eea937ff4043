// The method table's rows.
#include "server/method_table.hpp"

#include <array>

namespace mcpdemo {

namespace {

// Fields are positional, and trailing ones left out take MethodRow's defaults. The {} before a
// final true leaves the named member empty, so readParams captures none for that method. A new
// method needs its row at the place of its enumerator's value.
constexpr std::array<MethodRow, kMethodCount> kRows = {{
    {Method::CallTool, "tools/call", Served::Both, Role::StartsCall, "name"},
    {Method::Ping, "ping", Served::Legacy},
    {Method::ListTools, "tools/list", Served::Both, Role::Plain, {}, true},
    {Method::Initialize, "initialize", Served::Legacy, Role::OpensSession},
    {Method::Initialized, "notifications/initialized", Served::Legacy, Role::Initialized},
    {Method::Cancelled, "notifications/cancelled", Served::Both, Role::Cancels},
    {Method::SetLogLevel, "logging/setLevel", Served::Legacy},
    {Method::Discover, "server/discover", Served::Modern, Role::Discovers, {}, true},
    {Method::ListResources, "resources/list", Served::Both, Role::Plain, {}, true},
    {Method::ListResourceTemplates, "resources/templates/list", Served::Both, Role::Plain, {}, true},
    {Method::ReadResource, "resources/read", Served::Both, Role::Plain, "uri", true},
    {Method::ListPrompts, "prompts/list", Served::Both, Role::Plain, {}, true},
    {Method::GetPrompt, "prompts/get", Served::Both, Role::Plain, "name"},
    {Method::Subscribe, "resources/subscribe", Served::Legacy, Role::Subscribes},
    {Method::Unsubscribe, "resources/unsubscribe", Served::Legacy, Role::Unsubscribes},
    {Method::Listen, "subscriptions/listen", Served::Modern, Role::Listens},
    {Method::Complete, "completion/complete", Served::Both},
    {Method::GetTask, "tasks/get", Served::Modern, Role::Plain, "taskId"},
    {Method::UpdateTask, "tasks/update", Served::Modern, Role::Plain, "taskId"},
    {Method::CancelTask, "tasks/cancel", Served::Modern, Role::Plain, "taskId"},
}};

// Each row sits at its method's place.
constexpr bool inOrder() {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (static_cast<std::size_t>(kRows[i].method) != i) return false;
  return true;
}
// Swapping the rows of ping (1) and tools/list (2) stops the build: place 1 would hold a method of
// value 2.
static_assert(inOrder());

}  // namespace

// Matches the exact bytes of the name, case included, and ignores the era: a modern request for
// "ping" still gets its row, and readMessage then compares the row's served with the era before it
// takes the role. The row has static storage, so Inbound can keep the pointer.
const MethodRow* findMethod(std::string_view name) {
  for (const MethodRow& row : kRows)
    if (row.name == name) return &row;
  // For an unknown method readMessage leaves the role Plain.
  return nullptr;
}

}  // namespace mcpdemo
