// The lists of the features section, held as JSON text like the specification's (catalogue.hpp).
#pragma once

#include <string_view>

namespace mcpdemo::catalogue {

inline constexpr std::string_view featureToolCatalogue = R"json([
  {"name": "test_simple_text", "description": "Return one text content item.",
   "inputSchema": {"type": "object", "properties": {}}}
])json";

}  // namespace mcpdemo::catalogue
