// Golden transcripts: each file in transcripts/ holds request lines ("> ") and the exact response
// lines expected ("< "), in order; lines starting with "#" are comments. The whole input is sent,
// and standard output must be exactly the expected lines.
//
// The files in transcripts/stepwise/ are played one request at a time: each request line is sent
// once the lines expected before it have come, so the replies of tool tasks, which leave in the
// order the calls finish, come in a fixed order too. Output must end with the last expected line.
//
// The files in transcripts/full/stepwise/ are played one request at a time, by a server started
// with --catalogue full.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// A transcript file and the arguments of the server that plays it.
struct Played {
  std::filesystem::path file;
  std::vector<std::string> args;
};

std::vector<Played> played(const std::filesystem::path& folder, const std::vector<std::string>& args = {}) {
  std::vector<Played> out;
  for (const std::filesystem::path& file : transcriptFiles(folder)) out.push_back({file, args});
  return out;
}

const std::vector<std::string> kFull = {"--catalogue", "full"};
const std::filesystem::path kTranscripts = MCP_TRANSCRIPTS;

void PrintTo(const Played& p, std::ostream* os) { *os << p.file.filename().string(); }

std::string nameOf(const testing::TestParamInfo<Played>& info) { return info.param.file.stem().string(); }

class TranscriptTest : public testing::TestWithParam<Played> {};

TEST_P(TranscriptTest, OutputMatchesLineForLine) {
  Transcript t = load(GetParam().file);
  ServerProcess server({}, GetParam().args);
  server.write(t.input);
  Finished f = server.finish();
  EXPECT_EQ(f.status, 0);
  for (std::size_t i = 0; i < std::max(t.expected.size(), f.lines.size()); ++i) {
    std::string want = i < t.expected.size() ? t.expected[i] : "(no line)";
    std::string got = i < f.lines.size() ? f.lines[i] : "(no line)";
    EXPECT_EQ(got, want) << t.name << ", output line " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, TranscriptTest, testing::ValuesIn(played(kTranscripts)), nameOf);

class StepwiseTranscriptTest : public testing::TestWithParam<Played> {};

TEST_P(StepwiseTranscriptTest, OutputMatchesLineForLine) {
  Transcript t = load(GetParam().file);
  ServerProcess server({}, GetParam().args);
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    server.write(t.steps[i].request);
    for (const std::string& want : t.steps[i].expected)
      ASSERT_EQ(server.readLine().value_or("(no line)"), want) << t.name << ", after request " << i + 1;
  }
  Finished f = server.finish();
  EXPECT_EQ(f.lines, std::vector<std::string>{}) << t.name << ": lines after the last expected one";
  EXPECT_EQ(f.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Golden, StepwiseTranscriptTest, testing::ValuesIn(played(kTranscripts / "stepwise")), nameOf);
INSTANTIATE_TEST_SUITE_P(Full, StepwiseTranscriptTest, testing::ValuesIn(played(kTranscripts / "full" / "stepwise", kFull)),
                         nameOf);

}  // namespace
