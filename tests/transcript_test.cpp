// Golden transcripts: each file in transcripts/ holds request lines ("> ") and the exact response
// lines expected ("< "), in order. The whole input is sent, and standard output must be exactly the
// expected lines; lines starting with "#" are comments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.hpp"

namespace {

struct Transcript {
  std::string name;
  std::string input;
  std::vector<std::string> expected;
};

Transcript load(const std::filesystem::path& file) {
  Transcript t{file.stem().string(), {}, {}};
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("> ")) t.input += line.substr(2) + "\n";
    if (line.starts_with("< ")) t.expected.push_back(line.substr(2));
  }
  return t;
}

std::vector<std::filesystem::path> transcriptFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(MCP_TRANSCRIPTS))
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

INSTANTIATE_TEST_SUITE_P(Golden, TranscriptTest, testing::ValuesIn(transcriptFiles()),
                         [](const auto& info) { return info.param.stem().string(); });

}  // namespace
