// Validated JSON text: the type that functions needing valid input take.
//
// A Valid is a view of bytes that the reader found to be exactly one JSON value (JSON white space
// around it allowed), or a part of such a text that the reader handed out: a member's value, an
// element. Only the reader makes one, so nothing that takes a Valid checks its input again.
// ValidString owns a copy. Plain data; any task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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
  template <std::size_t N>
  friend class ValidTexts;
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

// N optional Valid texts that own their bytes, together in one string: inside the object when they
// are short (a tool call's id mostly is), else in one allocation of their size. What a tool call
// keeps of its request costs so a few bytes more than the texts.
template <std::size_t N>
class ValidTexts {
  static_assert(N <= 8, "presence is kept as the bits of one byte");

 public:
  explicit ValidTexts(const std::array<std::optional<Valid>, N>& texts) {
    std::size_t size = 0;
    for (const std::optional<Valid>& text : texts) size += text ? text->text().size() : 0;
    bytes_.reserve(size);
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i]) {
        bytes_ += texts[i]->text();
        present_ |= static_cast<std::uint8_t>(1u << i);
      }
      ends_[i] = static_cast<std::uint32_t>(bytes_.size());
    }
  }

  std::optional<Valid> operator[](std::size_t i) const {
    if (!(present_ & (1u << i))) return std::nullopt;
    return Valid(std::string_view(bytes_).substr(begin(i), ends_[i] - begin(i)));
  }

  // The bytes of the texts together.
  std::size_t size() const { return bytes_.size(); }

  // Forgets text i, and the memory it took: the others keep only what they need.
  void drop(std::size_t i) {
    std::uint32_t length = ends_[i] - begin(i);
    bytes_.erase(begin(i), length);
    bytes_.shrink_to_fit();
    for (std::size_t j = i; j < N; ++j) ends_[j] -= length;
    present_ &= static_cast<std::uint8_t>(~(1u << i));
  }

 private:
  std::uint32_t begin(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  std::string bytes_;
  std::array<std::uint32_t, N> ends_{};  // where each text ends in bytes_
  std::uint8_t present_ = 0;             // bit i: text i is present
};

}  // namespace mcpdemo::json
