// Replay logs and the store of held events.
#include "http/replay_log.hpp"

#include <algorithm>

#include "http/session.hpp"

namespace mcpdemo::http {

namespace {

// The replay log of a session holds at most this many delivered events and bytes of their lines and
// keys; the oldest go first. Enough for the notifications and the answer of any call in this
// catalogue several times over.
constexpr std::size_t kLogEvents = 512;
constexpr std::size_t kLogBytes = 1 << 20;

// How long a client waits before it reconnects a stream that ended without its answer.
constexpr std::string_view kRetryMilliseconds = "1000";

std::size_t sizeOf(const Event& e) { return e.line.size() + e.key.size(); }

}  // namespace

std::string eventText(const Event& event) {
  std::string text;
  text.reserve(event.line.size() + 32);
  if (event.id) {
    text += "id: ";
    text += std::to_string(event.id);
    text += '\n';
  }
  if (event.line.empty()) {
    text += "retry: ";
    text += kRetryMilliseconds;
    text += "\ndata:\n\n";
  } else {
    text += "data: ";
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
  // An event larger than the whole budget alone is not kept at all. Otherwise the oldest events of
  // all logs make room in the budget; one on its way to a stream only in place of delivered ones.
  bool keep = cost <= store_.budget.limit() && store_.makeRoom(cost, text == nullptr);
  Grant charge;  // the event's bytes, given back should anything below throw before the log holds it
  if (keep) charge = Grant(store_.budget, cost);
  // Looked up only now: making room may have forgotten the trail.
  auto trail = trails_.find(key);
  if (trail == trails_.end()) trail = trails_.emplace(std::string(key), Trail{}).first;
  if (!keep) {
    // Written to the stream open for it, if any, and not kept for replay.
    trail->second.dropped = id;
    if (!text) trail->second.lost = id;
    if (text) *text = eventText(Event{id, {}, std::move(line), isResponse});
    prune(trail->first);
    return;
  }
  Event& e = events_.emplace_back(Event{id, std::string(key), std::move(line), isResponse});
  try {
    store_.remember(serial_, id, false, true);
  } catch (...) {
    events_.pop_back();
    throw;
  }
  bytes_ += size;
  charged_ += charge.release();
  ++trail->second.held;
  if (text) *text = eventText(e);
}

void ReplayLog::delivered(std::string_view key, std::uint64_t upTo) {
  auto trail = trails_.find(key);
  if (trail == trails_.end() || trail->second.delivered >= upTo) return;
  // Those after the events delivered before: most often a few at the end.
  std::uint64_t since = std::exchange(trail->second.delivered, upTo);
  for (auto e = std::ranges::upper_bound(events_, since, {}, &Event::id); e != events_.end() && e->id <= upTo; ++e) {
    if (e->key != key || e->delivered) continue;
    e->delivered = true;
    ++deliveredEvents_;
    deliveredBytes_ += sizeOf(*e);
    deliveredOrder_.push_back(e->id);
    store_.remember(serial_, e->id, true, false);
  }
  while (deliveredEvents_ > kLogEvents || deliveredBytes_ > kLogBytes) {
    std::uint64_t oldest = deliveredOrder_.front();
    deliveredOrder_.pop_front();
    forget(oldest, true);
  }
  // Ids of events forgotten to the budget are dropped in one pass once they outnumber the others.
  if (deliveredOrder_.size() > 2 * deliveredEvents_ + 64)
    std::erase_if(deliveredOrder_, [this](std::uint64_t id) { return !holds(id, true); });
}

std::deque<Event>::iterator ReplayLog::find(std::uint64_t eventID) {
  auto it = std::ranges::lower_bound(events_, eventID, {}, &Event::id);
  return it != events_.end() && it->id == eventID ? it : events_.end();
}

bool ReplayLog::holds(std::uint64_t eventID, bool delivered) const {
  auto it = std::ranges::lower_bound(events_, eventID, {}, &Event::id);
  return it != events_.end() && it->id == eventID && it->delivered == delivered;
}

bool ReplayLog::forget(std::uint64_t eventID, bool delivered) {
  auto it = find(eventID);
  if (it == events_.end() || it->delivered != delivered) return false;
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
  if (event->delivered) {
    --deliveredEvents_;
    deliveredBytes_ -= size;
  } else {
    trail.lost = std::max(trail.lost, event->id);
  }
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
  // Delivered events that are gone do not matter: the client has them. One it never got does.
  auto trail = trails_.find(*key);
  if (trail != trails_.end() && trail->second.lost > eventID) return nullptr;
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

void EventStore::remember(std::uint64_t log, std::uint64_t eventID, bool delivered, bool added) {
  (delivered ? delivered_ : undelivered_).push_back(Held{log, eventID});  // the one step that may throw
  if (added) ++held_;
  // Entries of events forgotten by their own log, or of ended sessions, are dropped in one pass once
  // they outnumber the held events: the order stays within twice the events held.
  if (delivered_.size() + undelivered_.size() > 2 * held_ + 1024) compact();
}

bool EventStore::forgetOldest(std::deque<Held>& order) {
  while (!order.empty()) {
    Held oldest = order.front();
    order.pop_front();
    auto log = logs_.find(oldest.log);
    if (log != logs_.end() && log->second->forget(oldest.event, &order == &delivered_)) return true;
  }
  return false;
}

void EventStore::compact() {
  auto staleIn = [this](bool delivered) {
    return [this, delivered](const Held& h) {
      auto log = logs_.find(h.log);
      return log == logs_.end() || !log->second->holds(h.event, delivered);
    };
  };
  std::erase_if(delivered_, staleIn(true));
  std::erase_if(undelivered_, staleIn(false));
}

}  // namespace mcpdemo::http
