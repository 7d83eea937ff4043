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

// N optional Valid texts that own their bytes, together: inside the object when they are short (a
// tool call's id and arguments mostly are), else in one allocation of their size. What a tool call
// keeps of its request costs so a few bytes more than the texts.
template <std::size_t N>
class ValidTexts {
 public:
  explicit ValidTexts(const std::array<std::optional<Valid>, N>& texts) {
    std::uint32_t end = 0;
    for (std::size_t i = 0; i < N; ++i) {
      end += static_cast<std::uint32_t>(texts[i] ? texts[i]->text().size() : 0);
      ends_[i] = end;
    }
    if (end > kInline) heap_ = std::make_unique_for_overwrite<char[]>(end);
    char* bytes = heap_ ? heap_.get() : inline_.data();
    for (std::size_t i = 0; i < N; ++i)
      if (texts[i]) std::memcpy(bytes + begin(i), texts[i]->text().data(), texts[i]->text().size());
  }

  std::optional<Valid> operator[](std::size_t i) const {
    if (ends_[i] == begin(i)) return std::nullopt;  // a valid text is never empty
    return Valid(std::string_view((heap_ ? heap_.get() : inline_.data()) + begin(i), ends_[i] - begin(i)));
  }

  // The bytes of the texts together.
  std::size_t size() const { return ends_[N - 1]; }

  // Forgets text i, and the memory it took: the others move to where their own size puts them.
  void drop(std::size_t i) {
    std::array<std::optional<Valid>, N> rest;
    for (std::size_t j = 0; j < N; ++j)
      if (j != i) rest[j] = (*this)[j];
    *this = ValidTexts(rest);
  }

 private:
  static constexpr std::size_t kInline = 24;
  std::uint32_t begin(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  std::array<char, kInline> inline_{};  // the texts, when they fit
  std::unique_ptr<char[]> heap_;      // the texts, when they do not
  std::array<std::uint32_t, N> ends_{};  // where each text ends; an absent one takes no bytes
};

}  // namespace mcpdemo::json
