// The tasks section of the full catalogue (the tools that run as tasks), and tasks/get,
// tasks/update and tasks/cancel: the task store's answers, for clients that declared the Tasks
// extension.
#include "methods/methods.hpp"
#include "methods/sections.hpp"
#include "server/tasks.hpp"

namespace mcpdemo::methods {

namespace {

// The id of the task that a tasks/* request names, or the error that answers it: a client that did
// not declare the extension on this request may not ask, whatever it did before.
std::expected<std::string, RpcError> taskIdOf(const MethodRequest& r) {
  if (!r.context.tasks) return std::unexpected(errors::missingExtension(kTasksExtension));
  std::optional<std::string> id = r.namedString();
  if (!id) return std::unexpected(errors::missingTaskId());
  return std::move(*id);
}

Answer update(TaskStore& store, const MethodRequest& r) {
  std::expected<std::string, RpcError> id = taskIdOf(r);
  if (!id) return std::unexpected(id.error());
  std::optional<json::Valid> responses = json::find(r.params, "inputResponses");
  if (!responses || !validInputResponses(*responses)) return std::unexpected(errors::badInputResponses());
  return store.update(*id, *responses);
}

}  // namespace

const Section& tasksSection() {
  static const Section section{.tools = tools::taskTools(), .toolDescriptions = tools::taskToolDescriptions};
  return section;
}

void serveTasks(Handlers& h, TaskStore& store, const Catalogue& catalogue, tools::Exit exit) {
  h.startToolCall = tools::starter(std::move(exit), catalogue.toolTable, &store);
  h.answer(Method::GetTask, [&store](const MethodRequest& r) -> Answer {
    std::expected<std::string, RpcError> id = taskIdOf(r);
    return id ? store.get(*id) : std::unexpected(id.error());
  });
  h.answer(Method::UpdateTask, [&store](const MethodRequest& r) { return update(store, r); });
  h.answer(Method::CancelTask, [&store](const MethodRequest& r) -> Answer {
    std::expected<std::string, RpcError> id = taskIdOf(r);
    return id ? store.cancel(*id) : std::unexpected(id.error());
  });
}

}  // namespace mcpdemo::methods
