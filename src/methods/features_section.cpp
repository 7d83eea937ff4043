// The features section of the full catalogue: content types, structured output, logging and
// progress, resources of every kind, prompts and completions.
#include "methods/features_catalogue.hpp"
#include "methods/sections.hpp"
#include "tools/features.hpp"

namespace mcpdemo::methods {

const Section& featuresSection() {
  static const Section section{
      .tools = tools::featureTools(),
      .toolDescriptions = catalogue::featureToolCatalogue,
  };
  return section;
}

}  // namespace mcpdemo::methods
