// The header fields that mirror a modern request's body, checked against it: the protocol's own
// examples of such requests and of the Base64 form, and each way a field can fail (missing,
// malformed, disagreeing with the body, naming a revision the server does not speak).
#include "http/mirror.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "methods/methods.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;
using namespace mcpdemo::http;

// Yields a bare object member without enclosing braces, so that it can stand alone as params or
// follow other members after a comma. The capabilities object is empty but has to be there: a
// modern body without it is refused with -32602, which would hide the header check a case is
// about.
std::string meta(std::string_view revision = "2026-07-28") {
  return R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(revision) +
         R"(","io.modelcontextprotocol/clientCapabilities":{}})";
}

// `params` is JSON text without its braces, so an empty string gives "params":{}. The id is fixed
// at 1, and the error line expected further down relies on that.
std::string request(std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":{)" + std::string(params) + "}}";
}

// `name` is JSON text with its own quotes, which lets a case write escapes such as \n as the body
// carries them. For example, "echo" in quotes gives params of {"name":"echo","_meta":{...}}.
std::string call(std::string_view name) { return request("tools/call", R"("name":)" + std::string(name) + "," + meta()); }

// The handlers of the default catalogue, and of one that serves tasks/get too.
const Handlers& specHandlers() {
  // Built on the first call and shared by all cases. The catalogue is declared before the handlers
  // made from it, so it is destroyed after them and outlives anything they may refer to in it.
  static const methods::Catalogue catalogue = *methods::loadCatalogue();
  static const Handlers handlers = methods::handlers(catalogue, tools::starter([](int) {}));
  return handlers;
}
const Handlers& tasksHandlers() {
  // Works on a copy, so that specHandlers() still lacks tasks/get. That difference is what the
  // cases compare: the same tasks/get body without Mcp-Name passes there and is refused here.
  static const Handlers handlers = [] {
    Handlers h = specHandlers();
    h.answer(Method::GetTask, [](const MethodRequest&) -> Answer { return json::Value::object(); });
    return h;
  }();
  return handlers;
}

// Each case goes through the two steps that matter here: the body is read into a message, then the
// header values are checked against that message. The expected texts are compared whole, so
// rewording a refusal means changing the table too.
TEST(HttpMirror, HeadersAgainstTheBody) {
  using H = std::optional<std::string_view>;
  const H none = std::nullopt;
  struct Case {
    const char* what;
    std::string body;
    // In the order MCP-Protocol-Version, Mcp-Method, Mcp-Name; `none` stands for a field that was
    // not sent, which differs from one sent with a wrong value.
    Mirrored headers;
    int status;               // 0: the headers agree with the body
    // This and the message are read only when a refusal is expected, so cases that agree can leave
    // them out.
    std::int64_t code = 0;
    std::string message = {};
    // Bound to a function's static object, so the reference stays valid for the whole table. As
    // the last member it can be given only after the code and message, hence the 0 and "" in the
    // agreeing case that uses tasksHandlers().
    const Handlers& handlers = specHandlers();
  };
  // Used both with a catalogue that lacks tasks/get and with one that serves it, so only the
  // handlers and Mcp-Name vary.
  const std::string getTask = request("tasks/get", R"("taskId":"t1",)" + meta());
  // The order of the checks shows in pairs of cases. A header of 2025-06-18 over a body of
  // 2026-07-28 is a mismatch, -32020, while the same old revision on both sides is unsupported,
  // -32022. Without _meta, the modern revision in the header gives -32602 for the missing member,
  // but an old one gives -32022. Among the Base64 cases, missing padding is accepted, but five
  // characters are not: the one left after a group of four carries six bits, too few for a byte.
  const Case cases[] = {
      // The protocol's examples.
      {"tools/call", call(R"("get_weather")"), {"2026-07-28", "tools/call", "get_weather"}, 0},
      {"resources/read", request("resources/read", R"("uri":"file:///projects/myapp/config.json",)" + meta()),
       {"2026-07-28", "resources/read", "file:///projects/myapp/config.json"}, 0},
      {"prompts/get", request("prompts/get", R"("name":"greeting",)" + meta()), {"2026-07-28", "prompts/get", "greeting"}, 0},
      {"a method that names nothing needs no Mcp-Name", request("tools/list", meta()), {"2026-07-28", "tools/list", none}, 0},
      {"an Mcp-Name where none is needed is not compared", request("tools/list", meta()),
       {"2026-07-28", "tools/list", "whatever"}, 0},
      {"an unknown method is for the core to answer", request("no/such", meta()), {"2026-07-28", "no/such", none}, 0},
      {"so is one of a section the catalogue lacks, without Mcp-Name", getTask, {"2026-07-28", "tasks/get", none}, 0},
      {"or with one that disagrees", getTask, {"2026-07-28", "tasks/get", "t2"}, 0},
      {"a catalogue that serves it compares Mcp-Name", getTask, {"2026-07-28", "tasks/get", "t1"}, 0, 0, "",
       tasksHandlers()},
      {"white space around values", call(R"("get_weather")"), {" 2026-07-28\t", " tools/call", "get_weather "}, 0},
      {"Mcp-Name disagrees (the protocol's example)", call(R"("bar")"), {"2026-07-28", "tools/call", "foo"}, 400, -32020,
       "Header mismatch: Mcp-Name header value 'foo' does not match body value 'bar'"},

      // The Base64 form, with the protocol's examples of encoded values.
      {"non-ASCII", call(R"("Hello, 世界")"), {"2026-07-28", "tools/call", "=?base64?SGVsbG8sIOS4lueVjA==?="}, 0},
      {"leading and trailing spaces", call(R"(" padded ")"), {"2026-07-28", "tools/call", "=?base64?IHBhZGRlZCA=?="}, 0},
      {"a line feed", call(R"("line1\nline2")"), {"2026-07-28", "tools/call", "=?base64?bGluZTEKbGluZTI=?="}, 0},
      {"a value that looks like the form", call(R"("=?base64?literal?=")"),
       {"2026-07-28", "tools/call", "=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?="}, 0},
      {"Base64 without its padding", call(R"(" padded ")"), {"2026-07-28", "tools/call", "=?base64?IHBhZGRlZCA?="}, 0},
      {"a resource URI in Base64", request("resources/read", R"("uri":"demo://ünïcode",)" + meta()),
       {"2026-07-28", "resources/read", "=?base64?ZGVtbzovL8O8bsOvY29kZQ==?="}, 0},
      {"the form decodes to another name", call(R"("get_weather")"), {"2026-07-28", "tools/call", "=?base64?Zm9v?="}, 400,
       -32020, "Header mismatch: Mcp-Name header value '=?base64?Zm9v?=' does not match body value 'get_weather'"},
      {"the form's markers are lower case only", call(R"("foo")"), {"2026-07-28", "tools/call", "=?BASE64?Zm9v?="}, 400,
       -32020, "Header mismatch: Mcp-Name header value '=?BASE64?Zm9v?=' does not match body value 'foo'"},
      {"Base64 that does not decode", call(R"("foo")"), {"2026-07-28", "tools/call", "=?base64?Zm9v!?="}, 400, -32020,
       "Header mismatch: Mcp-Name header value is malformed"},
      {"Base64 of a length no text has", call(R"("foo")"), {"2026-07-28", "tools/call", "=?base64?Zm9vY?="}, 400, -32020,
       "Header mismatch: Mcp-Name header value is malformed"},
      {"the plain form of a name that needs Base64", call(R"("Hello, 世界")"), {"2026-07-28", "tools/call", "Hello, 世界"},
       400, -32020, "Header mismatch: Mcp-Name header value is malformed"},

      // Missing fields, and fields that disagree.
      {"no MCP-Protocol-Version", call(R"("echo")"), {none, "tools/call", "echo"}, 400, -32020,
       "Header mismatch: MCP-Protocol-Version header is required"},
      {"no Mcp-Method", call(R"("echo")"), {"2026-07-28", none, "echo"}, 400, -32020,
       "Header mismatch: Mcp-Method header is required"},
      {"no Mcp-Name on tools/call", call(R"("echo")"), {"2026-07-28", "tools/call", none}, 400, -32020,
       "Header mismatch: Mcp-Name header is required"},
      {"no Mcp-Name on resources/read", request("resources/read", R"("uri":"demo://x",)" + meta()),
       {"2026-07-28", "resources/read", none}, 400, -32020, "Header mismatch: Mcp-Name header is required"},
      {"no Mcp-Name on tasks/get where it is served", getTask, {"2026-07-28", "tasks/get", none}, 400, -32020,
       "Header mismatch: Mcp-Name header is required", tasksHandlers()},
      {"Mcp-Method disagrees", call(R"("echo")"), {"2026-07-28", "tools/list", "echo"}, 400, -32020,
       "Header mismatch: Mcp-Method header value 'tools/list' does not match body value 'tools/call'"},
      {"values are case-sensitive", call(R"("echo")"), {"2026-07-28", "Tools/Call", "echo"}, 400, -32020,
       "Header mismatch: Mcp-Method header value 'Tools/Call' does not match body value 'tools/call'"},
      {"a name the body lacks", request("tools/call", meta()), {"2026-07-28", "tools/call", "echo"}, 400, -32020,
       "Header mismatch: Mcp-Name header value 'echo' does not match the body, which has no such value"},
      {"the revisions disagree", call(R"("echo")"), {"2025-06-18", "tools/call", "echo"}, 400, -32020,
       "Header mismatch: MCP-Protocol-Version header value '2025-06-18' does not match body value '2026-07-28'"},
      {"a control character in the revision", call(R"("echo")"), {"2026-07-28\x7f", "tools/call", "echo"}, 400, -32020,
       "Header mismatch: MCP-Protocol-Version header value is malformed"},
      {"a control character", call(R"("echo")"), {"2026-07-28", "tools/call", "ec\x01ho"}, 400, -32020,
       "Header mismatch: Mcp-Name header value is malformed"},

      // A body that lacks what every modern request carries: the core's error, as a bad request.
      {"the modern revision in the header, no _meta in the body", request("tools/list", ""),
       {"2026-07-28", "tools/list", none}, 400, -32602, "missing _meta member: io.modelcontextprotocol/protocolVersion"},
      {"_meta without the client's capabilities",
       request("tools/list", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       {"2026-07-28", "tools/list", none}, 400, -32602, "missing _meta member: io.modelcontextprotocol/clientCapabilities"},

      // A revision that the modern era does not speak.
      {"a revision in the header only", request("server/discover", ""), {"2025-06-18", "server/discover", none}, 400,
       -32022, "Unsupported protocol version"},
      {"an unknown revision", request("tools/list", meta("1900-01-01")), {"1900-01-01", "tools/list", none}, 400, -32022,
       "Unsupported protocol version"},
      {"a legacy revision", request("tools/list", meta("2025-06-18")), {"2025-06-18", "tools/list", none}, 400, -32022,
       "Unsupported protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The message views the text it was read from, which lives in the table for as long as `in` is
    // used. The header's revision is passed as well because some bodies have no _meta to mark them
    // as modern.
    Inbound in = readMessage(c.body, modernHeader(c.headers.revision));
    // Stops the whole test, not just this case: checkModern is meant for modern messages, so a
    // result for another era would say nothing about the headers.
    ASSERT_EQ(in.era, Era::Modern);
    std::optional<RefusalText> refused = checkModern(c.headers, in, c.handlers);
    if (c.status == 0) {
      // The message is evaluated only if the expectation fails, that is, when there is a refusal
      // to read it from.
      EXPECT_FALSE(refused) << refused->error.message;
      continue;
    }
    // Has to be fatal, since the lines below dereference the refusal.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->error.code, c.code);
    EXPECT_EQ(refused->error.message, c.message);
  }
}

// Header and body name the same unknown revision, so no mismatch is reported first and the refusal
// reaches the revision itself. The table above compares only code and message; this test covers
// the data member, which tells a client what it can ask for instead.
TEST(HttpMirror, AnUnsupportedRevisionSaysWhatWasAskedAndWhatIsSpoken) {
  const std::string body = request("tools/list", meta("1900-01-01"));
  Inbound in = readMessage(body);  // views the body
  std::optional<RefusalText> refused = checkModern({"1900-01-01", "tools/list", std::nullopt}, in, specHandlers());
  ASSERT_TRUE(refused);
  // Compares the serialized line exactly, member order included, with the id taken from the
  // message that was read.
  EXPECT_EQ(errorLine(*in.msg.id, refused->error),
            R"({"error":{"code":-32022,"data":{"requested":"1900-01-01","supported":["2026-07-28"]},)"
            R"("message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})");
}

// Either the body's _meta or the header's revision is enough to make a request modern, but a
// notification stays legacy even under the modern revision.
TEST(HttpMirror, WhichRequestsAreModern) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string_view> revision;
    Era era;
  };
  // The second case has empty params and a space before the revision, so it passes only if the
  // header alone decides and its white space is ignored. The initialize case names its revision
  // directly in params, not in _meta, and stays legacy.
  const Case cases[] = {
      {"a modern body", request("tools/list", meta()), std::nullopt, Era::Modern},
      {"a legacy body under the modern revision", request("tools/list", ""), " 2026-07-28", Era::Modern},
      {"a legacy body", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "2025-06-18", Era::Legacy},
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       std::nullopt, Era::Legacy},
      {"a notification under the modern revision", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       "2026-07-28", Era::Legacy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readMessage(c.body, modernHeader(c.revision)).era, c.era);
  }
}

}  // namespace
