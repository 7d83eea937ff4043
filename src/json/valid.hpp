// Validated JSON text: the type that functions needing valid input take.
//
// A Valid is a view of bytes that the reader found to be exactly one JSON value (JSON white space
// around it allowed), or a part of such a text that the reader handed out: a member's value, an
// element. Only the reader makes one, so nothing that takes a Valid checks its input again.
// ValidString owns a copy. Plain data; any task.
#pragma once

#include <string>
#include <string_view>

namespace mcpdemo::json {

class Reader;  // the reader's internals, the only maker of Valid texts (reader.cpp)

class Valid {
 public:
  // Texts that are valid by construction.
  static Valid null() { return Valid("null"); }
  static Valid emptyObject() { return Valid("{}"); }

  std::string_view text() const { return text_; }

 private:
  friend class Reader;
  friend class ValidString;
  explicit Valid(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// A Valid text that owns its bytes, for a text that must outlive the line it came from.
class ValidString {
 public:
  explicit ValidString(Valid v) : text_(v.text()) {}
  Valid view() const { return Valid(text_); }

 private:
  std::string text_;
};

}  // namespace mcpdemo::json
