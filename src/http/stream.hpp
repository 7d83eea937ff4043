// One server-sent-event stream being written to a client, shared by its writer and its session.
//
// Threads: the session pushes event text and ends the stream from whichever thread holds the
// session's lock; the writer takes what is pending on its own thread, where it is also woken. The stream's
// own lock guards what passes between them.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/lazy.hpp"
#include "runtime/budget.hpp"
#include "http/thread_safety.hpp"

namespace mcpdemo::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What may wait for the writer of a stream whose client keeps up, however long ago its peer last
// took bytes.
inline constexpr std::size_t kKeepingUp = 64 << 10;
// A client whose peer has taken bytes of its stream within this long keeps up, whatever waits for
// its writer: on a loaded machine the writer may take a while to come round.
inline constexpr std::chrono::seconds kHeardWithin{10};

// The response to a POST whose request is answered later, or a GET. Its writer (a connection, on
// that connection's thread) holds it, and so does the session while it is registered there.
//
// A stream `asJson` is not an event stream: the answer of a modern call whose client takes only
// JSON, which the session pushes alone, as it is, and its writer sends as a JSON body once the
// stream ends.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  // `chunked`: the body is framed in chunks (HTTP/1.1), or is the rest of the connection.
  Stream(asio::any_io_executor writer, std::string key, Budget& budget, bool chunked, bool asJson = false)
      : key(std::move(key)), chunked(chunked && !asJson), asJson(asJson), wake(std::move(writer)), budget_(budget) {}
  ~Stream() NO_THREAD_SAFETY_ANALYSIS {  // nobody else holds it now
    for (const Pending& p : pending_) budget_.give(p.counted);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Adds event text, framed for the body, and wakes the writer. `counted`, the bytes of the text
  // taken from the event budget, if any, are held by the writer until the socket has the text.
  // `live`, when not 0, is the id of the event, written as it came: the writer reports it
  // delivered once written. `errorCode`: the text is a response that is an error, with this code
  // (the status of a stream asJson depends on it).
  void push(std::string_view text, Grant counted = {}, std::uint64_t live = 0,
            std::optional<std::int64_t> errorCode = std::nullopt);
  // Adds an event whose line is made as the socket takes it, between `head` and `tail` (its
  // framing as an event, when it is one), behind what was pushed before; as push() otherwise.
  void pushLazy(std::string_view head, std::shared_ptr<const json::Lazy> line, std::string_view tail,
                std::uint64_t live, std::optional<std::int64_t> errorCode);
  // Asks the writer to write what is pending and then finish the response.
  void end();
  // Asks the writer to close the connection without finishing the response: its client reads too
  // slowly for what waits to be written, and resumes from what the session keeps.
  void cut();

  // Its client keeps up: its peer has taken bytes of the stream within kHeardWithin, or the writer
  // has taken everything pushed so far but for less than kKeepingUp bytes. (A stream just opened,
  // whose first event waits for its writer, keeps up.) What waits for the writer does not count
  // against the client while the peer goes on taking what was written.
  bool keepsUp();
  // The writer's side: the peer took bytes of the stream at `when` (a write completed, or the peer
  // acknowledged more of what was written). Also when the writer begins: its lag is not the client's.
  void heard(Clock::time_point when) { heard_.store(when.time_since_epoch().count(), std::memory_order_relaxed); }

  // The writer's side: moves the pending text to the end of `out` (the text itself when `out` is
  // empty: there is one copy), up to a line to be made as the socket takes it, and tells what comes
  // after it. The state is Open while more is pending.
  enum State { Open, Ending, Cut };
  struct Taken {
    State state;
    Grant counted;        // the bytes of the text, until the socket has it
    std::uint64_t live;   // the last event taken that came live (0: none)
    std::optional<std::int64_t> errorCode;  // of the response pushed, if it was an error
    std::shared_ptr<const json::Lazy> lazy;  // to write after the text, as the socket takes it
  };
  Taken take(std::string& out);
  // As take(), while the stream is open and what comes first is text (or nothing): what its writer
  // can write without its coroutine (EventWriter::writeAtOnce). Nothing, and nothing taken, else.
  std::optional<Taken> takeText(std::string& out);
  // Whether the stream has been cut, for a writer busy with a lazy line.
  bool isCut();

  const std::string key;    // the raw id of the request it answers; empty for the standalone stream
  const bool chunked;
  const bool asJson;
  asio::steady_timer wake;  // the writer waits on it between events (and for the keep-alive)
  // The writer's, set and called on its thread: ends the write under way, so that a stream cut
  // while its writer waits for a peer that takes nothing closes at once, its text let go.
  std::function<void()> interrupt;

 private:
  void wakeWriter() REQUIRES(mu_);
  Taken takeFront(std::string& out) REQUIRES(mu_);

  // Fixed at construction.
  Budget& budget_;

  std::atomic<Clock::rep> heard_{0};  // heard(); 0: never

  // What waits for the writer, in order: text, and after it perhaps a lazy line.
  struct Pending {
    std::string text;          // event text
    std::size_t counted = 0;   // bytes of it taken from the budget
    std::uint64_t live = 0;    // the last event in it pushed live
    std::shared_ptr<const json::Lazy> lazy;
  };
  // The pending entry that text pushed now goes to.
  Pending& back() REQUIRES(mu_);

  Mutex mu_;
  // Not yet taken by the writer; no more than a few entries (one per lazy line), and no allocation
  // while there are none, unlike a deque's first block: most streams wait with nothing pending.
  std::vector<Pending> pending_ GUARDED_BY(mu_);
  std::size_t pendingBytes_ GUARDED_BY(mu_) = 0;  // of their texts and lazy lines
  std::optional<std::int64_t> errorCode_ GUARDED_BY(mu_);  // of the response pushed, if an error
  State state_ GUARDED_BY(mu_) = Open;
  bool waking_ GUARDED_BY(mu_) = false;  // a wake is on its way to the writer's thread
};

}  // namespace mcpdemo::http
