// Sessions of the HTTP entry without sockets: events routed to the stream of their request, the
// bounded replay log, resuming from an event id, the table's limits, and the memory budgets that
// all sessions share.
#include "http/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <thread>

#include "runtime/scheduler.hpp"

namespace {

using namespace mcpdemo::http;
using mcpdemo::Budget;
using mcpdemo::Server;
using mcpdemo::WaitGroup;

struct SessionFixture : ::testing::Test {
  asio::io_context io;
  CommandLine options;
  // A session whose Server is never asked anything: the tests hand it output lines directly.
  mcpdemo::Handlers handlers;
  Hub hub{io, options, handlers, [](Server::Sink) { return std::unique_ptr<Server>(); }};
  std::shared_ptr<Session> session = hub.create();

  static std::string line(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

  // A stream as its writer sees it: all the text it has taken, and whether it was told to end.
  // With a session, what it takes is written at once, and reported so.
  struct Probe {
    std::shared_ptr<Stream> stream;
    Session* writesFor = nullptr;
    std::string taken;
    bool ended = false;
    const std::string& pending() {
      Stream::Taken t = stream->take(taken);
      ended = t.state != Stream::Open || ended;
      if (writesFor && t.live) writesFor->written(stream->key, t.live);
      return taken;
    }
    bool ending() {
      pending();
      return ended;
    }
  };
  // Its text unframed: the stream of an HTTP/1.0 connection.
  static Probe probe(asio::io_context& io, Budget& budget, std::string key, Session* writesFor) {
    return {std::make_shared<Stream>(io.get_executor(), std::move(key), budget, false), writesFor, {}, false};
  }
  Probe probe(std::string key, Session* writesFor = nullptr) {
    return probe(io, hub.events.budget, std::move(key), writesFor);
  }
  // The wakes posted to the writers hold their streams: they go while the budget is still there.
  void TearDown() override { io.poll(); }
};

TEST_F(SessionFixture, LinesGoToTheStreamOfTheirRequestAndTheResponseEndsIt) {
  Probe call = probe("7");
  Probe other = probe("8");
  session->open(call.stream);
  session->open(other.stream);
  session->startCall("7");
  EXPECT_EQ(call.pending(), "id: 1\nretry: 1000\ndata:\n\n");  // the priming event
  session->deliver({line(1), "7", false});
  session->deliver({line(2), "8", false});
  session->deliver({line(3), "7", true});
  EXPECT_EQ(call.pending(), "id: 1\nretry: 1000\ndata:\n\nid: 3\ndata: {\"n\":1}\n\nid: 5\ndata: {\"n\":3}\n\n");
  EXPECT_TRUE(call.ending());
  EXPECT_FALSE(session->running("7"));
  EXPECT_EQ(other.pending(), "id: 2\nretry: 1000\ndata:\n\nid: 4\ndata: {\"n\":2}\n\n");
  EXPECT_FALSE(other.ending());
  // A line whose request has no stream open is only kept.
  session->deliver({line(4), "9", true});
  EXPECT_EQ(session->keyOf(6), "9");
  session->close(*other.stream);
}

TEST_F(SessionFixture, ResumingReplaysTheRestOfOneRequestAndFollowsItWhileItRuns) {
  Probe first = probe("1");
  session->open(first.stream);  // event 1
  session->startCall("1");
  session->deliver({line(1), "1", false});  // 2
  session->deliver({line(2), "2", false});  // 3: another request's
  session->close(*first.stream);                  // the connection broke
  session->deliver({line(3), "1", false});  // 4

  ASSERT_EQ(session->keyOf(2), "1");
  Probe again = probe("1");
  ASSERT_TRUE(session->resume(again.stream, 2));
  EXPECT_EQ(again.pending(), "id: 4\ndata: {\"n\":3}\n\n");
  EXPECT_FALSE(again.ending());
  session->deliver({line(4), "1", true});  // 5: the response ends the resumed stream
  EXPECT_EQ(again.pending(), "id: 4\ndata: {\"n\":3}\n\nid: 5\ndata: {\"n\":4}\n\n");
  EXPECT_TRUE(again.ending());

  // Once the request has been answered, a resume replays and ends at once.
  Probe late = probe("1");
  ASSERT_TRUE(session->resume(late.stream, 1));
  EXPECT_EQ(late.pending(), "id: 2\ndata: {\"n\":1}\n\nid: 4\ndata: {\"n\":3}\n\nid: 5\ndata: {\"n\":4}\n\n");
  EXPECT_TRUE(late.ending());
}

// The log's window limits the delivered events only: those written as they came, and those a
// client has resumed past. Events nobody has received stay, however many.
TEST_F(SessionFixture, TheWindowKeepsTheLastDeliveredEventsOnly) {
  Probe live = probe("1", session.get());
  session->open(live.stream);  // event 1
  for (int i = 2; i <= 601; ++i) {
    session->deliver({line(i), "1", false});
    live.pending();  // written at once
  }
  EXPECT_EQ(session->keyOf(601), "1");
  EXPECT_EQ(session->keyOf(90), "1");  // 512 delivered events kept: 90 to 601
  // 89 is gone, but everything after it is held: a client that has it can resume from it.
  EXPECT_EQ(session->keyOf(89), "1");
  EXPECT_EQ(session->keyOf(88), std::nullopt);
  EXPECT_EQ(session->keyOf(602), std::nullopt);
  Probe s = probe("1");
  EXPECT_FALSE(session->resume(s.stream, 88));
  // Big lines are bounded by their bytes as well: 1 MiB in all.
  for (int i = 0; i < 3; ++i) {
    session->deliver({std::string(400 << 10, 'x'), "1", false});
    live.pending();
  }
  EXPECT_EQ(session->keyOf(601), std::nullopt);
  EXPECT_EQ(session->keyOf(603), "1");
  EXPECT_LE(session->heldBytes(), std::size_t{1} << 20);
  session->close(*live.stream);

  // No stream for them: 600 events wait, and a resume from the first gets all that follow it.
  for (int i = 0; i < 600; ++i) session->deliver({line(i), "2", false});
  Probe again = probe("2");
  ASSERT_TRUE(session->resume(again.stream, 605));
  EXPECT_EQ(std::ranges::count(again.pending(), '\n'), 599 * 3);
}

// The ids of the events in a stream's text.
std::vector<std::uint64_t> eventIDs(std::string_view text) {
  std::vector<std::uint64_t> ids;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with("id: ")) ids.push_back(std::stoull(std::string(text.substr(at + 4, 20))));
    std::size_t end = text.find("\n\n", at);
    at = end == std::string_view::npos ? text.size() : end + 2;
  }
  return ids;
}

// A client cut right after the priming event of its call resumes from it and gets everything that
// came since, however large or many: nothing it never received is forgotten while the budget has
// room. A resume one event at a time gets each next one.
TEST_F(SessionFixture, AResumeFromThePrimingEventGetsEverythingUndelivered) {
  constexpr std::size_t kMiB = 1 << 20;
  // A step is a call's stream opened and broken right after its priming event (`bytes` 0) or a
  // line of `bytes` bytes for the call `key`, its response when `response`.
  struct Step {
    std::string key;
    std::size_t bytes;
    bool response = false;
  };
  struct Resume {
    std::uint64_t from;
    std::optional<std::vector<std::uint64_t>> replayed;  // nothing: refused
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // events 1, 2, ... in this order
    std::vector<Resume> resumes;
  };
  std::vector<Step> tenOf300KB{{"3", 0}};
  for (int i = 1; i <= 10; ++i) tenOf300KB.push_back({"3", 300'000, i == 10});
  const Case cases[] = {
      {"an answer larger than the window", {{"7", 0}, {"7", kMiB + 100'000, true}}, {{1, std::vector<std::uint64_t>{2}}}},
      {"ten events of 300 KB, resumed one at a time",
       tenOf300KB,
       {{1, std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {2, std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {3, std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9, 10, 11}},
        {10, std::vector<std::uint64_t>{11}},
        {11, std::vector<std::uint64_t>{}}}},
      {"another call's events between",
       {{"1", 0}, {"2", 0}, {"2", 600'000}, {"1", 600'000, true}},
       {{1, std::vector<std::uint64_t>{4}}, {2, std::vector<std::uint64_t>{3}}, {3, std::vector<std::uint64_t>{}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hub.create();
    for (const Step& step : c.steps) {
      if (step.bytes == 0) {
        Probe broken = probe(step.key, s.get());
        s->open(broken.stream);
        s->startCall(step.key);
        broken.pending();  // the priming event is written, then the connection breaks
        s->close(*broken.stream);
      } else {
        s->deliver({std::string(step.bytes, 'x'), step.key, step.response});
      }
    }
    for (const Resume& r : c.resumes) {
      SCOPED_TRACE(r.from);
      std::optional<std::string> key = s->keyOf(r.from);
      ASSERT_EQ(key.has_value(), r.replayed.has_value());
      Probe again = probe(key.value_or(c.steps[r.from - 1].key));
      ASSERT_EQ(s->resume(again.stream, r.from), r.replayed.has_value());
      if (r.replayed) {
        EXPECT_EQ(eventIDs(again.pending()), *r.replayed);
      }
      s->close(*again.stream);
    }
    hub.end(*s);
  }
}

TEST_F(SessionFixture, AnAnswerLargerThanTheWindowIsWrittenThenForgotten) {
  Probe call = probe("5", session.get());
  session->open(call.stream);  // event 1
  session->startCall("5");
  session->deliver({line(1), "5", false});                    // 2
  session->deliver({std::string(3 << 20, 'x'), "5", true});  // 3
  EXPECT_EQ(eventIDs(call.pending()), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_GT(call.pending().size(), std::size_t{3} << 20);
  EXPECT_TRUE(call.ending());
  EXPECT_FALSE(session->running("5"));
  EXPECT_LT(session->heldBytes(), 100u);
  // Delivered and forgotten, with the call over: there is nothing left to resume.
  EXPECT_EQ(session->keyOf(3), std::nullopt);
}

// A second standalone stream takes over: the first writes what it was given and ends; what comes
// after goes to the second alone.
TEST_F(SessionFixture, TheNewestStandaloneStreamTakesOver) {
  Probe first = probe("", session.get()), second = probe("", session.get());
  session->open(first.stream);           // 1
  session->deliver({line(2), "", false});  // 2
  session->open(second.stream);          // 3
  session->deliver({line(4), "", false});  // 4
  EXPECT_EQ(eventIDs(first.pending()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(first.ending());
  EXPECT_EQ(eventIDs(second.pending()), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_FALSE(second.ending());
  session->close(*first.stream);  // its writer is done: the second stays
  EXPECT_TRUE(session->hasStream(""));
  session->close(*second.stream);
}

TEST_F(SessionFixture, EndingTheSessionEndsItsStreamsAndForgetsItsCalls) {
  Probe call = probe("1");
  Probe standalone = probe("");
  session->open(call.stream);
  session->open(standalone.stream);
  session->startCall("1");
  call.pending();
  call.taken.clear();
  hub.end(*session);
  EXPECT_TRUE(call.ending());
  EXPECT_TRUE(standalone.ending());
  EXPECT_EQ(hub.find(session->id), nullptr);
  session->deliver({line(1), "1", true});  // a call that ran on: dropped
  EXPECT_EQ(call.pending(), "");
  Probe late = probe("2");  // a stream opened as the session ended: it keeps nothing
  session->open(late.stream);
  EXPECT_EQ(session->heldBytes(), 0u);
  EXPECT_EQ(hub.events.budget.used(), 0u);
}

TEST_F(SessionFixture, AFullTableEndsItsSessionIdleLongestAndIsFullOnlyOfBusyOnes) {
  options.maxSessions = 3;
  auto second = hub.create(), third = hub.create();
  Clock::time_point now = Clock::now();
  hub.touch(*session, now - std::chrono::seconds(3));
  hub.touch(*second, now - std::chrono::seconds(5));
  hub.touch(*third, now - std::chrono::seconds(9));
  Probe standalone = probe("");
  third->open(standalone.stream);  // unused the longest, but a session with an open stream is not idle

  auto fourth = hub.create();
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(hub.find(second->id), nullptr);
  EXPECT_TRUE(second->ended);
  EXPECT_EQ(hub.find(session->id), session);
  EXPECT_EQ(hub.find(third->id), third);

  // Nothing idle left: a call runs in one, a stream is open in the others.
  session->startCall("1");
  Probe other = probe("");
  fourth->open(other.stream);
  EXPECT_EQ(hub.create(), nullptr);
  EXPECT_EQ(hub.size(), 3u);
  third->close(*standalone.stream);
  fourth->close(*other.stream);
}

TEST_F(SessionFixture, IdleSessionsExpireAndThoseNeverUsedSooner) {
  options.sessionTimeout = std::chrono::seconds(60);
  options.unusedSessionTimeout = std::chrono::seconds(5);
  auto used = hub.create(), busy = hub.create();
  Probe standalone = probe("");
  busy->open(standalone.stream);  // a session with an open stream is not idle
  for (Session* s : {session.get(), used.get(), busy.get()})
    hub.touch(*s, Clock::now() - std::chrono::seconds(10), s == used.get());
  hub.sweep();
  EXPECT_EQ(hub.find(session->id), nullptr);
  EXPECT_EQ(hub.find(used->id), used);
  EXPECT_EQ(hub.find(busy->id), busy);

  hub.touch(*used, Clock::now() - std::chrono::seconds(61));
  hub.sweep();
  EXPECT_EQ(hub.find(used->id), nullptr);
  EXPECT_EQ(hub.size(), 1u);
  busy->close(*standalone.stream);
  // The sweep runs often enough for the shorter time-out.
  EXPECT_EQ(hub.sweepInterval(), std::chrono::seconds(2));
}

// Waits, without a bound that a slow machine could miss, for `done` to hold; false after 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}
bool expires(const std::weak_ptr<int>& gone) { return eventually([&] { return gone.expired(); }); }

// Sessions whose Servers are real but never asked anything, under small budgets: the event budget
// holds three events of kBig bytes (with a one-byte key) and a little more.
struct BudgetFixture : ::testing::Test {
  static constexpr std::size_t kBig = 100'000;
  static constexpr std::size_t kBigCost = kBig + 1 + kEventOverhead;

  static CommandLine small() {
    CommandLine o;
    o.eventMemory = 3 * kBigCost + 1000;
    o.callMemory = 1000;
    return o;
  }

  mcpdemo::Scheduler scheduler{1};
  mcpdemo::Handlers handlers;
  asio::io_context io;
  CommandLine options = small();
  Hub hub{io, options, handlers, [this](Server::Sink sink) {
             return std::make_unique<mcpdemo::Server>(std::move(sink), handlers, scheduler, kSessionServerOptions);
           }};

  SessionFixture::Probe probe(std::string key, Session* writesFor = nullptr) {
    return SessionFixture::probe(io, hub.events.budget, std::move(key), writesFor);
  }
  void TearDown() override { io.poll(); }
};

// An event that could not be kept and was never received refuses the resumes from before it.
TEST_F(BudgetFixture, AnUndeliveredEventThatWasDroppedRefusesTheResume) {
  auto s = hub.create();
  SessionFixture::Probe broken = probe("1", s.get());
  s->open(broken.stream);  // 1
  s->startCall("1");
  broken.pending();
  s->close(*broken.stream);
  s->deliver({std::string(8 * kBig, 'x'), "1", false});  // 2: larger than the whole budget
  s->deliver({R"({"n":3})", "1", true});                // 3
  EXPECT_EQ(s->keyOf(1), std::nullopt);
  EXPECT_EQ(s->keyOf(2), "1");
  SessionFixture::Probe again = probe("1");
  ASSERT_TRUE(s->resume(again.stream, 2));
  EXPECT_EQ(eventIDs(again.pending()), std::vector<std::uint64_t>{3});
  s->close(*again.stream);
}


// Which events the budget forgets: across sessions, the oldest of those delivered to a stream as
// they came first, those waiting for a resume only when nothing delivered is left; and a resume
// still succeeds exactly when what follows its event is held.
TEST_F(BudgetFixture, AFullBudgetForgetsDeliveredEventsFirstAcrossSessions) {
  enum Op { Open, Line };  // a stream opened for the key and left open; `times` lines of `bytes`
  struct Step {
    int session;
    Op op;
    std::string key;
    std::size_t bytes = 0;
    int times = 1;
  };
  struct Resume {
    int session;
    std::uint64_t from;
    std::optional<std::vector<std::uint64_t>> replayed;  // nothing: refused
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each session numbers its events 1, 2, ...
    std::vector<Resume> resumes;
    std::vector<std::size_t> held;       // heldBytes of each session at the end
    std::vector<std::uint64_t> written;  // the ids pushed to the streams left open, in order
  };
  auto ids = [](std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t id = first; id <= last; ++id) v.push_back(id);
    return v;
  };
  const Case cases[] = {
      {"delivered events go first, then the oldest of those waiting",
       {{0, Open, "1"},            // A1: a priming event, delivered
        {0, Line, "1", kBig},      // A2: delivered
        {1, Line, "2", kBig},      // B1: waits
        {0, Line, "1", kBig},      // A3: delivered; the budget is full
        {1, Line, "2", kBig},      // B2: forgets A1 and A2
        {1, Line, "2", kBig},      // B3: forgets A3
        {0, Line, "1", kBig}},     // A4: delivered, and not kept in place of those that wait
       {{1, 1, std::vector<std::uint64_t>{2, 3}}, {0, 1, std::nullopt}, {0, 3, std::nullopt},
        {0, 4, std::vector<std::uint64_t>{}}},
       {0, 3 * (kBig + 1)},
       {1, 2, 3, 4}},
      {"an event too large for the budget is written, not kept, and forgets nothing",
       {{0, Open, "1"},             // A1
        {1, Line, "2", kBig},       // B1: waits
        {0, Line, "1", kBig},       // A2
        {0, Line, "1", 4 * kBig}},  // A3: over the whole budget, within a session's own limit
       // A3 was written: a client that missed it resumes without it.
       {{0, 1, std::vector<std::uint64_t>{2}}, {0, 2, std::vector<std::uint64_t>{}}, {0, 3, std::vector<std::uint64_t>{}},
        {1, 1, std::vector<std::uint64_t>{}}},
       {1 + kBig + 1, kBig + 1},
       {1, 2, 3}},
      {"a call's delivered events go before its older waiting one, which a resume then needs",
       {{0, Line, "1", kBig},   // A1: waits, its stream not open yet
        {0, Open, "1"},         // A2
        {0, Line, "1", kBig},   // A3
        {1, Line, "2", kBig},   // B1
        {1, Line, "2", kBig},   // B2: forgets A2 and A3
        {1, Line, "2", kBig}},  // B3: forgets A1
       {{0, 1, std::nullopt}, {0, 3, std::vector<std::uint64_t>{}}, {1, 1, std::vector<std::uint64_t>{2, 3}}},
       {0, 3 * (kBig + 1)},
       {2, 3}},
      {"events that their own log forgot are skipped in the order",
       {{0, Open, "1"},             // A1
        {0, Line, "1", 10, 600},    // A2 to A601: A's log keeps the last 512, of 139 bytes each
        {1, Line, "2", kBig, 3}},   // B1 to B3: wait, and forget A90 to A594 to make room
       {{0, 594, std::vector<std::uint64_t>{595, 596, 597, 598, 599, 600, 601}}, {0, 593, std::nullopt},
        {1, 1, std::vector<std::uint64_t>{2, 3}}},
       {7 * 11, 3 * (kBig + 1)},
       ids(1, 601)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Session>> sessions{hub.create(), hub.create()};
    std::vector<SessionFixture::Probe> streams;
    for (const Step& step : c.steps) {
      Session& s = *sessions[step.session];
      if (step.op == Open) s.open(streams.emplace_back(probe(step.key, &s)).stream);
      for (int i = 0; step.op == Line && i < step.times; ++i) {
        s.deliver({std::string(step.bytes, 'x'), step.key, false});
        // The writers keep up: what was pushed is taken at once, and holds no budget.
        for (SessionFixture::Probe& stream : streams) stream.pending();
      }
      EXPECT_LE(hub.events.budget.used(), hub.events.budget.limit());
    }
    for (const Resume& r : c.resumes) {
      SCOPED_TRACE(testing::Message() << "session " << r.session << " from " << r.from);
      Session& s = *sessions[r.session];
      std::optional<std::string> key = s.keyOf(r.from);
      ASSERT_EQ(key.has_value(), r.replayed.has_value());
      SessionFixture::Probe again = probe(key.value_or("1"));
      ASSERT_EQ(s.resume(again.stream, r.from), r.replayed.has_value());
      if (r.replayed) {
        EXPECT_EQ(eventIDs(again.pending()), *r.replayed);
      }
      s.close(*again.stream);
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) EXPECT_EQ(sessions[i]->heldBytes(), c.held[i]) << "session " << i;
    std::vector<std::uint64_t> written;
    for (SessionFixture::Probe& stream : streams) std::ranges::copy(eventIDs(stream.pending()), std::back_inserter(written));
    EXPECT_EQ(written, c.written);
    for (auto& s : sessions) hub.end(*s);
    EXPECT_EQ(hub.events.budget.used(), 0u);  // an ended session gives back all it held
  }
}

// The bytes of a call's request are held from its reservation until its response is delivered,
// or, when its session ends while it runs, until its task has ended and the Server is gone.
// Text pushed to a stream holds its bytes of the budget until the writer takes it. A writer that
// keeps up always gets its event, however large; one that falls behind is cut once the budget is
// short, and its events are still kept for the resume.
TEST_F(BudgetFixture, AStreamThatFallsBehindIsCutAndOneThatKeepsUpGetsEverything) {
  std::shared_ptr<Session> s = hub.create();
  SessionFixture::Probe slow = probe("1");
  s->open(slow.stream);                                // event 1
  s->deliver({std::string(kBig, 'x'), "1", false});      // 2: kept, and pending
  s->deliver({std::string(kBig, 'x'), "1", false});      // 3: kept; its text no longer fits beside
  EXPECT_LE(hub.events.budget.used(), hub.events.budget.limit());
  EXPECT_EQ(slow.stream->take(slow.taken).state, Stream::Cut);
  EXPECT_FALSE(s->hasStream("1"));
  // Nothing kept was forgotten for the text of the stream: the client resumes from what it read.
  SessionFixture::Probe again = probe("1");
  ASSERT_TRUE(s->resume(again.stream, 1));
  EXPECT_EQ(eventIDs(again.pending()), (std::vector<std::uint64_t>{2, 3}));
  s->close(*again.stream);

  SessionFixture::Probe keen = probe("2");
  s->open(keen.stream);  // 4
  keen.pending();
  keen.taken.clear();
  s->deliver({std::string(8 * kBig, 'x'), "2", false});  // 5: larger than the whole budget
  {
    Stream::Taken taken = keen.stream->take(keen.taken);
    EXPECT_EQ(taken.state, Stream::Open);
    EXPECT_EQ(eventIDs(keen.taken), (std::vector<std::uint64_t>{5}));
    // Counted while it is written, beyond the budget: nothing else fits meanwhile.
    EXPECT_GT(hub.events.budget.used(), hub.events.budget.limit());
  }
  EXPECT_LE(hub.events.budget.used(), hub.events.budget.limit());
  hub.end(*s);
  EXPECT_EQ(hub.events.budget.used(), 0u);
}

// The lines of one session reach its streams in the order the Server wrote them, whichever threads
// wrote them: here one written on the delivery thread itself while a handler runs there (as when a
// tool runs at once within handle()), whose post waits in that thread's own queue until the handler
// returns, and one written meanwhile from another thread.
TEST(SessionDelivery, LinesReachTheStreamInTheOrderWritten) {
  asio::io_context io(1);  // run by one thread, as each of the server's
  CommandLine options;
  Server::Sink sink;
  mcpdemo::Handlers handlers;
  Hub hub{io, options, handlers, [&](Server::Sink s) {
            sink = std::move(s);
            return std::unique_ptr<Server>();
          }};
  std::shared_ptr<Session> session;
  {
    MutexLock lock(hub.mu);
    session = hub.create();
  }
  SessionFixture::Probe stream = SessionFixture::probe(io, hub.events.budget, "1", nullptr);
  {
    MutexLock lock(session->mu);
    session->open(stream.stream);
    session->startCall("1");
  }
  asio::post(io, [&] {
    sink(mcpdemo::Outgoing{R"({"n":1})", "1", false});
    std::thread([&] { sink(mcpdemo::Outgoing{R"({"n":2})", "1", false}); }).join();
  });
  io.run();
  const std::string& text = stream.pending();
  ASSERT_NE(text.find(R"({"n":2})"), std::string::npos) << text;
  EXPECT_LT(text.find(R"({"n":1})"), text.find(R"({"n":2})")) << text;
  MutexLock lock(session->mu);
  session->end();
}

TEST(Reaper, FreesEachEndedServerOnceItsOwnCallsEndNotBehindOthers) {
  mcpdemo::Scheduler scheduler(1);
  mcpdemo::Handlers handlers;
  // A Server whose sink holds `alive`: it expires when the Server is destroyed.
  auto serverHolding = [&](std::shared_ptr<int> alive) {
    return std::make_unique<mcpdemo::Server>([alive](const mcpdemo::Outgoing&) {}, handlers, scheduler);
  };
  auto busyAlive = std::make_shared<int>(), idleAlive = std::make_shared<int>();
  std::weak_ptr<int> busyGone = busyAlive, idleGone = idleAlive;
  Reaper reaper;
  std::unique_ptr<Server> busy = serverHolding(std::move(busyAlive));
  std::optional<WaitGroup::Token> call(busy->running.add());  // a call that runs on
  Reaper::Place busyPlace = Reaper::place(), idlePlace = Reaper::place();
  reaper.add(std::move(busy), busyPlace);
  reaper.add(serverHolding(std::move(idleAlive)), idlePlace);
  EXPECT_TRUE(expires(idleGone));
  EXPECT_FALSE(busyGone.expired());
  call.reset();  // the call ends, on this thread
  EXPECT_TRUE(expires(busyGone));
}

}  // namespace
