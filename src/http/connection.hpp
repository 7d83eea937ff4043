// One connection of the HTTP entry: the pump of its bytes. It reads into its buffer, hands what
// came to its Exchange (which answers it), writes the answers, closes lingering after a refusal, and
// keeps the deadline of the read or write under way; an event stream that the exchange opens is
// written by its EventWriter (event_writer.hpp).
//
// Threads: a connection lives on the io context of its shard and is used there alone, but for what
// the accepting thread reads when it looks for one to evict (evictsBefore, chooseForEviction,
// unchoose: atomics, with the shard's lock held). The listener (listener.hpp) makes it, starts it,
// tells it to expire its deadlines and to close.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/event_writer.hpp"
#include "http/exchange.hpp"
#include "http/listener.hpp"

namespace mcpdemo::http {

// The deadline of nothing under way.
inline constexpr Clock::time_point kNever = Clock::time_point::max();

// Has a coroutine's co_await give the operation's error in `ec` rather than throw it.
inline auto onError(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Requests are read and answered in turn, answers gathered into one write for all the requests of
// one read; an event stream holds the connection until it ends. Shared by its coroutine and the
// read that watches the peer while a stream is written, so that whichever ends last destroys it,
// whatever way the coroutine ends.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What the connection waits for, as the accepting thread sees it when it looks for one to evict:
  // in the order in which they go.
  enum class Waiting {
    No,         // busy: reading a request's bytes that have come, answering, writing, closing
    Trickling,  // the rest of a request that has begun
    Idle,       // a request, the last one answered
    Listening,  // an event on a standalone stream, which its client can resume elsewhere
  };

  // Takes its place in the shard's list of connections; closes at once when the listener has
  // closed them all already. `place` counts it among those served (or turned away) while it lives.
  Connection(Listener& listener, Listener::Shard& shard, asio::ip::tcp::socket socket, std::uint64_t serial,
             Place place);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves `self` until the connection ends, then closes it (also when memory runs out on the way);
  // `refuse`: it is beyond the cap, and is turned away. An event stream that waits for its next
  // event returns meanwhile (EventWriter::park), and is served again once it comes (resume).
  static asio::awaitable<void> serve(std::shared_ptr<Connection> self, bool refuse);

  // From the context's watch: ends what the connection waits for once its deadline has passed.
  void expireIf(Clock::time_point now);
  void close();

  // Whether the accepting thread would rather evict this connection than `other` (null: none
  // found yet). Any thread, with the shard's lock held.
  bool evictsBefore(const Connection* other) const;
  // Whether it waits for the rest of a request that has begun. Any thread.
  bool trickles() const { return waiting_.load(std::memory_order_relaxed) == Waiting::Trickling; }
  // Chosen by the accepting thread (with the shard's lock held) to make room for a newcomer. True
  // when it was not chosen before. Unchosen when it could not be told.
  bool chooseForEviction() { return !evicted_.exchange(true); }
  void unchoose() { evicted_ = false; }
  // On its own thread, once chosen: it closes now if it waits for its client, else once its
  // answer is written. A standalone stream is ended properly, so that its client resumes it.
  void evict();

  const std::uint64_t serial;  // tells it from a later connection at the same address

 private:
  friend class EventWriter;  // writes to this connection's socket, through flush()

  // Serves requests until the connection ends, when the sending side is shut, or until its event
  // stream parks.
  asio::awaitable<void> run();
  // A connection beyond the cap gets 503 at once, without waiting for its request, and closes: a
  // client that sends nothing holds its place for kLinger at most.
  asio::awaitable<void> turnAway();
  // Its parked stream has something to write, or the keep-alive's time has come: it is served
  // again, on its own thread. Without memory for that, it closes.
  void resume();

  // A read asks for this much at first, and twice as much (up to kLargestRead) after each read that
  // filled what it asked for: idle connections stay small, large bodies come in large pieces.
  static constexpr std::size_t kFirstRead = 4 << 10;
  static constexpr std::size_t kLargestRead = 64 << 10;
  // A write goes out in pieces of at most this much, each with the write time-out to be taken.
  static constexpr std::size_t kWritePiece = 64 << 10;

  // Makes room for `n` more bytes at the end of `buffer`, for a read to fill, and returns where
  // they start.
  static std::size_t grow(std::string& buffer, std::size_t n);

  void waitFor(Waiting waiting, Clock::time_point since = {});
  // Reads what the socket has to the end of in_, waiting until `by` at most. False at the
  // connection's end, on an error, or at the deadline.
  asio::awaitable<bool> readSome(Clock::time_point by);
  // Writes out_, then empties it. True when all of it was written.
  asio::awaitable<bool> flush();
  // Lets go of the buffers of bytes in and out that hold nothing: a connection that waits for long
  // (an idle event stream) keeps none.
  void shed();
  // Counts what the client has acknowledged of the write under way as progress.
  void noteProgress(Clock::time_point now);
  // Reports delivered (Session::written) the events whose bytes the peer has acknowledged.
  void confirm();
  // Closes after a refusal while the client may still be sending.
  asio::awaitable<void> linger();

  Listener& listener_;
  Listener::Shard& shard_;
  [[maybe_unused]] Place place_;
  asio::ip::tcp::socket socket_;
  Exchange exchange_;
  EventWriter events_{*this};
  const std::chrono::seconds writeTimeout_;
  std::size_t slot_ = 0;            // in shard_.connections
  std::string in_;                  // bytes read and not yet taken by the exchange
  std::string out_;                 // bytes to write
  std::size_t readSize_ = kFirstRead;
  Clock::time_point deadline_ = kNever;  // of the read or write under way
  bool writing_ = false;                 // a write is under way
  std::optional<std::size_t> unacknowledged_;  // of the write under way, at the watch's last look
  std::uint64_t sent_ = 0;                     // bytes written so far
  // Events written as they came, whose bytes the peer has not yet acknowledged, oldest first: each
  // is delivered once the peer has acknowledged the bytes written up to its end. Those left when
  // the connection goes are not delivered: a client that resumes gets them again.
  struct Unconfirmed {
    std::shared_ptr<Session> session;
    std::string key;
    std::uint64_t end;    // sent_ once its bytes were written
    std::uint64_t event;  // the last event of them
  };
  std::vector<Unconfirmed> unconfirmed_;  // without a deque's first block: most connections hold none
  // Read by the accepting thread.
  std::atomic<Waiting> waiting_ = Waiting::No;
  std::atomic<Clock::rep> since_ = 0;  // since when it waits
  std::atomic<bool> evicted_ = false;  // chosen to make room for a newcomer
};

}  // namespace mcpdemo::http
