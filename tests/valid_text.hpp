// Valid texts for unit tests, from literals the test knows to be valid JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

// `text` as a Valid (a view of `text`, which must outlive it); the test fails if it is not valid.
inline mcpdemo::json::Valid valid(const std::string& text) {
  std::optional<mcpdemo::json::Valid> v = mcpdemo::json::validate(text);
  EXPECT_TRUE(v) << "not valid JSON: " << text;
  return v.value_or(mcpdemo::json::Valid::null());
}
