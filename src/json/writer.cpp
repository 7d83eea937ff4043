// The JSON writer: compact writing of Values, strings and raw values.
#include "json/writer.hpp"

#include <array>
#include <utility>
#include <vector>

#include "json/lazy.hpp"
#include "json/utf8.hpp"

namespace mcpdemo::json {
namespace {

using detail::isWhite;

// The escapes of the ASCII characters that the writer escapes; empty for the others.
constexpr std::array<std::string_view, 128> kAsciiEscapes = [] {
  std::array<std::string_view, 128> table{};
  constexpr std::string_view kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t c = 0; c < 32; ++c) table[c] = kControls[c];
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  table['<'] = "\\u003c";
  table['>'] = "\\u003e";
  table['&'] = "\\u0026";
  return table;
}();

struct Escape {
  std::string_view text;  // empty: the character is written as itself
  std::size_t length;     // the bytes of the character in the input
};

// The one escape routine of both writers: what the character that starts at s[i] is written as,
// when it is one the policy escapes (an ASCII character of the table above, U+2028, U+2029).
Escape escapeAt(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {kAsciiEscapes[c], 1};
  if (c == 0xE2 && s.substr(i + 1, 2) == "\x80\xA8") return {"\\u2028", 3};
  if (c == 0xE2 && s.substr(i + 1, 2) == "\x80\xA9") return {"\\u2029", 3};
  return {{}, 1};
}

// True for the ASCII bytes that go into a JSON string as they are.
constexpr bool plainAscii(unsigned char c) { return c < 0x80 && kAsciiEscapes[c].empty(); }

// Copies a valid JSON text without the white space between its tokens. With `escape`, the
// characters that the policy escapes inside strings are written escaped ('"', '\\' and control
// characters cannot occur raw inside a valid string).
void reformat(std::string& out, std::string_view raw, bool escape) {
  auto special = [escape](char c) { return escape && (c == '<' || c == '>' || c == '&' || c == '\xE2'); };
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
      if (raw[i] == '"') {
        out += '"';
        ++i;
        break;
      }
      if (raw[i] == '\\') {  // an escape is copied as it stands
        std::size_t n = std::min<std::size_t>(2, raw.size() - i);
        out.append(raw, i, n);
        i += n;
        continue;
      }
      Escape e = escapeAt(raw, i);  // '<', '>', '&', or a character that starts with E2
      if (e.text.empty()) {
        out += raw[i];
        ++i;
      } else {
        out += e.text;
        i += e.length;
      }
    }
  }
}

}  // namespace

std::size_t writeStringPart(std::string& out, std::string_view s, std::size_t from, std::size_t upTo) {
  std::size_t i = from;
  while (i < s.size() && out.size() < upTo) {
    std::size_t run = i;
    std::size_t room = upTo - out.size();
    std::size_t most = room >= s.size() - i ? s.size() : i + room;
    while (run < most && plainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s, i, run - i);
    i = run;
    if (i == s.size() || out.size() >= upTo) break;
    if (!plainAscii(static_cast<unsigned char>(s[i]))) {
      Escape e = escapeAt(s, i);
      if (!e.text.empty()) {
        out += e.text;
        i += e.length;
      } else {
        i += detail::appendCharacter(out, s, i);  // a character beyond ASCII
      }
    }
  }
  return i;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  writeStringPart(out, s);
  out += '"';
}

void writeRaw(std::string& out, Valid raw) { reformat(out, raw.text(), true); }

std::string compact(Valid raw) {
  std::string out;
  out.reserve(raw.text().size());
  reformat(out, raw.text(), false);
  return out;
}

void write(std::string& out, const Value& root, Lazy* pieces) {
  struct Frame {
    const Value* container;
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
      case Value::Kind::Raw: reformat(out, v->text(), true); break;
      case Value::Kind::Encoded: out += v->text(); break;
      case Value::Kind::Lazy:
        if (pieces) {
          pieces->text(std::exchange(out, {}));
          pieces->append(*v->lazyText());
        } else {
          v->lazyText()->appendTo(out);
        }
        break;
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

}  // namespace mcpdemo::json
