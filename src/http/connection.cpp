// Connections: bytes in and out, their deadlines, the event streams, and the listener that spreads
// connections over the io contexts.
//
// Every co_await here stands alone in its statement, its result kept in a variable: g++ 12
// miscompiles some co_await expressions within conditions (a crash seen with `if (co_await a())
// co_await b();`).
#include "http/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <new>
#include <optional>
#include <thread>

#include "http/answer.hpp"
#include "http/exchange.hpp"
#include "http/spawn.hpp"
#include "platform/platform.hpp"

namespace mcpdemo::http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr Clock::time_point kNever = Clock::time_point::max();
// A read asks for this much at first, and twice as much (up to kLargestRead) after each read that
// filled what it asked for: idle connections stay small, large bodies come in large pieces.
constexpr std::size_t kFirstRead = 4 << 10;
constexpr std::size_t kLargestRead = 64 << 10;
// A write goes out in pieces of at most this much, each with the write time-out to be taken.
constexpr std::size_t kWritePiece = 64 << 10;
// What a connection keeps of what its client sends while an event stream is written: beyond it, it
// stops reading until the stream has ended.
constexpr std::size_t kHeldWhileStreaming = kHeaderLimit + (16 << 10);
// How often each context looks over the deadlines of its connections.
constexpr std::chrono::seconds kWatchInterval{1};

auto onError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Makes room for `n` more bytes at the end of `buffer`, for a read to fill, and returns where they
// start. The room is not cleared: the read overwrites it, and the buffer is cut to what came.
std::size_t grow(std::string& buffer, std::size_t n) {
  std::size_t old = buffer.size();
  // Not the size the callback is given: g++ 12's library passes the capacity it grew to instead.
  buffer.resize_and_overwrite(old + n, [size = old + n](char*, std::size_t) { return size; });
  return old;
}

// Asio 1.74 starts an operation that a coroutine awaits where a std::bad_alloc cannot be caught
// (a noexcept function): running out of memory there ends the process. The operation's memory
// comes first from a block that the thread keeps from an operation that has finished, when that
// block is large enough. Making it large enough here, where running out of memory throws to the
// caller, lets the start that follows on this thread take no new memory: a wait, or the post with
// which co_spawn starts a coroutine (whose function object has a block of its own kind). The
// blocks are Asio's own recycling of operation memory, reached through its detail namespace.
void reserveStart() {
  using asio::detail::thread_info_base;
  thread_info_base* thread = asio::detail::thread_context::thread_call_stack::top();
  // The largest block a thread keeps (255 chunks of 4 bytes); our operations take a few hundred.
  constexpr std::size_t kBlock = 1020;
  auto reserve = [thread](auto purpose) {
    void* block = thread_info_base::allocate(purpose, thread, kBlock);
    thread_info_base::deallocate(purpose, thread, block, kBlock);
  };
  reserve(thread_info_base::default_tag());
  reserve(thread_info_base::executor_function_tag());
}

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

// Waits `pause` on `timer`. Throws std::bad_alloc, before the wait, when memory runs out.
asio::awaitable<void> wait(asio::steady_timer& timer, std::chrono::milliseconds pause) {
  error_code ignored;
  timer.expires_after(pause);
  reserveStart();
  co_await timer.async_wait(onError(ignored));
}

}  // namespace

// One connection. Requests are read and answered in turn, answers gathered into one write for all
// the requests of one read; an event stream holds the connection until it ends. Shared by its
// coroutine and the read that watches the peer while a stream is written, so that whichever ends
// last destroys it, whatever way the coroutine ends.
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

  Connection(Listener& listener, Listener::Shard& shard, tcp::socket socket, std::uint64_t serial)
      : serial(serial),
        listener_(listener),
        shard_(shard),
        socket_(std::move(socket)),
        exchange_(listener.hub, listener.admission, shard.io.get_executor()),
        writeTimeout_(listener.hub.options.writeTimeout) {
    {
      std::lock_guard lock(shard_.mu);
      slot_ = shard.connections.size();
      shard_.connections.push_back(this);
    }
    if (shard_.closed) close();
  }
  ~Connection() {
    std::lock_guard lock(shard_.mu);
    shard_.connections[slot_] = shard_.connections.back();
    shard_.connections[slot_]->slot_ = slot_;
    shard_.connections.pop_back();
    // Counted out under the lock: the accepting thread evicts only connections in the list.
    if (evicted_) --listener_.evicting_;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run() {
    bool offer = false;  // what is left in in_ goes to the exchange before the socket is read again
    Clock::time_point readBy = kNever;
    for (;;) {
      if (!offer) {
        if (evicted_) break;  // evicted while busy: it closes now that its answers are written
        // A request has kIdleConnection to arrive whole, however it trickles in.
        bool idle = in_.empty() && !exchange_.reading();
        if (idle) readBy = Clock::now() + kIdleConnection;
        waitFor(idle ? Waiting::Idle : Waiting::Trickling, readBy - kIdleConnection);
        bool read = co_await readSome(readBy);
        waitFor(Waiting::No);
        if (!read) break;
      }
      std::string_view view = in_;
      Next next;
      try {
        next = exchange_.read(view, out_);
      } catch (const std::bad_alloc&) {
        break;  // no memory for this request: its connection closes, and the process goes on
      }
      in_.erase(0, in_.size() - view.size());
      bool answered = !out_.empty();
      // The header of an event stream goes out with its first events, in one write (stream()).
      bool withEvents = next == Next::Stream && !exchange_.stream().stream->asJson;
      if (answered && !withEvents) {
        bool written = co_await flush();
        if (!written) break;
      }
      if (next == Next::Read) {
        offer = answered && !in_.empty();
        continue;
      }
      if (next == Next::Stream) {
        bool goOn = co_await stream();
        if (!goOn) break;
        // What the client sent meanwhile may be the start of a request: its time starts now.
        readBy = Clock::now() + kIdleConnection;
        offer = !in_.empty();
        continue;
      }
      if (next == Next::Linger) co_await linger();
      break;
    }
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A connection beyond the cap gets 503 at once, without waiting for its request, and closes: a
  // client that sends nothing holds its place for kLinger at most.
  asio::awaitable<void> turnAway() {
    Exchange::refuseConnection(out_);
    bool written = co_await flush();
    if (written) co_await linger();
  }

  // From the context's watch: ends what the connection waits for once its deadline has passed.
  void expireIf(Clock::time_point now) {
    if (writing_) noteProgress(now);
    if (deadline_ > now) return;
    deadline_ = kNever;
    error_code ignored;
    socket_.cancel(ignored);
  }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  // Whether the accepting thread would rather evict this connection than `other` (null: none
  // found yet). Any thread, with the shard's lock held.
  bool evictsBefore(const Connection* other) const {
    Waiting waiting = waiting_.load(std::memory_order_relaxed);
    if (waiting == Waiting::No || evicted_.load(std::memory_order_relaxed)) return false;
    if (!other) return true;
    auto key = [](const Connection* c) {
      return std::pair(c->waiting_.load(std::memory_order_relaxed), c->since_.load(std::memory_order_relaxed));
    };
    return std::pair(waiting, since_.load(std::memory_order_relaxed)) < key(other);
  }

  // Chosen by the accepting thread (with the shard's lock held) to make room for a newcomer. True
  // when it was not chosen before. Unchosen when it could not be told.
  bool chooseForEviction() { return !evicted_.exchange(true); }
  void unchoose() { evicted_ = false; }

  // On its own thread, once chosen: it closes now if it waits for its client, else once its
  // answer is written. A standalone stream is ended properly, so that its client resumes it.
  void evict() {
    switch (waiting_.load(std::memory_order_relaxed)) {
      case Waiting::Trickling:
      case Waiting::Idle: {
        error_code ignored;
        socket_.cancel(ignored);
        break;
      }
      case Waiting::Listening: streaming_->end(); break;
      case Waiting::No: break;
    }
  }

  const std::uint64_t serial;  // tells it from a later connection at the same address

 private:
  void waitFor(Waiting waiting, Clock::time_point since = {}) {
    since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    waiting_.store(waiting, std::memory_order_relaxed);
  }

  // Reads what the socket has to the end of in_, waiting until `by` at most. False at the
  // connection's end, on an error, or at the deadline.
  asio::awaitable<bool> readSome(Clock::time_point by) {
    std::size_t old = grow(in_, readSize_);
    error_code ec;
    deadline_ = by;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(in_.data() + old, readSize_), onError(ec));
    deadline_ = kNever;
    in_.resize(old + n);
    if (n == readSize_) readSize_ = std::min(readSize_ * 2, kLargestRead);
    co_return !ec;
  }

  // Writes out_, then empties it. Each piece of a write has the write time-out to be taken, not
  // the whole: a client that keeps reading is never cut. (A write on Windows completes only once
  // all of it is sent, so the pieces are cut here rather than by the socket.)
  asio::awaitable<bool> flush() {
    std::string_view data = out_;
    error_code ec;
    while (!data.empty() && !ec) {
      deadline_ = Clock::now() + writeTimeout_;
      writing_ = true;
      unacknowledged_.reset();
      std::string_view piece = data.substr(0, kWritePiece);
      std::size_t n = co_await socket_.async_write_some(asio::buffer(piece), onError(ec));
      data.remove_prefix(n);
      writing_ = false;
      deadline_ = kNever;
    }
    out_.clear();
    // A large answer's buffer is not kept while the connection waits.
    if (out_.capacity() > kLargestRead) std::string().swap(out_);
    if (in_.empty() && in_.capacity() > kLargestRead) std::string().swap(in_);
    co_return !ec;
  }

  // A write waits for room in the socket's send buffer, which the system makes large: the client
  // may read steadily for seconds before room is made, so the write's completion alone would show
  // no progress. At each look of the watch, what the client has acknowledged since the last look
  // counts as progress too.
  void noteProgress(Clock::time_point now) {
    std::optional<std::size_t> unacknowledged = platform::unacknowledgedBytes(socket_.native_handle());
    if (unacknowledged && unacknowledged_ && *unacknowledged < *unacknowledged_) deadline_ = now + writeTimeout_;
    unacknowledged_ = unacknowledged;
  }

  // Closes after a refusal while the client may still be sending: the sending side first, then what
  // arrives is read and dropped for a while. Closing with unread input would reset the connection,
  // and the client could lose the refusal before reading it.
  asio::awaitable<void> linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Clock::time_point by = Clock::now() + kLinger;
    for (;;) {
      in_.clear();
      bool read = co_await readSome(by);
      if (!read) break;
    }
  }

  // Writes the event stream that the exchange opened, until it ends, while reading the socket so
  // that a client that goes away is noticed at once. True when the connection goes on.
  asio::awaitable<bool> stream() {
    OpenStream& open = exchange_.stream();
    streaming_ = open.stream;
    peerGone_ = false;
    if (streaming_->key.empty()) waitFor(Waiting::Listening, Clock::now());
    watch();
    bool ok = true;
    for (;;) {
      // The text taken stays counted against the event budget until the socket has it.
      Stream::Taken taken = streaming_->take(out_);
      if (taken.state == Stream::Cut) {
        ok = false;
        break;
      }
      if (streaming_->asJson) {
        // Its text is the answer's body, sent whole with its header once the call is done.
        if (taken.state == Stream::Ending) {
          // Ended without an answer (its session ended): there is nothing to send.
          if (out_.empty()) {
            ok = false;
            break;
          }
          std::string body = std::exchange(out_, {});
          exchange_.answerLater(body, taken.errorCode, out_);
          ok = co_await flush();
          break;
        }
      } else {
        // The last chunk goes with the events before it: a call answered at once is one write.
        if (taken.state == Stream::Ending) finishChunks(streaming_->chunked, out_);
        bool writes = !out_.empty();
        if (writes) {
          ok = co_await flush();
          if (!ok) break;
          if (taken.live) exchange_.written(taken.live);
        }
        if (taken.state == Stream::Ending) break;
        if (writes) continue;
      }
      if (peerGone_) {
        ok = false;
        break;
      }
      error_code ec;
      streaming_->wake.expires_after(kKeepAlive);
      co_await streaming_->wake.async_wait(onError(ec));
      // Nothing for a while: a comment shows the peer is still there (the client of a JSON answer
      // waits without one).
      if (!ec && !streaming_->asJson) appendChunk(": keep-alive\n\n", streaming_->chunked, out_);
    }
    waitFor(Waiting::No);
    bool goOn = ok && open.keepAlive && !peerGone_ && !evicted_;
    co_await unwatch();
    exchange_.streamEnded();
    streaming_.reset();
    co_return goOn;
  }

  // Reads what the client sends while a stream is written: kept for after the stream, up to
  // kHeldWhileStreaming; its end or an error marks the peer gone and wakes the writer, and so does
  // running out of memory for the next read (the read's handler is no coroutine: nothing else would
  // catch it). Throws std::bad_alloc before the first read.
  void watch() {
    if (in_.size() >= kHeldWhileStreaming) return;
    std::size_t old = grow(in_, kFirstRead);
    socket_.async_read_some(asio::buffer(in_.data() + old, kFirstRead),
                            [this, self = shared_from_this(), old](error_code ec, std::size_t n) {
                              watching_ = false;
                              in_.resize(old + n);
                              if (!ec && !unwatching_) {
                                try {
                                  return watch();
                                } catch (const std::bad_alloc&) {
                                  ec = asio::error::no_memory;
                                }
                              }
                              if (ec && !unwatching_) peerGone_ = true;
                              if (streaming_) streaming_->wake.cancel();
                            });
    watching_ = true;  // once the read is under way: its handler never runs before this returns
  }

  // Ends the watch, and waits until its read has finished.
  asio::awaitable<void> unwatch() {
    unwatching_ = true;
    error_code ec;
    if (watching_) socket_.cancel(ec);
    while (watching_) {
      streaming_->wake.expires_at(kNever);
      co_await streaming_->wake.async_wait(onError(ec));
    }
    unwatching_ = false;
  }

  Listener& listener_;
  Listener::Shard& shard_;
  tcp::socket socket_;
  Exchange exchange_;
  const std::chrono::seconds writeTimeout_;
  std::size_t slot_ = 0;            // in shard_.connections
  std::string in_;                  // bytes read and not yet taken by the exchange
  std::string out_;                 // bytes to write
  std::size_t readSize_ = kFirstRead;
  Clock::time_point deadline_ = kNever;  // of the read or write under way
  std::shared_ptr<Stream> streaming_;    // the stream being written
  bool watching_ = false;                // a read of the watch is under way
  bool unwatching_ = false;
  bool peerGone_ = false;                // the watch saw the connection end
  bool writing_ = false;                 // a write is under way
  std::optional<std::size_t> unacknowledged_;  // of the write under way, at the watch's last look
  // Read by the accepting thread.
  std::atomic<Waiting> waiting_ = Waiting::No;
  std::atomic<Clock::rep> since_ = 0;  // since when it waits
  std::atomic<bool> evicted_ = false;  // chosen to make room for a newcomer
};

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
  asio::co_spawn(acceptor_.get_executor(), accept(), EndOnEscape{"the listener"});
  for (auto& shard : shards_) asio::co_spawn(shard->io, watch(*shard), EndOnEscape{"the watch over deadlines"});
}

asio::awaitable<void> Listener::accept() {
  asio::steady_timer backoff(acceptor_.get_executor());
  std::size_t turn = 0;
  while (acceptor_.is_open()) {
    error_code ec;
    bool failed = false;
    try {
      if (evicting_ >= kRefusingAtOnce) {
        // The connections evicted for the last newcomers have yet to close: the next ones wait in
        // the system's queue a moment, rather than be turned away.
        co_await wait(backoff, std::chrono::milliseconds(1));
        continue;
      }
      Shard& shard = *shards_[turn++ % shards_.size()];
      tcp::socket socket(shard.io);
      reserveStart();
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
      if (ec == asio::error::no_descriptors) evictOne();
      if (!ec) co_await admit(shard, std::move(socket), backoff);
    } catch (const std::bad_alloc&) {
      failed = true;  // no memory for this newcomer: its socket has closed, or it waits in the queue
    }
    if (ec || failed) {
      // Out of descriptors or memory: wait for connections to end instead of spinning.
      constexpr std::chrono::milliseconds kBackoff{50};
      bool paused = true;
      try {
        co_await wait(backoff, kBackoff);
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
  bool refuse = serving_ >= hub.options.maxConnections && !evictOne();
  // Connections accepted a moment ago may not have started waiting for their clients yet.
  for (int tries = 0; refuse && starting_ > 0 && tries < 100; ++tries) {
    co_await wait(backoff, std::chrono::milliseconds(1));
    refuse = serving_ >= hub.options.maxConnections && !evictOne();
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
  reserveStart();
  asio::co_spawn(shard.io,
                 serve(shard, std::move(socket), Place(refuse ? refusing_ : serving_), std::move(starting), refuse),
                 EndOnEscape{"a connection"});
}

// The one evicted is, first, the connection that has trickled an incomplete request longest (a
// client that sends a whole request loses nothing), then the one idle longest between requests,
// then the oldest standalone stream. Whoever holds connections to keep others out must so send a
// whole request on each, again and again, faster than other clients arrive.
bool Listener::evictOne() {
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
  if (!victim || !victim->chooseForEviction()) return false;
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

asio::awaitable<void> Listener::serve(Shard& shard, tcp::socket socket, [[maybe_unused]] Place place,
                                      std::optional<Place> starting, bool refuse) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(*this, shard, std::move(socket), nextSerial_++);
    starting.reset();
    if (refuse) {
      co_await connection->turnAway();
    } else {
      co_await connection->run();
    }
  } catch (const std::bad_alloc&) {
    // No memory for what this connection needed: it closes, and the process goes on.
  }
  // Ends a read that may still watch the peer, which then lets go of the connection.
  if (connection) connection->close();
}

asio::awaitable<void> Listener::watch(Shard& shard) {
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
