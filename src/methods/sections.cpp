// The lists of sections: adding a section to the full catalogue is adding its line.
#include "methods/sections.hpp"

namespace mcpdemo::methods {

std::span<const Section* const> sectionsOf(CatalogueKind kind) {
  static const Section* const spec[] = {&specSection()};
  static const Section* const full[] = {
      &specSection(),
      &featuresSection(),
      &tasksSection(),
      &askingSection(),
      &changesSection(),
  };
  if (kind == CatalogueKind::Full) return full;
  return spec;
}

}  // namespace mcpdemo::methods
