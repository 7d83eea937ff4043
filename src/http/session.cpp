// Sessions, their event streams and replay log, the reaper and the session table.
#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cstdlib>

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

void Stream::push(std::string_view text) {
  std::lock_guard lock(mu_);
  pending_ += text;
  wakeWriter();
}

void Stream::end() {
  std::lock_guard lock(mu_);
  ending_ = true;
  wakeWriter();
}

bool Stream::take(std::string& out) {
  std::lock_guard lock(mu_);
  out += pending_;
  pending_.clear();
  return ending_;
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

Session::~Session() {
  if (server) hub.reaper.add(std::move(server));
}

std::uint64_t Session::append(std::string_view key, std::string line, bool isResponse, std::string* text) {
  if (!log_) log_ = std::make_unique<Log>();
  std::uint64_t id = nextEvent_++;
  std::size_t size = line.size() + key.size();
  auto trail = log_->trails.find(key);
  if (trail == log_->trails.end()) trail = log_->trails.emplace(std::string(key), Trail{}).first;
  if (size > kLogBytes) {
    // Too large for the log: written to the stream open for it, if any, and not kept for replay.
    if (text) *text = eventText(Event{id, {}, std::move(line), isResponse});
    trail->second.dropped = id;
    prune(trail->first);
    return id;
  }
  Event& e = log_->events.emplace_back(Event{id, std::string(key), std::move(line), isResponse});
  log_->bytes += size;
  ++trail->second.held;
  if (text) *text = eventText(e);
  // The event just added is never the one dropped: it fits the byte limit alone.
  while (log_->events.size() > kLogEvents || log_->bytes > kLogBytes) {
    Event& old = log_->events.front();
    Trail& oldTrail = log_->trails.find(old.key)->second;
    --oldTrail.held;
    oldTrail.dropped = old.id;
    log_->bytes -= old.line.size() + old.key.size();
    std::string oldKey = std::move(old.key);
    log_->events.pop_front();
    prune(oldKey);
  }
  return id;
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
    stream->second->push(text);
    if (isResponse && !key.empty()) {
      stream->second->end();
      streams_.erase(stream);
    }
  }
  if (isResponse) {
    if (calls_.erase(key)) hub.callsDone(1);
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

void Session::startCall(const std::string& key) {
  calls_.insert(key);
  hub.callStarted();
}

void Session::end() {
  if (ended) return;
  ended = true;
  for (auto& [key, stream] : streams_) stream->end();
  streams_.clear();
  hub.callsDone(calls_.size());
  calls_.clear();
  log_.reset();
  if (server) hub.reaper.add(std::move(server));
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

void Reaper::add(std::unique_ptr<Server> server) {
  Server* raw = server.get();
  {
    std::lock_guard lock(mu_);
    running_.emplace(raw, std::move(server));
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
    std::vector<std::unique_ptr<Server>> done;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !done_.empty() || (closing_ && running_.empty()); });
      if (done_.empty()) return;
      done.swap(done_);
    }
    // The Servers are destroyed here: the task that ended each one's last call has let go of it.
  }
}

Hub::Hub(asio::io_context& io, const Options& options, ServerFactory factory)
    : io(io), options(options), factory_(std::move(factory)) {}

std::shared_ptr<Session> Hub::create() {
  if (draining()) return nullptr;
  if (sessions_.size() >= options.maxSessions) {
    // Rather than refuse everyone while the table is full, the session idle longest makes room.
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second->idle() && (oldest == sessions_.end() || it->second->lastUsed < oldest->second->lastUsed))
        oldest = it;
    }
    if (oldest == sessions_.end()) return nullptr;
    oldest->second->end();
    sessions_.erase(oldest);
  }
  auto session = std::make_shared<Session>(*this, newSessionID());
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
        s->deliver(std::move(line), std::move(key), isResponse);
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

void Hub::end(Session& session) {
  session.end();
  sessions_.erase(session.id);
}

void Hub::sweep() {
  Clock::time_point now = Clock::now();
  Clock::time_point cutoff = now - options.sessionTimeout;
  Clock::time_point unusedCutoff = now - std::min(options.unusedSessionTimeout, options.sessionTimeout);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->idleSince(it->second->used ? cutoff : unusedCutoff)) {
      it->second->end();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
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
