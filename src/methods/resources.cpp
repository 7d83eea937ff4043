// resources/read and prompts/get over the sections of a catalogue.
#include "methods/resources.hpp"

#include "methods/sections.hpp"

namespace mcpdemo::methods {

// Offers the request to the catalogue's sections in order and returns the first filled answer,
// which may itself be an error. The error for an unknown uri or prompt comes only after every
// section has passed.
Answer readResource(const Catalogue& catalogue, std::string_view uri, const MethodRequest& request) {
  for (const Section* section : catalogue.sections)
    if (section->read)
      if (std::optional<Answer> answer = section->read(uri, request)) return std::move(*answer);
  return std::unexpected(request.context.era == Era::Modern ? errors::unknownResource(uri)
                                                            : errors::resourceNotFound(uri));
}

Answer getPrompt(const Catalogue& catalogue, std::optional<std::string> name, const MethodRequest& request) {
  if (name)
    for (const Section* section : catalogue.sections)
      if (section->getPrompt)
        if (std::optional<Answer> answer = section->getPrompt(*name, request)) return std::move(*answer);
  // A request without a name skips the sections and is reported as unknown, with an empty name.
  return std::unexpected(errors::unknownPrompt(name ? *name : ""));
}

}  // namespace mcpdemo::methods
