// The JSON reader: validation, and reading in place from a validated text.
//
// The reading policy, stated once here and relied on by the rest of the code:
// - A text is valid when it is exactly one RFC 8259 value surrounded only by JSON white space,
//   except that strings may hold bytes that are not valid UTF-8 and objects may repeat a member
//   name. Objects and arrays nest at most kMaxDepth levels, the outermost value being level 1.
//   Nothing here recurses on the depth of its input: validation and parsing keep explicit stacks.
// - Decoded strings have their escapes resolved; every byte that is not part of valid UTF-8 and
//   every \u escape that is an unpaired surrogate becomes U+FFFD.
// - Numbers are never converted: they are read as their decimal text.
// - Input is read where it lies: a member's value is a Valid view of its bytes, so a request costs
//   no tree of its params. Validation may leave an Index of the document, through which any
//   object of it is read again without a second walk over its text.
// - Member names are matched after decoding, and of repeated names the last one counts. A look-up
//   by name (find, MemberReader::is) matches the exact bytes; a record (decodeRecord, which reads
//   the JSON-RPC envelope) matches its lowercase ASCII field names under Unicode simple case
//   folding, so "ID", "Method" and "param\u017F" reach "id", "method" and "params".
//
// Every function here is pure and may be called from any task.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/valid.hpp"
#include "json/value.hpp"

namespace mcpdemo::json {

inline constexpr std::size_t kMaxDepth = 10000;

// What validation saw of one document: every member of every object, in the order of the text,
// each with where its name and value lie, the next member of its object and the member whose value
// holds its object. A MemberReader given the index reads any object of that document from it.
// An index views the text it was made from; it is empty until validation fills it, and stays empty
// for a text too long for its 32-bit offsets (readers then walk the text). The first members lie
// inside it, the rest in one allocation: most messages have a few.
class Index {
 public:
  // Members are written only as validation notes them, and copied only as far as they are noted.
  Index() {}
  Index(const Index& other) { *this = other; }
  Index(Index&& other) noexcept { *this = std::move(other); }
  Index& operator=(const Index& other) {
    assign(other);
    more_ = other.more_;
    return *this;
  }
  Index& operator=(Index&& other) noexcept {
    assign(other);
    more_ = std::move(other.more_);
    if (&other != this) other.clear();
    return *this;
  }

 private:
  friend class Reader;
  friend class MemberReader;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::size_t kInline = 16;
  struct Member {
    std::uint32_t name;      // the offset of the name's first byte, inside the quotes
    std::uint32_t nameSize;  // escapes not resolved
    std::uint32_t value;     // the offset of the value's first byte
    std::uint32_t valueEnd;
    std::uint32_t next;      // the position of its object's next member, or kNone
    std::uint32_t up;        // the position of the member whose value holds its object, or kNone
    bool plainName;          // the name decodes to itself (ASCII, no escape)
  };
  Member& at(std::uint32_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
  const Member& at(std::uint32_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  void assign(const Index& other) {
    text_ = other.text_;
    count_ = other.count_;
    std::copy_n(other.inline_.begin(), std::min<std::size_t>(count_, kInline), inline_.begin());
  }
  void clear() {
    text_ = {};
    count_ = 0;
    more_.clear();
  }
  void push(const Member& m) {
    if (count_ < kInline) inline_[count_] = m;
    else more_.push_back(m);
    ++count_;
  }
  // The position of the member whose name starts at offset `name`; kNone when there is none.
  std::uint32_t memberNamedAt(std::uint32_t name) const;

  std::string_view text_;
  std::uint32_t count_ = 0;
  std::array<Member, kInline> inline_;
  std::vector<Member> more_;
};

// `text` as a Valid when it is exactly one valid JSON value, with only JSON white space around it.
// With `index`, validation also fills it for the text (and empties it when the text is invalid).
std::optional<Valid> validate(std::string_view text, Index* index = nullptr);

// The decoded content of a JSON string; `token` is a valid string token, quotes included.
std::string decodeString(std::string_view token);

// The JSON type of a valid value, from its first byte.
Value::Kind kindOf(Valid v);

// Reads the members of a valid object in order; an object of no members when `object` is not an
// object at all.
class MemberReader {
 public:
  // Reads `object` from `index` when the object is a part of the document indexed there (the index
  // must outlive the reader), and otherwise walks its text.
  explicit MemberReader(Valid object, const Index* index = nullptr);
  // Moves to the next member; false when there is none.
  bool next() {
    if (!index_) return nextInText();
    if (at_ == Index::kNone) return false;
    const Index::Member& m = index_->at(at_);
    rawName_ = std::string_view(index_->text_.data() + m.name, m.nameSize);
    value_ = std::string_view(index_->text_.data() + m.value, m.valueEnd - m.value);
    plainName_ = m.plainName;
    at_ = m.next;
    return true;
  }
  // The current member's name, decoded; `scratch` holds the decoded text when it differs from the
  // bytes as written (most names are plain ASCII without escapes, and cost no copy).
  std::string_view name(std::string& scratch) const { return plainName_ ? rawName_ : decodedName(scratch); }
  // Whether the current member's decoded name is exactly `name`.
  bool is(std::string_view name) const { return plainName_ ? rawName_ == name : decodedNameIs(name); }
  Valid value() const;

 private:
  bool nextInText();
  std::string_view decodedName(std::string& scratch) const;
  bool decodedNameIs(std::string_view name) const;

  const Index* index_ = nullptr;  // when set, the members come from it rather than from text_
  std::uint32_t at_ = Index::kNone;  // from the index: the position of the next member
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view rawName_;
  std::string_view value_;
  bool plainName_ = false;  // rawName_ is known to decode to itself
};

// The value of the last member named `name` in a valid object; nothing when absent, or when
// `object` is not an object.
std::optional<Valid> find(Valid object, std::string_view name);
// The same, when that value is a string (decoded) or an object; a member of another type counts
// as absent.
std::optional<std::string> findString(Valid object, std::string_view name);
std::optional<Valid> findObject(Valid object, std::string_view name);

// The elements of a valid array; nothing when `text` is not an array.
std::optional<std::vector<Valid>> elements(Valid text);

// Decodes a valid object into a record: each member whose name matches one of `fields` (lowercase
// ASCII names) under simple case folding calls `assign(index, value)` with that field's index and
// the member's value, in order; members that match nothing are skipped. The literal null sets
// nothing. Returns false when `text` is neither an object nor null, or when `assign` returns false.
template <class Assign>
bool decodeRecord(Valid text, std::span<const std::string_view> fields, Assign&& assign,
                  const Index* index = nullptr);

// The whole value as a tree (params are read in place; this is for the few values kept whole).
Value parse(Valid text);

namespace detail {
bool isObjectOrNull(Valid text);
bool foldEqualsBeyondAscii(std::string_view name, std::string_view lowerAsciiField);

// True when `name` (a decoded member name) equals `lowerAsciiField` under simple case folding. Of
// the characters beyond ASCII only U+017F and U+212A fold to ASCII letters, each from two or three
// bytes: a name of the field's length matches only as ASCII, and most names differ in length.
inline bool foldEquals(std::string_view name, std::string_view lowerAsciiField) {
  if (name.size() == lowerAsciiField.size()) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lowerAsciiField[i]) return false;
    }
    return true;
  }
  if (name.size() < lowerAsciiField.size() || name.size() > 3 * lowerAsciiField.size()) return false;
  char c = name[0];  // not empty: longer than the field
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return (static_cast<unsigned char>(c) >= 0x80 || c == lowerAsciiField[0]) && foldEqualsBeyondAscii(name, lowerAsciiField);
}
}  // namespace detail

template <class Assign>
bool decodeRecord(Valid text, std::span<const std::string_view> fields, Assign&& assign, const Index* index) {
  if (!detail::isObjectOrNull(text)) return false;
  MemberReader members(text, index);
  std::string scratch;
  while (members.next()) {
    std::string_view name = members.name(scratch);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!detail::foldEquals(name, fields[i])) continue;
      if (!assign(i, members.value())) return false;
      break;
    }
  }
  return true;
}

}  // namespace mcpdemo::json
