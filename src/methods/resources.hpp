// resources/read and prompts/get: each goes to the sections of the catalogue in turn until one
// knows what the request names. Plain functions of fixed data and the request; any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "methods/methods.hpp"

namespace mcpdemo::methods {

// The contents of the resource `uri`; for a uri that no section knows, -32002 in the legacy era and
// -32602 in the modern one.
Answer readResource(const Catalogue& catalogue, std::string_view uri, const MethodRequest& request);

// The prompt `name`, filled with the request's arguments; -32602 for a prompt that no section has.
Answer getPrompt(const Catalogue& catalogue, std::optional<std::string> name, const MethodRequest& request);

}  // namespace mcpdemo::methods
