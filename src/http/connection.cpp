// One connection's bytes in and out, and the deadlines of its reads and writes.
//
// Every co_await here stands alone in its statement, its result kept in a variable: g++ 12
// miscompiles some co_await expressions within conditions (a crash seen with `if (co_await a())
// co_await b();`).
#include "http/connection.hpp"

#include <algorithm>
#include <mutex>
#include <new>

#include <boost/asio/co_spawn.hpp>

#include "http/options.hpp"
#include "http/spawn.hpp"
#include "platform/platform.hpp"

namespace mcpdemo::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

Connection::Connection(Listener& listener, Listener::Shard& shard, tcp::socket socket, std::uint64_t serial,
                       Place place)
    : serial(serial),
      listener_(listener),
      shard_(shard),
      place_(std::move(place)),
      socket_(std::move(socket)),
      exchange_(listener.hub, listener.admission, shard.io.get_executor()),
      writeTimeout_(listener.hub.options.writeTimeout) {
  {
    std::lock_guard lock(shard_.mu);
    slot_ = shard.connections.size();
    shard_.connections.push_back(this);
  }
  // Every operation on the socket is asynchronous but the read of the event writer's watch, which
  // takes only what has come.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (shard_.closed) close();
}

Connection::~Connection() {
  std::lock_guard lock(shard_.mu);
  shard_.connections[slot_] = shard_.connections.back();
  shard_.connections[slot_]->slot_ = slot_;
  shard_.connections.pop_back();
  // Counted out under the lock: the accepting thread evicts only connections in the list.
  if (evicted_) --listener_.evicting_;
}

asio::awaitable<void> Connection::serve(std::shared_ptr<Connection> self, bool refuse) {
  try {
    if (refuse) {
      co_await self->turnAway();
    } else {
      co_await self->run();
    }
    if (self->events_.parked()) co_return;  // its waits hold it until it goes on
  } catch (const std::bad_alloc&) {
    // No memory for what this connection needed: it closes, and the process goes on.
  }
  // Ends a wait that may still watch the peer, which then lets go of the connection.
  self->close();
}

void Connection::resume() {
  try {
    asio::co_spawn(shard_.io, serve(shared_from_this(), false), EndOnEscape{"a connection"});
  } catch (const std::bad_alloc&) {
    // No memory for the coroutine: the connection closes, and goes once nothing waits on it. What
    // its stream had yet to write is kept for a resume elsewhere.
    close();
  }
}

asio::awaitable<void> Connection::run() {
  bool offer = false;  // what is left in in_ goes to the exchange before the socket is read again
  Clock::time_point readBy = kNever;
  bool streaming = events_.parked();  // a parked stream goes on where it left off
  for (;;) {
    if (streaming) {
      EventWriter::Written written = co_await events_.write();
      if (written == EventWriter::Written::Parked) co_return;  // its waits hold the connection
      if (written == EventWriter::Written::Closed) break;
      streaming = false;
      // What the client sent meanwhile may be the start of a request: its time starts now.
      readBy = Clock::now() + kIdleConnection;
      offer = !in_.empty();
      continue;
    }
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
    // The header of an event stream goes out with its first events, in one write (the writer's).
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
      streaming = true;
      continue;
    }
    if (next == Next::Linger) co_await linger();
    break;
  }
  confirm();  // what the peer has by now
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Connection::turnAway() {
  Exchange::refuseConnection(out_);
  bool written = co_await flush();
  if (written) co_await linger();
}

void Connection::expireIf(Clock::time_point now) {
  if (writing_) noteProgress(now);
  confirm();
  if (deadline_ > now) return;
  deadline_ = kNever;
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::close() {
  error_code ignored;
  socket_.close(ignored);
}

bool Connection::evictsBefore(const Connection* other) const {
  Waiting waiting = waiting_.load(std::memory_order_relaxed);
  if (waiting == Waiting::No || evicted_.load(std::memory_order_relaxed)) return false;
  if (!other) return true;
  auto key = [](const Connection* c) {
    return std::pair(c->waiting_.load(std::memory_order_relaxed), c->since_.load(std::memory_order_relaxed));
  };
  return std::pair(waiting, since_.load(std::memory_order_relaxed)) < key(other);
}

void Connection::evict() {
  switch (waiting_.load(std::memory_order_relaxed)) {
    case Waiting::Trickling:
    case Waiting::Idle: {
      error_code ignored;
      socket_.cancel(ignored);
      break;
    }
    case Waiting::Listening: events_.endStandalone(); break;
    case Waiting::No: break;
  }
}

// The room is not cleared: the read overwrites it, and the buffer is cut to what came.
std::size_t Connection::grow(std::string& buffer, std::size_t n) {
  std::size_t old = buffer.size();
  // Not the size the callback is given: g++ 12's library passes the capacity it grew to instead.
  buffer.resize_and_overwrite(old + n, [size = old + n](char*, std::size_t) { return size; });
  return old;
}

void Connection::waitFor(Waiting waiting, Clock::time_point since) {
  since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  waiting_.store(waiting, std::memory_order_relaxed);
}

asio::awaitable<bool> Connection::readSome(Clock::time_point by) {
  std::size_t old = grow(in_, readSize_);
  error_code ec;
  deadline_ = by;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(in_.data() + old, readSize_), onError(ec));
  deadline_ = kNever;
  in_.resize(old + n);
  if (n == readSize_) readSize_ = std::min(readSize_ * 2, kLargestRead);
  co_return !ec;
}

// Each piece of a write has the write time-out to be taken, not the whole: a client that keeps
// reading is never cut. (A write on Windows completes only once all of it is sent, so the pieces
// are cut here rather than by the socket.)
asio::awaitable<bool> Connection::flush() {
  std::string_view data = out_;
  error_code ec;
  while (!data.empty() && !ec) {
    deadline_ = Clock::now() + writeTimeout_;
    writing_ = true;
    unacknowledged_.reset();
    std::string_view piece = data.substr(0, kWritePiece);
    std::size_t n = co_await socket_.async_write_some(asio::buffer(piece), onError(ec));
    data.remove_prefix(n);
    sent_ += n;
    if (n) events_.heard(Clock::now());
    writing_ = false;
    deadline_ = kNever;
  }
  out_.clear();
  // A large answer's buffer is not kept while the connection waits.
  if (out_.capacity() > kLargestRead) std::string().swap(out_);
  if (in_.empty() && in_.capacity() > kLargestRead) std::string().swap(in_);
  co_return !ec;
}

void Connection::shed() {
  if (out_.empty()) std::string().swap(out_);
  if (in_.empty()) std::string().swap(in_);
}

// A write waits for room in the socket's send buffer, which the system makes large: the client may
// read steadily for seconds before room is made, so the write's completion alone would show no
// progress. At each look of the watch, what the client has acknowledged since the last look counts
// as progress too. (Any write: an answer as much as a stream's events.)
void Connection::noteProgress(Clock::time_point now) {
  std::optional<std::size_t> unacknowledged = platform::unacknowledgedBytes(socket_.native_handle());
  if (unacknowledged && unacknowledged_ && *unacknowledged < *unacknowledged_) {
    deadline_ = now + writeTimeout_;
    events_.heard(now);
  }
  unacknowledged_ = unacknowledged;
}

void Connection::confirm() {
  if (unconfirmed_.empty()) return;
  // Where the system does not tell, what is written counts as acknowledged; a connection reset
  // acknowledges nothing more.
  std::size_t unacknowledged = platform::unacknowledgedBytes(socket_.native_handle()).value_or(0);
  std::uint64_t acknowledged = sent_ - std::min<std::uint64_t>(unacknowledged, sent_);
  auto next = unconfirmed_.begin();
  for (; next != unconfirmed_.end() && next->end <= acknowledged; ++next) {
    MutexLock lock(next->session->mu);
    next->session->written(next->key, next->event);
  }
  unconfirmed_.erase(unconfirmed_.begin(), next);
  if (unconfirmed_.empty()) unconfirmed_ = {};
}

// The sending side first, then what arrives is read and dropped for a while. Closing with unread
// input would reset the connection, and the client could lose the refusal before reading it.
asio::awaitable<void> Connection::linger() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  Clock::time_point by = Clock::now() + kLinger;
  for (;;) {
    in_.clear();
    bool read = co_await readSome(by);
    if (!read) break;
  }
}

}  // namespace mcpdemo::http
