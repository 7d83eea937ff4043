// The argument readers, against a table of argument values.
#include "tools/args.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "valid_text.hpp"

namespace {

using namespace mcpdemo;
using namespace mcpdemo::tools;

// Arguments holding one member "k" with the given JSON text.
std::string argsWith(const std::string& valueText) { return "{\"k\":" + valueText + "}"; }

// Runs argString, argNumber and argInt over small tables of JSON values and compares results as
// text. Each row is wrapped into an object with the member "k", parsed by valid, read, and
// flattened by outcome, so that successes and errors fit one expected column. kNoArgs stands for
// the call that passes no such member.
const json::Valid kNoArgs = json::Valid::emptyObject();

// Seventeen significant digits are enough to tell any two doubles apart, so a reader that loses
// the last bit of 1.7976931348623157e308 shows up here. The "error: " prefix keeps a failure from
// looking like a string value.
std::string outcome(const auto& result) {
  if (!result) return "error: " + result.error();
  std::ostringstream s;
  s.precision(17);
  s << *result;
  return s.str();
}

TEST(ArgString, Cases) {
  EXPECT_EQ(outcome(argString(kNoArgs, "k")), "error: missing argument: k");
  struct Case {
    const char* value;
    const char* outcome;
  };
  // An empty string is a value, not a missing argument, and null counts as a wrong type here.
  const Case cases[] = {
      {R"("abc")", "abc"},  {R"("")", ""},
      {"null", "error: k must be a string"}, {"1", "error: k must be a string"},
      {"[]", "error: k must be a string"},   {"{}", "error: k must be a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(argString(valid(argsWith(c.value)), "k")), c.outcome) << c.value;
}

TEST(ArgNumber, Cases) {
  EXPECT_EQ(outcome(argNumber(kNoArgs, "k")), "error: missing argument: k");
  struct Case {
    const char* value;
    const char* outcome;
  };
  // The sign of negative zero has to survive. Overflow is an error that quotes the number as it
  // was written, exponent sign included.
  const Case cases[] = {
      {"1.5", "1.5"},
      {"-0", "-0"},
      {"1e-400", "0"},  // underflow reads as zero, without error
      {"4.9406564584124654e-324", "4.9406564584124654e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e400", "error: numbers::parseDouble: parsing \"1e400\": value out of range"},
      {"-1E+400", "error: numbers::parseDouble: parsing \"-1E+400\": value out of range"},
      {R"("1")", "error: k must be a number"},
      {"null", "error: k must be a number"},
      {"true", "error: k must be a number"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(argNumber(valid(argsWith(c.value)), "k")), c.outcome) << c.value;
}

TEST(ArgInt, Cases) {
  struct Case {
    const char* value;  // nullptr: no member
    const char* outcome;
  };
  // Absent and null both give the default, 3. A fraction or exponent makes a number no integer
  // even when its value is whole, as in 2.0 and 1e1. 2^63-1 still fits 64 signed bits and so fails
  // on the bounds, while 2^63 fails as an integer.
  const Case cases[] = {
      {nullptr, "3"},
      {"null", "3"},
      {"1", "1"},
      {"10", "10"},
      {"0", "error: k must be between 1 and 10"},
      {"-0", "error: k must be between 1 and 10"},
      {"11", "error: k must be between 1 and 10"},
      {"-5", "error: k must be between 1 and 10"},
      {"2.0", "error: k must be an integer"},
      {"1e1", "error: k must be an integer"},
      {"9223372036854775807", "error: k must be between 1 and 10"},
      {"9223372036854775808", "error: k must be an integer"},   // 2^63
      {"-9223372036854775809", "error: k must be an integer"},
      {R"("2")", "error: k must be an integer"},
      {"false", "error: k must be an integer"},
      {"[1]", "error: k must be an integer"},
  };
  for (const Case& c : cases) {
    // A null value pointer would be undefined behaviour in argsWith, so the absent case gets its
    // own empty object.
    std::string args = c.value ? argsWith(c.value) : "{}";
    EXPECT_EQ(outcome(argInt(valid(args), "k", 3, 1, 10)), c.outcome) << (c.value ? c.value : "(absent)");
  }
  // The default is checked against the bounds too.
  EXPECT_EQ(outcome(argInt(kNoArgs, "k", 0, 1, 10)), "error: k must be between 1 and 10");
}

}  // namespace
