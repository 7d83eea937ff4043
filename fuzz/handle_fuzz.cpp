// libFuzzer target: arbitrary bytes through Server::handle, line by line, checking every line written.
//
// The input is split at line feeds as the entry's reader splits standard input, and each line goes
// to handle() of one Server built once, wired as the entry wires it with --catalogue full (the
// default catalogue and the rest, completion/complete included), tool calls and tasks included.
// Its Scheduler has no threads: after each line the target drains it, which runs the tool tasks
// that the line started on this thread and ends their pauses at once (a slow call answers at once,
// an ask_client call times out at once), and the crash tool only records its exit. Then the target
// checks what the sink received: each line one compact JSON text without a raw line feed, shaped as
// a JSON-RPC response or a message from the server, and at most one response per input line. The
// task store is made anew for each input, whose tasks are then t1, t2, ... in the order it makes
// them, so that its lines can name them. Any
// breach aborts with the offending input and output lines on standard error. Each line is also
// validated alone, and what validation noted of it is checked against walking its text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "methods/methods.hpp"
#include "runtime/budget.hpp"
#include "runtime/scheduler.hpp"
#include "server/server.hpp"
#include "server/tasks.hpp"
#include "server/text.hpp"
#include "tools/tools.hpp"

namespace {

namespace json = mcpdemo::json;

// `bytes` as a C string literal body, cut after 400 bytes, for the failure report.
std::string show(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 400; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > 400) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view output) {
  std::fprintf(stderr, "handle-fuzz: %s\n  input line:  \"%s\"\n  output line: \"%s\"\n", what,
               show(input).c_str(), show(output).c_str());
  std::abort();
}

// The lines the sink received while the current input line was handled.
std::vector<std::string> written;

// The scheduler, and what the tasks of an input count against.
mcpdemo::Scheduler scheduler(0);
mcpdemo::Budget taskBytes(64 << 20);

mcpdemo::Subscribers& subscribers();

// The task store of the current input, and how many tasks it has made. The handlers refer to it
// where it lives: each input's store is made in the same place (freshTasks).
std::optional<mcpdemo::TaskStore> tasks;
int made = 0;

void makeTasks() {
  made = 0;
  tasks.emplace(scheduler, taskBytes, [] { return "t" + std::to_string(++made); }, mcpdemo::TaskLimits{},
                &subscribers());
}

struct Wiring {
  // The full catalogue: the default's and everything beside it, subscriptions and tasks included.
  mcpdemo::methods::Catalogue catalogue = *mcpdemo::methods::loadCatalogue(mcpdemo::CatalogueKind::Full);
  mcpdemo::Subscribers subscribers{catalogue.changes};
};

Wiring& wiring() {
  static Wiring w;
  return w;
}

mcpdemo::Subscribers& subscribers() { return wiring().subscribers; }

mcpdemo::Server& server() {
  using namespace mcpdemo;
  static Handlers handlers = [] {
    const methods::Catalogue& catalogue = wiring().catalogue;
    Handlers h = methods::handlers(catalogue, tools::starter([](int) {}, catalogue.toolTable));
    h.subscribers = &subscribers();
    makeTasks();
    methods::serveTasks(h, *tasks, catalogue, [](int) {});
    return h;
  }();
  static std::unique_ptr<Server> s =
      std::make_unique<Server>([](const Outgoing& o) { written.emplace_back(o.line); }, handlers, scheduler);
  return *s;
}

// Forgets the tasks of the inputs before. Each line's drain has ended their work already.
void freshTasks() {
  server();
  tasks->cancelAll();
  scheduler.drain();
  tasks->running.wait();
  tasks.reset();
  makeTasks();
}

void drain() { scheduler.drain(); }

// A response, its members sorted by name: "error", "id", "jsonrpc", or "id", "jsonrpc", "result";
// or a message of the server's own: "id" (a request), "jsonrpc", "method", "params". "jsonrpc" is
// the string "2.0".
bool isResponse(const json::Value& v) {
  std::span<const json::Member> m = v.members();
  if (m.size() != 3) return false;
  bool isError = m[0].name == "error";
  if (isError) m = m.subspan(1);
  return m[0].name == "id" && m[1].name == "jsonrpc" && (isError || m[2].name == "result");
}

bool isServerMessage(const json::Value& v) {
  std::span<const json::Member> m = v.members();
  if (!m.empty() && m[0].name == "id") m = m.subspan(1);
  return m.size() == 3 && m[0].name == "jsonrpc" && m[1].name == "method" && m[2].name == "params";
}

void check(std::string_view input) {
  int responses = 0;
  for (const std::string& out : written) {
    if (out.find('\n') != std::string::npos) fail("raw line feed in an output line", input, out);
    std::optional<json::Valid> text = json::validate(out);
    if (!text) fail("output line is not one valid JSON text", input, out);
    if (json::compact(*text) != out) fail("output line has white space between tokens", input, out);
    json::Value v = json::parse(*text);
    const json::Value* version = v.find("jsonrpc");
    if (!v.isObject() || !version || !version->isString() || version->text() != "2.0")
      fail("output line is not a JSON-RPC message", input, out);
    if (isResponse(v)) {
      if (++responses > 1) fail("more than one response for one input line", input, out);
    } else if (!isServerMessage(v)) {
      fail("output line is neither a response nor a message of the server", input, out);
    }
  }
}

// Every object of a line reads through the index that validation left as walking its text reads
// it, names decoded alike.
void checkIndex(std::string_view line) {
  json::Index index;
  std::optional<json::Valid> text = json::validate(mcpdemo::trimUnicodeSpace(line), &index);
  if (!text) return;
  auto members = [](json::MemberReader reader) {
    std::vector<std::string> out;
    std::string scratch;
    while (reader.next()) {
      out.emplace_back(reader.name(scratch));
      out.emplace_back(reader.value().text());
    }
    return out;
  };
  std::vector<json::Valid> pending{*text};  // values still to look into, found by walking
  while (!pending.empty()) {
    json::Valid v = pending.back();
    pending.pop_back();
    if (json::kindOf(v) == json::Value::Kind::Array) {
      std::vector<json::Valid> elements = json::elements(v).value();
      pending.insert(pending.end(), elements.begin(), elements.end());
      continue;
    }
    if (json::kindOf(v) != json::Value::Kind::Object) continue;
    if (members(json::MemberReader(v, &index)) != members(json::MemberReader(v)))
      fail("an object read through the index differs from its text", line, "");
    for (json::MemberReader walked(v); walked.next();) pending.push_back(walked.value());
  }
}

void handleLine(std::string_view line) {
  // An allocation of exactly the line's size, so that AddressSanitizer catches a read past its end
  // (in the fuzzer's buffer that would land unnoticed in the next line).
  std::unique_ptr<char[]> copy(new char[line.size()]);
  std::memcpy(copy.get(), line.data(), line.size());
  std::string_view own(copy.get(), line.size());
  checkIndex(own);
  written.clear();
  server().handle(own);
  drain();
  check(own);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  freshTasks();
  // Only the line feed ends a line, which keeps it; a last line without one is handled too.
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    std::size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
    handleLine(input.substr(0, end));
    input.remove_prefix(end);
  }
  return 0;
}
