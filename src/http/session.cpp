// Sessions: their events, streams and calls.
#include "http/session.hpp"

#include <new>
#include <utility>

#include "http/hub.hpp"

namespace mcpdemo::http {

Session::Session(Hub& hub, std::string id, std::uint64_t serial, asio::io_context::executor_type deliverOn)
    : hub(hub), id(std::move(id)), serial(serial), deliverOn(std::move(deliverOn)) {}

Session::~Session() NO_THREAD_SAFETY_ANALYSIS {  // nobody else holds it now
  log_.reset();
  if (server) hub.reaper.add(std::move(server), reaped_);
}

std::uint64_t Session::append(std::string_view key, std::string line, bool isResponse, std::string* text,
                              Grant paid) {
  if (stateless()) {
    if (text) *text = eventText(Event{0, {}, std::move(line), isResponse});
    return 0;
  }
  std::uint64_t id = nextEvent_++;
  if (ended) {
    // Nothing is kept for a session that has ended: its bytes went back to the budget with its log.
    if (text) *text = eventText(Event{id, {}, std::move(line), isResponse});
    return id;
  }
  if (!log_) log_ = std::make_unique<ReplayLog>(hub.events);
  MutexLock lock(log_->mu());
  log_->append(*this, id, key, std::move(line), isResponse, text, std::move(paid));
  return id;
}

std::uint64_t Session::skip(std::string_view key, bool toStream) {
  if (stateless()) return 0;
  std::uint64_t id = nextEvent_++;
  if (ended) return id;
  if (!log_) log_ = std::make_unique<ReplayLog>(hub.events);
  MutexLock lock(log_->mu());
  log_->skip(*this, id, key, toStream);
  return id;
}

Grant Session::reserve(std::size_t bytes, bool undeliveredToo) {
  Budget& budget = hub.events.budget;
  bool taken = budget.take(bytes);
  if (!taken) {
    MutexLock lock(hub.events.mu);
    taken = hub.events.makeRoom(bytes, undeliveredToo);
  }
  return taken ? Grant(budget, bytes) : Grant();
}

void Session::prune(const std::string& key) {
  if (!log_) return;
  MutexLock lock(log_->mu());
  log_->prune(*this, key);
}

void Session::deliver(Delivery delivery) {
  if (ended) return;
  auto& [line, key, isResponse, errorCode, lazy] = delivery;
  auto stream = streams_.find(key);
  // A stream that answers as JSON takes the response alone, as it is: the lines before it have no
  // place there.
  bool asJson = stream != streams_.end() && stream->second->asJson;
  if (asJson && !isResponse) stream = streams_.end();
  bool streamed = stream != streams_.end();
  // What the line takes from the event budget, taken before it is made whole.
  Grant paid;
  if (lazy) {
    // A line made as it is written is made whole only when the budget has room for what it takes:
    // its text on its way to the stream, or else its place in the log. Otherwise a stream whose
    // client keeps up takes it as it is, to be made as the socket takes it; it is not kept.
    std::size_t need = lazy->size() + (streamed ? kEventFraming : key.size() + kEventOverhead);
    paid = reserve(need, !streamed);
    if (!paid.bytes()) {
      std::uint64_t id = skip(key, streamed);
      if (streamed && stream->second->keepsUp()) {
        std::string head = asJson ? std::string() : eventHead(id);
        stream->second->pushLazy(head, std::move(lazy), asJson ? "" : kEventTail, id, errorCode);
        if (isResponse) endStream(stream);
      } else if (streamed) {
        stream->second->cut();
        streams_.erase(stream);
        cutOff(key, id);
      }
      if (isResponse) endCall(key);
      return;
    }
    line = lazy->whole();
  }
  std::string text;
  std::uint64_t id = 0;
  if (asJson && isResponse) {
    text = std::move(line);
  } else {
    id = append(key, std::move(line), isResponse, streamed ? &text : nullptr, streamed ? Grant() : std::move(paid));
  }
  if (streamed) {
    // What waits to be written counts against the event budget until the socket has it, like what
    // is kept; delivered events make room for it, but nothing that waits for a resume. A client that
    // has fallen behind is cut once the budget is short, and resumes from what is kept. A stream
    // whose client keeps up (Stream::keepsUp) takes the event all the same, counted beyond the
    // budget while it is written: a client that keeps up gets every answer, also when its stream's
    // first event has yet to be taken. (A large line comes lazily, and is whole here only when it
    // fits.)
    Budget& budget = hub.events.budget;
    Grant taken = paid.bytes() ? std::move(paid) : reserve(text.size(), false);
    taken.keep(text.size());
    if (!taken.bytes() && stream->second->keepsUp()) {
      budget.force(text.size());
      taken = Grant(budget, text.size());
    }
    if (!taken.bytes()) {
      stream->second->cut();
      streams_.erase(stream);
      cutOff(key, id);
    } else {
      stream->second->push(text, std::move(taken), id, errorCode);
      if (isResponse) endStream(stream);
    }
  }
  if (isResponse) endCall(key);
}

void Session::cutOff(const std::string& key, std::uint64_t id) {
  if (!log_) return;
  MutexLock lock(log_->mu());
  log_->cutOff(*this, key, id);
}

void Session::endStream(Streams::iterator stream) {
  if (stream->first.empty()) return;  // the standalone stream carries no response of its own
  stream->second->end();
  streams_.erase(stream);
}

void Session::endCall(const std::string& key) {
  calls_.erase(key);
  prune(key);
}

bool Outbox::queue(Delivery line) {
  MutexLock lock(mu_);
  lines_.push_back(std::move(line));
  return !std::exchange(posted_, true);
}

void Outbox::unposted() {
  MutexLock lock(mu_);
  posted_ = false;
}

std::vector<Delivery> Outbox::take() {
  MutexLock lock(mu_);
  posted_ = false;
  return std::exchange(lines_, {});
}

void Session::open(const std::shared_ptr<Stream>& stream) {
  // A trail that the store left dead is forgotten before its key comes alive again.
  prune(stream->key);
  if (auto old = streams_.find(stream->key); old != streams_.end()) old->second->end();
  streams_[stream->key] = stream;
  if (stateless()) return;
  std::string text;
  std::uint64_t id = append(stream->key, {}, false, &text);
  stream->push(text, {}, id);
}

void Session::written(std::string_view key, std::uint64_t upTo) {
  if (!log_) return;
  MutexLock lock(log_->mu());
  log_->delivered(*this, key, upTo);
}

void Session::close(const Stream& stream) {
  if (auto it = streams_.find(stream.key); it != streams_.end() && it->second.get() == &stream) {
    streams_.erase(it);
    prune(stream.key);
  }
}

bool Session::resume(const std::shared_ptr<Stream>& stream, std::uint64_t lastEventID) {
  if (!log_ || lastEventID == 0 || lastEventID >= nextEvent_) return false;
  std::string replayed;
  {
    MutexLock lock(log_->mu());
    const std::string* key = log_->resumable(*this, lastEventID);
    if (!key || *key != stream->key) return false;
    // The client has what came up to the event it resumes from.
    log_->delivered(*this, stream->key, lastEventID);
    replayed = log_->replay(stream->key, lastEventID);
  }
  stream->push(replayed);
  if (!stream->key.empty() && !calls_.contains(stream->key)) {
    stream->end();
    return true;
  }
  if (auto old = streams_.find(stream->key); old != streams_.end()) old->second->end();
  streams_[stream->key] = stream;
  return true;
}

std::optional<std::string> Session::keyOf(std::uint64_t eventID) const {
  if (!log_ || eventID == 0 || eventID >= nextEvent_) return std::nullopt;
  MutexLock lock(log_->mu());
  if (const std::string* key = log_->resumable(*this, eventID)) return *key;
  return std::nullopt;
}

std::size_t Session::heldBytes() const {
  if (!log_) return 0;
  MutexLock lock(log_->mu());
  return log_->bytes();
}

void Session::startCall(const std::string& key) {
  prune(key);  // as in open(): a dead trail goes before its key comes alive
  calls_.try_emplace(key, hub.inFlight);
}

void Session::end() {
  // Each step can be taken again: an end that runs out of memory half way is finished by the next.
  ended = true;
  while (!streams_.empty()) {
    streams_.begin()->second->end();
    streams_.erase(streams_.begin());
  }
  calls_.clear();
  log_.reset();
  if (!server) return;
  // Nobody can receive the answers of its calls any more: they end now (a pause stops, nothing more
  // is written), and the bytes they hold come back as their tasks finish, not when they would have.
  // With no memory to list them, they run to their ends instead, as the reaper waits for them.
  try {
    server->endCalls();
  } catch (const std::bad_alloc&) {
  }
  hub.reaper.add(std::move(server), reaped_);
}

}  // namespace mcpdemo::http
