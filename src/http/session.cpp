// Sessions, their event streams and replay log, the reaper and the session table.
#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cstdlib>

#include "platform/platform.hpp"

namespace mcpdemo::http {

namespace {

// The replay log of a session holds at most this many events and bytes of event lines; the oldest
// go first. Enough for the notifications and the answer of any call in this catalogue several
// times over.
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

Session::~Session() {
  if (server) hub.reaper.add(std::move(server));
}

std::uint64_t Session::append(std::string_view key, std::string line, bool isResponse, std::string* text) {
  if (!log_) log_ = std::make_unique<std::deque<Event>>();
  Event& e = log_->emplace_back(Event{nextEvent_++, std::string(key), std::move(line), isResponse});
  logBytes_ += e.line.size() + e.key.size();
  if (text) *text = eventText(e);
  while (log_->size() > kLogEvents || (logBytes_ > kLogBytes && log_->size() > 1)) {
    logBytes_ -= log_->front().line.size() + log_->front().key.size();
    log_->pop_front();
  }
  return nextEvent_ - 1;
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
  if (isResponse && calls_.erase(key)) hub.callsDone(1);
}

std::string Session::open(Stream& stream) {
  if (auto old = streams_.find(stream.key); old != streams_.end()) old->second->end();
  streams_[stream.key] = &stream;
  std::string text;
  append(stream.key, {}, false, &text);
  return text;
}

void Session::close(Stream& stream) {
  if (auto it = streams_.find(stream.key); it != streams_.end() && it->second == &stream) streams_.erase(it);
}

bool Session::resume(Stream& stream, std::uint64_t lastEventID) {
  if (!log_ || log_->empty() || lastEventID < log_->front().id || lastEventID >= nextEvent_) return false;
  const Event& from = (*log_)[lastEventID - log_->front().id];
  if (from.key != stream.key) return false;
  for (std::size_t i = lastEventID - log_->front().id + 1; i < log_->size(); ++i) {
    const Event& e = (*log_)[i];
    if (e.key == stream.key && !e.line.empty()) stream.pending += eventText(e);
  }
  if (!stream.key.empty() && !calls_.contains(stream.key)) {
    stream.ending = true;
    return true;
  }
  if (auto old = streams_.find(stream.key); old != streams_.end()) old->second->end();
  streams_[stream.key] = &stream;
  return true;
}

std::optional<std::string> Session::keyOf(std::uint64_t eventID) const {
  if (!log_ || log_->empty() || eventID < log_->front().id || eventID >= nextEvent_) return std::nullopt;
  return (*log_)[eventID - log_->front().id].key;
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
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(server));
  }
  changed_.notify_one();
}

void Reaper::run() {
  for (;;) {
    std::unique_ptr<Server> server;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      server = std::move(queue_.front());
      queue_.pop_front();
    }
    server->running.wait();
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
      if (auto s = weak.lock()) s->deliver(std::move(line), std::move(key), isResponse);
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
