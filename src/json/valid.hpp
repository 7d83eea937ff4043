// Validated JSON text: the type that functions needing valid input take.
//
// A Valid is a view of bytes that the reader found to be exactly one JSON value (JSON white space
// around it allowed), or a part of such a text that the reader handed out: a member's value, an
// element. Only the reader makes one, so nothing that takes a Valid checks its input again.
// ValidString owns a copy. Plain data; any task.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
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

// N optional Valid texts that own their bytes, in one block: what a tool call keeps of its request
// costs one allocation, and a few bytes more than the texts.
template <std::size_t N>
class ValidTexts {
 public:
  explicit ValidTexts(std::array<std::optional<Valid>, N> texts) {
    std::size_t size = 0;
    for (const auto& t : texts) size += t ? t->text().size() : 0;
    bytes_ = std::make_unique_for_overwrite<char[]>(size);
    std::uint32_t end = 0;
    for (std::size_t i = 0; i < N; ++i) {
      present_[i] = texts[i].has_value();
      if (texts[i]) std::memcpy(bytes_.get() + end, texts[i]->text().data(), texts[i]->text().size());
      end += static_cast<std::uint32_t>(texts[i] ? texts[i]->text().size() : 0);
      ends_[i] = end;
    }
  }
  std::optional<Valid> operator[](std::size_t i) const {
    if (!present_[i]) return std::nullopt;
    std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return Valid(std::string_view(bytes_.get() + begin, ends_[i] - begin));
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::array<std::uint32_t, N> ends_{};
  std::array<bool, N> present_{};
};

}  // namespace mcpdemo::json
