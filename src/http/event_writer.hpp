// The writer of the Stream that a connection's exchange opens: an event stream, or the JSON answer
// of a call that comes later. It takes what the session pushes, writes it through its connection
// (the events with their chunk framing, a keep-alive comment after a quiet while; the JSON answer
// with its header, once the call is done), has its connection report the events delivered once the
// peer has acknowledged their bytes (Connection::confirm), and reads the socket meanwhile, so that a
// client that goes away is noticed at once.
//
// Threads: part of its connection, on the connection's io context alone; the session reaches the
// stream it writes through the stream's own lock (stream.hpp), and wakes it with the stream's timer.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "http/stream.hpp"

namespace mcpdemo::http {

class Connection;

class EventWriter {
 public:
  explicit EventWriter(Connection& connection) : connection_(connection) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // How a write() of the stream ended.
  enum class Written {
    GoOn,    // the stream has ended, and the connection serves further requests
    Closed,  // the stream has ended, and so does the connection
    Parked,  // the stream waits for its next event: the connection runs again once it comes
  };
  // Writes the stream that the exchange opened, until it ends or waits for its next event (parks);
  // once parked, the next call goes on with it.
  asio::awaitable<Written> write();
  bool parked() const { return parked_; }
  // Ends the standalone stream being written properly, so that its client resumes it elsewhere.
  void endStandalone() { streaming_->end(); }
  // The peer took bytes of what the connection wrote, at `when` (Stream::heard).
  void heard(Clock::time_point when) {
    if (streaming_) streaming_->heard(when);
  }

 private:
  // Reads what the client sends while a stream is written, into the connection's buffer. Throws
  // std::bad_alloc before the first read.
  void watchPeer();
  // Writes a line made as the socket takes it (json::Lazy). False when the connection ends.
  asio::awaitable<bool> writeLazy(const json::Lazy& line);
  // Waits for the next event without a coroutine, holding the connection (see the definition).
  void park();
  // Serves a wake-up of the parked stream without its coroutine when it can (see the definition);
  // false when the writer must be spawned again.
  bool writeAtOnce();
  // Ends the watch, and waits until its read has finished.
  asio::awaitable<void> unwatchPeer();

  Connection& connection_;
  std::shared_ptr<Stream> streaming_;  // the stream being written
  // The event budget's bytes of text that writeAtOnce left in the connection's buffer, unwritten,
  // for the writer's coroutine: held until its next write is done.
  Grant unwritten_;
  bool watching_ = false;              // a read of the watch is under way
  bool unwatching_ = false;
  bool peerGone_ = false;              // the watch saw the connection end
  bool parked_ = false;                // the stream waits for its next event (park)
  bool commentDue_ = false;            // the parked wait ran its course: a keep-alive comment is due
};

}  // namespace mcpdemo::http
