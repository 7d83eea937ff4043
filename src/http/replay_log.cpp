// Replay logs and the store of held events.
#include "http/replay_log.hpp"

#include <algorithm>

#include "http/session.hpp"

namespace mcpdemo::http {

namespace {

// The replay log of a session holds at most this many events and bytes of event lines and keys;
// the oldest go first, and an event larger than the byte limit alone is not kept at all. Enough for
// the notifications and the answer of any call in this catalogue several times over.
constexpr std::size_t kLogEvents = 512;
constexpr std::size_t kLogBytes = 1 << 20;

// How long a client waits before it reconnects a stream that ended without its answer.
constexpr std::string_view kRetryMilliseconds = "1000";

std::size_t sizeOf(const Event& e) { return e.line.size() + e.key.size(); }

}  // namespace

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

ReplayLog::ReplayLog(EventStore& store, const Session& session)
    : store_(store), session_(session), serial_(store.nextSerial_++) {
  store_.logs_.emplace(serial_, this);
}

ReplayLog::~ReplayLog() {
  store_.budget.give(charged_);
  store_.held_ -= events_.size();
  store_.logs_.erase(serial_);
}

void ReplayLog::append(std::uint64_t id, std::string_view key, std::string line, bool isResponse, std::string* text) {
  std::size_t size = line.size() + key.size();
  std::size_t cost = size + kEventOverhead;
  bool delivered = text != nullptr;
  // An event larger than this log or the whole budget alone is not kept at all. Otherwise this
  // log's own oldest events make room in it, then the oldest of all logs in the budget; an event
  // delivered as it comes is kept only in place of others delivered before it.
  bool keep = size <= kLogBytes && cost <= store_.budget.limit();
  if (keep) {
    while (events_.size() >= kLogEvents || bytes_ + size > kLogBytes) forget(events_.begin());
    keep = store_.makeRoom(cost, !delivered);
  }
  // Looked up only now: making room may have forgotten the trail.
  auto trail = trails_.find(key);
  if (trail == trails_.end()) trail = trails_.emplace(std::string(key), Trail{}).first;
  if (!keep) {
    // Written to the stream open for it, if any, and not kept for replay.
    if (text) *text = eventText(Event{id, {}, std::move(line), isResponse});
    trail->second.dropped = id;
    prune(trail->first);
    return;
  }
  Event& e = events_.emplace_back(Event{id, std::string(key), std::move(line), isResponse});
  bytes_ += size;
  charged_ += cost;
  ++trail->second.held;
  store_.remember(serial_, id, delivered);
  if (text) *text = eventText(e);
}

bool ReplayLog::holds(std::uint64_t eventID) const {
  auto it = std::ranges::lower_bound(events_, eventID, {}, &Event::id);
  return it != events_.end() && it->id == eventID;
}

bool ReplayLog::forget(std::uint64_t eventID) {
  auto it = std::ranges::lower_bound(events_, eventID, {}, &Event::id);
  if (it == events_.end() || it->id != eventID) return false;
  forget(it);
  return true;
}

void ReplayLog::forget(std::deque<Event>::iterator event) {
  Trail& trail = trails_.find(event->key)->second;
  --trail.held;
  // Events are not always forgotten in the order of their ids (those delivered go before older
  // ones that were not): the trail keeps the newest.
  trail.dropped = std::max(trail.dropped, event->id);
  std::size_t size = sizeOf(*event);
  bytes_ -= size;
  charged_ -= size + kEventOverhead;
  store_.budget.give(size + kEventOverhead);
  --store_.held_;
  std::string key = std::move(event->key);
  events_.erase(event);
  prune(key);
}

void ReplayLog::prune(const std::string& key) {
  auto trail = trails_.find(key);
  if (trail != trails_.end() && trail->second.held == 0 && !session_.running(key) && !session_.hasStream(key))
    trails_.erase(trail);
}

const std::string* ReplayLog::resumable(std::uint64_t eventID) const {
  auto held = std::ranges::lower_bound(events_, eventID, {}, &Event::id);
  const std::string* key = nullptr;
  if (held != events_.end() && held->id == eventID) {
    key = &held->key;
  } else {
    // Gone from the log: still resumable if it is its key's newest event dropped.
    for (const auto& [k, trail] : trails_)
      if (trail.dropped == eventID) key = &k;
    if (!key) return nullptr;
  }
  auto trail = trails_.find(*key);
  if (trail != trails_.end() && trail->second.dropped > eventID) return nullptr;
  return key;
}

std::string ReplayLog::replay(std::string_view key, std::uint64_t eventID) const {
  std::string text;
  auto after = std::ranges::upper_bound(events_, eventID, {}, &Event::id);
  for (; after != events_.end(); ++after)
    if (after->key == key && !after->line.empty()) text += eventText(*after);
  return text;
}

bool EventStore::makeRoom(std::size_t bytes, bool undeliveredToo) {
  if (bytes > budget.limit()) return false;
  while (!budget.take(bytes))
    if (!forgetOldest(delivered_) && !(undeliveredToo && forgetOldest(undelivered_))) return false;
  return true;
}

void EventStore::remember(std::uint64_t log, std::uint64_t eventID, bool delivered) {
  (delivered ? delivered_ : undelivered_).push_back(Held{log, eventID});
  ++held_;
  // Entries of events forgotten by their own log, or of ended sessions, are dropped in one pass once
  // they outnumber the held events: the order stays within twice the events held.
  if (delivered_.size() + undelivered_.size() > 2 * held_ + 1024) compact();
}

bool EventStore::forgetOldest(std::deque<Held>& order) {
  while (!order.empty()) {
    Held oldest = order.front();
    order.pop_front();
    auto log = logs_.find(oldest.log);
    if (log != logs_.end() && log->second->forget(oldest.event)) return true;
  }
  return false;
}

void EventStore::compact() {
  auto stale = [this](const Held& h) {
    auto log = logs_.find(h.log);
    return log == logs_.end() || !log->second->holds(h.event);
  };
  std::erase_if(delivered_, stale);
  std::erase_if(undelivered_, stale);
}

}  // namespace mcpdemo::http
