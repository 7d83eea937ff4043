// The writer of a connection's event stream, and the read that watches its peer meanwhile.
//
// Every co_await here stands alone in its statement, its result kept in a variable: g++ 12
// miscompiles some co_await expressions within conditions (a crash seen with `if (co_await a())
// co_await b();`).
#include "http/event_writer.hpp"

#include <new>
#include <string>

#include "http/answer.hpp"
#include "http/connection.hpp"
#include "http/options.hpp"

namespace mcpdemo::http {

namespace {

using boost::system::error_code;

// What a connection keeps of what its client sends while an event stream is written: beyond it, it
// stops reading until the stream has ended.
constexpr std::size_t kHeldWhileStreaming = kHeaderLimit + (16 << 10);

// What is made of a lazy line at a time: the bytes it holds while its socket takes them.
constexpr std::size_t kLazyWindow = 32 << 10;

}  // namespace

asio::awaitable<EventWriter::Written> EventWriter::write() {
  Connection& c = connection_;
  OpenStream& open = c.exchange_.stream();
  if (parked_) {
    // Back from a wait: what woke it is taken now, and a wait that ran its course is a comment.
    parked_ = false;
    if (commentDue_) appendChunk(": keep-alive\n\n", streaming_->chunked, c.out_);
  } else {
    streaming_ = open.stream;
    streaming_->heard(Clock::now());
    // An event stream needs nothing more of its request: its buffers go while the stream is open.
    if (!streaming_->asJson) c.exchange_.releaseRequest();
    peerGone_ = false;
    // Cancelled, not closed: the connection still tells what its peer has acknowledged.
    streaming_->interrupt = [weak = std::weak_ptr<Connection>(c.shared_from_this())] {
      error_code ignored;
      if (std::shared_ptr<Connection> connection = weak.lock()) connection->socket_.cancel(ignored);
    };
    if (streaming_->key.empty()) c.waitFor(Connection::Waiting::Listening, Clock::now());
    watchPeer();
  }
  bool ok = true;
  std::shared_ptr<const json::Lazy> lazyAnswer;  // the answer of a stream asJson, made as it is written
  for (;;) {
    // The text taken stays counted against the event budget until the socket has it.
    Stream::Taken taken = streaming_->take(c.out_);
    if (taken.state == Stream::Cut) {
      ok = false;
      break;
    }
    if (streaming_->asJson) {
      if (taken.lazy) {
        lazyAnswer = std::move(taken.lazy);
        continue;  // what follows it is taken at once
      }
      // Its text is the answer's body, sent with its header once the call is done.
      if (taken.state == Stream::Ending) {
        // Ended without an answer (its session ended): there is nothing to send.
        if (c.out_.empty() && !lazyAnswer) {
          ok = false;
          break;
        }
        std::string body = std::exchange(c.out_, {});
        c.exchange_.answerLater(body, taken.errorCode, c.out_, lazyAnswer.get());
        ok = co_await c.flush();
        if (ok && lazyAnswer) ok = co_await writeLazy(*lazyAnswer);
        break;
      }
    } else {
      // The last chunk goes with the events before it: a call answered at once is one write.
      if (taken.state == Stream::Ending) finishChunks(streaming_->chunked, c.out_);
      bool writes = !c.out_.empty();
      if (writes) {
        ok = co_await c.flush();
        unwritten_ = {};
        if (!ok) break;
        if (taken.live) {
          c.unconfirmed_.push_back({open.session, streaming_->key, c.sent_, taken.live});
          c.confirm();
        }
      }
      if (taken.lazy) {
        ok = co_await writeLazy(*taken.lazy);
        if (!ok) break;
        continue;
      }
      if (taken.state == Stream::Ending) break;
      if (writes) continue;
    }
    if (peerGone_) {
      ok = false;
      break;
    }
    // Nothing to write for now: the connection holds no buffer while it waits.
    c.shed();
    if (!streaming_->asJson) {
      park();
      co_return Written::Parked;
    }
    // The client of a JSON answer waits without comments, and not for long: its call runs.
    error_code ec;
    streaming_->wake.expires_after(kKeepAlive);
    co_await streaming_->wake.async_wait(onError(ec));
  }
  c.waitFor(Connection::Waiting::No);
  bool goOn = ok && open.keepAlive && !peerGone_ && !c.evicted_;
  co_await unwatchPeer();
  streaming_->interrupt = nullptr;
  c.exchange_.streamEnded();
  streaming_.reset();
  co_return goOn ? Written::GoOn : Written::Closed;
}

// An event stream waits for its next event with no coroutine under way: the connection is held by
// the wait of the stream's timer (woken by the session, by the watch, or by the keep-alive's time)
// and by the watch, and the writer is spawned again when the wait ends. Thousands of open streams
// that wait hold no coroutine frames.
void EventWriter::park() {
  streaming_->wake.expires_after(kKeepAlive);
  // Nothing for a while: a comment shows the peer is still there.
  streaming_->wake.async_wait([this, self = connection_.shared_from_this()](error_code ec) {
    commentDue_ = !ec;
    if (!writeAtOnce()) connection_.resume();
  });
  parked_ = true;  // once the wait is under way: without memory for it, the connection closes
}

// The usual wake-up of a parked stream brings an event or a keep-alive comment that the socket takes
// whole at once: it is written here and the stream parks again, without spawning the writer's
// coroutine for it (a fan-out wakes every stream). Anything else goes to the coroutine, which goes
// on from what is left in the connection's buffer: the stream ending or cut, a line made as the
// socket takes it, the peer gone, an eviction, or a socket that takes less than all.
bool EventWriter::writeAtOnce() {
  Connection& c = connection_;
  if (peerGone_ || c.evicted_) return false;
  try {
    if (commentDue_) {
      appendChunk(": keep-alive\n\n", streaming_->chunked, c.out_);
      commentDue_ = false;
    }
    for (;;) {
      std::optional<Stream::Taken> taken = streaming_->takeText(c.out_);
      if (!taken) return false;
      if (c.out_.empty()) break;
      if (taken->live) c.unconfirmed_.push_back({c.exchange_.stream().session, streaming_->key,
                                                 c.sent_ + c.out_.size(), taken->live});
      error_code ec;
      std::size_t n = c.socket_.write_some(asio::buffer(c.out_), ec);
      c.sent_ += n;
      if (n) heard(Clock::now());
      if (n < c.out_.size()) {
        c.out_.erase(0, n);
        unwritten_ = std::move(taken->counted);
        return false;
      }
      c.out_.clear();
      c.confirm();
    }
    c.shed();
    park();
  } catch (const std::bad_alloc&) {
    c.close();  // as when the writer cannot be spawned again
  }
  return true;
}

// A window at a time, each written before the next is made; a stream cut or a peer gone stops it.
asio::awaitable<bool> EventWriter::writeLazy(const json::Lazy& line) {
  Connection& c = connection_;
  json::Lazy::Cursor cursor(line);
  while (!cursor.done()) {
    cursor.next(c.out_, kLazyWindow);
    bool ok = co_await c.flush();
    if (!ok || peerGone_ || streaming_->isCut()) co_return false;
  }
  co_return true;
}

// What is read is kept for after the stream, up to kHeldWhileStreaming; its end or an error marks
// the peer gone and wakes the writer, and so does running out of memory for the read (the wait's
// handler is no coroutine: nothing else would catch it). The watch waits for the socket to be
// readable and only then makes room and reads: a stream whose client sends nothing holds no read
// buffer while it waits.
void EventWriter::watchPeer() {
  Connection& c = connection_;
  if (c.in_.size() >= kHeldWhileStreaming) return;
  c.socket_.async_wait(asio::ip::tcp::socket::wait_read, [this, self = c.shared_from_this()](error_code ec) {
    watching_ = false;
    Connection& c = connection_;
    if (!ec && !unwatching_) {
      try {
        std::size_t old = Connection::grow(c.in_, Connection::kFirstRead);
        // The socket does not block (Connection's constructor): a readiness that was not there
        // reads nothing, and the watch waits again.
        std::size_t n = c.socket_.read_some(asio::buffer(c.in_.data() + old, Connection::kFirstRead), ec);
        c.in_.resize(old + n);
        if (c.in_.empty()) std::string().swap(c.in_);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (!ec) return watchPeer();
      } catch (const std::bad_alloc&) {
        ec = asio::error::no_memory;
      }
    }
    if (ec && !unwatching_) peerGone_ = true;
    if (streaming_) streaming_->wake.cancel();
  });
  watching_ = true;  // once the wait is under way: its handler never runs before this returns
}

asio::awaitable<void> EventWriter::unwatchPeer() {
  unwatching_ = true;
  error_code ec;
  if (watching_) connection_.socket_.cancel(ec);
  while (watching_) {
    streaming_->wake.expires_at(kNever);
    co_await streaming_->wake.async_wait(onError(ec));
  }
  unwatching_ = false;
}

}  // namespace mcpdemo::http
