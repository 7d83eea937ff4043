// The MCP methods answered on the reading task, registered into the core's method table: the
// initialize handshake, discovery, tool paging, resources and prompts, over the built-in catalogues
// loaded once.
//
// A Catalogue is fixed once loaded and shared by every Server of the process; everything here is
// a plain function of it and of the request, callable from any task.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/valid.hpp"
#include "server/server.hpp"
#include "server/tasks.hpp"

namespace mcpdemo::methods {

struct Catalogue {
  std::vector<json::Valid> tools;      // the tool descriptions, in the order tools/list gives them
  std::vector<std::string> toolNames;  // their names, in the same order
  json::Valid resources = json::Valid::null();
  json::Valid resourceTemplates = json::Valid::null();
  json::Valid prompts = json::Valid::null();
};

// Checks and splits the built-in catalogues. Fails with a diagnostic when one does not decode,
// which is an internal fault: the entry ends the process with status 2.
std::expected<Catalogue, std::string> loadCatalogue();

// The handlers of a Server: every method answered on the reading task, over `catalogue` (which
// outlives them), and `startToolCall` for tools/call.
Handlers handlers(const Catalogue& catalogue, Handlers::CallStarter startToolCall);

// Registers tasks/get, tasks/update and tasks/cancel over `store` (which outlives the handlers):
// what a catalogue with tools that run as tasks adds.
void answerTasks(Handlers& h, TaskStore& store);

// One page of tools/list: three tools from the position that "cursor" gives.
Answer toolsPage(const Catalogue& catalogue, json::Valid params);

}  // namespace mcpdemo::methods
