// The JSON reader and writer, against tables of cases and the public parsing corpus.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "json/lazy.hpp"
#include "json/writer.hpp"
#include "server/server.hpp"
#include "valid_text.hpp"

namespace {

using namespace mcpdemo;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The corpus README decides the i_ files: UTF-16 text and a byte-order mark are not JSON text;
// everything else the implementation may choose is accepted.
bool expectedValid(const std::string& name) {
  if (name.starts_with("y_")) return true;
  if (name.starts_with("n_")) return false;
  return !(name.find("UTF-16") != std::string::npos || name.find("utf16") != std::string::npos ||
           name.find("BOM") != std::string::npos);
}

TEST(JsonCorpus, EveryFileIsClassifiedByItsPrefix) {
  std::filesystem::path dir = std::filesystem::path(MCP_JSON_CORPUS) / "test_parsing";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = readFile(entry.path());
    std::optional<json::Valid> v = json::validate(text);
    EXPECT_EQ(v.has_value(), expectedValid(name)) << name;
    if (v) {
      // What is valid also parses and writes back as valid JSON.
      EXPECT_TRUE(json::validate(json::write(json::parse(*v)))) << name;
    }
    ++files;
  }
  EXPECT_EQ(files, 318);
}

TEST(JsonValid, Cases) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {" ", false},
      {"null", true},
      {" \t\r\n{} \n", true},
      {"{} {}", false},
      {"1 2", false},
      {"01", false},
      {"-0", true},
      {"1.", false},
      {"1e", false},
      {"1E+3", true},
      {"\"\xFF\xFE\"", true},        // invalid UTF-8 inside a string is accepted
      {"\xFF", false},               // but not outside one
      {"\"\\ud800\"", true},         // an unpaired surrogate escape too
      {"\"a\tb\"", false},           // a raw control character is not
      {"{\"a\":1,\"a\":2}", true},   // repeated names are fine
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"\xC2\xA0{}", false},  // Unicode white space is not JSON white space
  };
  for (const Case& c : cases) EXPECT_EQ(json::validate(c.text).has_value(), c.valid) << c.text;
}

TEST(JsonValid, DepthLimitIs10000Levels) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::validate(nest(10000)));
  EXPECT_FALSE(json::validate(nest(10001)));
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  EXPECT_TRUE(json::validate(objects + "1" + std::string(10000, '}')));
  EXPECT_FALSE(json::validate("[" + objects + "1" + std::string(10000, '}') + "]"));
}

TEST(JsonParse, DecodesStringsAndKeepsNumberTexts) {
  const std::string text = R"({"s":"a\u00e9\n\ud83d\ude00\ud800x\udc00\u0000","n":[1.50,1E3,-0],"b":true,"z":null})";
  EXPECT_EQ(json::findString(valid(text), "s").value_or("?"),
            std::string("a\xC3\xA9\n\xF0\x9F\x98\x80\xEF\xBF\xBDx\xEF\xBF\xBD") + std::string(1, '\0'));
  json::Value v = json::parse(valid(text));
  EXPECT_EQ(json::write(*v.find("n")), "[1.50,1E3,-0]");
  EXPECT_EQ(json::write(v), R"({"b":true,"n":[1.50,1E3,-0],"s":"aé\n😀�x�\u0000","z":null})");
}

TEST(JsonParse, InvalidUtf8BecomesOneReplacementPerByte) {
  struct Case {
    const char* what;
    std::string input;  // string content
    std::string decoded;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"lone continuation byte", "\x80", R},
      {"truncated three-byte sequence", "\xE2\x82", R + R},
      {"overlong slash", "\xC0\xAF", R + R},
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"valid four-byte sequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::decodeString("\"" + c.input + "\""), c.decoded);
  }
}

TEST(JsonParse, ObjectsAreSortedAndTheLastRepeatWins) {
  json::Value v = json::parse(valid(R"({"b":1,"a":2,"b":3,"A":4,"é":5,"z":6})"));
  EXPECT_EQ(json::write(v), R"({"A":4,"a":2,"b":3,"z":6,"é":5})");
}

TEST(JsonWrite, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"/\x7F", "\"/\x7F\""},
      {"示例（Zorv）×", "\"示例（Zorv）×\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const Case& c : cases) {
    std::string out;
    json::writeString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, RawValuesAreReformatted) {
  struct Case {
    std::string raw;
    std::string written;  // inside an outgoing message
    std::string compacted;
  };
  const Case cases[] = {
      {" [ 1 , 2.50 , -0 , 1E3 ] ", "[1,2.50,-0,1E3]", "[1,2.50,-0,1E3]"},
      {R"({ "b" : 1 , "a" : 2 , "b" : 3 })", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {R"("a b\u0041\"<&>")", R"("a b\u0041\"\u003c\u0026\u003e")", R"("a b\u0041\"<&>")"},
      {"\"\xE2\x80\xA8\xFF\"", "\"\\u2028\xFF\"", "\"\xE2\x80\xA8\xFF\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(json::Value::raw(valid(c.raw))), c.written) << c.raw;
    EXPECT_EQ(json::compact(valid(c.raw)), c.compacted) << c.raw;
  }
}

// A lazy text makes the bytes of the text written whole, however its windows cut it: escapes,
// characters beyond ASCII and invalid bytes at the edges of windows and of repeats included.
TEST(JsonLazy, EveryWindowMakesTheBytesOfTheWholeText) {
  const std::string strings[] = {
      "<<>&", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "示例×é", "x\xFF\xE2\x80", "\xE2\x80\xA8", "\"\\\n\x01", "", "plain",
  };
  for (const std::string& s : strings) {
    for (std::size_t times : {1, 2, 5}) {
      std::string joined;
      for (std::size_t i = 0; i < times; ++i) joined += (i ? " " : "") + s;
      std::string expected;
      json::writeString(expected, joined);
      json::Lazy lazy;
      lazy.text("\"").escaped(std::make_shared<const std::string>(s), times, " ").text("\"");
      SCOPED_TRACE(testing::Message() << testing::PrintToString(s) << " x" << times);
      EXPECT_EQ(lazy.size(), expected.size());
      EXPECT_EQ(lazy.whole(), expected);
      for (std::size_t window : {1, 2, 5, 7, 64}) {
        std::string made;
        json::Lazy::Cursor cursor(lazy);
        while (!cursor.done()) {
          std::string piece;
          cursor.next(piece, window);
          ASSERT_FALSE(piece.empty());
          ASSERT_LE(piece.size(), window + 5) << "a window holds one character or escape beyond its size at most";
          made += piece;
        }
        EXPECT_EQ(made, expected) << "window " << window;
      }
    }
  }
}

// Written within a Value, a lazy value moves to the pieces, or is written whole without them.
TEST(JsonLazy, AValueHoldingOneIsWrittenInPiecesOrWhole) {
  json::Lazy token;
  token.text("\"").escaped(std::make_shared<const std::string>("<t>")).text("\"");
  auto message = [&] { return json::Value::object().set("a", json::Value::integer(1)).set("t", json::Value::lazy(token)); };
  const std::string whole = R"({"a":1,"t":"\u003ct\u003e"})";
  EXPECT_EQ(json::write(message()), whole);
  std::string tail;
  json::Lazy pieces;
  json::write(tail, message(), &pieces);
  pieces.text(tail);
  EXPECT_EQ(pieces.whole(), whole);
  json::Lazy none;
  std::string all;
  json::write(all, json::Value::object().set("a", json::Value::integer(1)), &none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all, R"({"a":1})");
}

TEST(JsonValue, DeepValuesAreParsedWrittenAndDestroyedWithoutRecursion) {
  std::string objects;
  for (std::size_t i = 0; i < json::kMaxDepth - 1; ++i) objects += "{\"k\":";
  std::string text = objects + "[]" + std::string(json::kMaxDepth - 1, '}');
  json::Value v = json::parse(valid(text));
  EXPECT_EQ(json::write(v), text);
}

TEST(DecodeRecord, MatchesFieldsByCaseFolding) {
  struct Case {
    const char* what;
    std::string text;
    std::string id;      // the raw ID, "" when unset
    std::string method;  // "(none)" when unset
    bool ok;
  };
  const Case cases[] = {
      {"plain", R"({"id":1,"method":"ping"})", "1", "ping", true},
      {"any case", R"({"ID":2,"METHOD":"a","Params":{}})", "2", "a", true},
      {"long s folds to s", "{\"id\":3,\"method\":\"a\",\"param\xC5\xBF\":[]}", "3", "a", true},
      {"last repeat wins", R"({"id":1,"Id":2,"iD":3})", "3", "(none)", true},
      {"later null clears method", R"({"method":"a","method":null})", "", "(none)", true},
      {"raw id keeps its bytes", R"({"id": [1, {"a" : 2}] })", R"([1, {"a" : 2}])", "(none)", true},
      {"escaped member name", R"({"\u0069d":4})", "4", "(none)", true},
      {"null", "null", "", "(none)", true},
      {"method of wrong type", R"({"id":1,"method":5})", "", "", false},
      {"array", R"([{"id":1,"method":"ping"}])", "", "", false},
      {"string", R"("ping")", "", "", false},
      {"nested members are not the message's", R"({"params":{"id":9,"method":"x"},"id":5})", "5", "(none)", true},
      {"many members", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":{"j":[{"k":9}]},"id":6,"method":"m"})", "6", "m", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Decoded by walking the text, and from the index that validation left: the same message.
    json::Index index;
    std::optional<json::Valid> text = json::validate(c.text, &index);
    ASSERT_TRUE(text);
    for (const json::Index* through : {static_cast<const json::Index*>(nullptr), static_cast<const json::Index*>(&index)}) {
      SCOPED_TRACE(through ? "through the index" : "walking the text");
      std::optional<Message> m = decodeMessage(*text, through);
      ASSERT_EQ(m.has_value(), c.ok);
      if (!m) continue;
      EXPECT_EQ(m->id ? m->id->text() : "", c.id);
      EXPECT_EQ(m->method.value_or("(none)"), c.method);
    }
  }
}

// Every object of a document, outermost first, each as a Valid part of `document`; found by walking
// the text alone.
std::vector<json::Valid> objectsOf(json::Valid document) {
  std::vector<json::Valid> objects, pending{document};
  while (!pending.empty()) {
    json::Valid v = pending.back();
    pending.pop_back();
    if (json::kindOf(v) == json::Value::Kind::Object) {
      objects.push_back(v);
      for (json::MemberReader members(v); members.next();) pending.push_back(members.value());
    } else if (json::kindOf(v) == json::Value::Kind::Array) {
      std::vector<json::Valid> elements = json::elements(v).value();
      pending.insert(pending.end(), elements.begin(), elements.end());
    }
  }
  return objects;
}

std::vector<std::pair<std::string, std::string>> membersOf(json::MemberReader reader) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string scratch;
  while (reader.next()) out.emplace_back(reader.name(scratch), reader.value().text());
  return out;
}

// Validation indexes every object of a document: read through the index, each has the members that
// walking its text finds. An object that is not a part of the indexed text is walked.
TEST(JsonIndex, EveryObjectReadsThroughTheIndexAsFromItsText) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t objects;
  };
  const Case cases[] = {
      {"a request", R"({"id":1,"params":{"a":{"c":[2,{"d":3}]},"_meta":{"e":{"f":4},"g":"h"},"i":5},"x":{"y":6}})", 7},
      {"empty objects", R"( {"params":{"_meta":{}},"e":{}} )", 4},
      {"repeated names", R"({"params":{"_meta":{"a":1},"_meta":{"b":2}},"params":{"_meta":{"c":3}}})", 6},
      {"objects in arrays", R"([{"a":[{"b":1},{},{"c":{"d":2}}]},[[{"e":3}]]])", 6},
      {"white space everywhere", " { \"a\" : { \"b\" : [ 1 , { \"c\" : 2 } ] } , \"d\" : 3 } ", 3},
      {"names written with escapes", R"({"par\u0061ms":{"\u005fmeta":{"a\"b":1}},"\\":2})", 3},
      {"many members", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"r":{}})", 2},
      {"not an object", R"([1,"{\"a\":1}",true])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json::Index index;
    std::optional<json::Valid> text = json::validate(c.text, &index);
    ASSERT_TRUE(text);
    std::vector<json::Valid> objects = objectsOf(*text);
    EXPECT_EQ(objects.size(), c.objects);
    for (json::Valid object : objects) {
      SCOPED_TRACE(std::string(object.text()));
      EXPECT_EQ(membersOf(json::MemberReader(object, &index)), membersOf(json::MemberReader(object)));
    }
    // A copy of the text is no part of it: walked, with the same members.
    std::string copy(c.text);
    json::Valid other = valid(copy);
    EXPECT_EQ(membersOf(json::MemberReader(other, &index)), membersOf(json::MemberReader(other)));
  }
  // An index of an invalid text indexes nothing, not even what it held before.
  json::Index index;
  std::string text = R"({"a":{"b":1}})";
  ASSERT_TRUE(json::validate(text, &index));
  ASSERT_FALSE(json::validate(R"({"a":{"b":1})", &index));
  json::Valid object = *json::find(valid(text), "a");
  EXPECT_EQ(membersOf(json::MemberReader(object, &index)), membersOf(json::MemberReader(object)));
}

TEST(DecodeObject, OnlyObjectsAbsentOrNullDecode) {
  EXPECT_EQ(decodeObject(std::nullopt)->text(), "{}");
  EXPECT_EQ(decodeObject(valid("null"))->text(), "{}");
  EXPECT_EQ(decodeObject(valid(R"({"x":1.50})"))->text(), R"({"x":1.50})");
  for (std::string bad : {"[]", "\"s\"", "1", "true", "false"}) EXPECT_FALSE(decodeObject(valid(bad))) << bad;
}

// Strings are scanned eight bytes at a time: every byte must be judged alike wherever it lies in a
// word, and in the bytes after the last whole word.
TEST(JsonStrings, EveryByteIsJudgedAloneWhereverItLies) {
  constexpr std::size_t kLength = 19;  // two words and a tail
  // The name of an object's one member, read from the text and through validation's index: the same.
  auto nameOf = [](const std::string& object) {
    json::Index index;
    std::optional<json::Valid> text = json::validate(object, &index);
    json::MemberReader walked(*text), noted(*text, &index);
    EXPECT_TRUE(walked.next() && noted.next());
    std::string scratch;
    std::string name(walked.name(scratch));
    EXPECT_EQ(noted.name(scratch), name);
    return name;
  };
  for (std::size_t at = 0; at < kLength; ++at) {
    std::string before(at, 'a'), after(kLength - 1 - at, 'a');
    for (int byte = 0; byte < 256; ++byte) {
      char c = static_cast<char>(byte);
      SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(at));
      std::string token = '"' + before + c + after + '"';
      bool plain = byte >= 0x20 && c != '"' && c != '\\';
      std::optional<json::Valid> v = json::validate(token);
      ASSERT_EQ(v.has_value(), plain);
      if (!plain) continue;
      std::string decoded = before + (byte < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD")) + after;
      EXPECT_EQ(json::decodeString(token), decoded);
      EXPECT_EQ(nameOf("{" + token + ":1}"), decoded);
    }
    // An escape there is read as one.
    std::string escaped = '"' + before + "\\n" + after + '"';
    ASSERT_TRUE(json::validate(escaped));
    EXPECT_EQ(json::decodeString(escaped), before + '\n' + after);
    EXPECT_EQ(nameOf("{" + escaped + ":1}"), before + '\n' + after);
  }
}

TEST(JsonFind, TheLastMemberOfTheNameAfterDecoding) {
  struct Case {
    const char* what;
    std::string object;
    std::string found;  // the member's text, "(none)" when absent
  };
  const Case cases[] = {
      {"plain", R"({"k":1,"j":2})", "1"},
      {"last repeat wins", R"({"k":1,"k":[2, 3]})", "[2, 3]"},
      {"escaped name", R"({"\u006b":"x"})", R"("x")"},
      {"exact match only", R"({"K":1})", "(none)"},
      {"nested members are not members", R"({"a":{"k":1}})", "(none)"},
      {"not an object", R"(["k"])", "(none)"},
      {"white space around", " { \"k\" : true } ", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<json::Valid> v = json::find(valid(c.object), "k");
    EXPECT_EQ(v ? std::string(v->text()) : "(none)", c.found);
  }
  EXPECT_EQ(json::findString(valid(R"({"k":1})"), "k"), std::nullopt);    // another type counts as absent
  EXPECT_EQ(json::findObject(valid(R"({"k":"{}"})"), "k"), std::nullopt);
}

}  // namespace
