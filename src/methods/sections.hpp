// The sections of the catalogues. A catalogue is a list of sections: the default catalogue
// is one section alone, the full catalogue that section and the others after it. A section is data:
// its tools (the code and the descriptions), its resources, resource templates and prompts, and the
// functions that read its resources and get its prompts. Loading a catalogue (loadCatalogue)
// joins its sections' lists in order; a request for a resource or a prompt goes to each section in
// turn until one knows it.
//
// Every section is constant, made once; any task.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "server/revisions.hpp"
#include "server/server.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::methods {

// Suggestions for one argument of a prompt or of a resource template, for completion/complete.
struct Completion {
  enum class Ref : unsigned char { Prompt, ResourceTemplate };
  Ref ref;
  std::string_view name;                     // the prompt's name, or the template's uriTemplate
  std::string_view argument;                 // the argument's name
  std::span<const std::string_view> values;  // most relevant first
};

struct Section {
  // The tools' code, looked up by name, and their descriptions as one JSON text (an array), in the
  // order tools/list gives them. Every description names a tool of the table, and every tool has
  // one.
  std::span<const tools::Tool> tools = {};
  std::string_view toolDescriptions = "[]";
  // resources/list, resources/templates/list and prompts/list: one JSON text (an array) each.
  std::string_view resources = "[]";
  std::string_view resourceTemplates = "[]";
  std::string_view prompts = "[]";
  // resources/read of `uri`, when it is one of the section's resources or matches one of its
  // templates; nothing for any other uri. `request` is the read's, in either era.
  std::optional<Answer> (*read)(std::string_view uri, const MethodRequest& request) = nullptr;
  // prompts/get of the prompt `name`, when the section has it; nothing for any other name.
  std::optional<Answer> (*getPrompt)(std::string_view name, const MethodRequest& request) = nullptr;
  // Suggestions for the arguments of prompts and templates, its own or another section's.
  std::span<const Completion> completions = {};
  // What of the catalogue the section can change while the process runs (its tools change it), which
  // clients may subscribe to; nothing for a section that changes nothing.
  Offer (*changes)() = nullptr;
};

// The sections of a catalogue, in order: the default catalogue's first.
std::span<const Section* const> sectionsOf(CatalogueKind kind);

// The sections, each defined in files of its own.
const Section& specSection();      // the default catalogue: echo ... crash, the readme, review
const Section& featuresSection();  // content types, structured output, logging, progress, completions
const Section& tasksSection();     // the tools that run as tasks (Tasks extension), and greet
const Section& askingSection();    // elicitation, sampling, roots, input_required rounds, requestState
const Section& changesSection();   // the trigger tools and test://watched-resource: subscriptions

}  // namespace mcpdemo::methods
