// What the HTTP entry leaves behind when memory runs out or a coroutine throws: every allocation
// made to fail in turn, of a request, of a new session, of the sweep of idle sessions, of a tool
// call's start, of the io thread as a newcomer comes, as a call is answered on its stream, as a
// large answer is read and written, and while the watch over deadlines runs; the read that watches
// a stream's client running out; what destructors allocate (nothing); memory that runs out inside
// Asio; and an exception that escapes a spawned coroutine.
#include "http/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory_resource>
#include <regex>
#include <stdexcept>
#include <thread>

#include "alloc_fault.hpp"
#include "http/exchange.hpp"
#include "http/spawn.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "server/rpc_error.hpp"
#include "methods/methods.hpp"
#include "runtime/scheduler.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;
using namespace mcpdemo::http;
using tcp = asio::ip::tcp;

const methods::Catalogue& catalogue() {
  static const methods::Catalogue c = *methods::loadCatalogue();
  return c;
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";

std::string post(const std::string& body, const std::string& session = {},
                 const std::string& accept = "application/json, text/event-stream") {
  std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: " + accept + "\r\n";
  if (!session.empty()) head += "Mcp-Session-Id: " + session + "\r\n";
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& session, const std::string& lastEvent = {}) {
  std::string head = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n";
  if (!lastEvent.empty()) head += "Last-Event-ID: " + lastEvent + "\r\n";
  return head + "\r\n";
}

std::string sessionIn(const std::string& answer) {
  std::smatch id;
  return std::regex_search(answer, id, std::regex("Mcp-Session-Id: ([0-9a-f]+)")) ? id[1].str() : std::string();
}

// The HTTP entry without its sockets: a table of one session, tool tasks that run only when the
// test drains them. While `sweep` is set, the allocation it names fails: counted from the start
// of the request, or, for a request that reaches a handler, from the handler's return (a call then
// starts no task, and other requests get an empty result). The core's own allocations are not
// made to fail.
struct World {
  asio::io_context io;
  Scheduler scheduler{0};
  std::optional<std::size_t> sweep;
  bool fromHandler = false;
  bool callStarts = true;
  Handlers handlers = faulty(methods::handlers(catalogue(), tools::starter([](int) {})));

  // `real`, each of whose handlers arms the sweep's failure as it returns; a call starts no task
  // (or is refused), and writes nothing.
  Handlers faulty(Handlers real) {
    for (Handlers::Answerer& answerer : real.answerers) {
      if (!answerer) continue;
      answerer = [this, inner = std::move(answerer)](const MethodRequest& request) -> Answer {
        if (sweep && fromHandler) {
          allocfault::failOne(*std::exchange(sweep, std::nullopt));
          return json::Value::object();
        }
        allocfault::disarm();
        return inner(request);
      };
    }
    real.startToolCall = [this](Server&, const Inbound&, json::Valid, const Context&, Responder& responder) {
      if (callStarts) {
        responder.withdraw();
      } else {
        responder.reply(std::unexpected(errors::unknownTool("none")));
      }
      allocfault::failOne(*std::exchange(sweep, std::nullopt));
      return callStarts ? CallStart::Running : CallStart::Refused;
    };
    return real;
  }
  explicit World(std::size_t maxSessions = 1) { options.maxSessions = maxSessions; }
  http::CommandLine options;
  Hub hub{io, options, handlers, [this](Server::Sink sink) {
             return std::make_unique<Server>(std::move(sink), handlers, scheduler, kSessionServerOptions);
           }};
  Admission admission{"127.0.0.1", {}};

  ~World() {
    {
      std::lock_guard lock(hub.mu);
      hub.endAll();
    }
    scheduler.drain();  // the reaper waits for the tool tasks of the ended sessions
  }

  std::string answer(const std::string& request) {
    Exchange exchange(hub, admission, io.get_executor());
    std::string_view in = request;
    std::string out;
    exchange.read(in, out);
    return out;
  }
};

// The requests whose allocations are made to fail in turn; each runs on a session opened before,
// but for initialize.
struct Request {
  std::string name;
  bool fromHandler;
  bool callStarts;
  std::function<std::string(const std::string& session)> bytes;
};

const std::string kCall = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"slow","arguments":{"seconds":1}}})";

const Request kRequests[] = {
    {"initialize", false, true, [](const std::string&) { return post(kInitialize); }},
    {"a call answered on a stream", true, true, [](const std::string& s) { return post(kCall, s); }},
    {"a call answered at once, on a stream to a client that takes only events", true, false,
     [](const std::string& s) { return post(kCall, s, "text/event-stream"); }},
    {"a call answered at once, as JSON", true, false, [](const std::string& s) { return post(kCall, s); }},
    {"a JSON answer", true, true, [](const std::string& s) { return post(R"({"jsonrpc":"2.0","id":10,"method":"prompts/list"})", s); }},
    {"the standalone stream", false, true, [](const std::string& s) { return get(s); }},
    {"a resume", false, true, [](const std::string& s) { return get(s, "1"); }},
    {"a DELETE", false, true,
     [](const std::string& s) { return "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + s + "\r\n\r\n"; }},
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Whichever allocation of a request fails, the connection that asked closes and the server goes
// on: once the exchange is gone and the calls have answered, the session holds no stream and no
// call, the table still takes a new session in place of the idle one, the drain ends (no writer or
// call left counted), and every budget is back to zero once the sessions end.
TEST(HttpFaults, AnyAllocationOfARequestMayFailAndNothingIsLeftHeld) {
  for (const Request& request : kRequests) {
    SCOPED_TRACE(request.name);
    bool failed = true;
    std::size_t n = 0;
    for (; failed; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      World world;
      Hub& hub = world.hub;
      std::string session;
      if (request.name != "initialize") {
        session = sessionIn(world.answer(post(kInitialize)));
        ASSERT_FALSE(session.empty());
        // An event for the resume to start from.
        world.answer(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session, "text/event-stream"));
      }
      {
        Exchange exchange(hub, world.admission, world.io.get_executor());
        std::string bytes = request.bytes(session);
        std::string_view in = bytes;
        std::string out;
        world.fromHandler = request.fromHandler;
        world.callStarts = request.callStarts;
        world.sweep = n;
        if (!request.fromHandler) allocfault::failOne(*std::exchange(world.sweep, std::nullopt));
        try {
          exchange.read(in, out);
        } catch (const std::bad_alloc&) {
          // the connection closes
        }
        failed = allocfault::disarm();
        world.sweep.reset();
      }
      {
        // The call's task answers.
        std::shared_ptr<Session> open;
        {
          std::lock_guard lock(hub.mu);
          open = hub.find(session);
        }
        bool running = false;
        if (open) {
          std::lock_guard lock(open->mu);
          running = open->running("7");
        }
        if (running) hub.deliver(*open, {R"({"jsonrpc":"2.0","id":7,"result":{}})", "7", true});
      }
      world.scheduler.drain();
      world.io.poll();
      {
        std::lock_guard lock(hub.mu);
        EXPECT_LE(hub.size(), 1u);
        if (std::shared_ptr<Session> open = hub.find(session)) {
          EXPECT_TRUE(open->idle());
        }
        EXPECT_NE(hub.create(), nullptr);
        EXPECT_NE(hub.create(), nullptr);
      }
      bool drained = false;
      {
        std::lock_guard lock(hub.mu);
        hub.drain([&] { drained = true; });
      }
      world.io.restart();
      world.io.poll();
      EXPECT_TRUE(drained);
      {
        std::lock_guard lock(hub.mu);
        hub.endAll();
      }
      EXPECT_EQ(hub.events.budget.used(), 0u);
      EXPECT_TRUE(eventually([&] { return hub.callBytes.used() == 0; }));
      if (HasFailure()) return;
    }
    EXPECT_GT(n, 1u) << "no allocation was made to fail";
  }
}

// Whichever allocation of a new session fails (the one it takes the place of ended first, or not),
// it is in both of the hub's indexes or in neither, and the full table goes on making room for
// newcomers by ending the session idle longest.
TEST(HttpFaults, ASessionThatFailsToOpenIsInNeitherIndex) {
  bool failed = true;
  for (std::size_t n = 0; failed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    World world;
    Hub& hub = world.hub;
    MutexLock lock(hub.mu);
    ASSERT_NE(hub.create(), nullptr);
    allocfault::failOne(n);
    std::shared_ptr<Session> opened;
    try {
      opened = hub.create();
    } catch (const std::bad_alloc&) {
      // the request that asked for it is refused
    }
    failed = allocfault::disarm();
    EXPECT_EQ(opened == nullptr, failed);
    EXPECT_EQ(hub.indexed(), hub.size());
    EXPECT_EQ(hub.find(opened ? opened->id : ""), opened);
    for (int i = 0; i < 3; ++i) {
      std::shared_ptr<Session> newcomer = hub.create();
      ASSERT_NE(newcomer, nullptr) << i;
      EXPECT_EQ(hub.find(newcomer->id), newcomer);
      EXPECT_EQ(hub.size(), 1u);
      EXPECT_EQ(hub.indexed(), 1u);
    }
    if (HasFailure()) return;
  }
}

// Whichever allocation of the sweep of idle sessions fails, the sweep goes on: the session that ran
// out of memory as it ended stays in the table, the others end, and the next sweep ends it.
TEST(HttpFaults, TheSweepOfIdleSessionsGoesOnWhateverAllocationFails) {
  bool failed = true;
  for (std::size_t n = 0; failed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    World world(3);
    Hub& hub = world.hub;
    MutexLock lock(hub.mu);
    for (int i = 0; i < 3; ++i) hub.touch(*hub.create(), Clock::now() - std::chrono::hours(1));
    allocfault::failOne(n);
    try {
      hub.sweep();
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "the sweep stopped";
    }
    failed = allocfault::disarm();
    EXPECT_EQ(hub.size(), failed ? 1u : 0u);
    EXPECT_EQ(hub.indexed(), hub.size());
    hub.sweep();
    EXPECT_EQ(hub.size(), 0u);
    EXPECT_EQ(hub.indexed(), 0u);
    if (HasFailure()) return;
  }
}

// What is destroyed as memory runs out must not need memory: a value, however deep or wide, and a
// session whose Server still runs a task (handed to the reaper from the destructor).
TEST(HttpFaults, DestructorsAllocateNothing) {
  // Arrays and objects in turn, as deep as a value can be.
  std::string opens, closes;
  for (std::size_t i = 0; i < json::kMaxDepth - 1; ++i) {
    opens += i % 2 ? "{\"k\":" : "[";
    closes.insert(0, i % 2 ? "}" : "]");
  }
  const std::string texts[] = {
      opens + "[]" + closes,
      R"([[1,[2,{"a":[3,4],"b":{}}]],[],{"c":[[[[5]]],{"d":[6,[7]]}],"e":"text that is longer than a short string"}])",
      "[" + std::string(9000, '[') + std::string(9000, ']') + ",[[[]]],1," + std::string(5000, '[') + std::string(5000, ']') + "]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    std::optional<json::Valid> valid = json::validate(text);
    ASSERT_TRUE(valid.has_value());
    std::optional<json::Value> value(json::parse(*valid));
    std::size_t before = allocfault::allocations();
    value.reset();
    EXPECT_EQ(allocfault::allocations(), before);
  }

  World world;
  std::shared_ptr<Session> session = world.hub.stateless(world.io.get_executor());
  std::optional<WaitGroup::Token> task;
  {
    MutexLock lock(session->mu);
    task.emplace(session->server->running.add());
  }
  std::size_t before = allocfault::allocations();
  session.reset();
  EXPECT_EQ(allocfault::allocations(), before);
  task.reset();  // its last task ends, and the reaper destroys its Server
}

// Whichever allocation of a tool call's start fails on the connection's thread (its task's frame,
// its place in the pool's queue, which is full to the end of a block, and the rest), the call
// answers, with its result or with the out-of-memory error, or its request fails alone; either
// way nothing of it is left running, and its grant is back.
TEST(HttpFaults, AToolCallAnswersWhicheverAllocationOfItsStartFails) {
  const Handlers handlers = methods::handlers(catalogue(), tools::starter([](int) {}));
  auto echo = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
  };
  const std::string answered = R"({"id":64,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}],"isError":false}})";
  const std::string outOfMemory = R"({"error":{"code":-32603,"message":"Internal error: out of memory"},"id":64,"jsonrpc":"2.0"})";
  bool failed = true;
  std::size_t n = 0;
  for (; failed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    Scheduler scheduler(0);
    Budget budget(1 << 20);
    std::vector<std::string> lines;
    {
      Server server([&](const Outgoing& o) { lines.emplace_back(o.line); }, handlers, scheduler, kSessionServerOptions);
      // A deque's block holds 64 handles: the last call's post needs a new one.
      for (int id = 1; id < 64; ++id) server.handle(readMessage(echo(id)));
      std::string line = echo(64);
      ASSERT_TRUE(budget.take(line.size()));
      bool threw = false;
      allocfault::failOne(n);
      try {
        server.handle(readMessage(line), Grant(budget, line.size()));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failed = allocfault::disarm();
      scheduler.drain();
      EXPECT_TRUE(server.running.idle());
      EXPECT_EQ(budget.used(), 0u);
      auto last = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(R"("id":64)") != std::string::npos; });
      if (threw) {
        EXPECT_EQ(last, lines.end());
      } else {
        ASSERT_NE(last, lines.end());
        EXPECT_TRUE(*last == answered || *last == outOfMemory) << *last;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(R"("id":64)") != std::string::npos; }), 1);
      }
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(n, 1u) << "no allocation was made to fail";
}

// A blocking client whose reads give up after 10 s, so that a silent server fails the test rather
// than hang it. (It reads with recv(2): Asio's blocking read waits on, past the socket's limit.)
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  std::string got;
  enum class Read { Data, Ended, GaveUp };
  Read last = Read::Data;  // how the last read went

  explicit Client(std::uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval limit{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // Reads until one of `markers` has come; false when the connection ends (or the reads give up)
  // first.
  bool readUntil(std::initializer_list<std::string_view> markers) {
    auto found = [&] {
      return std::ranges::any_of(markers, [&](std::string_view m) { return got.find(m) != std::string::npos; });
    };
    while (!found()) {
      if (readSome() != Read::Data) return false;
    }
    return true;
  }
  bool readUntil(std::string_view marker) { return readUntil({marker}); }
  // Reads until the connection ends; false when the reads give up first.
  bool readToEnd() {
    for (;;) {
      Read read = readSome();
      if (read != Read::Data) return read == Read::Ended;
    }
  }

 private:
  Read readSome() {
    char buffer[4096];
    ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    last = n > 0 ? Read::Data : n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Read::GaveUp : Read::Ended;
    return last;
  }
};

// The HTTP entry on a socket of its own, served by one thread, with tool tasks that never run (or
// run on `workers` threads of their own).
struct Served {
  explicit Served(std::size_t maxConnections, std::size_t workers = 0) : scheduler(workers) {
    options.maxConnections = maxConnections;
    auto at = listener.listen(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!at) throw std::runtime_error(at.error());
    port = at->port();
    listener.start();
    thread = std::thread([this] { io.run(); });
  }
  ~Served() {
    if (thread.joinable()) stop();
    MutexLock lock(hub.mu);
    hub.endAll();
  }

  // Closes every connection and lets the thread go; the listener's counts and those of the drain
  // are then back to zero, and once the sessions end, every budget.
  void stop() {
    asio::post(io, [this] {
      listener.stop();
      listener.closeAll();
    });
    thread.join();
    scheduler.drain();  // the calls whose clients went first answer now, to nobody
    bool drained = false;
    {
      MutexLock lock(hub.mu);
      hub.drain([&] { drained = true; });
    }
    io.restart();
    io.poll();
    EXPECT_TRUE(drained) << "a call or a writer is still counted";
    Listener::Counts counts = listener.counts();
    EXPECT_EQ(counts.serving, 0u);
    EXPECT_EQ(counts.refusing, 0u);
    EXPECT_EQ(counts.evicting, 0u);
    EXPECT_EQ(counts.starting, 0u);
    MutexLock lock(hub.mu);
    hub.endAll();
    EXPECT_EQ(hub.events.budget.used(), 0u);
    EXPECT_EQ(hub.callBytes.used(), 0u);
  }

  std::string openSession() {
    Client opener(port);
    opener.send(post(kInitialize));
    opener.readUntil("\r\n\r\n");
    return sessionIn(opener.got);
  }

  // Returns once the io thread has run what it had at hand when called. A client may see the bytes of
  // a reply before the write's completion runs and the connection starts its next read. The first
  // handler posted here may come before that completion (queued as the handler running now
  // returns); the second is posted once the first has run, so it comes after. The handlers are
  // made with memory of their own: Asio would otherwise keep theirs for the io thread's next
  // operation, which, being larger, would allocate in its place.
  void settle() {
    struct Ran {
      using allocator_type = std::pmr::polymorphic_allocator<std::byte>;
      std::promise<void>* ran;
      allocator_type get_allocator() const { return {}; }
      void operator()() const { ran->set_value(); }
    };
    for (int i = 0; i < 2; ++i) {
      std::promise<void> ran;
      asio::post(io, Ran{&ran});
      ran.get_future().wait();
    }
  }

  asio::io_context io;
  Scheduler scheduler;
  Handlers handlers = methods::handlers(catalogue(), tools::starter([](int) {}));
  http::CommandLine options;
  Hub hub{io, options, handlers, [this](Server::Sink sink) {
             return std::make_unique<Server>(std::move(sink), handlers, scheduler, kSessionServerOptions);
           }};
  asio::io_context* contexts[1] = {&io};
  Listener listener{hub, Admission{"127.0.0.1", {}}, contexts};
  std::uint16_t port = 0;
  std::thread thread;
};

const std::string kOptions = "OPTIONS /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The read that watches a stream's client runs out of memory as it asks for more: the stream's
// connection alone closes, the stream is unregistered, no writer stays counted, the budgets come
// back, and the session is served on.
TEST(HttpFaults, AStreamWhoseWatchRunsOutOfMemoryClosesItsConnectionAlone) {
  Served served(16);
  std::string session = served.openSession();
  ASSERT_FALSE(session.empty());
  {
    Client streamed(served.port);
    streamed.send(get(session));
    ASSERT_TRUE(streamed.readUntil("data:\n\n")) << streamed.got;
    // What the client sends is kept for after the stream; the next read needs more room.
    allocfault::failOne(0, 4 << 10, served.thread.get_id());
    streamed.send(kOptions);
    EXPECT_TRUE(streamed.readToEnd());
    EXPECT_TRUE(allocfault::disarm());
    Client again(served.port);
    again.send(get(session));
    EXPECT_TRUE(again.readUntil("data:\n\n")) << again.got;
  }
  served.stop();
}

// How a child of the sweep below ends, when it ends by itself: the newcomer was let go and the
// listener went on; no allocation was left to fail; a check failed (on its standard output).
constexpr int kWentOn = 0;
constexpr int kNothingFailed = 3;
constexpr int kCheckFailed = 1;

// The newcomer of the sweep below, at the cap, with allocation `n` of the listener's thread made
// to fail; `failed`: whether it did.
void newcomerAtTheCap(std::size_t n, bool& failed) {
  Served served(1);
  {
    // Idle between requests: the one the newcomer takes the place of.
    Client idle(served.port);
    idle.send(kOptions);
    ASSERT_TRUE(idle.readUntil("\r\n\r\n"));
    allocfault::failOne(n, 0, served.thread.get_id());
    {
      // Served, or let go; its connection ends either way, and nothing of it is left counted.
      Client newcomer(served.port);
      boost::system::error_code gone;
      asio::write(newcomer.socket, asio::buffer(kOptions), gone);
      newcomer.socket.shutdown(tcp::socket::shutdown_send, gone);
      EXPECT_TRUE(newcomer.readToEnd()) << newcomer.got;
    }
    failed = allocfault::disarm();
    Client next(served.port);
    next.send(kOptions);
    EXPECT_TRUE(next.readUntil("\r\n\r\n")) << next.got;
    EXPECT_EQ(next.got.substr(0, 12), "HTTP/1.1 204") << next.got;
  }
  served.stop();
}

// How a sweep's child may end: it went on past the failure, nothing failed, or status 2. Notes the
// child's code in `code`.
auto endsAs(int& code) {
  return [&code](int status) {
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code == kWentOn || code == kNothingFailed || code == 2;
  };
}

// Whichever allocation of the listener's thread fails as a newcomer comes at the cap (the wait
// for it, its socket and the socket's registration, the eviction that makes room, the start of
// its connection), either that newcomer alone is let go and the listener goes on: the next client
// is answered at once, and the counts come back. Or the memory was Asio's, taken where it starts
// an operation and nothing can catch a std::bad_alloc: the process ends with status 2 and says
// so. Each allocation fails in a process of its own, and some are Asio's.
TEST(HttpFaultsDeathTest, TheListenerGoesOnOrEndsWithStatus2WhicheverAllocationFailsAsANewcomerComes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::size_t ended = 0;
  std::size_t n = 0;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    // Set by the child's end, in this process (the child runs this loop too, and goes on).
    int code = kWentOn;
    auto ends = endsAs(code);
    EXPECT_EXIT(
        {
          bool failed = false;
          newcomerAtTheCap(n, failed);
          std::_Exit(HasFailure() ? kCheckFailed : failed ? kWentOn : kNothingFailed);
        },
        ends, "^(mcp-demo-http: std::terminate was called: [^\n]+\n)?$");
    if (code == 2) ++ended;
    if (code == kNothingFailed || HasFailure()) break;
  }
  EXPECT_GT(n, 1u) << "no allocation was made to fail";
  EXPECT_GT(ended, 0u) << "no allocation was Asio's";
}

// What the io thread does while memory runs out in sweepIoThread, after a session has opened: the
// work calls `arm` where the failures are to begin.
struct IoWork {
  std::string name;
  bool allocates;  // false: it must go on without allocating at all
  std::function<void(Served& served, const std::string& session, const std::function<void()>& arm)> run;
};

// Whichever allocation of the io thread fails in `work`, the server goes on (the work failed alone:
// a new client is served, and the counts and budgets come back), or the memory was Asio's, taken
// where it starts an awaited operation, and the process ends with status 2 and says so. Never
// another status, an abort, or a silent server. Each allocation fails in a process of its own,
// which runs the test again up to its own: so one sweep per test.
void sweepIoThread(const IoWork& work) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::size_t n = 0;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    int code = kWentOn;
    auto ends = endsAs(code);
    EXPECT_EXIT(
        {
          bool failed = false;
          {
            Served served(16, 1);
            std::string session = served.openSession();
            if (session.empty()) std::_Exit(kCheckFailed);
            served.settle();  // what the opener's connection had left to do is not the work's
            work.run(served, session, [&] { allocfault::failOne(n, 0, served.thread.get_id()); });
            failed = allocfault::disarm();
            Client next(served.port);
            next.send(kOptions);
            EXPECT_TRUE(next.readUntil("\r\n\r\n")) << next.got;
            EXPECT_EQ(next.got.substr(0, 12), "HTTP/1.1 204") << next.got;
            EXPECT_FALSE(served.openSession().empty());
            served.stop();
          }
          std::_Exit(::testing::Test::HasFailure() ? kCheckFailed : failed ? kWentOn : kNothingFailed);
        },
        ends, "^(mcp-demo-http: [^\n]+\n)?$");
    if (code == kNothingFailed || ::testing::Test::HasFailure()) break;
  }
  if (work.allocates) {
    EXPECT_GT(n, 0u) << "no allocation was made to fail";
  } else {
    EXPECT_EQ(n, 0u) << "it allocates";
  }
}

// The connection's reads and writes, the posted delivery of the call's lines, the stream's wakes
// and its writer's waits between them: either the answer arrives whole, or the stream or the
// connection ends; the server is never silent.
TEST(HttpFaultsDeathTest, ACallAnsweredOnItsStreamGoesOnOrEndsWithStatus2WhicheverAllocationFails) {
  sweepIoThread({"a call answered on its stream", true, [](Served& served, const std::string& session, auto& arm) {
                   arm();
                   Client caller(served.port);
                   caller.send(post(
                       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
                       session, "text/event-stream"));
                   // The answer, or the end of the stream's body (its session ended for want of
                   // memory), or of the connection.
                   if (!caller.readUntil({R"("id":5)", "\r\n0\r\n\r\n"})) {
                     EXPECT_NE(caller.last, Client::Read::GaveUp) << caller.got;
                   }
                 }});
}

// A large request and its answer, which the connection reads and writes in pieces.
TEST(HttpFaultsDeathTest, ALargeAnswerGoesOnOrEndsWithStatus2WhicheverAllocationFails) {
  sweepIoThread({"a large answer", true, [](Served& served, const std::string& session, auto& arm) {
                   arm();
                   Client caller(served.port);
                   boost::system::error_code gone;  // the connection may close before it has it all
                   asio::write(caller.socket,
                               asio::buffer(post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo",)"
                                                 R"("arguments":{"text":")" + std::string(300'000, 'x') + R"("}}})",
                                                 session)),
                               gone);
                   if (!caller.readUntil({R"("id":6)", "\r\n0\r\n\r\n"})) {
                     EXPECT_NE(caller.last, Client::Read::GaveUp) << caller.got.substr(0, 200);
                   }
                 }});
}

// The watch over deadlines, which looks at every connection once a second, and its timer: once
// running, they need no memory at all.
TEST(HttpFaultsDeathTest, TheWatchOverDeadlinesNeedsNoMemory) {
  sweepIoThread({"the watch over deadlines", false, [](Served& served, const std::string&, auto& arm) {
                   Client idle(served.port);
                   idle.send(kOptions);
                   ASSERT_TRUE(idle.readUntil("\r\n\r\n"));
                   served.settle();  // the connection waits for its next request
                   arm();
                   std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                 }});
}

// Asio takes the memory of an operation that a coroutine awaits, and of the start of a spawned
// coroutine, where no exception can be caught. Whichever of those allocations fails, the process
// ends with status 2 and says so, rather than abort: every allocation of a coroutine's spawn and
// wait is made to fail in turn, and those that the coroutine or its caller can catch are caught.
asio::awaitable<void> waitAMoment(asio::steady_timer& timer) {
  try {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::bad_alloc&) {
  }
}

TEST(HttpFaultsDeathTest, MemoryThatRunsOutInsideAsioEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        endOnTerminate();
        for (std::size_t n = 0;; ++n) {
          asio::io_context io;
          asio::steady_timer timer(io);
          allocfault::failOne(n);
          try {
            asio::co_spawn(io, waitAMoment(timer), EndOnEscape{"the test's coroutine"});
            io.run();
          } catch (const std::bad_alloc&) {
          }
          if (!allocfault::disarm()) break;
        }
        std::_Exit(0);  // every allocation could be caught
      },
      ::testing::ExitedWithCode(2), "^mcp-demo-http: std::terminate was called: [^\n]+\n$");
}

asio::awaitable<void> throwing() {
  throw std::runtime_error("boom");
  co_return;
}

// An exception that escapes a spawned coroutine (the listener, a connection, the sweep of idle
// sessions) ends the process with status 2 and says so, rather than leaving it half stopped.
TEST(HttpFaultsDeathTest, AnExceptionThatEscapesASpawnedCoroutineEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context io;
        asio::co_spawn(io, throwing(), EndOnEscape{"the test's coroutine"});
        io.run();
      },
      ::testing::ExitedWithCode(2), "mcp-demo-http: the test's coroutine failed: boom\n");
}

}  // namespace
