// Sessions of the HTTP entry without sockets: events routed to the stream of their request, the
// bounded replay log, resuming from an event id, and the table's limits.
#include "http/session.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mcpdemo::http;
using mcpdemo::Server;

struct SessionFixture : ::testing::Test {
  asio::io_context io;
  Options options;
  // A session whose Server is never asked anything: the tests hand it output lines directly.
  Hub hub{io, options, [](Server::Sink) { return std::unique_ptr<Server>(); }};
  std::shared_ptr<Session> session = hub.create();

  static std::string line(int n) { return R"({"n":)" + std::to_string(n) + "}"; }
};

TEST_F(SessionFixture, LinesGoToTheStreamOfTheirRequestAndTheResponseEndsIt) {
  Stream call(io.get_executor(), "7");
  Stream other(io.get_executor(), "8");
  std::string primed = session->open(call);
  session->open(other);
  session->startCall("7");
  EXPECT_EQ(primed, "id: 1\nretry: 1000\ndata:\n\n");
  session->deliver(line(1), "7", false);
  session->deliver(line(2), "8", false);
  session->deliver(line(3), "7", true);
  EXPECT_EQ(call.pending, "id: 3\ndata: {\"n\":1}\n\nid: 5\ndata: {\"n\":3}\n\n");
  EXPECT_TRUE(call.ending);
  EXPECT_FALSE(session->running("7"));
  EXPECT_EQ(other.pending, "id: 4\ndata: {\"n\":2}\n\n");
  EXPECT_FALSE(other.ending);
  // A line whose request has no stream open is only kept.
  session->deliver(line(4), "9", true);
  EXPECT_EQ(session->keyOf(6), "9");
  session->close(other);
}

TEST_F(SessionFixture, ResumingReplaysTheRestOfOneRequestAndFollowsItWhileItRuns) {
  Stream first(io.get_executor(), "1");
  session->open(first);  // event 1
  session->startCall("1");
  session->deliver(line(1), "1", false);  // 2
  session->deliver(line(2), "2", false);  // 3: another request's
  session->close(first);                  // the connection broke
  session->deliver(line(3), "1", false);  // 4

  ASSERT_EQ(session->keyOf(2), "1");
  Stream again(io.get_executor(), "1");
  ASSERT_TRUE(session->resume(again, 2));
  EXPECT_EQ(again.pending, "id: 4\ndata: {\"n\":3}\n\n");
  EXPECT_FALSE(again.ending);
  session->deliver(line(4), "1", true);  // 5: the response ends the resumed stream
  EXPECT_EQ(again.pending, "id: 4\ndata: {\"n\":3}\n\nid: 5\ndata: {\"n\":4}\n\n");
  EXPECT_TRUE(again.ending);

  // Once the request has been answered, a resume replays and ends at once.
  Stream late(io.get_executor(), "1");
  ASSERT_TRUE(session->resume(late, 1));
  EXPECT_EQ(late.pending, "id: 2\ndata: {\"n\":1}\n\nid: 4\ndata: {\"n\":3}\n\nid: 5\ndata: {\"n\":4}\n\n");
  EXPECT_TRUE(late.ending);
}

TEST_F(SessionFixture, TheLogKeepsTheLastEventsOnly) {
  for (int i = 1; i <= 600; ++i) session->deliver(line(i), "1", false);
  EXPECT_EQ(session->keyOf(600), "1");
  EXPECT_EQ(session->keyOf(89), "1");
  EXPECT_EQ(session->keyOf(88), std::nullopt);  // 512 events kept: 89 to 600
  EXPECT_EQ(session->keyOf(601), std::nullopt);
  Stream s(io.get_executor(), "1");
  EXPECT_FALSE(session->resume(s, 88));

  // Big lines are bounded by their bytes as well: 1 MiB in all.
  for (int i = 0; i < 3; ++i) session->deliver(std::string(400 << 10, 'x'), "1", false);
  EXPECT_EQ(session->keyOf(600), std::nullopt);
  EXPECT_EQ(session->keyOf(602), "1");
}

TEST_F(SessionFixture, EndingTheSessionEndsItsStreamsAndForgetsItsCalls) {
  Stream call(io.get_executor(), "1");
  Stream standalone(io.get_executor(), "");
  session->open(call);
  session->open(standalone);
  session->startCall("1");
  hub.end(*session);
  EXPECT_TRUE(call.ending);
  EXPECT_TRUE(standalone.ending);
  EXPECT_EQ(hub.find(session->id), nullptr);
  session->deliver(line(1), "1", true);  // a call that ran on: dropped
  EXPECT_EQ(call.pending, "");
}

TEST_F(SessionFixture, AFullTableEndsItsSessionIdleLongestAndIsFullOnlyOfBusyOnes) {
  options.maxSessions = 3;
  auto second = hub.create(), third = hub.create();
  Clock::time_point now = Clock::now();
  session->lastUsed = now - std::chrono::seconds(3);
  second->lastUsed = now - std::chrono::seconds(5);
  third->lastUsed = now - std::chrono::seconds(9);
  Stream standalone(io.get_executor(), "");
  third->open(standalone);  // unused the longest, but a session with an open stream is not idle

  auto fourth = hub.create();
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(hub.find(second->id), nullptr);
  EXPECT_TRUE(second->ended);
  EXPECT_EQ(hub.find(session->id), session);
  EXPECT_EQ(hub.find(third->id), third);

  // Nothing idle left: a call runs in one, a stream is open in the others.
  session->startCall("1");
  Stream other(io.get_executor(), "");
  fourth->open(other);
  EXPECT_EQ(hub.create(), nullptr);
  EXPECT_EQ(hub.size(), 3u);
  third->close(standalone);
  fourth->close(other);
}

TEST_F(SessionFixture, IdleSessionsExpireAndThoseNeverUsedSooner) {
  options.sessionTimeout = std::chrono::seconds(60);
  options.unusedSessionTimeout = std::chrono::seconds(5);
  auto used = hub.create(), busy = hub.create();
  used->used = true;
  Stream standalone(io.get_executor(), "");
  busy->open(standalone);  // a session with an open stream is not idle
  session->lastUsed = used->lastUsed = busy->lastUsed = Clock::now() - std::chrono::seconds(10);
  hub.sweep();
  EXPECT_EQ(hub.find(session->id), nullptr);
  EXPECT_EQ(hub.find(used->id), used);
  EXPECT_EQ(hub.find(busy->id), busy);

  used->lastUsed = Clock::now() - std::chrono::seconds(61);
  hub.sweep();
  EXPECT_EQ(hub.find(used->id), nullptr);
  EXPECT_EQ(hub.size(), 1u);
  busy->close(standalone);
  // The sweep runs often enough for the shorter time-out.
  EXPECT_EQ(hub.sweepInterval(), std::chrono::seconds(2));
}

}  // namespace
