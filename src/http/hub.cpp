// The hub and its table of sessions.
#include "http/hub.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <new>

#include "platform/platform.hpp"

namespace mcpdemo::http {

Hub::Hub(asio::io_context& io, const CommandLine& options, const Handlers& handlers, ServerFactory factory)
    : io(io),
      options(options),
      handlers(handlers),
      events(options.eventMemory),
      callBytes(options.callMemory),
      inFlight(io),
      factory_(std::move(factory)) {}

std::shared_ptr<Session> Hub::create(asio::io_context::executor_type deliverOn) {
  if (draining()) return nullptr;
  if (sessions_.size() >= options.maxSessions) {
    // Rather than refuse everyone while the table is full, the session idle longest makes room.
    auto oldest = recency_.begin();
    for (; oldest != recency_.end(); ++oldest) {
      Session& candidate = *oldest->second;
      MutexLock lock(candidate.mu);
      if (candidate.idle()) break;
    }
    if (oldest == recency_.end()) return nullptr;
    drop(sessions_.find(oldest->second->id));
  }
  std::shared_ptr<Session> session = make(newSessionID(), nextSerial_++, std::move(deliverOn));
  // Registered last, in both indexes or in neither: nothing can point to a session that failed to
  // open.
  Clock::time_point now = Clock::now();
  auto entry = recency_.emplace(std::pair(now, session->serial), session.get()).first;
  try {
    sessions_.emplace(session->id, Entry{session, now, now});
  } catch (...) {
    recency_.erase(entry);
    throw;
  }
  return session;
}

std::shared_ptr<Session> Hub::stateless(asio::io_context::executor_type connection) {
  return make({}, 0, std::move(connection));
}

std::shared_ptr<Session> Hub::make(std::string id, std::uint64_t serial, asio::io_context::executor_type deliverOn) {
  auto session = std::make_shared<Session>(*this, std::move(id), serial, deliverOn);
  std::weak_ptr<Session> weak = session;
  // The line is copied and queued, and a delivery of the queue posted unless one is on its way:
  // whoever writes it (a tool task, or the Server while it handles a request under the session's
  // lock) goes on at once, and the lines of the session reach it in the order they were written,
  // whichever threads wrote them and however the executor orders what is posted to it.
  Server::Sink sink = [weak, deliverOn, outbox = session->outbox](const Outgoing& out) {
    if (!outbox->queue(
            Delivery{std::string(out.line), std::string(out.requestID), out.isResponse, out.errorCode, out.lazy}))
      return;
    try {
      asio::post(deliverOn, [weak] {
        if (auto s = weak.lock()) s->hub.deliverQueued(*s);
      });
    } catch (...) {
      outbox->unposted();  // the next line posts again
      throw;
    }
  };
  std::unique_ptr<Server> server = factory_(std::move(sink));
  MutexLock lock(session->mu);
  session->server = std::move(server);
  return session;
}

std::shared_ptr<Session> Hub::find(std::string_view id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

void Hub::deliver(Session& session, Delivery line) {
  {
    MutexLock lock(session.mu);
    try {
      session.deliver(std::move(line));
      return;
    } catch (const std::bad_alloc&) {
      session.end();
    }
  }
  // Out of the table too, with the locks in their order.
  MutexLock lock(mu);
  end(session);
}

void Hub::deliverQueued(Session& session) {
  {
    MutexLock lock(session.mu);
    try {
      for (Delivery& line : session.takeQueued()) session.deliver(std::move(line));
      return;
    } catch (const std::bad_alloc&) {
      session.end();
    }
  }
  MutexLock lock(mu);
  end(session);
}

std::optional<Grant> Hub::reserveCall(std::size_t bytes) {
  if (!callBytes.take(bytes)) return std::nullopt;
  return Grant(callBytes, bytes);
}

void Hub::touch(Session& session, Clock::time_point t, bool beyond) {
  auto it = sessions_.find(session.id);
  if (it == sessions_.end() || it->second.session.get() != &session) return;  // no longer in the table
  Entry& entry = it->second;
  entry.lastUsed = t;
  if (beyond) entry.used = true;
  // The index moves only now and then: a session in use is not moved at every request.
  if (t >= entry.indexed && t - entry.indexed < kRecencyStep) return;
  auto node = recency_.extract(std::pair(entry.indexed, session.serial));
  if (node.empty()) return;
  entry.indexed = t;
  node.key() = std::pair(t, session.serial);
  recency_.insert(std::move(node));
}

void Hub::drop(Table::iterator it) {
  Session& session = *it->second.session;
  // Ended first: one that runs out of memory as it ends stays in both indexes, to be ended again.
  {
    MutexLock lock(session.mu);
    session.end();
  }
  recency_.erase(std::pair(it->second.indexed, session.serial));
  sessions_.erase(it);
}

void Hub::end(Session& session) {
  if (auto it = sessions_.find(session.id); it != sessions_.end() && it->second.session.get() == &session) {
    drop(it);
  } else {
    MutexLock lock(session.mu);
    session.end();
  }
}

void Hub::sweep() {
  Clock::time_point now = Clock::now();
  Clock::time_point cutoff = now - options.sessionTimeout;
  Clock::time_point unusedCutoff = now - std::min(options.unusedSessionTimeout, options.sessionTimeout);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    try {
      Entry& entry = it->second;
      bool stale = entry.lastUsed < (entry.used ? cutoff : unusedCutoff);
      if (stale) {
        MutexLock lock(entry.session->mu);
        stale = entry.session->idle();
      }
      if (stale) drop(it);
    } catch (const std::bad_alloc&) {
      // No memory to end this one now: it stays in the table, and the next sweep ends it.
    }
    it = next;
  }
}

std::chrono::seconds Hub::sweepInterval() const {
  return std::clamp<std::chrono::seconds>(std::min(options.sessionTimeout, options.unusedSessionTimeout) / 2,
                                          std::chrono::seconds(1), std::chrono::seconds(30));
}

void Hub::endAll() {
  for (auto& [id, entry] : sessions_) {
    MutexLock lock(entry.session->mu);
    entry.session->end();
  }
  sessions_.clear();
  recency_.clear();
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
