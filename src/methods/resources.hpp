// resources/read and prompts/get. Plain functions of fixed data and the request; any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/valid.hpp"
#include "server/server.hpp"

namespace mcpdemo::methods {

// The contents of demo://readme or of a note demo://notes/<name>; for any other uri, -32002 in the
// legacy era and -32602 in the modern one.
Answer readResource(std::string_view uri, Era era = Era::Legacy);

// The prompt `name` (review, the only one) filled with the arguments "code" (required) and
// "language" of `params`.
Answer getPrompt(std::optional<std::string> name, json::Valid params);

}  // namespace mcpdemo::methods
