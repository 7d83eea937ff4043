// The MCP methods answered on the reading task, registered into the core's method table: the
// initialize handshake, discovery, tool paging, resources and prompts, over a catalogue (the
// default one or the full one: sections.hpp) loaded once.
//
// A Catalogue is fixed once loaded and shared by every Server of the process; everything here is
// a plain function of it and of the request, callable from any task.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/valid.hpp"
#include "server/revisions.hpp"
#include "server/server.hpp"
#include "server/tasks.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::methods {

struct Section;

struct Catalogue {
  CatalogueKind kind = CatalogueKind::Spec;
  std::span<const Section* const> sections;  // in order: the default catalogue's first
  std::vector<tools::Tool> toolTable;        // the sections' tools, which tools/call looks names up in
  std::vector<json::Valid> tools;            // the tool descriptions, in the order tools/list gives them
  std::vector<std::string> toolNames;        // their names, in the same order
  json::Valid resources = json::Valid::null();
  json::Valid resourceTemplates = json::Valid::null();
  json::Valid prompts = json::Valid::null();
  std::vector<std::string> promptNames;   // the names of the prompts, in order
  std::vector<std::string> templateUris;  // the uriTemplates of the resource templates, in order
  // What the sections can change: what the process's Subscribers offer.
  Offer changes;
  // The texts of the lists joined from several sections, which the lists above point into.
  std::vector<std::shared_ptr<const std::string>> joined;
};

// Checks and joins the sections of the catalogue `kind`. Fails with a diagnostic when a list does
// not decode, a tool has no description or no code, or two tools share a name: an internal fault,
// for which the entry ends the process with status 2.
std::expected<Catalogue, std::string> loadCatalogue(CatalogueKind kind = CatalogueKind::Spec);
// The same for the sections given (sectionsOf(kind) above; others in tests), which outlive it.
std::expected<Catalogue, std::string> loadCatalogue(CatalogueKind kind, std::span<const Section* const> sections);

// The handlers of a Server: every method answered on the reading task, over `catalogue` (which
// outlives them), and `startToolCall` for tools/call.
Handlers handlers(const Catalogue& catalogue, Handlers::CallStarter startToolCall);

// completion/complete: the suggestions of the catalogue's sections for an argument of one of its
// prompts or resource templates whose value begins with the value given, ignoring ASCII case.
Answer complete(const Catalogue& catalogue, const MethodRequest& request);

// Serves the Tasks extension over `store` (which outlives the handlers): registers tasks/get,
// tasks/update and tasks/cancel, and a tool-call starter over the catalogue's tools whose calls make
// their tasks in the store. For a catalogue with tools that run as tasks.
void serveTasks(Handlers& h, TaskStore& store, const Catalogue& catalogue, tools::Exit exit);

// One page of tools/list: three tools from the position that "cursor" gives.
Answer toolsPage(const Catalogue& catalogue, json::Valid params);

}  // namespace mcpdemo::methods
