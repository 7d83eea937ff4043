// Golden transcripts: each file in transcripts/ holds request lines ("> ") and the exact response
// lines expected ("< "), in order; lines starting with "#" are comments. The whole input is sent,
// and standard output must be exactly the expected lines.
//
// The files in transcripts/stepwise/ are played one request at a time: each request line is sent
// once the lines expected before it have come, so the replies of tool tasks, which leave in the
// order the calls finish, come in a fixed order too. Output must end with the last expected line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.hpp"

namespace {

// One request line and the response lines expected after it, before the next request.
struct Step {
  std::string request;
  std::vector<std::string> expected;
};

struct Transcript {
  std::string name;
  std::string input;
  std::vector<std::string> expected;
  std::vector<Step> steps;
};

Transcript load(const std::filesystem::path& file) {
  Transcript t{file.stem().string(), {}, {}, {}};
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("> ")) {
      t.input += line.substr(2) + "\n";
      t.steps.push_back({line.substr(2) + "\n", {}});
    }
    if (line.starts_with("< ")) {
      t.expected.push_back(line.substr(2));
      if (!t.steps.empty()) t.steps.back().expected.push_back(line.substr(2));
    }
  }
  return t;
}

std::vector<std::filesystem::path> transcriptFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

class TranscriptTest : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(TranscriptTest, OutputMatchesLineForLine) {
  Transcript t = load(GetParam());
  Finished f = runServer(t.input);
  EXPECT_EQ(f.status, 0);
  for (std::size_t i = 0; i < std::max(t.expected.size(), f.lines.size()); ++i) {
    std::string want = i < t.expected.size() ? t.expected[i] : "(no line)";
    std::string got = i < f.lines.size() ? f.lines[i] : "(no line)";
    EXPECT_EQ(got, want) << t.name << ", output line " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, TranscriptTest, testing::ValuesIn(transcriptFiles(MCP_TRANSCRIPTS)),
                         [](const auto& info) { return info.param.stem().string(); });

// Plays `t` one request at a time against the server started with `args`.
void playStepwise(const Transcript& t, const std::vector<std::string>& args) {
  ServerProcess server(Launch{}, args);
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    server.write(t.steps[i].request);
    for (const std::string& want : t.steps[i].expected)
      ASSERT_EQ(server.readLine().value_or("(no line)"), want) << t.name << ", after request " << i + 1;
  }
  Finished f = server.finish();
  EXPECT_EQ(f.lines, std::vector<std::string>{}) << t.name << ": lines after the last expected one";
  EXPECT_EQ(f.status, 0);
}

class StepwiseTranscriptTest : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(StepwiseTranscriptTest, OutputMatchesLineForLine) { playStepwise(load(GetParam()), {}); }

INSTANTIATE_TEST_SUITE_P(Golden, StepwiseTranscriptTest,
                         testing::ValuesIn(transcriptFiles(std::filesystem::path(MCP_TRANSCRIPTS) / "stepwise")),
                         [](const auto& info) { return info.param.stem().string(); });

// The files in transcripts/full/stepwise/ are played stepwise against the full catalogue.
class FullTranscriptTest : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(FullTranscriptTest, OutputMatchesLineForLine) { playStepwise(load(GetParam()), {"--catalogue", "full"}); }

INSTANTIATE_TEST_SUITE_P(Golden, FullTranscriptTest,
                         testing::ValuesIn(transcriptFiles(std::filesystem::path(MCP_TRANSCRIPTS) / "full" / "stepwise")),
                         [](const auto& info) { return info.param.stem().string(); });

}  // namespace
