// Asking the client: the MAC, requestState, the checks of the client's answers, and the asking
// tools driven through a Server in both eras.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "methods/methods.hpp"
#include "platform/platform.hpp"
#include "server/asking.hpp"
#include "server/request_state.hpp"
#include "server/server.hpp"
#include "tools/asking.hpp"
#include "valid_text.hpp"
#include "wire.hpp"
#include "written_lines.hpp"

namespace {

using namespace mcpdemo;
using namespace std::chrono_literals;

// Gives two lower-case digits for a byte, with the leading zero kept: 0x0b becomes "0b". The
// expected MACs below are written this way, and so is the MAC of the state that a later test puts
// together by hand. The buffer has room for the two digits and the terminating null.
std::string hex(std::span<const unsigned char> bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// A view, not a copy: the string has to outlive the span. The cast is needed because the MAC works
// on unsigned bytes while std::string holds char.
std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The published HMAC-SHA256 test vectors: short and long keys, the latter hashed first.
TEST(Mac, MatchesThePublishedVectors) {
  struct Case {
    std::string key, message, mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    std::optional<platform::Mac> mac = platform::hmacSha256(bytesOf(c.key), c.message);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(hex(*mac), c.mac) << c.message;
  }
}

// A literal as a Valid: it lives as long as the program.
json::Valid literal(std::string_view text) { return *json::validate(text); }

// A fixed key lets one test line seal a state and another open it. The fixed time below is handed
// to sealState and openState as an argument, so a lapse can be tested to the millisecond without
// waiting for a clock.
const StateKey kKey(std::string(32, 'k'));
const SystemTime kNow = SystemTime(std::chrono::milliseconds(1'800'000'000'000));

// The parameters stand in another order than the members they fill: method comes last here because
// it is seldom replaced, but it is the first member. Sealing and opening with the defaults gives
// matching purposes; a test changes one argument to get a mismatch in that part alone.
StatePurpose purpose(std::string_view name = "tool", std::string_view args = "{}", std::string_view method = "tools/call") {
  return {method, name, literal(args)};
}

// Dereferences the result unchecked, so it is meant for data that fits into a state. Everything
// but the round and the data is fixed, which means that the state opens with kKey and the default
// purpose from kNow on.
std::string seal(std::int64_t round = 1, std::string_view data = R"({"a":{"action":"accept"}})") {
  return *sealState(kKey, purpose(), round, json::parse(literal(data)), kNow);
}

TEST(RequestState, OpensWhatItSealedUntilItLapses) {
  std::string state = seal(2);
  // The last moment of the lifetime still counts: the state opens at exactly kNow +
  // kStateLifetime, and one millisecond later, further down, it is refused.
  auto opened = openState(kKey, purpose(), state, kNow + kStateLifetime);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->round, 2);
  EXPECT_EQ(json::write(opened->data), R"({"a":{"action":"accept"}})");
  // The arguments count as parsed: members in another order are the same arguments.
  std::string ordered = *sealState(kKey, purpose("tool", R"({"b":1,"a":[2]})"), 0, json::Value::object(), kNow);
  EXPECT_TRUE(openState(kKey, purpose("tool", R"({ "a" : [2], "b":1 })"), ordered, kNow).has_value());

  auto late = openState(kKey, purpose(), state, kNow + kStateLifetime + 1ms);
  ASSERT_FALSE(late.has_value());
  // A lapsed state has a message of its own, unlike the forged or misplaced ones in the next test,
  // so a client can tell that it has to start again.
  EXPECT_EQ(late.error().message, errors::expiredRequestState().message);
}

// Cases of two kinds: a damaged or foreign state opened for the right purpose, and a genuine state
// opened for a purpose that differs in the tool, the arguments or the method. The second kind
// shows that the purpose is bound into the state.
TEST(RequestState, RefusesEveryStateButItsOwn) {
  std::string state = seal();
  std::size_t dot = state.find('.');
  // Replaces a digit by one that is sure to differ, '0' by '1' and anything else by '0'. The
  // result is still well-formed hex of the same length, so it is the MAC that has to catch the
  // change and not a check of the format.
  auto flip = [&](std::size_t at) {
    std::string s = state;
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  // A payload of the server's own making, sealed with another key: what a forger would send.
  std::string forged = *sealState(StateKey(std::string(32, 'x')), purpose(), 1, json::Value::object(), kNow);
  // Upper-case digits would decode to the same bytes, so the MAC itself would match. The refusal
  // shows that a state is accepted in one spelling only.
  std::string upper = state;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string state;
    StatePurpose purpose;
  };
  const Case cases[] = {
      {"a payload byte changed", flip(3), purpose()},
      {"a MAC byte changed", flip(dot + 5), purpose()},
      {"something appended", state + "-TAMPERED", purpose()},
      {"the MAC cut short", state.substr(0, state.size() - 2), purpose()},
      {"no MAC", state.substr(0, dot), purpose()},
      {"upper-case hex", upper, purpose()},
      {"sealed with another key", forged, purpose()},
      {"for another tool", state, purpose("other")},
      {"with other arguments", state, purpose("tool", R"({"x":1})")},
      {"on another method", state, purpose("tool", "{}", "prompts/get")},
      {"empty", "", purpose()},
      {"longer than a state can be", std::string(kMaxStateBytes + 1, 'a'), purpose()},
  };
  for (const Case& c : cases) {
    auto opened = openState(kKey, c.purpose, c.state, kNow);
    ASSERT_FALSE(opened.has_value()) << c.what;
    // Whatever is wrong, the code (invalid params in JSON-RPC) and the message are the same, so
    // the answer does not tell which check failed.
    EXPECT_EQ(opened.error().code, -32602) << c.what;
    EXPECT_EQ(opened.error().message, errors::badRequestState().message) << c.what;
  }
}

TEST(RequestState, TooMuchToCarryOrNoKeyIsNotSealed) {
  // The value alone is already kMaxStateBytes long, so with the JSON around it the data cannot
  // fit, whatever the encoding adds.
  std::string big = R"({"a":")" + std::string(kMaxStateBytes, 'x') + R"("})";
  EXPECT_FALSE(sealState(kKey, purpose(), 0, json::parse(valid(big)), kNow).has_value());
  // The empty key (no random source) seals nothing, and nothing verifies with it, its own MACs
  // included.
  const StateKey none{std::string()};
  EXPECT_FALSE(sealState(none, purpose(), 0, json::Value::object(), kNow).has_value());
  // A state whose MAC anyone could compute, under the empty key, over what the state is for and
  // its payload.
  std::string sealed = seal();
  // A state is the payload in hex, a dot, and the MAC in hex. The loop below turns the payload
  // back into bytes, two digits at a time: "7b" is read in base 16 as 123, the character '{'.
  std::string payload = sealed.substr(0, sealed.find('.'));
  std::string bytes;
  for (std::size_t i = 0; i < payload.size(); i += 2) bytes += static_cast<char>(std::stoi(payload.substr(i, 2), nullptr, 16));
  // The MAC input is the purpose as a JSON array, a line break and the decoded payload. This text
  // has to follow the layout that sealState uses: if the two drifted apart, the state would be
  // refused for a wrong MAC, and the test would no longer show that the empty key itself is turned
  // down. The payload is sealed at kNow and opened at kNow, so a lapse is not the reason either.
  std::string forged = payload + "." + hex(*platform::hmacSha256({}, R"(["tools/call","tool",{}])" "\n" + bytes));
  EXPECT_FALSE(openState(none, purpose(), forged, kNow).has_value());
}

TEST(StateKey, ReplicasReadingOneFileAcceptEachOthersStates) {
  std::string path = ::testing::TempDir() + "state-key-test";
  // Each call replaces the whole file. The stream is a temporary, destroyed at the end of the
  // statement, so the bytes are written out and the file closed before fromFile reads it.
  auto write = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  write(std::string(32, 's') + "\r\n");
  auto one = StateKey::fromFile(path), other = StateKey::fromFile(path);
  ASSERT_TRUE(one.has_value()) << one.error();
  // Sealed with the first key and opened with the second: nothing but the file's content connects
  // the two, as with two server processes that share it.
  std::string state = *sealState(*one, purpose(), 0, json::Value::object(), kNow);
  EXPECT_TRUE(openState(*other, purpose(), state, kNow).has_value());
  // The line break is no part of the key: the same 32 bytes without it seal the same states.
  EXPECT_TRUE(openState(StateKey(std::string(32, 's')), purpose(), state, kNow).has_value());
  // Two random keys differ.
  EXPECT_FALSE(openState(StateKey::random(), purpose(),
                         *sealState(StateKey::random(), purpose(), 0, json::Value::object(), kNow), kNow));

  // The file holds 32 bytes, but one of them is the line break. The key is therefore 31 bytes long
  // and refused, which shows that the length is checked after the break is taken off.
  write(std::string(31, 's') + "\n");
  EXPECT_FALSE(StateKey::fromFile(path).has_value());
  std::remove(path.c_str());
  // The file is gone by now: a path that cannot be read gives an error value, like a key that is
  // too short.
  EXPECT_FALSE(StateKey::fromFile(path).has_value());
}

// One field for each type the check knows, with name as the only required one, so a case can leave
// out all the fields it is not about. A titled choice is answered by its const and not by its
// title: "v1" passes below and "V1" does not.
constexpr std::string_view kForm =
    R"({"message":"m","requestedSchema":{"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"},)"
    R"("score":{"type":"number"},"ok":{"type":"boolean"},"pick":{"type":"string","enum":["a","b"]},)"
    R"("titled":{"type":"string","oneOf":[{"const":"v1","title":"V1"}]},)"
    R"("many":{"type":"array","items":{"anyOf":[{"const":"x","title":"X"},{"const":"y","title":"Y"}]}}},"required":["name"]}})";

// The answers a client may give, and what the server makes of each: the kept summary, or why it
// is refused.
TEST(Answers, EachIsCheckedAgainstWhatWasAsked) {
  struct Case {
    Asks asks;
    std::string answer;
    std::string expected;  // the summary as JSON, or "! " and the reason
  };
  // Expected summaries keep less than the answer had. Form content comes out with its members
  // sorted by name, and a null content counts as none. A sampling answer shrinks to the model and
  // the joined text: the items "a", an image and "b" give "ab". Roots shrink to their uris. Most
  // refused answers have a single thing wrong, so the reason in the table belongs to one check.
  const Case cases[] = {
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"Ann","age":3,"score":1.5,"ok":false,"pick":"b","titled":"v1","many":["y"]}})",
       R"({"action":"accept","content":{"age":3,"many":["y"],"name":"Ann","ok":false,"pick":"b","score":1.5,"titled":"v1"}})"},
      {Asks::ElicitForm, R"({"action":"decline"})", R"({"action":"decline"})"},
      {Asks::ElicitForm, R"({"action":"cancel","content":null})", R"({"action":"cancel"})"},
      {Asks::ElicitForm, R"({"action":"yes"})", R"(! action must be "accept", "decline" or "cancel")"},
      {Asks::ElicitForm, R"({"content":{"name":"Ann"}})", R"(! action must be "accept", "decline" or "cancel")"},
      {Asks::ElicitForm, R"({"action":"accept"})", "! an accepted form must carry its content, an object"},
      {Asks::ElicitForm, R"({"action":"accept","content":{}})", "! content lacks the required field name"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":7}})", "! content.name must be a string"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","age":2.5}})", "! content.age must be an integer"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","score":"1"}})", "! content.score must be a number"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","ok":"true"}})", "! content.ok must be true or false"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","pick":"c"}})", "! content.pick is not one of the choices"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","titled":"V1"}})", "! content.titled is not one of the choices"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","many":["x","z"]}})",
       "! content.many holds a value that is not one of the choices"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","many":"x"}})", "! content.many must be an array of strings"},
      {Asks::ElicitForm, R"({"action":"accept","content":{"name":"a","extra":1}})", "! content.extra is not a field of the form"},
      {Asks::ElicitForm, R"({"action":"decline","content":{"name":"a"}})",
       "! an answer that does not accept a form carries no content (action decline)"},
      {Asks::ElicitUrl, R"({"action":"accept"})", R"({"action":"accept"})"},
      {Asks::ElicitUrl, R"({"action":"accept","content":{}})",
       "! an answer that does not accept a form carries no content (action accept)"},
      {Asks::Sample, R"({"role":"assistant","content":{"type":"text","text":"Paris"},"model":"m","stopReason":"endTurn"})",
       R"({"model":"m","text":"Paris"})"},
      {Asks::Sample, R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image","data":"","mimeType":"image/png"},{"type":"text","text":"b"}],"model":"m"})",
       R"({"model":"m","text":"ab"})"},
      {Asks::Sample, R"({"role":"assistant","content":{"type":"text","text":"x"}})", "! model must be a string"},
      {Asks::Sample, R"({"role":"robot","content":{"type":"text","text":"x"},"model":"m"})", R"(! role must be "assistant" or "user")"},
      {Asks::Sample, R"({"role":"assistant","content":"Paris","model":"m"})",
       "! content must be a content item or a non-empty array of them"},
      {Asks::Sample, R"({"role":"assistant","content":[],"model":"m"})", "! content must be a content item or a non-empty array of them"},
      {Asks::Sample, R"({"role":"assistant","content":{"text":"x"},"model":"m"})",
       "! each content item must be an object with a string type"},
      {Asks::Sample, R"({"role":"assistant","content":{"type":"text"},"model":"m"})",
       "! a text content item must carry its text, a string"},
      {Asks::Sample, R"({"role":"assistant","content":{"type":"text","text":"x"},"model":"m","stopReason":1})",
       "! stopReason must be a string"},
      {Asks::Sample, R"({"action":"accept"})", R"(! role must be "assistant" or "user")"},
      {Asks::ListRoots, R"({"roots":[{"uri":"file:///a","name":"a"},{"uri":"file:///b"}]})", R"({"uris":["file:///a","file:///b"]})"},
      {Asks::ListRoots, R"({"roots":{}})", "! roots must be an array"},
      {Asks::ListRoots, R"({"roots":[{"name":"a"}]})", "! each root must be an object with a string uri"},
      {Asks::ListRoots, R"({"roots":[{"uri":"file:///a","name":7}]})", "! a root's name must be a string and its _meta an object"},
      {Asks::ListRoots, R"({"roots":[{"uri":"file:///a","_meta":[]}]})", "! a root's name must be a string and its _meta an object"},
      {Asks::ListRoots, "[]", "! the answer must be an object"},
  };
  for (const Case& c : cases) {
    // The second argument is what was asked. The cases for the other kinds do not depend on it, so
    // an empty object will do there.
    auto checked = checkAnswer(c.asks, literal(c.asks == Asks::ElicitForm ? kForm : "{}"), valid(c.answer));
    // Folds both outcomes into one text to compare. No JSON value begins with "!", so a refusal
    // cannot be mistaken for a summary.
    EXPECT_EQ(checked ? json::write(*checked) : "! " + checked.error(), c.expected) << c.answer;
  }
}

// A Server with the asking tools, an answer time-out of 20 ms, and the lines it writes.
class Asking {
 public:
  // The server's output goes to lines_ through the callback, and next() takes it from there. The
  // short time-out lets the case without an answer end quickly.
  Asking()
      : catalogue_(*methods::loadCatalogue()),
        handlers_(methods::handlers(catalogue_, tools::starter([](int) {}, tools::askingTools()))),
        scheduler_(2),
        server_([this](const Outgoing& o) { lines_.record(o); }, handlers_, scheduler_,
                ServerOptions{.answerTimeout = 20ms}) {}
  // Waits before any member is destroyed, since a call still in progress would write to lines_
  // through the callback.
  ~Asking() { server_.running.wait(); }

  void handle(const std::string& line) { server_.handle(line); }
  // The next line written, waiting up to 10 s for it.
  std::string next() { return lines_.next().text; }

 private:
  // The order of these members matters, as C++ initialises them from top to bottom and destroys
  // them from bottom to top. handlers_ is built from catalogue_, and server_ is given handlers_,
  // scheduler_ and a callback that uses lines_, so server_ has to come last.
  methods::Catalogue catalogue_;
  Handlers handlers_;
  Scheduler scheduler_;
  WrittenLines lines_;
  Server server_;
};

// The empty elicitation object declares form mode only, so a tool that elicits by URL needs other
// capabilities than these.
constexpr std::string_view kEvery = R"({"elicitation":{},"roots":{},"sampling":{}})";

// A modern tools/call line: `members` (name, arguments, inputResponses, requestState) and the _meta.
std::string modern(int id, const std::string& members, std::string_view capabilities = kEvery) {
  // The members are spliced in as raw JSON without braces, and a comma follows them, so they must
  // not be empty. Capabilities and protocol version travel in the _meta of the call itself, which
  // is why the modern tests start without an initialize.
  return call(id, "{" + members + R"(,"_meta":{"io.modelcontextprotocol/clientCapabilities":)" + std::string(capabilities) +
                      R"(,"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})");
}

// The result of a response line, as a text.
std::string resultOf(const std::string& line) {
  // A line without a result comes back whole, so a failed expectation prints the error that the
  // server sent instead.
  auto result = json::find(valid(line), "result");
  return result ? std::string(result->text()) : line;
}

// Returns the member as raw JSON, so a string keeps its quotes and escapes. The tests rely on this
// when they append a requestState straight after the colon of a new call. A missing member gives
// an empty text.
std::string member(const std::string& object, std::string_view name) {
  auto found = json::find(valid(object), name);
  return found ? std::string(found->text()) : "";
}

// Gives the message as a string without quotes, unlike member(). When the line is no error, the
// text returned contains the line, so the comparison fails and shows what came.
std::string errorMessage(const std::string& line) {
  auto error = json::find(valid(line), "error");
  return error ? json::findString(*error, "message").value_or("") : "(no error) " + line;
}

// Three rounds of one call: each retry brings back the state the last result gave and the answer
// it asked for; the answers of round one reach the end through the state alone.
TEST(AskingModern, MultiRoundCarriesTheEarlierAnswersInTheState) {
  Asking s;
  s.handle(modern(1, R"("name":"test_input_required_result_multi_round")"));
  std::string first = resultOf(s.next());
  EXPECT_NE(member(first, "inputRequests").find(R"("step1")"), std::string::npos) << first;
  std::string state1 = member(first, "requestState");
  // An answer to round two beside round one's is not taken: round two has not been asked yet.
  s.handle(modern(9, R"("name":"test_input_required_result_multi_round","requestState":)" + state1 +
                         R"(,"inputResponses":{"step1":{"action":"accept","content":{"name":"Ann"}},)"
                         R"("step2":{"action":"accept","content":{"color":"red"}}})"));
  std::string early = resultOf(s.next());
  EXPECT_NE(member(early, "inputRequests").find(R"("step2")"), std::string::npos) << early;
  // The same state as in the call before, now with the answer to round one alone: a state is not
  // used up by being sent, and it can be retried.
  s.handle(modern(2, R"("name":"test_input_required_result_multi_round","requestState":)" + state1 +
                         R"(,"inputResponses":{"step1":{"action":"accept","content":{"name":"Ann"}}})"));
  std::string second = resultOf(s.next());
  EXPECT_NE(member(second, "inputRequests").find(R"("step2")"), std::string::npos) << second;
  std::string state2 = member(second, "requestState");
  // They have to differ, because the second state also carries the answer to step1.
  EXPECT_NE(state1, state2);
  // step1 is not sent again, so the name Ann in the final greeting can only have come out of
  // state2.
  s.handle(modern(3, R"("name":"test_input_required_result_multi_round","requestState":)" + state2 +
                         R"(,"inputResponses":{"step2":{"action":"accept","content":{"color":"teal"}}})"));
  std::string last = s.next();
  EXPECT_NE(last.find("Hello, Ann! Your favorite color is teal."), std::string::npos) << last;

  // Round two's state with round one's answer only: round two is asked again, nothing is lost.
  s.handle(modern(4, R"("name":"test_input_required_result_multi_round","requestState":)" + state2 +
                         R"(,"inputResponses":{"step1":{"action":"accept","content":{"name":"Bob"}}})"));
  std::string again = resultOf(s.next());
  EXPECT_NE(member(again, "inputRequests").find(R"("step2")"), std::string::npos) << again;
  EXPECT_EQ(member(again, "inputRequests").find(R"("step1")"), std::string::npos) << again;
}

// Every retry whose state or answers fail a check gets a JSON-RPC error, never a result.
TEST(AskingModern, BadStatesAndAnswersAreRefused) {
  Asking s;
  // Two states are collected first, from two different tools. The cases below send them where they
  // do not belong, or together with answers that fail a check.
  s.handle(modern(1, R"("name":"test_input_required_result_request_state")"));
  std::string state = member(resultOf(s.next()), "requestState");
  s.handle(modern(2, R"("name":"test_input_required_result_multi_round")"));
  std::string roundOne = member(resultOf(s.next()), "requestState");
  // An answer that is right for the confirm form. Where a case pairs it with a bad state, the
  // state is the only reason left for a refusal.
  const std::string yes = R"("inputResponses":{"confirm":{"action":"accept","content":{"ok":true}}})";
  struct Case {
    const char* what;
    std::string members;
    std::string message;
  };
  // The messages are looked for in the raw response line, so quotes inside them are written with
  // the backslash that JSON puts before them. In the case of the long answer the name alone is
  // kMaxStateBytes long: the answer itself is well formed, but the state for the next round could
  // not hold it.
  const Case cases[] = {
      {"replayed on another tool", R"("name":"test_input_required_result_tampered_state","requestState":)" + state + "," + yes,
       errors::badRequestState().message},
      {"replayed with other arguments",
       R"("name":"test_input_required_result_request_state","arguments":{"x":1},"requestState":)" + state + "," + yes,
       errors::badRequestState().message},
      {"given to a tool that never seals one", R"("name":"test_input_required_result_elicitation","requestState":)" + state,
       errors::badRequestState().message},
      {"not a string", R"("name":"test_input_required_result_request_state","requestState":{},)" + yes,
       errors::badRequestState().message},
      {"a malformed answer", R"("name":"test_input_required_result_request_state","requestState":)" + state +
                                 R"(,"inputResponses":{"confirm":{"action":"accept","content":{"ok":"yes"}}})",
       "inputResponses member confirm: content.ok must be true or false"},
      {"a sampling answer of the wrong shape",
       R"("name":"test_input_required_result_sampling","inputResponses":{"capital_question":{"action":"accept"}})",
       R"(inputResponses member capital_question: role must be \"assistant\" or \"user\")"},
      {"answers too long for the next round's state",
       R"("name":"test_input_required_result_multi_round","requestState":)" + roundOne +
           R"(,"inputResponses":{"step1":{"action":"accept","content":{"name":")" + std::string(kMaxStateBytes, 'n') +
           R"("}}})",
       errors::stateTooLong(kMaxStateBytes).message},
      {"an elicitation answer that accepts nothing",
       R"("name":"test_input_required_result_elicitation","inputResponses":{"user_name":{"action":"ok"}})",
       R"(inputResponses member user_name: action must be \"accept\", \"decline\" or \"cancel\")"},
  };
  int id = 10;
  for (const Case& c : cases) {
    s.handle(modern(++id, c.members));
    std::string line = s.next();
    // Looks at the error member only, so a tool result that happened to mention the code would not
    // pass.
    EXPECT_EQ(member(line, "error").find("-32602") != std::string::npos, true) << c.what << ": " << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << c.what << ": " << line;
  }
  // Answers without the state that asked for them are no answers to a sealed dialogue: it asks again.
  s.handle(modern(98, R"("name":"test_input_required_result_request_state",)" + yes));
  std::string asked = resultOf(s.next());
  EXPECT_NE(member(asked, "inputRequests").find(R"("confirm")"), std::string::npos) << asked;
  // The state itself still works where it belongs.
  s.handle(modern(99, R"("name":"test_input_required_result_request_state","requestState":)" + state + "," + yes));
  EXPECT_NE(s.next().find("state-ok"), std::string::npos);
}

// Answers under keys the server did not ask for are ignored, however they are shaped; ask_client's
// key among them.
TEST(AskingModern, UnaskedAnswersAreIgnored) {
  Asking s;
  // The answer under roots has a number where an array is required, and x has an action that does
  // not exist; both would be refused if they had been asked for. client_roots is the key this tool
  // asks under, and its answer alone reaches the result.
  s.handle(modern(1, R"("name":"test_input_required_result_list_roots","inputResponses":{"roots":{"roots":5},)"
                     R"("x":{"action":"maybe"},"client_roots":{"roots":[{"uri":"file:///a"}]}})"));
  EXPECT_NE(s.next().find("Client roots: file:///a"), std::string::npos);
}

TEST(AskingModern, OnlyDeclaredCapabilitiesAreAsked) {
  Asking s;
  // The tool can ask for three things, and this client declares one of them. The other two are
  // left out of inputRequests, and the call still succeeds.
  s.handle(modern(1, R"("name":"test_input_required_result_capabilities")", R"({"sampling":{}})"));
  std::string requests = member(resultOf(s.next()), "inputRequests");
  EXPECT_NE(requests.find("sampling/createMessage"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("elicitation/create"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("roots/list"), std::string::npos) << requests;
  // With no capability at all this tool still gives an ordinary result, unlike the tool in the
  // next call, which cannot do without any of its three.
  s.handle(modern(2, R"("name":"test_input_required_result_capabilities")", "{}"));
  EXPECT_NE(s.next().find("nothing to ask"), std::string::npos);
  // A tool that must ask for all three refuses a client that lacks one.
  s.handle(modern(3, R"("name":"test_input_required_result_multiple_inputs")", R"({"elicitation":{},"roots":{}})"));
  EXPECT_EQ(errorMessage(s.next()), "Server requires the sampling capability for this request");
  // Form mode alone (an empty elicitation object) is no URL mode.
  s.handle(modern(4, R"("name":"test_elicitation_url")", R"({"elicitation":{}})"));
  std::string line = s.next();
  // The error names the missing part down to the mode, so a client that declared elicitation can
  // see that it is the url mode it lacks.
  EXPECT_NE(line.find(R"("requiredCapabilities":{"elicitation":{"url":{}}})"), std::string::npos) << line;
  s.handle(modern(5, R"("name":"test_elicitation_url")", R"({"elicitation":{"url":{}}})"));
  EXPECT_NE(s.next().find(R"("mode":"url")"), std::string::npos);
}

// A client's response to a request from the server. The id is the one the server gave its request,
// 1001 for the first, and not the id of the tool call that led to it.
std::string response(int id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

// Legacy: the request to the client, then the tool's result for each kind of answer.
TEST(AskingLegacy, EachAnswerIsCheckedBeforeItIsReported) {
  struct Case {
    const char* what;
    std::string params;
    std::string answer;  // the client's whole response line; empty for none
    std::string result;  // the text of the tool result
    bool isError;
  };
  const std::string sampling = R"({"name":"test_sampling","arguments":{"prompt":"Hi"}})";
  const std::string elicit = R"({"name":"test_elicitation","arguments":{"message":"Who?"}})";
  // In this era a bad answer, an error or silence ends in a tool result with isError set, where
  // the modern tests above expect a JSON-RPC error. The result texts stand as they appear inside
  // the response line, with their quotes already escaped.
  const Case cases[] = {
      {"sampled", sampling,
       response(1001, R"({"role":"assistant","content":{"type":"text","text":"Hello"},"model":"m","stopReason":"endTurn"})"),
       "LLM response: Hello", false},
      {"a sampling answer of the wrong shape", sampling, response(1001, R"({"action":"accept"})"),
       R"(the client's answer to sampling/createMessage is malformed: role must be \"assistant\" or \"user\")", true},
      {"an error", sampling, R"({"jsonrpc":"2.0","id":1001,"error":{"code":-32601,"message":"no"}})",
       R"(the client answered sampling/createMessage with an error: {\"code\":-32601,\"message\":\"no\"})", true},
      {"no answer", sampling, "", "the client did not answer sampling/createMessage within 0.02 s", true},
      {"an accepted form", elicit,
       response(1001, R"({"action":"accept","content":{"username":"a","email":"a@b"}})"),
       R"(User response: action=accept, content={\"email\":\"a@b\",\"username\":\"a\"})", false},
      {"declined", elicit, response(1001, R"({"action":"decline"})"), "User response: action=decline", false},
      {"an action that is none", elicit, response(1001, R"({"action":"maybe"})"),
       R"(the client's answer to elicitation/create is malformed: action must be \"accept\", \"decline\" or \"cancel\")", true},
      {"a form without a required field", elicit, response(1001, R"({"action":"accept","content":{"username":"a"}})"),
       "the client's answer to elicitation/create is malformed: content lacks the required field email", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so its first request has the id 1001 every time and the answers
    // in the table can name it.
    Asking s;
    s.handle(call(1, c.params));
    std::string request = s.next();
    EXPECT_NE(request.find(R"("id":1001)"), std::string::npos) << request;
    // With no answer sent, next() below waits until the time-out of 20 ms has passed, which the
    // result reports as 0.02 s.
    if (!c.answer.empty()) s.handle(c.answer);
    EXPECT_EQ(s.next(), text(1, c.result, c.isError));
  }
}

TEST(AskingLegacy, MissingArgumentsAndUrlElicitation) {
  Asking s;
  // The missing argument is found before the client is asked anything: the next line is already
  // the error, and no request id is spent, so the elicitation further down still has the id 1001.
  s.handle(call(1, R"({"name":"test_elicitation"})"));
  EXPECT_EQ(s.next(), invalidParams(1, "Invalid arguments: missing argument: message"));
  // A URL elicitation of the handshake era carries the id that revision asks for.
  s.handle(call(2, R"({"name":"test_elicitation_url"})"));
  std::string request = s.next();
  // Compares the fixed beginning of the id and leaves the rest open.
  EXPECT_NE(request.find(R"("elicitationId":"mcp-demo-)"), std::string::npos) << request;
  EXPECT_NE(request.find(R"("mode":"url")"), std::string::npos) << request;
  s.handle(response(1001, R"({"action":"accept"})"));
  EXPECT_EQ(s.next(), text(2, "URL elicitation: action=accept"));
}

// The descriptions that tools/list gives are those of the table, in its order.
TEST(AskingTools, DescriptionsFollowTheTable) {
  auto described = json::elements(literal(tools::kAskingToolsJson));
  ASSERT_TRUE(described.has_value());
  std::span<const tools::Tool> table = tools::askingTools();
  // The sizes have to agree before the loop, which uses one index for both lists. ASSERT ends the
  // test here if they do not, so the loop never reads past the shorter one.
  ASSERT_EQ(described->size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(json::findString((*described)[i], "name"), table[i].name);
}

}  // namespace
