// Resources and prompts: the three fixed lists, resources/read and prompts/get.
// Plain functions of fixed data and the request; callable from any task.
#pragma once

#include <string_view>

#include "server/server.hpp"

Answer listResources();
Answer listResourceTemplates();
Answer listPrompts();

// The contents of demo://readme or of a note demo://notes/<name>; -32002 for any other uri.
Answer readResource(std::string_view uri);

// The review prompt filled with the arguments "code" (required) and "language".
Answer getPrompt(const json::Value& params);
