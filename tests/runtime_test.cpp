// The Scheduler and its response waiter: the races between an answer and a deadline, and draining.
#include "runtime/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "runtime/queue.hpp"
#include "runtime/task.hpp"

namespace {

using namespace mcpdemo;
using namespace std::chrono_literals;
using Clock = Scheduler::Clock;
using Waiter = Scheduler::ResponseWaiter;

// A task that waits on `w` until `deadline`, on a worker, and hands over what it received.
Detached receive(Scheduler& s, std::shared_ptr<Waiter> w, Clock::time_point deadline,
                 std::promise<std::optional<std::string>> got) {
  co_await s.schedule();
  got.set_value(co_await w->wait(deadline));
}

std::future<std::optional<std::string>> startReceiving(Scheduler& s, std::shared_ptr<Waiter> w,
                                                       Clock::time_point deadline) {
  std::promise<std::optional<std::string>> got;
  auto future = got.get_future();
  receive(s, std::move(w), deadline, std::move(got));
  return future;
}

TEST(ResponseWaiter, AnAnswerBeforeTheWaitBeginsIsReceived) {
  Scheduler s(1);
  auto w = std::make_shared<Waiter>(s);
  EXPECT_TRUE(w->put("early"));
  EXPECT_FALSE(w->put("second")) << "a second answer is dropped";
  EXPECT_EQ(startReceiving(s, w, Clock::now() + 1h).get(), "early");
}

TEST(ResponseWaiter, AnAnswerWhileWaitingWinsAndWithdrawsTheDeadline) {
  Scheduler s(1);
  auto w = std::make_shared<Waiter>(s);
  auto got = startReceiving(s, w, Clock::now() + 1h);
  EXPECT_TRUE(w->put("answer"));
  EXPECT_EQ(got.get(), "answer");
  // The hour-long deadline was withdrawn: draining finds nothing left to end.
  s.drain();
}

TEST(ResponseWaiter, ALateAnswerIsDropped) {
  Scheduler s(1);
  auto w = std::make_shared<Waiter>(s);
  EXPECT_EQ(startReceiving(s, w, Clock::now() + 1ms).get(), std::nullopt);
  EXPECT_FALSE(w->put("late"));
}

TEST(ResponseWaiter, AnAnswerRacingTheDeadlineIsReceivedExactlyWhenItIsTaken) {
  // Whichever comes first wins, and the task resumes once: the task receives the answer exactly
  // when put() reports it taken, however the two interleave.
  Scheduler s(2);
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto w = std::make_shared<Waiter>(s);
    auto deadline = Clock::now() + std::chrono::microseconds(random() % 2000);
    auto got = startReceiving(s, w, deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    bool taken = w->put("answer");
    std::optional<std::string> received = got.get();
    EXPECT_EQ(received.has_value(), taken);
    if (received) {
      EXPECT_EQ(*received, "answer");
    }
  }
}

// A task that sleeps for `d` and counts itself out when its frame goes.
struct Counted {
  std::atomic<int>& live;
  explicit Counted(std::atomic<int>& n) : live(n) { ++live; }
  ~Counted() { --live; }
};

Detached sleeper(Scheduler& s, std::chrono::nanoseconds d, std::atomic<int>& live, std::atomic<int>& woke) {
  Counted counted(live);
  co_await s.schedule();
  co_await s.sleepFor(d);
  ++woke;
}

TEST(Scheduler, APauseNeverEndsEarly) {
  Scheduler s(1);
  std::promise<Clock::time_point> ended;
  auto start = Clock::now();
  [](Scheduler& s, std::promise<Clock::time_point>& ended) -> Detached {
    co_await s.schedule();
    co_await s.sleepFor(20ms);
    ended.set_value(Clock::now());
  }(s, ended);
  EXPECT_GE(ended.get_future().get() - start, 20ms);
}

TEST(Scheduler, DestructionDrainsEveryPauseAndLeaksNoFrame) {
  std::atomic<int> live = 0, woke = 0;
  std::optional<std::string> answer = "unset";
  {
    Scheduler s(2);
    for (int i = 0; i < 100; ++i) sleeper(s, 1h, live, woke);
    auto w = std::make_shared<Waiter>(s);
    auto got = startReceiving(s, w, Clock::now() + 1h);
    s.drain();
    answer = got.get();
    EXPECT_EQ(woke, 100);
    EXPECT_EQ(live, 0);
    for (int i = 0; i < 10; ++i) sleeper(s, 1h, live, woke);
  }
  EXPECT_EQ(answer, std::nullopt) << "a wait ended by draining times out";
  EXPECT_EQ(woke, 110) << "the destructor drained the pauses begun after drain()";
  EXPECT_EQ(live, 0);
}

TEST(Scheduler, WithoutWorkersTasksRunOnlyInDrainOnTheCallersThread) {
  Scheduler s(0);
  std::atomic<int> live = 0, woke = 0;
  sleeper(s, 1h, live, woke);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(woke, 0);
  s.drain();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(live, 0);
  std::thread::id ranOn;
  [](Scheduler& s, std::thread::id& ranOn) -> Detached {
    co_await s.schedule();
    ranOn = std::this_thread::get_id();
  }(s, ranOn);
  s.drain();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Random work from both ends and the middle, against std::deque: the same elements in the same
// order after every step, and no memory held whenever it is empty.
TEST(Queue, KeepsOrderThroughEveryKindOfRemovalAndHoldsNothingEmpty) {
  Queue<std::string> queue;
  std::deque<std::string> expected;
  EXPECT_EQ(queue.capacity(), 0u);
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    unsigned choice = random() % 8;
    if (choice < 4 || expected.empty()) {
      std::string item = "item " + std::to_string(step);  // beyond the small-string buffer at times
      if (choice == 0) item += std::string(40, 'x');
      queue.push_back(item);
      expected.push_back(item);
    } else if (choice < 6) {
      queue.pop_front();
      expected.pop_front();
    } else if (choice == 6) {
      queue.pop_back();
      expected.pop_back();
    } else {
      std::size_t at = random() % expected.size();
      auto next = queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_EQ(next - queue.begin(), static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(queue.size(), expected.size());
    ASSERT_TRUE(std::equal(queue.begin(), queue.end(), expected.begin(), expected.end())) << "step " << step;
    if (expected.empty()) {
      ASSERT_EQ(queue.capacity(), 0u) << "step " << step;
    }
  }
  queue.truncate(0);
  EXPECT_EQ(queue.capacity(), 0u);
}

}  // namespace
