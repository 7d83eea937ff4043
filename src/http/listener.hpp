// The listener of the HTTP entry: it accepts connections, spreads them over the io contexts (one
// shard each, run by a thread of its own), admits them under the cap on connections (making room by
// evicting one that waits for its client, else turning the newcomer away), and watches the
// deadlines of each shard's connections: no timer is armed per read or write, each context looks
// over them once a second. A connection itself is in connection.hpp.
//
// Threads: accepting, admitting and evicting run on the first context; each shard's watch and its
// connections on the shard's own context. The accepting thread reads a shard's list of connections
// under the shard's lock; the counts are atomics, read from any thread.
//
// Memory. Running out of memory for a newcomer (its socket, its registration, its connection, the
// eviction that makes room) lets that newcomer go, and the listener goes on; so does a connection
// that runs out, which closes. Running out inside Asio, as it starts an awaited operation or the
// coroutine of a new connection, ends the process with status 2 and a line on stderr: Asio takes
// that memory where no exception can be caught, and start() has std::terminate end the process as
// EndOnEscape does (spawn.hpp).
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/checks.hpp"
#include "http/hub.hpp"

namespace mcpdemo::http {

class Connection;

// A place among the connections that are served, or among those being turned away: counted while
// it lives.
class Place {
 public:
  explicit Place(std::atomic<std::size_t>& count) : count_(&count) { ++count; }
  Place(Place&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (count_) --*count_;
  }

 private:
  std::atomic<std::size_t>* count_;
};

class Listener {
 public:
  // Accepts on the first of `contexts`, and spreads the connections over all of them in turn.
  Listener(Hub& hub, Admission admission, std::span<asio::io_context* const> contexts);
  ~Listener();

  // Binds and listens; fails with the system's message.
  std::expected<asio::ip::tcp::endpoint, std::string> listen(const asio::ip::tcp::endpoint& at);
  // Starts accepting, and each context's watch over the deadlines of its connections. Has
  // std::terminate end the process with status 2 (endOnTerminate).
  void start();
  // Stops accepting new connections (on the first context).
  void stop();
  // Closes every connection and ends the watches (at the very end, after the drain): each context's
  // run() returns once its connections are gone. Any thread.
  void closeAll();

  // The connections it counts: served, being turned away, evicted and not yet closed, accepted and
  // not yet started. Each comes back to zero once every connection has closed. Any thread.
  struct Counts {
    std::size_t serving, refusing, evicting, starting;
  };
  Counts counts() const { return {serving_, refusing_, evicting_, starting_}; }

  Hub& hub;
  const Admission admission;

  // The connections of one context, and what they share there.
  struct Shard {
    explicit Shard(asio::io_context& io);
    asio::io_context& io;
    // Changed on this context's thread only, under mu; the accepting thread reads it under mu when
    // it looks for a connection to evict.
    std::mutex mu;
    std::vector<Connection*> connections;
    asio::steady_timer tick;  // the watch over their deadlines
    bool closed = false;      // closeAll has run: a connection that starts now closes
  };

 private:
  friend class Connection;
  asio::awaitable<void> accept();
  // Serves a newcomer, making room for it, or turns it away; `backoff` times its waits. Throws
  // std::bad_alloc when memory runs out, which closes its socket.
  asio::awaitable<void> admit(Shard& shard, asio::ip::tcp::socket socket, asio::steady_timer& backoff);
  asio::awaitable<void> serve(Shard& shard, asio::ip::tcp::socket socket, Place place, std::optional<Place> starting,
                              bool refuse);
  asio::awaitable<void> watchDeadlines(Shard& shard);
  // Whether a newcomer finds every place taken.
  bool full() const;
  // At the cap: picks the connection that a newcomer takes the place of, and has it close. False
  // when every connection is busy (or enough are closing for newcomers already), or with
  // `onlyTrickling` when the one it would pick is not trickling a request.
  bool evictOne(bool onlyTrickling = false);

  std::vector<std::unique_ptr<Shard>> shards_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::size_t> serving_ = 0;   // connections served, at most hub.options.maxConnections
                                           // beside those evicted and not yet closed
  std::atomic<std::size_t> refusing_ = 0;  // connections being turned away, at most kRefusingAtOnce
  std::atomic<std::size_t> evicting_ = 0;  // connections evicted and not yet closed, at most kRefusingAtOnce
  std::atomic<std::size_t> starting_ = 0;  // connections accepted that have yet to start
  std::atomic<std::uint64_t> nextSerial_ = 1;
};

}  // namespace mcpdemo::http
