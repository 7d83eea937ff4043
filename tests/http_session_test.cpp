// Sessions of the HTTP entry without sockets: events routed to the stream of their request, the
// bounded replay log, resuming from an event id, and the table's limits.
#include "http/session.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/scheduler.hpp"

namespace {

using namespace mcpdemo::http;
using mcpdemo::Server;
using mcpdemo::WaitGroup;

struct SessionFixture : ::testing::Test {
  asio::io_context io;
  Options options;
  // A session whose Server is never asked anything: the tests hand it output lines directly.
  Hub hub{io, options, [](Server::Sink) { return std::unique_ptr<Server>(); }};
  std::shared_ptr<Session> session = hub.create();

  static std::string line(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

  // A stream as its writer sees it: all the text it has taken, and whether it was told to end.
  struct Probe {
    std::shared_ptr<Stream> stream;
    std::string taken;
    bool ended = false;
    const std::string& pending() {
      ended = stream->take(taken) || ended;
      return taken;
    }
    bool ending() {
      pending();
      return ended;
    }
  };
  Probe probe(std::string key) { return {std::make_shared<Stream>(io.get_executor(), std::move(key)), {}, false}; }
};

TEST_F(SessionFixture, LinesGoToTheStreamOfTheirRequestAndTheResponseEndsIt) {
  Probe call = probe("7");
  Probe other = probe("8");
  std::string primed = session->open(call.stream);
  session->open(other.stream);
  session->startCall("7");
  EXPECT_EQ(primed, "id: 1\nretry: 1000\ndata:\n\n");
  session->deliver(line(1), "7", false);
  session->deliver(line(2), "8", false);
  session->deliver(line(3), "7", true);
  EXPECT_EQ(call.pending(), "id: 3\ndata: {\"n\":1}\n\nid: 5\ndata: {\"n\":3}\n\n");
  EXPECT_TRUE(call.ending());
  EXPECT_FALSE(session->running("7"));
  EXPECT_EQ(other.pending(), "id: 4\ndata: {\"n\":2}\n\n");
  EXPECT_FALSE(other.ending());
  // A line whose request has no stream open is only kept.
  session->deliver(line(4), "9", true);
  EXPECT_EQ(session->keyOf(6), "9");
  session->close(*other.stream);
}

TEST_F(SessionFixture, ResumingReplaysTheRestOfOneRequestAndFollowsItWhileItRuns) {
  Probe first = probe("1");
  session->open(first.stream);  // event 1
  session->startCall("1");
  session->deliver(line(1), "1", false);  // 2
  session->deliver(line(2), "2", false);  // 3: another request's
  session->close(*first.stream);                  // the connection broke
  session->deliver(line(3), "1", false);  // 4

  ASSERT_EQ(session->keyOf(2), "1");
  Probe again = probe("1");
  ASSERT_TRUE(session->resume(again.stream, 2));
  EXPECT_EQ(again.pending(), "id: 4\ndata: {\"n\":3}\n\n");
  EXPECT_FALSE(again.ending());
  session->deliver(line(4), "1", true);  // 5: the response ends the resumed stream
  EXPECT_EQ(again.pending(), "id: 4\ndata: {\"n\":3}\n\nid: 5\ndata: {\"n\":4}\n\n");
  EXPECT_TRUE(again.ending());

  // Once the request has been answered, a resume replays and ends at once.
  Probe late = probe("1");
  ASSERT_TRUE(session->resume(late.stream, 1));
  EXPECT_EQ(late.pending(), "id: 2\ndata: {\"n\":1}\n\nid: 4\ndata: {\"n\":3}\n\nid: 5\ndata: {\"n\":4}\n\n");
  EXPECT_TRUE(late.ending());
}

TEST_F(SessionFixture, TheLogKeepsTheLastEventsOnly) {
  for (int i = 1; i <= 600; ++i) session->deliver(line(i), "1", false);
  EXPECT_EQ(session->keyOf(600), "1");
  EXPECT_EQ(session->keyOf(89), "1");  // 512 events kept: 89 to 600
  // 88 is gone, but everything after it is held: a client that has it can resume from it.
  EXPECT_EQ(session->keyOf(88), "1");
  EXPECT_EQ(session->keyOf(87), std::nullopt);
  EXPECT_EQ(session->keyOf(601), std::nullopt);
  Probe s = probe("1");
  EXPECT_FALSE(session->resume(s.stream, 87));

  // Big lines are bounded by their bytes as well: 1 MiB in all.
  for (int i = 0; i < 3; ++i) session->deliver(std::string(400 << 10, 'x'), "1", false);
  EXPECT_EQ(session->keyOf(600), std::nullopt);
  EXPECT_EQ(session->keyOf(602), "1");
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

// Resuming when events were too large or too many for the log: a resume succeeds whenever every
// event of its request after the given id is held, whether or not that event itself still is.
TEST_F(SessionFixture, AResumeSucceedsWheneverWhatFollowsItsEventIsHeld) {
  constexpr std::size_t kMiB = 1 << 20;
  // A step is a call's stream opened and broken at once (its priming event, `bytes` 0) or a line of
  // `bytes` bytes for the call `key`, its response when `response`.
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
      {"an answer that pushes out the priming event",
       {{"7", 0}, {"7", kMiB - 1, true}},
       {{1, std::vector<std::uint64_t>{2}}}},
      {"ten events of 300 KB: the log holds the last three",
       tenOf300KB,
       {{8, std::vector<std::uint64_t>{9, 10, 11}}, {9, std::vector<std::uint64_t>{10, 11}},
        {1, std::nullopt}, {7, std::nullopt}}},
      {"an answer too large to keep",
       {{"5", 0}, {"5", 2 * kMiB, true}},
       {{1, std::nullopt}, {2, std::vector<std::uint64_t>{}}}},
      {"another call's events push out a call's start",
       {{"1", 0}, {"2", 0}, {"2", 600'000}, {"1", 600'000, true}},
       {{1, std::vector<std::uint64_t>{4}}, {3, std::vector<std::uint64_t>{}}, {2, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = hub.create();
    for (const Step& step : c.steps) {
      if (step.bytes == 0) {
        Probe broken = probe(step.key);
        s->open(broken.stream);
        s->startCall(step.key);
        s->close(*broken.stream);
      } else {
        s->deliver(std::string(step.bytes, 'x'), step.key, step.response);
      }
      EXPECT_LE(s->heldBytes(), kMiB);  // the limit holds whatever the size of one event
    }
    for (const Resume& r : c.resumes) {
      SCOPED_TRACE(r.from);
      std::optional<std::string> key = s->keyOf(r.from);
      ASSERT_EQ(key.has_value(), r.replayed.has_value());
      Probe again = probe(key.value_or(c.steps[r.from - 1].key));
      ASSERT_EQ(s->resume(again.stream, r.from), r.replayed.has_value());
      if (r.replayed) EXPECT_EQ(eventIDs(again.pending()), *r.replayed);
      else EXPECT_EQ(again.pending(), "");
      s->close(*again.stream);
    }
    hub.end(*s);
  }
}

TEST_F(SessionFixture, AnAnswerTooLargeToKeepIsStillWrittenToItsStream) {
  Probe call = probe("5");
  session->open(call.stream);  // event 1
  session->startCall("5");
  session->deliver(line(1), "5", false);                    // 2
  session->deliver(std::string(3 << 20, 'x'), "5", true);  // 3
  EXPECT_EQ(eventIDs(call.pending()), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_GT(call.pending().size(), std::size_t{3} << 20);
  EXPECT_TRUE(call.ending());
  EXPECT_FALSE(session->running("5"));
  EXPECT_LT(session->heldBytes(), 100u);
  // Only a client that has the answer can resume; one that missed it is refused.
  EXPECT_EQ(session->keyOf(3), "5");
  EXPECT_EQ(session->keyOf(2), std::nullopt);
}

TEST_F(SessionFixture, EndingTheSessionEndsItsStreamsAndForgetsItsCalls) {
  Probe call = probe("1");
  Probe standalone = probe("");
  session->open(call.stream);
  session->open(standalone.stream);
  session->startCall("1");
  hub.end(*session);
  EXPECT_TRUE(call.ending());
  EXPECT_TRUE(standalone.ending());
  EXPECT_EQ(hub.find(session->id), nullptr);
  session->deliver(line(1), "1", true);  // a call that ran on: dropped
  EXPECT_EQ(call.pending(), "");
}

TEST_F(SessionFixture, AFullTableEndsItsSessionIdleLongestAndIsFullOnlyOfBusyOnes) {
  options.maxSessions = 3;
  auto second = hub.create(), third = hub.create();
  Clock::time_point now = Clock::now();
  session->lastUsed = now - std::chrono::seconds(3);
  second->lastUsed = now - std::chrono::seconds(5);
  third->lastUsed = now - std::chrono::seconds(9);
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
  used->used = true;
  Probe standalone = probe("");
  busy->open(standalone.stream);  // a session with an open stream is not idle
  session->lastUsed = used->lastUsed = busy->lastUsed = Clock::now() - std::chrono::seconds(10);
  hub.sweep();
  EXPECT_EQ(hub.find(session->id), nullptr);
  EXPECT_EQ(hub.find(used->id), used);
  EXPECT_EQ(hub.find(busy->id), busy);

  used->lastUsed = Clock::now() - std::chrono::seconds(61);
  hub.sweep();
  EXPECT_EQ(hub.find(used->id), nullptr);
  EXPECT_EQ(hub.size(), 1u);
  busy->close(*standalone.stream);
  // The sweep runs often enough for the shorter time-out.
  EXPECT_EQ(hub.sweepInterval(), std::chrono::seconds(2));
}

// Waits, without a bound that a slow machine could miss, for `gone` to expire; false after 10 s.
bool expires(const std::weak_ptr<int>& gone) {
  for (int i = 0; i < 1000 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone.expired();
}

TEST(Reaper, FreesEachEndedServerOnceItsOwnCallsEndNotBehindOthers) {
  mcpdemo::Scheduler scheduler(1);
  mcpdemo::Handlers handlers;
  // A Server whose sink holds `alive`: it expires when the Server is destroyed.
  auto serverHolding = [&](std::shared_ptr<int> alive) {
    return mcpdemo::NewServer([alive](const mcpdemo::Outgoing&) {}, handlers, scheduler);
  };
  auto busyAlive = std::make_shared<int>(), idleAlive = std::make_shared<int>();
  std::weak_ptr<int> busyGone = busyAlive, idleGone = idleAlive;
  Reaper reaper;
  std::unique_ptr<Server> busy = serverHolding(std::move(busyAlive));
  std::optional<WaitGroup::Token> call(busy->running.add());  // a call that runs on
  reaper.add(std::move(busy));
  reaper.add(serverHolding(std::move(idleAlive)));
  EXPECT_TRUE(expires(idleGone));
  EXPECT_FALSE(busyGone.expired());
  call.reset();  // the call ends, on this thread
  EXPECT_TRUE(expires(busyGone));
}

}  // namespace
