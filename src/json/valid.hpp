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
#include <utility>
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

// N optional Valid texts that own their bytes, together: inside the object when they are short
// (a tool call's id and arguments mostly are), else in one allocation. What a tool call keeps of
// its request costs so a few bytes more than the texts.
template <std::size_t N>
class ValidTexts {
 public:
  explicit ValidTexts(const std::array<std::optional<Valid>, N>& texts) {
    std::uint32_t end = 0;
    for (std::size_t i = 0; i < N; ++i) {
      present_[i] = texts[i].has_value();
      end += static_cast<std::uint32_t>(texts[i] ? texts[i]->text().size() : 0);
      ends_[i] = end;
    }
    char* bytes = end <= kInline ? inline_ : (heap_ = new char[end]);
    for (std::size_t i = 0; i < N; ++i)
      if (texts[i]) std::memcpy(bytes + begin(i), texts[i]->text().data(), texts[i]->text().size());
  }
  ValidTexts(ValidTexts&& other) noexcept : ends_(other.ends_), present_(other.present_) {
    if (onHeap()) {
      heap_ = std::exchange(other.heap_, nullptr);
    } else {
      std::memcpy(inline_, other.inline_, kInline);
    }
  }
  ValidTexts(const ValidTexts&) = delete;
  ValidTexts& operator=(const ValidTexts&) = delete;
  ValidTexts& operator=(ValidTexts&&) = delete;
  ~ValidTexts() {
    if (onHeap()) delete[] heap_;
  }

  std::optional<Valid> operator[](std::size_t i) const {
    if (!present_[i]) return std::nullopt;
    return Valid(std::string_view((onHeap() ? heap_ : inline_) + begin(i), ends_[i] - begin(i)));
  }

  // The bytes of the texts together.
  std::size_t size() const { return ends_[N - 1]; }

  // Forgets text i, and the memory it took: the others move to an allocation of their own size.
  void drop(std::size_t i) {
    std::array<std::optional<Valid>, N> rest;
    for (std::size_t j = 0; j < N; ++j)
      if (j != i) rest[j] = (*this)[j];
    ValidTexts kept(rest);
    // The bytes of the union hold either form, inline texts or the pointer: swapped whole.
    char bytes[kInline];
    std::memcpy(bytes, inline_, kInline);
    std::memcpy(inline_, kept.inline_, kInline);
    std::memcpy(kept.inline_, bytes, kInline);
    std::swap(ends_, kept.ends_);
    std::swap(present_, kept.present_);
  }

 private:
  static constexpr std::size_t kInline = 24;
  std::uint32_t begin(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  bool onHeap() const { return ends_[N - 1] > kInline; }

  union {
    char inline_[kInline];
    char* heap_;
  };
  std::array<std::uint32_t, N> ends_{};
  std::array<bool, N> present_{};
};

}  // namespace mcpdemo::json
