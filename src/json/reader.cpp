// The JSON reader: validation, reading in place, and parsing into a Value.
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "json/utf8.hpp"

namespace mcpdemo::json {

// The only maker of Valid texts: every text it wraps has been validated, or is a part of one.
class Reader {
 public:
  static Valid make(std::string_view text) { return Valid(text); }
  static bool validText(std::string_view text, Index* index);
  class Validator;
};

namespace detail {

std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
  unsigned c0 = at(0);
  if (c0 < 0x80) return 1;
  if (in(c0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(c0, 0xE0, 0xEF)) {
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c0, 0xF0, 0xF4)) {
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace detail

namespace {

using detail::isWhite;
using detail::kReplacement;


constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Scanning the inside of strings eight bytes at a time. Each flag function sets the high bit of
// every byte of a word that it flags; the lowest flagged byte is always exact (a borrow may flag
// bytes above it falsely), so the first flagged byte of a word is found exactly.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t flagZero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr std::uint64_t flagByte(std::uint64_t w, unsigned char c) { return flagZero(w ^ (kOnes * c)); }
constexpr std::uint64_t flagBelow(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }  // n <= 0x80

// The first position at or after `pos` in `s` whose byte `flags` flags in a word, or `stops` alone;
// the two must agree. Words are read in memory order, which is the order of the bytes from the lowest
// up only on a little-endian machine: elsewhere every byte is taken alone.
template <class Flags, class Stops>
std::size_t runEnd(std::string_view s, std::size_t pos, Flags flags, Stops stops) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; pos + 8 <= s.size(); pos += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + pos, 8);
      if (std::uint64_t m = flags(w)) return pos + static_cast<std::size_t>(std::countr_zero(m)) / 8;
    }
  }
  while (pos < s.size() && !stops(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

// The end of the run of bytes a string may hold as they are (all but the quote, the reverse solidus
// and the control characters).
std::size_t plainEnd(std::string_view s, std::size_t pos) {
  return runEnd(
      s, pos, [](std::uint64_t w) { return flagByte(w, '"') | flagByte(w, '\\') | flagBelow(w, 0x20); },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
}

// The end of the run of bytes a string may hold as they are that are ASCII, so that the string
// decodes to itself as far as it goes.
std::size_t plainAsciiEnd(std::string_view s, std::size_t pos) {
  return runEnd(
      s, pos,
      [](std::uint64_t w) { return flagByte(w, '"') | flagByte(w, '\\') | flagBelow(w, 0x20) | (w & kHighs); },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; });
}

// The end of the run of ASCII bytes other than the reverse solidus: text that decodes to itself.
std::size_t asIsEnd(std::string_view s, std::size_t pos) {
  return runEnd(
      s, pos, [](std::uint64_t w) { return flagByte(w, '\\') | (w & kHighs); },
      [](unsigned char c) { return c == '\\' || c >= 0x80; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::size_t skipWhite(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isWhite(text[pos])) ++pos;
  return pos;
}

// The end of the string token whose opening quote is at `pos` in a valid text: the first quote
// after it that an even number of reverse solidi precede.
std::size_t skipString(std::string_view text, std::size_t pos) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = begin + pos + 1;
  for (;;) {
    auto q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!q) return text.size();
    const char* run = q;
    while (run[-1] == '\\') --run;  // the opening quote stops the run
    if ((q - run) % 2 == 0) return static_cast<std::size_t>(q - begin) + 1;
    p = q + 1;
  }
}

// The bytes that matter when skipping a container: quotes, openers and closers.
enum ByteClass : unsigned char { kOther, kQuote, kOpen, kClose };
constexpr std::array<ByteClass, 256> kClasses = [] {
  std::array<ByteClass, 256> t{};
  t['"'] = kQuote;
  t['{'] = t['['] = kOpen;
  t['}'] = t[']'] = kClose;
  return t;
}();

// The end of the value that starts at `pos` in a valid text.
std::size_t skipValue(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return skipString(text, pos);
  if (kClasses[static_cast<unsigned char>(text[pos])] != kOpen) {  // a number or a literal
    while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' && !isWhite(text[pos])) ++pos;
    return pos;
  }
  std::size_t depth = 0;
  while (pos < text.size()) {
    switch (kClasses[static_cast<unsigned char>(text[pos])]) {
      case kOther:
        ++pos;
        break;
      case kQuote:
        pos = skipString(text, pos);
        break;
      case kOpen:
        ++depth;
        ++pos;
        break;
      case kClose:
        ++pos;
        if (--depth == 0) return pos;
        break;
    }
  }
  return pos;
}

// A forward reader over a text that checks every step; used by validation.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  char peek() const { return pos < s.size() ? s[pos] : '\0'; }
  bool atEnd() const { return pos >= s.size(); }
  void white() { pos = skipWhite(s, pos); }
  bool eat(char c) {
    if (peek() != c || atEnd()) return false;
    ++pos;
    return true;
  }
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
  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (!atEnd() && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  // Set by string(true), for a member name: the string holds ASCII alone and no escape, so it
  // decodes to itself.
  bool plain = false;
  bool string(bool tellPlain = false) {
    if (!eat('"')) return false;
    plain = tellPlain;
    while (!atEnd()) {
      pos = plain ? plainAsciiEnd(s, pos) : plainEnd(s, pos);
      if (atEnd()) return false;
      unsigned char c = static_cast<unsigned char>(s[pos++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      plain = false;
      if (c != '\\') continue;  // a byte beyond ASCII
      switch (peek()) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++pos;
          break;
        case 'u':
          if (hex4(s, pos + 1) < 0) return false;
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

// Validation: one forward pass over a text, with an explicit stack of the open containers. With an
// index, it notes each member as its name is read, and where its value ends once it has.
class Reader::Validator {
 public:
  Validator(std::string_view text, Index* index) : sc_{text}, index_(index) {}

  bool run() {
    sc_.white();
    for (;;) {
      switch (value()) {
        case Read::Invalid: return false;
        case Read::Opened: continue;
        case Read::Whole: break;
      }
      // A value ended: close containers until one expects another element, or the text ends.
      for (;;) {
        valueEnded();
        sc_.white();
        if (open_.empty()) return sc_.atEnd();
        bool inObject = open_.back() == '{';
        if (sc_.eat(',')) {
          sc_.white();
          if (inObject && !memberName(false)) return false;
          break;
        }
        if (!sc_.eat(inObject ? '}' : ']')) return false;
        close();
      }
    }
  }

 private:
  enum class Read { Invalid, Whole, Opened };

  // Reads the value that starts here (Whole), or opens the container that starts here, up to where
  // its first element's value starts (Opened).
  Read value() {
    bool ok = true;
    switch (sc_.peek()) {
      case '{':
      case '[': {
        if (open_.size() == kMaxDepth) return Read::Invalid;
        char opener = sc_.s[sc_.pos++];
        sc_.white();
        if (sc_.eat(opener == '{' ? '}' : ']')) return Read::Whole;  // empty
        open_.push_back(opener);
        if (opener == '{' && !memberName(true)) return Read::Invalid;
        return Read::Opened;
      }
      case '"': ok = sc_.string(); break;
      case 't': ok = sc_.literal("true"); break;
      case 'f': ok = sc_.literal("false"); break;
      case 'n': ok = sc_.literal("null"); break;
      default: ok = sc_.number(); break;
    }
    return ok ? Read::Whole : Read::Invalid;
  }

  // Reads a member's name and its colon, up to where its value starts.
  bool memberName(bool first) {
    std::size_t start = sc_.pos;
    if (!sc_.string(index_ != nullptr)) return false;
    std::size_t nameEnd = sc_.pos;
    sc_.white();
    if (!sc_.eat(':')) return false;
    sc_.white();
    if (index_) noteMember(first, start, nameEnd);
    return true;
  }

  // The member whose name token is text[start, nameEnd) becomes the current one of its object: the
  // next of the one before, or, as its object's first, one level below the current member.
  void noteMember(bool first, std::size_t start, std::size_t nameEnd) {
    std::uint32_t position = index_->count_;
    std::uint32_t up = current_;
    if (!first) {
      index_->at(current_).next = position;
      up = index_->at(current_).up;
    }
    auto offset = [](std::size_t at) { return static_cast<std::uint32_t>(at); };
    index_->push({offset(start + 1), offset(nameEnd - start - 2), offset(sc_.pos), offset(sc_.pos), Index::kNone, up,
                  sc_.plain});
    current_ = position;
  }

  void valueEnded() {
    if (index_ && !open_.empty() && open_.back() == '{') index_->at(current_).valueEnd = static_cast<std::uint32_t>(sc_.pos);
  }

  // After the closer of a container that had elements: an object's member is current no more.
  void close() {
    if (index_ && open_.back() == '{') current_ = index_->at(current_).up;
    open_.pop_back();
  }

  Scanner sc_;
  Index* index_;
  std::string open_;  // the open containers, outermost first: '{' or '['
  // With an index: the position of the member whose value is being read, of the innermost object.
  std::uint32_t current_ = Index::kNone;
};

bool Reader::validText(std::string_view text, Index* index) {
  if (index) {
    index->clear();
    if (text.size() >= Index::kNone) index = nullptr;  // offsets must fit
  }
  if (!Validator(text, index).run()) {
    if (index) index->clear();
    return false;
  }
  if (index) index->text_ = text;
  return true;
}

std::optional<Valid> validate(std::string_view text, Index* index) {
  if (!Reader::validText(text, index)) return std::nullopt;
  return Reader::make(text);
}

std::string decodeString(std::string_view token) {
  std::string_view s = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  std::size_t plain = asIsEnd(s, 0);
  if (plain == s.size()) return std::string(s);  // most strings: ASCII without escapes
  std::string out;
  out.reserve(s.size());
  out.append(s, 0, plain);
  for (std::size_t i = plain; i < s.size();) {
    std::size_t run = asIsEnd(s, i);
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
    i += detail::appendCharacter(out, s, i);
  }
  return out;
}

Value::Kind kindOf(Valid v) {
  std::string_view t = v.text();
  std::size_t pos = skipWhite(t, 0);
  switch (t[pos]) {
    case '{': return Value::Kind::Object;
    case '[': return Value::Kind::Array;
    case '"': return Value::Kind::String;
    case 't': return Value::Kind::True;
    case 'f': return Value::Kind::False;
    case 'n': return Value::Kind::Null;
    default: return Value::Kind::Number;
  }
}

std::uint32_t Index::memberNamedAt(std::uint32_t name) const {
  if (count_ > 0 && inline_[0].name == name) return 0;  // the top-level object's first member
  // Members lie in the order of their names in the text, inline_ first, then more_.
  std::span<const Member> members(inline_.data(), std::min<std::size_t>(count_, kInline));
  std::uint32_t base = 0;
  if (count_ > kInline && members.back().name < name) {
    members = more_;
    base = kInline;
  }
  auto found = std::lower_bound(members.begin(), members.end(), name,
                                [](const Member& m, std::uint32_t offset) { return m.name < offset; });
  if (found == members.end() || found->name != name) return kNone;
  return base + static_cast<std::uint32_t>(found - members.begin());
}

MemberReader::MemberReader(Valid object, const Index* index) : text_(object.text()), pos_(skipWhite(text_, 0)) {
  bool isObject = pos_ < text_.size() && text_[pos_] == '{';
  auto address = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
  // Past the opening brace; anything but an object reads as one without members.
  pos_ = isObject ? skipWhite(text_, pos_ + 1) : text_.size();
  if (isObject && index && address(text_.data()) >= address(index->text_.data()) &&
      address(text_.data() + text_.size()) <= address(index->text_.data() + index->text_.size())) {
    // Its first member is the one whose name starts after the quote here, if any.
    index_ = index;
    if (text_[pos_] == '"')
      at_ = index->memberNamedAt(static_cast<std::uint32_t>(text_.data() + pos_ + 1 - index->text_.data()));
  }
}

bool MemberReader::nextInText() {
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  std::size_t nameEnd = skipValue(text_, pos_);
  rawName_ = text_.substr(pos_ + 1, nameEnd - pos_ - 2);
  plainName_ = asIsEnd(rawName_, 0) == rawName_.size();
  std::size_t valueStart = skipWhite(text_, skipWhite(text_, nameEnd) + 1);
  std::size_t valueEnd = skipValue(text_, valueStart);
  value_ = text_.substr(valueStart, valueEnd - valueStart);
  pos_ = skipWhite(text_, valueEnd);
  if (pos_ < text_.size() && text_[pos_] == ',') pos_ = skipWhite(text_, pos_ + 1);
  return true;
}

bool MemberReader::decodedNameIs(std::string_view name) const {
  std::string scratch;
  return decodedName(scratch) == name;
}

std::string_view MemberReader::decodedName(std::string& scratch) const {
  scratch = decodeString(std::string_view(rawName_.data() - 1, rawName_.size() + 2));
  return scratch;
}

Valid MemberReader::value() const { return Reader::make(value_); }

std::optional<Valid> find(Valid object, std::string_view name) {
  std::optional<Valid> found;
  MemberReader members(object);
  while (members.next())
    if (members.is(name)) found = members.value();
  return found;
}

std::optional<std::string> findString(Valid object, std::string_view name) {
  std::optional<Valid> v = find(object, name);
  if (!v || kindOf(*v) != Value::Kind::String) return std::nullopt;
  return decodeString(v->text());
}

std::optional<Valid> findObject(Valid object, std::string_view name) {
  std::optional<Valid> v = find(object, name);
  if (!v || kindOf(*v) != Value::Kind::Object) return std::nullopt;
  return v;
}

std::optional<std::vector<Valid>> elements(Valid array) {
  std::string_view text = array.text();
  std::size_t pos = skipWhite(text, 0);
  if (text[pos] != '[') return std::nullopt;
  std::vector<Valid> out;
  pos = skipWhite(text, pos + 1);
  while (text[pos] != ']') {
    std::size_t end = skipValue(text, pos);
    out.push_back(Reader::make(text.substr(pos, end - pos)));
    pos = skipWhite(text, end);
    if (text[pos] == ',') pos = skipWhite(text, pos + 1);
  }
  return out;
}

namespace detail {

bool isObjectOrNull(Valid text) {
  Value::Kind kind = kindOf(text);
  return kind == Value::Kind::Object || kind == Value::Kind::Null;
}

bool foldEqualsBeyondAscii(std::string_view name, std::string_view field) {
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
  return i == name.size();
}

}  // namespace detail

// Builds a Value from a valid text, keeping the containers under construction on its own stack.
class Parser {
 public:
  static Value run(std::string_view s) {
    struct Frame {
      Value value;
      std::string name;  // the member name under which `value` goes into its parent
    };
    std::vector<Frame> stack;
    std::string name;
    std::size_t pos = skipWhite(s, 0);
    Value done;
    for (;;) {
      Value scalar;
      char c = pos < s.size() ? s[pos] : '\0';
      if (c == '{' || c == '[') {
        stack.push_back(Frame{c == '{' ? Value::object() : Value::array(), std::move(name)});
        pos = skipWhite(s, pos + 1);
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
        std::size_t end = skipValue(s, pos);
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
        name.clear();
        pos = skipWhite(s, pos);
        if (pos < s.size() && s[pos] == ',') {
          pos = skipWhite(s, pos + 1);
          if (parent.kind_ == Value::Kind::Object) pos = readName(s, pos, name);
          break;
        }
        ++pos;  // '}' or ']'
        finish(parent);
        scalar = std::move(parent);
        name = std::move(stack.back().name);
        stack.pop_back();
      }
    }
  }

 private:
  // Reads `"name" :` at pos; returns the position of the value after it.
  static std::size_t readName(std::string_view s, std::size_t pos, std::string& name) {
    std::size_t end = skipValue(s, pos);
    name = decodeString(s.substr(pos, end - pos));
    pos = skipWhite(s, end);
    return skipWhite(s, pos + 1);
  }

  // Sorts an object's members by name; of repeated names, the last one stays.
  static void finish(Value& v) {
    if (v.kind_ != Value::Kind::Object) return;
    auto& m = v.members_;
    std::stable_sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].name == m[i].name) continue;
      if (out != i) m[out] = std::move(m[i]);
      ++out;
    }
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
  }
};

Value parse(Valid text) { return Parser::run(text.text()); }

}  // namespace mcpdemo::json
