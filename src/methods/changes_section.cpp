// The section of what changes: the trigger tools and the watched resource (tools/changes.hpp).
#include "methods/sections.hpp"
#include "tools/changes.hpp"

namespace mcpdemo::methods {

namespace {

std::optional<Answer> read(std::string_view uri, const MethodRequest& request) {
  return tools::readWatched(uri, request.context.era);
}

}  // namespace

const Section& changesSection() {
  static const Section section{
      .tools = tools::changeTools(),
      .toolDescriptions = tools::changeToolDescriptions,
      .resources = tools::changeResources,
      .read = read,
      .changes = tools::changesOffer,
  };
  return section;
}

}  // namespace mcpdemo::methods
