// libFuzzer target: arbitrary bytes through the HTTP front end (the Exchange of each connection),
// from request bytes to response bytes, with no socket.
//
// The first byte of the input sets how many bytes each read delivers (1 to 64, or everything at
// once), so that requests arrive cut anywhere. The rest is the bytes that clients send, one
// connection after another, separated by "<<next>>"; every connection talks to the same sessions.
// "$SID" in the input stands for the session id of the last answer that named one, so that the
// fuzzer reaches what lies behind a session without guessing 128 random bits.
//
// The sessions' Servers are wired as the entry wires them in full mode, tool calls and the task
// store included, on a Scheduler without threads: after each read the target drains it and the io
// context, which runs the tool tasks on this thread (a slow call answers at once). The task store
// is made anew for each input: the tasks an input makes are t1, t2, ... in its order, which its
// later requests can name. An event stream that a request opens is written until it ends or
// nothing more comes; then the connection goes on as it would.
//
// Checked after each read: what was written is a sequence of HTTP/1.x answers, each with a status
// line and a header that ends, and a JSON body wherever one is announced; an event stream's events
// each carry one compact JSON text or nothing. Any breach aborts with the input and the output.

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/answer.hpp"
#include "http/exchange.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "methods/methods.hpp"
#include "runtime/scheduler.hpp"
#include "server/tasks.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;
using namespace mcpdemo::http;

constexpr std::string_view kNext = "<<next>>";
constexpr std::string_view kSessionMark = "$SID";

[[noreturn]] void fail(const char* what, std::string_view output) {
  std::fprintf(stderr, "http-fuzz: %s\n  output: \"%.*s\"\n", what, static_cast<int>(std::min<std::size_t>(output.size(), 2000)),
               output.data());
  std::abort();
}

struct World {
  asio::io_context io;
  Scheduler scheduler{0};
  // The full catalogue: the default's and everything beside it, subscriptions and tasks included.
  methods::Catalogue catalogue = *methods::loadCatalogue(CatalogueKind::Full);
  Subscribers subscribers{catalogue.changes};
  // The task store of the current input, and how many tasks it has made. The handlers refer to it
  // where it lives: each input's store is made in the same place (freshTasks).
  Budget taskBytes{64 << 20};
  std::optional<TaskStore> tasks;
  int made = 0;
  Handlers handlers = [this] {
    Handlers h = methods::handlers(catalogue, tools::starter([](int) {}, catalogue.toolTable));
    h.subscribers = &subscribers;
    makeTasks();
    methods::serveTasks(h, *tasks, catalogue, [](int) {});
    return h;
  }();
  http::CommandLine options;
  Hub hub{io, options, handlers,
          [this](Server::Sink sink) { return std::make_unique<Server>(std::move(sink), handlers, scheduler, kSessionServerOptions); }};
  Admission admission{"127.0.0.1", {}};
  std::string session;  // the id of the last answer that named one

  void settle() {
    for (int i = 0; i < 8; ++i) {
      scheduler.drain();
      if (io.poll() == 0) break;
    }
    io.restart();
  }

  void makeTasks() {
    made = 0;
    tasks.emplace(scheduler, taskBytes, [this] { return "t" + std::to_string(++made); }, TaskLimits{}, &subscribers);
  }

  // Forgets the tasks of the input before.
  void freshTasks() {
    tasks->cancelAll();
    scheduler.drain();
    tasks->running.wait();
    tasks.reset();
    makeTasks();
  }
};

World& world() {
  static World* w = new World;  // never destroyed: the fuzzer exits without unwinding
  return *w;
}

bool compactJson(std::string_view text) {
  std::optional<json::Valid> valid = json::validate(text);
  return valid && json::compact(*valid) == text;
}

// Checks the answers (not streams) at the front of `out`: status line, header, JSON body.
void checkAnswers(std::string_view out, World& w) {
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.")) fail("an answer does not start with a status line", out);
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) fail("an answer's header does not end", out);
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    std::size_t length = 0;
    bool json = false, stream = false;
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      std::size_t eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol - at);
      at = eol + 2;
      if (line.starts_with("Content-Length: ")) length = std::strtoull(std::string(line.substr(16)).c_str(), nullptr, 10);
      if (line == "Content-Type: application/json") json = true;
      if (line == "Content-Type: text/event-stream") stream = true;
      if (line.starts_with("Mcp-Session-Id: ")) w.session = line.substr(16);
    }
    if (stream) return;  // the rest is the stream's body, checked as events
    if (head.starts_with("HTTP/1.1 100 ")) continue;
    // A HEAD answer announces a length and has no body: the next answer follows at once.
    if (length > out.size() || (length && out.starts_with("HTTP/1."))) continue;
    std::string_view body = out.substr(0, length);
    out.remove_prefix(length);
    if (json && !compactJson(body)) fail("an answer's body is not one compact JSON text", body);
  }
}

// Checks event text: "id: N" lines, data of one compact JSON text or nothing, comments.
void checkEvents(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find("\n\n");
    if (end == std::string_view::npos) fail("an event does not end", text);
    std::string_view event = text.substr(0, end + 1);
    text.remove_prefix(end + 2);
    for (std::size_t at = 0; at < event.size();) {
      std::size_t eol = event.find('\n', at);
      std::string_view line = event.substr(at, eol - at);
      at = eol + 1;
      if (line.starts_with("data: ") && !compactJson(line.substr(6))) fail("an event's data is not compact JSON", line);
      if (!(line.starts_with("id: ") || line.starts_with("data:") || line.starts_with("retry: ") || line.starts_with(":")))
        fail("an event has a line of an unknown kind", line);
    }
  }
}

// The event text in a stream's body: the contents of its chunks, or the bytes as they are.
std::string unframed(std::string_view body, bool chunked) {
  if (!chunked) return std::string(body);
  std::string text;
  while (!body.empty()) {
    std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) fail("a chunk has no size line", body);
    std::size_t size = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + eol, size, 16);
    if (ec != std::errc() || end != body.data() + eol) fail("a chunk's size is no number", body);
    body.remove_prefix(eol + 2);
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") fail("a chunk is cut short", body);
    text += body.substr(0, size);
    body.remove_prefix(size + 2);
  }
  return text;
}

// One connection: `bytes` delivered `step` at a time, until they are all read or the connection ends.
void serve(World& w, std::string_view bytes, std::size_t step) {
  Exchange exchange(w.hub, w.admission, w.io.get_executor());
  std::string in, out;
  while (!bytes.empty() || !in.empty()) {
    std::string_view delivered = bytes.substr(0, step);
    bytes.remove_prefix(delivered.size());
    // A session id as the last answer named it, so that requests can reach a session.
    std::string text(delivered);
    for (std::size_t at; (at = text.find(kSessionMark)) != std::string::npos;) text.replace(at, kSessionMark.size(), w.session);
    in += text;
    std::string_view view = in;
    Next next = exchange.read(view, out);
    bool progress = view.size() != in.size() || !out.empty();
    in.erase(0, in.size() - view.size());
    w.settle();
    checkAnswers(out, w);
    out.clear();
    if (next == Next::Stream) {
      OpenStream& open = exchange.stream();
      std::string events;
      Stream::State state = Stream::Open;
      std::optional<std::int64_t> errorCode;
      for (int round = 0; round < 4 && state == Stream::Open; ++round) {
        Stream::Taken taken = open.stream->take(events);
        state = taken.state;
        errorCode = taken.errorCode;
        w.settle();
      }
      if (open.stream->asJson) {
        // No event stream: the response alone, answered as JSON once the call is done.
        if (state == Stream::Ending && !events.empty()) {
          exchange.answerLater(events, errorCode, out);
          checkAnswers(out, w);
        }
      } else {
        checkEvents(unframed(events, open.stream->chunked));
        out += events;
        if (state == Stream::Ending) finishChunks(open.stream->chunked, out);
      }
      bool goOn = state == Stream::Ending && open.keepAlive;
      exchange.streamEnded();
      out.clear();
      if (!goOn) return;
      continue;
    }
    if (next == Next::Close || next == Next::Linger) return;
    if (next == Next::Read && delivered.empty() && !progress) return;  // nothing more will come
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = data[0] % 65 == 0 ? size : data[0] % 65;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  World& w = world();
  w.session.clear();
  while (true) {
    std::size_t cut = input.find(kNext);
    serve(w, input.substr(0, cut), step);
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + kNext.size());
  }
  {
    std::lock_guard lock(w.hub.mu);
    w.hub.endAll();
  }
  w.settle();
  w.freshTasks();
  return 0;
}
