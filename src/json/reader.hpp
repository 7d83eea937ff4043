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
//   no tree of its params. Looking up a member by name (find) takes the last member of that name,
//   names compared after decoding; decodeRecord matches names as records are decoded (see there).
//
// Every function here is pure and may be called from any task.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/valid.hpp"
#include "json/value.hpp"

namespace mcpdemo::json {

inline constexpr std::size_t kMaxDepth = 10000;

// The members of one object as a walk met them, so that reading the object again takes no second
// walk over its text: validation notes those of a top-level object and of the objects along a path
// inside it (see Notes), note() those of any object. Noted when the object has at most kMax
// members, and otherwise not at all. They view the text.
class Members {
 public:
  static constexpr std::size_t kMax = 8;
  // Nothing is written before a member is noted: every message is read with several of these, and
  // most objects have a few members.
  Members() {}
  Members(const Members& other) { *this = other; }
  Members& operator=(const Members& other) {
    for (std::size_t i = 0; i < other.count_; ++i) std::construct_at(&members_[i], other.members_[i]);
    count_ = other.count_;
    whole_ = other.whole_;
    object_ = other.object_;
    return *this;
  }
  ~Members() {}

  // True when every member of `object` is noted here: it is the very object they were noted from.
  bool of(Valid object) const {
    return whole_ && object_.data() == object.text().data() && object_.size() == object.text().size();
  }

 private:
  friend class Reader;
  friend class MemberReader;
  friend void note(Valid object, Members& into);
  struct Member {
    std::string_view rawName;  // between the quotes, escapes not resolved
    std::string_view value;
    bool plainName;            // known to decode to itself
  };
  void add(const Member& member) { std::construct_at(&members_[count_++], member); }
  union {
    std::array<Member, kMax> members_;  // the first count_ made, the others not
  };
  std::size_t count_ = 0;
  bool whole_ = false;
  std::string_view object_;  // the object noted, when whole
};

// Notes the members of a valid object in `into`, which forgets what it held; none, and not whole,
// when `object` is not an object.
void note(Valid object, Members& into);

// What validation notes as it goes: the members of a top-level object, and those of the objects
// along a path from it: the value of its member named path[0].name, then the value of that one's
// member named path[1].name (names as written, escapes not resolved; of repeated names, the last
// such object's). A JSON-RPC message is read along such a path: its own members, its params, their
// _meta.
struct Notes {
  static constexpr std::size_t kPath = 2;
  struct Inner {
    std::string_view name = {};  // none: the path ends before
    Members members = {};
  };
  Members top = {};
  std::array<Inner, kPath> path = {};
};

// `text` as a Valid when it is exactly one valid JSON value, with only JSON white space around it.
// With `notes`, validation also notes what Notes says.
std::optional<Valid> validate(std::string_view text, Notes* notes = nullptr);

// The decoded content of a JSON string; `token` is a valid string token, quotes included.
std::string decodeString(std::string_view token);

// The JSON type of a valid value, from its first byte.
Value::Kind kindOf(Valid v);

// Reads the members of a valid object in order; an object of no members when `object` is null or
// not an object at all.
class MemberReader {
 public:
  explicit MemberReader(Valid object);
  // The same object, read from `noted` when that holds its members (Members::of; it must outlive
  // the reader), and otherwise from its text.
  MemberReader(Valid object, const Members* noted);
  // Moves to the next member; false when there is none.
  bool next();
  // The current member's name, decoded; `scratch` holds the decoded text when it differs from the
  // bytes as written (most names are plain ASCII without escapes, and cost no copy).
  std::string_view name(std::string& scratch) const;
  Valid value() const;

 private:
  friend void note(Valid object, Members& into);
  const Members* noted_ = nullptr;  // when set, the members come from it rather than from text_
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

// Decodes a valid object into a record. Each member name is matched to one of `fields` (lowercase
// ASCII names): first a field equal to it, otherwise a field equal to it under Unicode simple case
// folding. For every matched member, in order, `assign(index, value)` is called with the field's
// index and the member's value; members that match nothing are skipped. The literal null sets
// nothing. Returns false when `text` is neither an object nor null, or when `assign` returns false.
template <class Assign>
bool decodeRecord(Valid text, std::span<const std::string_view> fields, Assign&& assign);
// The same over members read already, from an object.
template <class Assign>
bool decodeRecord(MemberReader members, std::span<const std::string_view> fields, Assign&& assign);

// The whole value as a tree (params are read in place; this is for the few values kept whole).
Value parse(Valid text);

namespace detail {
bool isObjectOrNull(Valid text);
// True when `name` (a decoded member name) equals `lowerAsciiField` under simple case folding.
bool foldEquals(std::string_view name, std::string_view lowerAsciiField);
}  // namespace detail

template <class Assign>
bool decodeRecord(Valid text, std::span<const std::string_view> fields, Assign&& assign) {
  if (!detail::isObjectOrNull(text)) return false;
  return decodeRecord(MemberReader(text), fields, std::forward<Assign>(assign));
}

template <class Assign>
bool decodeRecord(MemberReader members, std::span<const std::string_view> fields, Assign&& assign) {
  while (members.next()) {
    std::string scratch;
    std::string_view name = members.name(scratch);
    std::size_t field = fields.size();
    for (std::size_t i = 0; i < fields.size() && field == fields.size(); ++i)
      if (name == fields[i]) field = i;
    for (std::size_t i = 0; i < fields.size() && field == fields.size(); ++i)
      if (detail::foldEquals(name, fields[i])) field = i;
    if (field < fields.size() && !assign(field, members.value())) return false;
  }
  return true;
}

}  // namespace mcpdemo::json
