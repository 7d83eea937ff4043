// Loading a catalogue from its sections: the lists joined in order, and the faults of a section
// that would otherwise show only when a client asks (a tool listed without code, code never
// listed, two tools of one name) refused at start.
#include "methods/sections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "methods/methods.hpp"

namespace {

using namespace mcpdemo;
using methods::Section;

// Serves as the code of each tool below; the tests compare names, lists and errors, never what a
// tool returns.
tools::ToolRun nothing(const tools::ToolCall&) { return tools::textResult("", false); }

constexpr tools::Tool kA[] = {{"a", nothing}};
constexpr tools::Tool kB[] = {{"b", nothing}};
constexpr tools::Tool kAB[] = {{"a", nothing}, {"b", nothing}};

constexpr std::string_view kDescribeA = R"([{"name": "a", "inputSchema": {}}])";
constexpr std::string_view kDescribeB = R"([{"name": "b", "inputSchema": {}}])";

// One resource here and two in the next section, so a lost or swapped list shows in the joined
// result. Neither section sets resource templates, and only this one has prompts.
const Section kSectionA{.tools = kA, .toolDescriptions = kDescribeA, .resources = R"([{"uri": "x://1"}])",
                        .prompts = R"([{"name": "p"}])"};
const Section kSectionB{.tools = kB, .toolDescriptions = kDescribeB, .resources = R"([{"uri": "x://2"}, {"uri": "x://3"}])"};

TEST(Sections, JoinTheirListsInOrder) {
  const Section* sections[] = {&kSectionA, &kSectionB};
  auto c = methods::loadCatalogue(CatalogueKind::Full, sections);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->toolNames, (std::vector<std::string>{"a", "b"}));
  // Compared in compact form, so the space after the colon in the sections' own text does not
  // matter.
  EXPECT_EQ(json::compact(c->resources), R"([{"uri":"x://1"},{"uri":"x://2"},{"uri":"x://3"}])");
  // With no section giving templates, the joined list must still be a JSON array.
  EXPECT_EQ(json::compact(c->resourceTemplates), "[]");
  EXPECT_EQ(c->promptNames, (std::vector<std::string>{"p"}));
}

TEST(Sections, FaultsAreRefusedAtStart) {
  struct Case {
    std::string what;
    std::vector<Section> sections;
    std::string error;
  };
  // In the third case the tool a has both two descriptions and two pieces of code, so the expected
  // text also fixes which fault is reported: the repeated name, not "has no code, or two".
  const Case cases[] = {
      {"a description without code", {{.tools = kA, .toolDescriptions = R"([{"name": "a"}, {"name": "b"}])"}},
       "the built-in tool b has no code, or two"},
      {"code without a description", {{.tools = kAB, .toolDescriptions = kDescribeA}}, "a built-in tool has no description"},
      {"one name in two sections", {{.tools = kA, .toolDescriptions = kDescribeA}, {.tools = kA, .toolDescriptions = kDescribeA}},
       "two built-in tools are named a"},
      {"a description without a name", {{.tools = kA, .toolDescriptions = R"([{"title": "a"}])"}},
       "a built-in tool description has no name"},
      {"a list that is no array", {{.resources = R"({"uri": "x://1"})"}}, "a built-in resource list is not a JSON array"},
      {"a list that does not decode", {{.prompts = "[{"}}, "a built-in prompt list is not a JSON array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const Section*> sections;
    // Must bind by reference: the pointers then refer to the sections held in `cases`, which
    // outlive the load, and not to a loop copy that is gone after each turn.
    for (const Section& s : c.sections) sections.push_back(&s);
    auto loaded = methods::loadCatalogue(CatalogueKind::Full, sections);
    // Stops the test if the load succeeds, since error() may be read only when there is no value.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
}

}  // namespace
