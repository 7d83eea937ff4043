// Accepting, admitting and evicting connections, and the watch over their deadlines.
//
// Every co_await here stands alone in its statement, its result kept in a variable: g++ 12
// miscompiles some co_await expressions within conditions (a crash seen with `if (co_await a())
// co_await b();`).
#include "http/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <new>
#include <optional>
#include <thread>

#include "http/connection.hpp"
#include "http/exchange.hpp"
#include "http/spawn.hpp"
#include "platform/platform.hpp"

namespace mcpdemo::http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// How often each context looks over the deadlines of its connections.
constexpr std::chrono::seconds kWatchInterval{1};

// Asio's reactor (everywhere but Windows) registers the socket that an asynchronous accept takes
// in the accept's completion, which allocates, where running out of memory ends the process; the
// listener there waits for a newcomer and accepts it itself, so that it throws to the listener.
// Windows' completion port registers it with a system call alone, and a wait for a newcomer is no
// operation it has: there the accept is asynchronous.
#if defined(BOOST_ASIO_HAS_IOCP)
constexpr bool kAcceptAsynchronously = true;
#else
constexpr bool kAcceptAsynchronously = false;
#endif

// Waits `pause` on `timer`. Throws std::bad_alloc when there is no memory for the coroutine; none
// for the wait itself, which Asio takes where nothing can catch it, ends the process (spawn.hpp).
asio::awaitable<void> wait(asio::steady_timer& timer, std::chrono::milliseconds pause) {
  error_code ignored;
  timer.expires_after(pause);
  co_await timer.async_wait(onError(ignored));
}

}  // namespace

Listener::Shard::Shard(asio::io_context& io) : io(io), tick(io) {}

Listener::Listener(Hub& hub, Admission admission, std::span<asio::io_context* const> contexts)
    : hub(hub), admission(std::move(admission)), acceptor_(*contexts.front()) {
  for (asio::io_context* io : contexts) shards_.push_back(std::make_unique<Shard>(*io));
}

Listener::~Listener() = default;

std::expected<tcp::endpoint, std::string> Listener::listen(const tcp::endpoint& at) {
  error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // accept() takes what is there, or says would_block.
  if (!ec && !kAcceptAsynchronously) acceptor_.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor_.local_endpoint();
}

void Listener::start() {
  endOnTerminate();
  asio::co_spawn(acceptor_.get_executor(), accept(), EndOnEscape{"the listener"});
  for (auto& shard : shards_) asio::co_spawn(shard->io, watchDeadlines(*shard), EndOnEscape{"the watch over deadlines"});
}

asio::awaitable<void> Listener::accept() {
  asio::steady_timer backoff(acceptor_.get_executor());
  std::size_t turn = 0;
  while (acceptor_.is_open()) {
    error_code ec;
    bool failed = false;
    bool evicted = false;  // a connection was chosen to make room for a newcomer the system refused
    try {
      if (evicting_ >= kRefusingAtOnce) {
        // The connections evicted for the last newcomers have yet to close: the next ones wait in
        // the system's queue a moment, rather than be turned away.
        co_await wait(backoff, std::chrono::milliseconds(1));
        continue;
      }
      Shard& shard = *shards_[turn++ % shards_.size()];
      tcp::socket socket(shard.io);
      if constexpr (kAcceptAsynchronously) {
        co_await acceptor_.async_accept(socket, onError(ec));
      } else {
        co_await acceptor_.async_wait(tcp::acceptor::wait_read, onError(ec));
        if (!ec) acceptor_.accept(socket, ec);
      }
      if (ec == asio::error::operation_aborted) break;
      // Gone before it was taken (the client reset it): nothing to wait for.
      if (ec == asio::error::would_block || ec == asio::error::connection_aborted) continue;
      // Out of descriptors: a connection that waits for its client makes room, as at the cap.
      if (ec == asio::error::no_descriptors) evicted = evictOne();
      if (!ec) co_await admit(shard, std::move(socket), backoff);
    } catch (const std::bad_alloc&) {
      failed = true;  // no memory for this newcomer: its socket has closed, or it waits in the queue
    }
    if (ec || failed) {
      // Out of descriptors or memory: wait for connections to end instead of spinning. One evicted
      // for this newcomer frees its descriptor as it closes, a moment later: the newcomer is taken
      // then, not after the whole pause (each of many queued newcomers would wait that long).
      constexpr std::chrono::milliseconds kBackoff{50};
      bool paused = true;
      try {
        if (evicted) {
          std::size_t closing = evicting_;
          for (auto by = Clock::now() + kBackoff; evicting_ >= closing && Clock::now() < by;)
            co_await wait(backoff, std::chrono::milliseconds(1));
        } else {
          co_await wait(backoff, kBackoff);
        }
      } catch (const std::bad_alloc&) {
        paused = false;
      }
      // No memory even to wait: the thread pauses instead.
      if (!paused) std::this_thread::sleep_for(kBackoff);
    }
  }
}

asio::awaitable<void> Listener::admit(Shard& shard, tcp::socket socket, asio::steady_timer& backoff) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  platform::probeQuietPeer(socket.native_handle());
  // At the cap, a newcomer takes the place of a connection that waits for its client, or else is
  // turned away with an answer rather than left to time out: the cap keeps descriptors for both.
  // Past that reserve, it is closed at once.
  // Connections accepted a moment ago may not have started waiting for their clients yet (on a
  // busy machine their threads may take milliseconds to run them), and one may be trickling a
  // request, which goes first. Until they have, for a moment at most, only a connection seen
  // trickling is evicted: not an idle one or a stream in the place of one not yet looked at.
  constexpr int kStartWaits = 100;  // of 1 ms each
  bool refuse = true;
  for (int waits = 0;; ++waits) {
    bool started = starting_ == 0 || waits == kStartWaits;
    refuse = full() && !evictOne(!started);
    if (!refuse || started) break;
    co_await wait(backoff, std::chrono::milliseconds(1));
  }
  if (refuse && refusing_ >= kRefusingAtOnce) {
    // No room even to turn it away properly: the refusal goes into the empty send buffer of the
    // new socket, and the socket closes.
    std::string refusal;
    Exchange::refuseConnection(refusal);
    socket.write_some(asio::buffer(refusal), ec);
    co_return;
  }
  // A newcomer counts as starting until it waits for its client, when it can be evicted.
  std::optional<Place> starting;
  if (!refuse) starting.emplace(starting_);
  asio::co_spawn(shard.io,
                 serve(shard, std::move(socket), Place(refuse ? refusing_ : serving_), std::move(starting), refuse),
                 EndOnEscape{"a connection"});
}

// A connection evicted is on its way out: its place is the newcomer's it was evicted for, so it
// counts no more. Counted, it would have the next newcomer evict another that need not go, or be
// turned away when every place is held by those closing.
bool Listener::full() const { return serving_ >= hub.options.maxConnections + evicting_; }

// The one evicted is, first, the connection that has trickled an incomplete request longest (a
// client that sends a whole request loses nothing), then the one idle longest between requests,
// then the oldest standalone stream. Whoever holds connections to keep others out must so send a
// whole request on each, again and again, faster than other clients arrive.
bool Listener::evictOne(bool onlyTrickling) {
  if (evicting_ >= kRefusingAtOnce) return false;
  // Every shard's list at once, in the order of the shards (their threads each take only their own).
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& shard : shards_) locks.emplace_back(shard->mu);
  Connection* victim = nullptr;
  Shard* at = nullptr;
  for (auto& shard : shards_) {
    for (Connection* connection : shard->connections) {
      if (connection->evictsBefore(victim)) {
        victim = connection;
        at = shard.get();
      }
    }
  }
  if (!victim || (onlyTrickling && !victim->trickles()) || !victim->chooseForEviction()) return false;
  ++evicting_;
  try {
    asio::post(at->io, [at, victim, serial = victim->serial] {
      // Gone already, or replaced by another at the same address: nothing to do.
      if (std::ranges::find(at->connections, victim) != at->connections.end() && victim->serial == serial)
        victim->evict();
    });
  } catch (const std::bad_alloc&) {
    // Not told: it stays as it was, for a later newcomer to choose.
    victim->unchoose();
    --evicting_;
    throw;
  }
  return true;
}

asio::awaitable<void> Listener::serve(Shard& shard, tcp::socket socket, Place place, std::optional<Place> starting,
                                      bool refuse) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(*this, shard, std::move(socket), nextSerial_++, std::move(place));
  } catch (const std::bad_alloc&) {
    co_return;  // no memory for this connection: its socket closes, and the process goes on
  }
  starting.reset();
  co_await Connection::serve(std::move(connection), refuse);
}

asio::awaitable<void> Listener::watchDeadlines(Shard& shard) {
  for (;;) {
    error_code ec;
    shard.tick.expires_after(kWatchInterval);
    co_await shard.tick.async_wait(onError(ec));
    if (ec || shard.closed) co_return;
    Clock::time_point now = Clock::now();
    for (Connection* connection : shard.connections) connection->expireIf(now);
  }
}

void Listener::stop() {
  error_code ignored;
  acceptor_.close(ignored);
}

void Listener::closeAll() {
  for (auto& shard : shards_) {
    asio::post(shard->io, [s = shard.get()] {
      s->closed = true;
      s->tick.cancel();
      for (Connection* connection : s->connections) connection->close();
    });
  }
}

}  // namespace mcpdemo::http
