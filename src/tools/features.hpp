// The tools of the full catalogue's features section: one content type, one result shape or one
// kind of notification each, under the names that conformance suites call them by.
#pragma once

#include <span>

#include "tools/tools.hpp"

namespace mcpdemo::tools {

// The section's tools, in no particular order.
std::span<const Tool> featureTools();

}  // namespace mcpdemo::tools
