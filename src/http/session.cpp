// Sessions, their event streams and replay log, the reaper and the session table.
#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <new>

#include "platform/platform.hpp"

namespace mcpdemo::http {

namespace {

// The replay log of a session holds at most this many events and bytes of event lines and keys;
// the oldest go first, and an event larger than the byte limit alone is not kept at all. Enough for
// the notifications and the answer of any call in this catalogue several times over.
constexpr std::size_t kLogEvents = 512;
constexpr std::size_t kLogBytes = 1 << 20;

// How long a client waits before it reconnects a stream that ended without its answer.
constexpr std::string_view kRetryMilliseconds = "1000";

// Lines that the sink receives while Handle runs on the io thread, which the POST that is being
// handled answers itself (the response of an immediate answer) instead of posting them.
struct Collector {
  const Session* session;
  std::vector<Event>* lines;
};
thread_local Collector tlsCollector{nullptr, nullptr};

}  // namespace

CollectScope::CollectScope(const Session& session, std::vector<Event>& lines) {
  tlsCollector = {&session, &lines};
}
CollectScope::~CollectScope() { tlsCollector = {nullptr, nullptr}; }

std::string eventText(const Event& event) {
  std::string text;
  text.reserve(event.line.size() + 32);
  text += "id: ";
  text += std::to_string(event.id);
  if (event.line.empty()) {
    text += "\nretry: ";
    text += kRetryMilliseconds;
    text += "\ndata:\n\n";
  } else {
    text += "\ndata: ";
    text += event.line;
    text += "\n\n";
  }
  return text;
}

void Stream::push(std::string_view text, bool counted) {
  std::lock_guard lock(mu_);
  pending_ += text;
  if (counted) counted_ += text.size();
  wakeWriter();
}

void Stream::end() {
  std::lock_guard lock(mu_);
  if (state_ == Open) state_ = Ending;
  wakeWriter();
}

void Stream::cut() {
  std::lock_guard lock(mu_);
  state_ = Cut;
  wakeWriter();
}

bool Stream::caughtUp() {
  std::lock_guard lock(mu_);
  return pending_.empty();
}

Stream::State Stream::take(std::string& out) {
  std::lock_guard lock(mu_);
  out += pending_;
  pending_.clear();
  budget_.give(std::exchange(counted_, 0));
  return state_;
}

void Stream::wakeWriter() {
  if (std::exchange(waking_, true)) return;
  // The timer belongs to the writer's thread. The writer takes what is pending before each wait,
  // without a pause in between, so a wake that arrives while it is busy loses nothing.
  asio::post(wake.get_executor(), [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      self->waking_ = false;
    }
    self->wake.cancel();
  });
}

Session::Session(Hub& hub, std::string id)
    : hub(hub), id(std::move(id)), lastUsed(Clock::now()), serial_(hub.nextSerial_++) {}

Session::~Session() {
  dropLog();
  Grant calls = callGrant();
  if (server) hub.reaper.add(std::move(server), std::move(calls));
}

namespace {

std::size_t sizeOf(const Event& e) { return e.line.size() + e.key.size(); }

}  // namespace

std::uint64_t Session::append(std::string_view key, std::string line, bool isResponse, std::string* text) {
  if (ended) {
    // Nothing is kept for a session that has ended: its bytes went back to the budget with its log.
    std::uint64_t id = nextEvent_++;
    if (text) *text = eventText(Event{id, {}, std::move(line), isResponse});
    return id;
  }
  if (!log_) {
    log_ = std::make_unique<Log>();
    hub.logs_.emplace(serial_, this);
  }
  std::uint64_t id = nextEvent_++;
  std::size_t size = line.size() + key.size();
  std::size_t cost = size + kEventOverhead;
  bool delivered = text != nullptr;
  // An event larger than this log or the whole budget alone is not kept at all. Otherwise this
  // log's own oldest events make room in it, then the oldest of all logs in the budget; an event
  // delivered as it comes is kept only in place of others delivered before it.
  bool keep = size <= kLogBytes && cost <= hub.eventBytes.limit();
  if (keep) {
    while (log_->events.size() >= kLogEvents || log_->bytes + size > kLogBytes) forget(log_->events.begin());
    keep = hub.makeRoom(cost, !delivered);
  }
  // Looked up only now: making room may have forgotten the trail.
  auto trail = log_->trails.find(key);
  if (trail == log_->trails.end()) trail = log_->trails.emplace(std::string(key), Trail{}).first;
  if (!keep) {
    // Written to the stream open for it, if any, and not kept for replay.
    if (text) *text = eventText(Event{id, {}, std::move(line), isResponse});
    trail->second.dropped = id;
    prune(trail->first);
    return id;
  }
  Event& e = log_->events.emplace_back(Event{id, std::string(key), std::move(line), isResponse});
  log_->bytes += size;
  log_->charged += cost;
  ++trail->second.held;
  hub.remember(*this, id, delivered);
  if (text) *text = eventText(e);
  return id;
}

bool Session::holds(std::uint64_t eventID) const {
  if (!log_) return false;
  auto it = std::ranges::lower_bound(log_->events, eventID, {}, &Event::id);
  return it != log_->events.end() && it->id == eventID;
}

bool Session::forget(std::uint64_t eventID) {
  if (!log_) return false;
  auto it = std::ranges::lower_bound(log_->events, eventID, {}, &Event::id);
  if (it == log_->events.end() || it->id != eventID) return false;
  forget(it);
  return true;
}

void Session::forget(std::deque<Event>::iterator event) {
  Trail& trail = log_->trails.find(event->key)->second;
  --trail.held;
  // Events are not always forgotten in the order of their ids (those delivered go before older
  // ones that were not): the trail keeps the newest.
  trail.dropped = std::max(trail.dropped, event->id);
  std::size_t size = sizeOf(*event);
  log_->bytes -= size;
  log_->charged -= size + kEventOverhead;
  hub.eventBytes.give(size + kEventOverhead);
  --hub.held_;
  std::string key = std::move(event->key);
  log_->events.erase(event);
  prune(key);
}

void Session::dropLog() {
  if (!log_) return;
  hub.eventBytes.give(log_->charged);
  hub.held_ -= log_->events.size();
  hub.logs_.erase(serial_);
  log_.reset();
}

Grant Session::callGrant() {
  std::size_t bytes = 0;
  for (const auto& [key, reserved] : calls_) bytes += reserved;
  return Grant(hub.callBytes, bytes);
}

void Session::prune(const std::string& key) {
  if (!log_) return;
  auto trail = log_->trails.find(key);
  if (trail != log_->trails.end() && trail->second.held == 0 && !calls_.contains(key) && !streams_.contains(key))
    log_->trails.erase(trail);
}

const std::string* Session::resumable(std::uint64_t eventID) const {
  if (!log_ || eventID == 0 || eventID >= nextEvent_) return nullptr;
  const std::deque<Event>& events = log_->events;
  auto held = std::ranges::lower_bound(events, eventID, {}, &Event::id);
  const std::string* key = nullptr;
  if (held != events.end() && held->id == eventID) {
    key = &held->key;
  } else {
    // Gone from the log: still resumable if it is its key's newest event dropped.
    for (const auto& [k, trail] : log_->trails)
      if (trail.dropped == eventID) key = &k;
    if (!key) return nullptr;
  }
  auto trail = log_->trails.find(*key);
  if (trail != log_->trails.end() && trail->second.dropped > eventID) return nullptr;
  return key;
}

void Session::deliver(std::string line, std::string key, bool isResponse) {
  if (ended) return;
  std::string text;
  auto stream = streams_.find(key);
  append(key, std::move(line), isResponse, stream == streams_.end() ? nullptr : &text);
  if (stream != streams_.end()) {
    // What waits to be written counts against the event budget, like what is kept, but forgets
    // nothing kept to make room: a client that has fallen behind is cut once the budget is short,
    // and resumes from what is kept. A stream whose writer has taken everything takes an event
    // even without room, however large.
    bool counted = hub.eventBytes.take(text.size());
    if (!counted && !stream->second->caughtUp()) {
      stream->second->cut();
      streams_.erase(stream);
    } else {
      stream->second->push(text, counted);
      if (isResponse && !key.empty()) {
        stream->second->end();
        streams_.erase(stream);
      }
    }
  }
  if (isResponse) {
    if (auto call = calls_.find(key); call != calls_.end()) {
      hub.callBytes.give(call->second);
      calls_.erase(call);
      hub.callsDone(1);
    }
    prune(key);
  }
}

std::string Session::open(const std::shared_ptr<Stream>& stream) {
  if (auto old = streams_.find(stream->key); old != streams_.end()) old->second->end();
  streams_[stream->key] = stream;
  std::string text;
  append(stream->key, {}, false, &text);
  return text;
}

void Session::close(const Stream& stream) {
  if (auto it = streams_.find(stream.key); it != streams_.end() && it->second.get() == &stream) {
    streams_.erase(it);
    prune(stream.key);
  }
}

bool Session::resume(const std::shared_ptr<Stream>& stream, std::uint64_t lastEventID) {
  const std::string* key = resumable(lastEventID);
  if (!key || *key != stream->key) return false;
  std::string replay;
  auto after = std::ranges::upper_bound(log_->events, lastEventID, {}, &Event::id);
  for (; after != log_->events.end(); ++after)
    if (after->key == stream->key && !after->line.empty()) replay += eventText(*after);
  stream->push(replay);
  if (!stream->key.empty() && !calls_.contains(stream->key)) {
    stream->end();
    return true;
  }
  if (auto old = streams_.find(stream->key); old != streams_.end()) old->second->end();
  streams_[stream->key] = stream;
  return true;
}

std::optional<std::string> Session::keyOf(std::uint64_t eventID) const {
  if (const std::string* key = resumable(eventID)) return *key;
  return std::nullopt;
}

void Session::startCall(const std::string& key, std::size_t bytes) {
  calls_[key] += bytes;
  hub.callStarted();
}

void Session::end() {
  if (ended) return;
  ended = true;
  for (auto& [key, stream] : streams_) stream->end();
  streams_.clear();
  hub.callsDone(calls_.size());
  Grant calls = callGrant();
  calls_.clear();
  dropLog();
  if (server) hub.reaper.add(std::move(server), std::move(calls));
}

Reaper::Reaper() : thread_([this] { run(); }) {}

Reaper::~Reaper() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

void Reaper::add(std::unique_ptr<Server> server, Grant calls) {
  Server* raw = server.get();
  {
    std::lock_guard lock(mu_);
    running_.emplace(raw, Reaped{std::move(calls), std::move(server)});
  }
  // Called once the last task has ended: at once if none runs, else on that task's thread.
  raw->running.whenZero([this, raw] {
    // Notified under the lock: once it is let go, the reaper may finish and be destroyed.
    std::lock_guard lock(mu_);
    auto it = running_.find(raw);
    done_.push_back(std::move(it->second));
    running_.erase(it);
    changed_.notify_one();
  });
}

void Reaper::run() {
  for (;;) {
    std::vector<Reaped> done;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !done_.empty() || (closing_ && running_.empty()); });
      if (done_.empty()) return;
      done.swap(done_);
    }
    // The Servers are destroyed here, then their calls' bytes given back: the task that ended each
    // one's last call has let go of it.
  }
}

Hub::Hub(asio::io_context& io, const Options& options, ServerFactory factory)
    : io(io),
      options(options),
      eventBytes(options.eventMemory),
      callBytes(options.callMemory),
      factory_(std::move(factory)) {}

bool Hub::makeRoom(std::size_t bytes, bool undeliveredToo) {
  if (bytes > eventBytes.limit()) return false;
  while (!eventBytes.take(bytes))
    if (!forgetOldest(delivered_) && !(undeliveredToo && forgetOldest(undelivered_))) return false;
  return true;
}

void Hub::remember(const Session& session, std::uint64_t eventID, bool delivered) {
  (delivered ? delivered_ : undelivered_).push_back(Held{session.serial_, eventID});
  ++held_;
  // Entries of events forgotten by their own log, or of ended sessions, are dropped in one pass once
  // they outnumber the held events: the order stays within twice the events held.
  if (delivered_.size() + undelivered_.size() > 2 * held_ + 1024) compact();
}

bool Hub::forgetOldest(std::deque<Held>& order) {
  while (!order.empty()) {
    Held oldest = order.front();
    order.pop_front();
    auto log = logs_.find(oldest.session);
    if (log != logs_.end() && log->second->forget(oldest.event)) return true;
  }
  return false;
}

void Hub::compact() {
  auto stale = [this](const Held& h) {
    auto log = logs_.find(h.session);
    return log == logs_.end() || !log->second->holds(h.event);
  };
  std::erase_if(delivered_, stale);
  std::erase_if(undelivered_, stale);
}

std::shared_ptr<Session> Hub::create() {
  if (draining()) return nullptr;
  if (sessions_.size() >= options.maxSessions) {
    // Rather than refuse everyone while the table is full, the session idle longest makes room.
    auto oldest = std::ranges::find_if(recency_, [](const Recency::value_type& entry) { return entry.second->idle(); });
    if (oldest == recency_.end()) return nullptr;
    drop(sessions_.find(oldest->second->id));
  }
  auto session = std::make_shared<Session>(*this, newSessionID());
  session->indexed_ = session->lastUsed;
  recency_.emplace(std::pair(session->indexed_, session->serial_), session.get());
  std::weak_ptr<Session> weak = session;
  const Session* self = session.get();
  asio::io_context& context = io;
  session->server = factory_([weak, self, &context](const Outgoing& out) {
    if (tlsCollector.session == self) {
      tlsCollector.lines->push_back(Event{0, std::string(out.requestID), std::string(out.line), out.isResponse});
      return;
    }
    asio::post(context, [weak, line = std::string(out.line), key = std::string(out.requestID),
                         isResponse = out.isResponse]() mutable {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->hub.mu);
        try {
          s->deliver(std::move(line), std::move(key), isResponse);
        } catch (const std::bad_alloc&) {
          // No memory to deliver the line: the session ends (its streams close, its calls count as
          // answered) rather than wait for an answer that never comes, and the process goes on.
          s->hub.end(*s);
        }
      }
    });
  });
  sessions_.emplace(session->id, session);
  return session;
}

std::shared_ptr<Session> Hub::find(std::string_view id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Hub::touch(Session& session, Clock::time_point t) {
  session.lastUsed = t;
  // The index moves only now and then: a session in use is not moved at every request.
  if (t >= session.indexed_ && t - session.indexed_ < kRecencyStep) return;
  auto entry = recency_.extract(std::pair(session.indexed_, session.serial_));
  if (entry.empty()) return;  // no longer in the table
  session.indexed_ = t;
  entry.key() = std::pair(t, session.serial_);
  recency_.insert(std::move(entry));
}

void Hub::drop(decltype(sessions_)::iterator it) {
  Session& session = *it->second;
  session.end();
  recency_.erase(std::pair(session.indexed_, session.serial_));
  sessions_.erase(it);
}

void Hub::end(Session& session) {
  if (auto it = sessions_.find(session.id); it != sessions_.end() && it->second.get() == &session) {
    drop(it);
  } else {
    session.end();
  }
}

void Hub::sweep() {
  Clock::time_point now = Clock::now();
  Clock::time_point cutoff = now - options.sessionTimeout;
  Clock::time_point unusedCutoff = now - std::min(options.unusedSessionTimeout, options.sessionTimeout);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (it->second->idleSince(it->second->used ? cutoff : unusedCutoff)) drop(it);
    it = next;
  }
}

std::chrono::seconds Hub::sweepInterval() const {
  return std::clamp<std::chrono::seconds>(std::min(options.sessionTimeout, options.unusedSessionTimeout) / 2,
                                          std::chrono::seconds(1), std::chrono::seconds(30));
}

void Hub::drain(std::function<void()> done) {
  draining_ = true;
  drained_ = std::move(done);
  check();
}

void Hub::endAll() {
  for (auto& [id, session] : sessions_) session->end();
  sessions_.clear();
  recency_.clear();
}

void Hub::callsDone(std::size_t n) {
  calls_ -= n;
  check();
}

void Hub::writerDone() {
  --writers_;
  check();
}

void Hub::check() {
  if (drained_ && calls_ == 0 && writers_ == 0) asio::post(io, std::exchange(drained_, {}));
}

std::string newSessionID() {
  std::array<unsigned char, 16> bytes;
  if (!platform::randomBytes(bytes)) std::abort();  // the system has no random bytes: no safe session id exists
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return id;
}

}  // namespace mcpdemo::http
