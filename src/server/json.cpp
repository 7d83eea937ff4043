// JSON reader and writer: validation, parsing into Value, compact writing, raw re-formatting.
#include "server/json.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace json {
namespace {

// JSON's own white space and no more: std::isspace would also accept vertical tab and form feed,
// and would depend on the locale.
constexpr bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hex digit in either case, or -1 for any other character; hex4 relies on
// the negative value to fail.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not
// start one (Unicode's table of well-formed byte sequences: no overlong forms, no surrogates).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Past the end it gives 0x100, which lies in none of the ranges below, so a sequence cut short
  // by the end of the text yields 0 without a separate length check.
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  unsigned c0 = at(0);
  if (c0 < 0x80) return 1;
  if (in(c0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(c0, 0xE0, 0xEF)) {
    // Only the second byte has special bounds. After E0 it starts at A0, which rules out overlong
    // forms; after ED it stops at 9F, which rules out surrogates: ED A0 80 would be U+D800 and
    // gives 0.
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c0, 0xF0, 0xF4)) {
    // After F0 the second byte starts at 90, against overlong forms; after F4 it stops at 8F, so
    // nothing above U+10FFFF passes.
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  // Reached for 80 to C1 (stray continuation bytes and overlong leads) and for F5 and above.
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Writes one code point as one to four bytes: U+00E9 takes the second branch and gives C3 A9. It
// does not reject surrogates; decodeString sorts those out before it calls this.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The four hex digits after "\u" at s[i], or -1.
long hex4(std::string_view s, std::size_t i) {
  // Digits cut off by the end of the text fail here, before any is read. Four digits give at most
  // 0xFFFF, so -1 cannot be mistaken for a result.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A forward reader over a text that checks every step; used by validation.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  // At the end this gives '\0', which matches no case in the switches that use it; a NUL byte in
  // the text looks the same, so atEnd is what tells the end.
  char peek() const { return pos < s.size() ? s[pos] : '\0'; }
  bool atEnd() const { return pos >= s.size(); }
  void white() { pos = detail::skipWhite(s, pos); }
  bool eat(char c) {
    if (peek() != c || atEnd()) return false;
    ++pos;
    return true;
  }
  // Does not look at what follows the word. In "trueX" the word matches, and valid then fails
  // because X is neither a comma nor a closing bracket.
  bool literal(std::string_view word) {
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  bool digits() {
    std::size_t start = pos;
    while (!atEnd() && isDigit(s[pos])) ++pos;
    return pos > start;
  }
  // Accepts the longest JSON number at pos and leaves the rest to the caller. For "01" it stops
  // after the zero, and valid refuses the leftover 1.
  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    // A point needs at least one digit after it, so "1." fails.
    if (eat('.') && !digits()) return false;
    if (!atEnd() && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      // At most one sign is taken: in "1e+-5" the plus is eaten, the minus is not, and digits
      // fails on it.
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  // Checks the quotes, the escapes and the absence of raw control characters. It does not check
  // UTF-8 or the pairing of surrogates; decodeString puts U+FFFD where those are wrong.
  bool string() {
    if (!eat('"')) return false;
    while (!atEnd()) {
      // Unsigned, because bytes from 0x80 up could be negative as plain char and would then fail
      // the control character test below.
      unsigned char c = static_cast<unsigned char>(s[pos++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      switch (peek()) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++pos;
          break;
        case 'u':
          if (hex4(s, pos + 1) < 0) return false;
          // pos stands on the 'u', so this steps over it and its four digits.
          pos += 5;
          break;
        default:
          return false;
      }
    }
    return false;
  }
};

}  // namespace

namespace detail {

std::size_t skipWhite(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isWhite(text[pos])) ++pos;
  return pos;
}

// Finds the end of the value at pos without checking it, so the text must be valid already. Both
// kinds of bracket share one depth count, and brackets inside strings are passed over: in
// `[1,"]"],2` the array at 0 ends at 7.
std::size_t skipValue(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '"') {  // the common case, a string: up to its closing quote
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos)
      if (text[pos] == '\\') ++pos;
    return std::min(pos + 1, text.size());
  }
  std::size_t depth = 0;
  bool inString = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (inString) {
      if (c == '\\') {
        // The escaped character is skipped unseen, so an escaped quote does not end the string.
        ++pos;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return pos + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{': case '[':
        ++depth;
        break;
      case '}': case ']':
        // A bracket at depth 0 closes the container around the value, as in `1]`: the scalar ends
        // before it and the bracket is left for the caller.
        if (depth == 0) return pos;
        if (--depth == 0) return pos + 1;
        break;
      case ',': case ' ': case '\t': case '\n': case '\r': case ':':
        if (depth == 0) return pos;
        break;
      default:
        break;
    }
  }
  return pos;
}

// True when the inside of a string token is already its decoded form: without a backslash or a
// byte above 0x7F, decodeString would copy it unchanged.
bool plainAscii(std::string_view s) {
  for (char c : s)
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Compares without regard to case. Only `name` is folded, so `field` must be lower case ASCII; a
// capital letter in it would never match.
bool foldEquals(std::string_view name, std::string_view field) {
  std::size_t i = 0;
  for (char want : field) {
    if (i >= name.size()) return false;
    unsigned char c = static_cast<unsigned char>(name[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      i += 1;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S folds to s
      folded = 's';
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN folds to k
      folded = 'k';
      i += 3;
    } else {
      return false;
    }
    if (folded != want) return false;
  }
  // The bytes taken from `name` differ from the characters matched, so the end is judged by i: a
  // name with anything left over, such as "ids" for "id", does not match.
  return i == name.size();
}

}  // namespace detail

// Walks the text with an explicit stack instead of recursion, so nesting costs no call stack. The
// outer loop stands where a value must start, the inner one where a value has just ended. Empty
// text fails, as number finds no digit.
bool valid(std::string_view text) {
  Scanner sc{text};
  std::string open;  // the stack of containers: '{' or '['
  sc.white();
  for (;;) {
    // A value starts here.
    bool complete = true;
    switch (sc.peek()) {
      case '{':
      case '[': {
        // Checked before the push: kMaxDepth open containers are allowed, one more is refused.
        if (open.size() == kMaxDepth) return false;
        char opener = text[sc.pos++];
        open.push_back(opener);
        sc.white();
        if (sc.eat(opener == '{' ? '}' : ']')) {
          // An empty container is a finished value, so `complete` stays true and the closing loop
          // below runs next.
          open.pop_back();
        } else {
          if (opener == '{') {
            if (!sc.string()) return false;
            sc.white();
            if (!sc.eat(':')) return false;
            sc.white();
          }
          // The container has a first element still to read; go round again without looking for a
          // comma or a closing bracket.
          complete = false;
        }
        break;
      }
      case '"':
        if (!sc.string()) return false;
        break;
      case 't':
        if (!sc.literal("true")) return false;
        break;
      case 'f':
        if (!sc.literal("false")) return false;
        break;
      case 'n':
        if (!sc.literal("null")) return false;
        break;
      default:
        if (!sc.number()) return false;
        break;
    }
    if (!complete) continue;
    // A value ended: close containers until one expects another element.
    for (;;) {
      sc.white();
      // The outermost value has ended; only white space, already skipped, may follow it.
      if (open.empty()) return sc.atEnd();
      bool inObject = open.back() == '{';
      if (sc.eat(',')) {
        // Another element must follow. In `[1,]` the outer loop meets the bracket and fails in
        // number; in `{"a":1,}` the name check below fails.
        sc.white();
        if (inObject) {
          if (!sc.string()) return false;
          sc.white();
          if (!sc.eat(':')) return false;
          sc.white();
        }
        break;
      }
      if (!sc.eat(inObject ? '}' : ']')) return false;
      open.pop_back();
    }
  }
}

// Takes a string token with its quotes, which must not be empty, and returns its text as UTF-8.
// Runs of plain ASCII are copied whole; escapes and other bytes are handled one at a time.
std::string decodeString(std::string_view token) {
  std::string out;
  std::string_view s = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && s[run] != '\\' && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          long cp = hex4(s, i);
          if (cp < 0) break;
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
            long lo = hex4(s, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              appendUtf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00)));
              i += 6;
              break;
            }
          }
          // A surrogate without its partner becomes U+FFFD. Only its own four digits were
          // consumed, so an escape that follows is still decoded by itself.
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            out += kReplacement;
          } else {
            appendUtf8(out, static_cast<char32_t>(cp));
          }
          break;
        }
        default: out += e; break;  // '"', '\\' and '/'
      }
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += kReplacement;
      // Steps a single byte, so that decoding picks up again at the next well-formed sequence; E2
      // 82 cut short gives two replacements.
      i += 1;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

namespace {

// True for the ASCII bytes that go into a JSON string as they are: printable, and not one of the
// characters that the writer escapes.
constexpr bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// Appends `s` as a quoted JSON string. Malformed UTF-8 is replaced, so the result is valid UTF-8
// whatever `s` holds, and no raw line feed gets into it.
void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && plainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s, i, run - i);
    if (run == s.size()) break;
    i = run;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Length(s, i);
      if (n == 0) {
        out += kReplacement;
        i += 1;
      } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    // The cases below each stand for one source byte, so the step is made once here.
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:  // '<', '>', '&' and the other control characters
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

namespace {

// Copies a valid JSON text without the white space between its tokens. With `escapeHtml`, a literal
// '<', '>', '&', U+2028 or U+2029 inside a string is written as its escape.
void reformat(std::string& out, std::string_view raw, bool escapeHtml) {
  // E2 is merely the lead byte of U+2028 and U+2029, and of many other characters; the run stops
  // at it and the branch below looks at the two bytes after it.
  auto special = [escapeHtml](char c) { return escapeHtml && (c == '<' || c == '>' || c == '&' || c == '\xE2'); };
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '"') {  // between strings: drop white space, copy everything else
      std::size_t run = i;
      while (run < raw.size() && raw[run] != '"' && !isWhite(raw[run])) ++run;
      out.append(raw, i, run - i);
      for (i = run; i < raw.size() && isWhite(raw[i]);) ++i;
      continue;
    }
    out += '"';
    ++i;
    while (i < raw.size()) {  // inside a string, up to its closing quote
      std::size_t run = i;
      while (run < raw.size() && raw[run] != '"' && raw[run] != '\\' && !special(raw[run])) ++run;
      out.append(raw, i, run - i);
      i = run;
      if (i == raw.size()) break;
      char c = raw[i];
      if (c == '"') {
        out += '"';
        ++i;
        break;
      }
      if (c == '\\') {  // an escape is copied as it stands
        std::size_t n = std::min<std::size_t>(2, raw.size() - i);
        out.append(raw, i, n);
        i += n;
      } else if (c == '\xE2') {  // U+2028 and U+2029 are escaped; other characters stay
        std::string_view next = raw.substr(i + 1, 2);
        if (next == "\x80\xA8" || next == "\x80\xA9") {
          out += next[1] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 3;
        } else {
          // Another character that begins with E2: its lead byte goes out here, and its other
          // bytes are copied by the next run.
          out += c;
          ++i;
        }
      } else {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        ++i;
      }
    }
  }
}

}  // namespace

// Does not validate: `raw` must be valid JSON, or what is appended will not be either.
void writeRaw(std::string& out, std::string_view raw) { reformat(out, raw, true); }

// Text that is not valid JSON comes back unchanged. Otherwise only white space between tokens
// goes, so the result is never longer than `raw` and the reserve suffices.
std::string compact(std::string_view raw) {
  if (!valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  reformat(out, raw, false);
  return out;
}

// The elements are views into `text`, which must outlive them. An empty array gives an empty
// vector, while invalid text or another kind of value gives nothing. ` [1, {"a":2}]` yields `1`
// and `{"a":2}`.
std::optional<std::vector<std::string_view>> rawElements(std::string_view text) {
  if (!valid(text)) return std::nullopt;
  std::size_t pos = detail::skipWhite(text, 0);
  if (text[pos] != '[') return std::nullopt;
  std::vector<std::string_view> elements;
  pos = detail::skipWhite(text, pos + 1);
  // Validation has promised the closing bracket, so text[pos] needs no bounds check in this loop.
  while (text[pos] != ']') {
    std::size_t end = detail::skipValue(text, pos);
    elements.push_back(text.substr(pos, end - pos));
    pos = detail::skipWhite(text, end);
    if (text[pos] == ',') pos = detail::skipWhite(text, pos + 1);
  }
  return elements;
}

// ---- Value ----

Value::~Value() {
  // Deep values are taken apart from a flat list of members, so that destroying a value nested
  // kMaxDepth levels deep does not recurse.
  if (members_.empty()) return;
  std::vector<Member> doomed = std::move(members_);
  while (!doomed.empty()) {
    Value child = std::move(doomed.back().value);
    doomed.pop_back();
    for (Member& m : child.members_) doomed.push_back(std::move(m));
    // The members left in `child` are moved-from shells. Clearing them lets its destructor return
    // at once instead of starting a loop of its own.
    child.members_.clear();
  }
}

Value::Value(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

Value Value::boolean(bool b) { return Value(b ? Kind::True : Kind::False, {}); }
// The text is not checked, and write puts it out as it stands, so it must be a valid JSON number.
// Keeping the text avoids any loss of precision.
Value Value::number(std::string text) { return Value(Kind::Number, std::move(text)); }
Value Value::string(std::string text) { return Value(Kind::String, std::move(text)); }
// For JSON that is already text; write passes it through writeRaw, so it must be valid.
Value Value::raw(std::string text) { return Value(Kind::Raw, std::move(text)); }
Value Value::array() { return Value(Kind::Array, {}); }
Value Value::object() { return Value(Kind::Object, {}); }

Value Value::integer(std::int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator, hence the end pointer.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return number(std::string(buf, end));
}

namespace {
// Byte order of the names. The sort in Parser::finish uses the same order; if the two differed,
// the binary searches below would miss members.
bool nameLess(const Member& m, std::string_view name) { return m.name < name; }
}  // namespace

// A binary search, which relies on set and Parser::finish keeping members sorted. A member that
// holds null is found; a null pointer means absent, or not an object.
const Value* Value::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameLess);
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

// An absent member and one of another kind give the same null pointer.
const std::string* Value::findString(std::string_view name) const {
  const Value* v = find(name);
  return v && v->isString() ? &v->text_ : nullptr;
}

const Value* Value::findObject(std::string_view name) const {
  const Value* v = find(name);
  return v && v->isObject() ? v : nullptr;
}

// Moves the value out but leaves the member in place, now null, so the order and number of members
// do not change. A second take of the name gives null, as does an absent one.
Value Value::take(std::string_view name) {
  if (kind_ != Kind::Object) return Value();
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameLess);
  return it != members_.end() && it->name == name ? std::exchange(it->value, Value()) : Value();
}

// Inserts at the sorted place that find depends on, or replaces the value of an existing name, so
// names stay unique. The kind is not checked.
Value& Value::set(std::string name, Value v) & {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameLess);
  if (it != members_.end() && it->name == name) {
    it->value = std::move(v);
  } else {
    members_.insert(it, Member{std::move(name), std::move(v)});
  }
  return *this;
}

// Array elements share the Member type with an empty name and keep the order in which they are
// pushed.
Value& Value::push(Value v) & {
  members_.push_back(Member{std::string(), std::move(v)});
  return *this;
}

// Builds a Value from a valid text, keeping the containers under construction on its own stack.
class Parser {
 public:
  // Needs valid text. `name` belongs to the value about to be read; a container that opens takes
  // it into its frame and gives it back when it closes. In `{"a":[1]}` the frame of the array
  // holds "a" while 1 is read.
  static Value run(std::string_view s) {
    struct Frame {
      Value value;
      std::string name;  // the member name under which `value` goes into its parent
    };
    std::vector<Frame> stack;
    std::string name;
    std::size_t pos = detail::skipWhite(s, 0);
    Value done;
    for (;;) {
      Value scalar;
      char c = pos < s.size() ? s[pos] : '\0';
      if (c == '{' || c == '[') {
        stack.push_back(Frame{c == '{' ? Value::object() : Value::array(), std::move(name)});
        pos = detail::skipWhite(s, pos + 1);
        // Not empty: read the first element on the next round, after its name if this is an
        // object.
        if (pos < s.size() && s[pos] != '}' && s[pos] != ']') {
          if (c == '{') pos = readName(s, pos, name);
          continue;
        }
        ++pos;
        finish(stack.back().value);
        scalar = std::move(stack.back().value);
        name = std::move(stack.back().name);
        stack.pop_back();
      } else {
        std::size_t end = detail::skipValue(s, pos);
        std::string_view token = s.substr(pos, end - pos);
        pos = end;
        if (c == '"') {
          scalar = Value::string(decodeString(token));
        } else if (token == "true" || token == "false") {
          scalar = Value::boolean(token == "true");
        } else if (c != 'n') {
          scalar = Value::number(std::string(token));
        }
      }
      // Attach the finished value to its parent, closing every container that ends here.
      for (;;) {
        if (stack.empty()) return scalar;
        Value& parent = stack.back().value;
        parent.members_.push_back(Member{std::move(name), std::move(scalar)});
        // The next element of an array takes `name` as it stands, so it must be empty.
        name.clear();
        pos = detail::skipWhite(s, pos);
        if (pos < s.size() && s[pos] == ',') {
          pos = detail::skipWhite(s, pos + 1);
          if (parent.kind_ == Value::Kind::Object) pos = readName(s, pos, name);
          break;
        }
        ++pos;  // '}' or ']'
        finish(parent);
        // `parent` refers into the stack, so its value and name are moved out before pop_back ends
        // the frame. The closed container is then the finished value to attach one level up.
        scalar = std::move(parent);
        name = std::move(stack.back().name);
        stack.pop_back();
      }
    }
  }

 private:
  // Reads `"name" :` at pos; returns the position of the value after it.
  static std::size_t readName(std::string_view s, std::size_t pos, std::string& name) {
    std::size_t end = detail::skipValue(s, pos);
    name = decodeString(s.substr(pos, end - pos));
    pos = detail::skipWhite(s, end);
    return detail::skipWhite(s, pos + 1);
  }

  // Sorts an object's members by name; of repeated names, the last one stays.
  static void finish(Value& v) {
    if (v.kind_ != Value::Kind::Object) return;
    auto& m = v.members_;
    // The sort must be stable: equal names then stay in text order, and the last of a run is the
    // last in the text. `{"b":1,"a":2,"b":3}` sorts to a2, b1, b3 and keeps a2, b3.
    std::stable_sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].name == m[i].name) continue;
      // Skips moving a member onto itself, which could empty it.
      if (out != i) m[out] = std::move(m[i]);
      ++out;
    }
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
  }
};

// The text must have passed validation; nothing here reports an error.
Value parse(std::string_view text) { return Parser::run(text); }

// Appends to `out` without clearing it. An explicit stack stands in for recursion, as in Parser.
// Members of a parsed object come out in name order, not in the order of the source text.
void write(std::string& out, const Value& root) {
  struct Frame {
    const Value* container;
    // The index of the member being written; it moves on once that member is complete.
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Value::Kind::Null: out += "null"; break;
      case Value::Kind::False: out += "false"; break;
      case Value::Kind::True: out += "true"; break;
      case Value::Kind::Number: out += v->text(); break;
      case Value::Kind::String: writeString(out, v->text()); break;
      case Value::Kind::Raw: writeRaw(out, v->text()); break;
      case Value::Kind::Array:
      case Value::Kind::Object: {
        bool isObject = v->kind() == Value::Kind::Object;
        if (v->members().empty()) {
          out += isObject ? "{}" : "[]";
          break;
        }
        out += isObject ? '{' : '[';
        stack.push_back(Frame{v, 0});
        const Member& first = v->members().front();
        if (isObject) {
          writeString(out, first.name);
          out += ':';
        }
        v = &first.value;
        // Goes back to write the first member; leaving the switch instead would count it as
        // written already.
        continue;
      }
    }
    // `v` is written: move on to the next member of the innermost open container.
    for (;;) {
      if (stack.empty()) return;
      Frame& f = stack.back();
      auto members = f.container->members();
      bool isObject = f.container->kind() == Value::Kind::Object;
      if (++f.next < members.size()) {
        out += ',';
        if (isObject) {
          writeString(out, members[f.next].name);
          out += ':';
        }
        v = &members[f.next].value;
        break;
      }
      // No member is left: close the container, which is itself a written value, and let the loop
      // move on in its parent.
      out += isObject ? '}' : ']';
      stack.pop_back();
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace json
