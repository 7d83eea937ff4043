// The tools of the features section.
#include "tools/features.hpp"

namespace mcpdemo::tools {

namespace {

ToolResult simpleText() { return textResult("This is a simple text response for testing.", false); }

constexpr Tool kTools[] = {
    {"test_simple_text", [](const ToolCall&) -> ToolRun { return simpleText(); }},
};

}  // namespace

std::span<const Tool> featureTools() { return kTools; }

}  // namespace mcpdemo::tools
