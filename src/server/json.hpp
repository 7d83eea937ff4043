// JSON reader and writer for the wire format of the server.
//
// The policy, stated once here and relied on by the rest of the code:
// - Reading: a text is valid when it is exactly one RFC 8259 value surrounded only by JSON white
//   space, except that strings may hold bytes that are not valid UTF-8 and objects may repeat a
//   member name. Objects and arrays nest at most kMaxDepth levels, the outermost value being level 1.
//   Nothing here recurses on the depth of its input: validation, parsing, writing and destruction
//   all keep explicit stacks.
// - Decoded strings have their escapes resolved; every byte that is not part of valid UTF-8 and every
//   \u escape that is an unpaired surrogate becomes U+FFFD.
// - Numbers are never converted: a Value holds a number as its decimal text, exactly as written.
// - Objects in a Value keep their members sorted by the bytes of their names; a repeated name keeps
//   the last value. So every object the server writes has sorted members.
// - Writing is compact. Strings escape '"' and '\\'; U+0008, U+0009, U+000A, U+000C, U+000D as
//   \b \t \n \f \r; every other control character as \u00xx (lowercase hex); '<', '>', '&', U+2028
//   and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029; each byte of invalid UTF-8 as U+FFFD.
//   Everything else, solidus and U+007F included, is written as itself. Writing never fails.
// - Raw values (JSON text kept as it was received or stored) are written re-formatted: white space
//   between tokens is dropped, everything else is copied as it stands (escapes, number texts, member
//   order, invalid UTF-8), except that a literal '<', '>', '&', U+2028 or U+2029 inside a string is
//   written as its escape. `compact` does the same without that escaping.
//
// Every function here is pure and may be called from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json {

inline constexpr std::size_t kMaxDepth = 10000;

// True when `text` is exactly one valid JSON value, with only JSON white space around it.
bool valid(std::string_view text);

// The decoded content of a JSON string token, quotes included in `token`. `token` must be a string
// token of a valid text.
std::string decodeString(std::string_view token);

// `raw` (a valid JSON text) with the white space between its tokens removed; an invalid text,
// the empty one included, is returned unchanged.
std::string compact(std::string_view raw);

// The elements of a JSON array as raw texts, or nothing when `text` is not a valid array.
std::optional<std::vector<std::string_view>> rawElements(std::string_view text);

// Walks the members of the object `text` (a valid JSON text). Each member name is matched to one
// of `fields` (lowercase ASCII names): first a field equal to it, otherwise a field equal to it
// under Unicode simple case folding. For every matched member, in order, `assign(index, rawValue)`
// is called with the field's index and the member's value as it stands in `text`; members that
// match nothing are skipped. The literal null sets nothing. Returns false when `text` is neither an
// object nor null, or when `assign` returns false.
template <class Assign>
bool decodeRecord(std::string_view text, std::span<const std::string_view> fields, Assign&& assign);

struct Member;

// A JSON value as the server holds it: params decoded from input, and messages being built for
// output. Move-only, so that a deep value is never copied by accident.
class Value {
 public:
  enum class Kind : unsigned char { Null, False, True, Number, String, Array, Object, Raw };

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value boolean(bool b);
  static Value number(std::string text);
  static Value integer(std::int64_t n);
  static Value string(std::string text);
  // A valid JSON text, written re-formatted as raw values are.
  static Value raw(std::string text);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isObject() const { return kind_ == Kind::Object; }
  // The decoded string, the number's text, or the raw text.
  const std::string& text() const { return text_; }
  // The members of an object, sorted by name; the elements of an array, with empty names.
  std::span<const Member> members() const;

  // The member `name` of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view name) const;
  // The member `name` when it is a string (an object), else nullptr: a member of another type
  // counts as absent.
  const std::string* findString(std::string_view name) const;
  const Value* findObject(std::string_view name) const;
  // Moves the member `name` out of an object, leaving null in its place; null when absent.
  Value take(std::string_view name);
  // Sets the member `name` of an object, replacing a member of the same name.
  Value& set(std::string name, Value v) &;
  Value&& set(std::string name, Value v) &&;
  // Appends an element to an array.
  Value& push(Value v) &;
  Value&& push(Value v) &&;

 private:
  friend class Parser;
  Value(Kind kind, std::string text);
  Kind kind_ = Kind::Null;
  std::string text_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;
  Value value;
};

// Defined here, where Member is complete: some compilers instantiate vector<Member> at once.
inline std::span<const Member> Value::members() const { return members_; }
inline Value&& Value::set(std::string name, Value v) && { return std::move(set(std::move(name), std::move(v))); }
inline Value&& Value::push(Value v) && { return std::move(push(std::move(v))); }

// Parses a valid JSON text (see `valid`) into a Value.
Value parse(std::string_view text);

// Appends the compact encoding of `v` to `out`.
void write(std::string& out, const Value& v);
std::string write(const Value& v);

// Appends `s` as a JSON string token, escaped as the policy above says.
void writeString(std::string& out, std::string_view s);
// Appends the raw value `raw` (a valid JSON text) re-formatted, as a Raw value is written.
void writeRaw(std::string& out, std::string_view raw);

namespace detail {
std::size_t skipWhite(std::string_view text, std::size_t pos);
// The end of the value that starts at `pos` in a valid text.
std::size_t skipValue(std::string_view text, std::size_t pos);
bool foldEquals(std::string_view name, std::string_view lowerAsciiField);
// True when `s` holds only ASCII and no reverse solidus.
bool plainAscii(std::string_view s);
}  // namespace detail

template <class Assign>
bool decodeRecord(std::string_view text, std::span<const std::string_view> fields, Assign&& assign) {
  std::size_t pos = detail::skipWhite(text, 0);
  if (text.substr(pos, 4) == "null") return true;
  if (pos >= text.size() || text[pos] != '{') return false;
  pos = detail::skipWhite(text, pos + 1);
  while (pos < text.size() && text[pos] == '"') {
    std::size_t keyEnd = detail::skipValue(text, pos);
    // Most names are plain ASCII without escapes: their bytes are their decoded text.
    std::string_view name = text.substr(pos + 1, keyEnd - pos - 2);
    std::string decoded;
    if (!detail::plainAscii(name)) name = decoded = decodeString(text.substr(pos, keyEnd - pos));
    std::size_t valueStart = detail::skipWhite(text, detail::skipWhite(text, keyEnd) + 1);
    std::size_t valueEnd = detail::skipValue(text, valueStart);
    std::size_t field = fields.size();
    for (std::size_t i = 0; i < fields.size() && field == fields.size(); ++i)
      if (name == fields[i]) field = i;
    for (std::size_t i = 0; i < fields.size() && field == fields.size(); ++i)
      if (detail::foldEquals(name, fields[i])) field = i;
    if (field < fields.size() && !assign(field, text.substr(valueStart, valueEnd - valueStart)))
      return false;
    pos = detail::skipWhite(text, valueEnd);
    if (pos < text.size() && text[pos] == ',') pos = detail::skipWhite(text, pos + 1);
  }
  return true;
}

}  // namespace json
