// Replay logs and the store of held events.
#include "http/replay_log.hpp"

#include <algorithm>
#include <cassert>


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
    text += kEventTail;
  }
  return text;
}

std::string eventHead(std::uint64_t id) {
  std::string head;
  if (id) {
    head += "id: ";
    head += std::to_string(id);
    head += '\n';
  }
  head += "data: ";
  return head;
}

ReplayLog::ReplayLog(EventStore& store) : store_(store), serial_([&] {
      MutexLock lock(store.mu);
      return store.nextSerial_++;
    }()) {
  MutexLock lock(store_.mu);
  store_.logs_.emplace(serial_, this);
}

ReplayLog::~ReplayLog() {
  MutexLock lock(store_.mu);
  store_.budget.give(charged_);
  store_.held_ -= events_.size();
  store_.logs_.erase(serial_);
}

void ReplayLog::inStore([[maybe_unused]] const EventStore& store) const { assert(&store == &store_); }

bool ReplayLog::dead(const LogOwner& owner, const Trails::value_type& trail) {
  return trail.second.held == 0 && !owner.live(trail.first);
}

void ReplayLog::append(const LogOwner& owner, std::uint64_t id, std::string_view key, std::string line,
                       bool isResponse, std::string* text, Grant paid) {
  std::size_t size = line.size() + key.size();
  std::size_t cost = size + kEventOverhead;
  // An event larger than the whole budget alone is not kept at all. Otherwise the oldest events of
  // all logs make room in the budget; one on its way to a stream only in place of delivered ones.
  bool keep = paid.bytes() >= cost || (cost <= store_.budget.limit() && store_.makeRoom(cost, text == nullptr));
  Grant charge;  // the event's bytes, given back should anything below throw before the log holds it
  if (paid.bytes() >= cost) {
    charge = std::move(paid);
    charge.keep(cost);
  } else if (keep) {
    charge = Grant(store_.budget, cost);
  }
  auto trail = trailOf(owner, key);
  if (!keep) {
    // Written to the stream open for it, if any, and not kept for replay.
    if (text) *text = eventText(Event{id, {}, std::move(line), isResponse});
    drop(owner, trail, id, text != nullptr);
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

void ReplayLog::skip(const LogOwner& owner, std::uint64_t id, std::string_view key, bool toStream) {
  drop(owner, trailOf(owner, key), id, toStream);
}

void ReplayLog::cutOff(const LogOwner& owner, std::string_view key, std::uint64_t id) {
  if (find(id) != events_.end()) return;
  auto trail = trails_.find(key);
  if (trail != trails_.end() && !dead(owner, *trail)) trail->second.lost = std::max(trail->second.lost, id);
}

ReplayLog::Trails::iterator ReplayLog::trailOf(const LogOwner& owner, std::string_view key) {
  // The trails that the store left dead go in one pass once they are many.
  if (trails_.size() >= sweepAt_) {
    for (auto it = trails_.begin(); it != trails_.end();) it = dead(owner, *it) ? trails_.erase(it) : std::next(it);
    sweepAt_ = 2 * trails_.size() + 64;
  }
  // Looked up only now: making room may have forgotten the trail's last event. A dead trail starts
  // anew, as if it had been forgotten when it died.
  auto trail = trails_.find(key);
  if (trail != trails_.end() && dead(owner, *trail)) trail->second = Trail{};
  if (trail == trails_.end()) trail = trails_.emplace(std::string(key), Trail{}).first;
  return trail;
}

void ReplayLog::drop(const LogOwner& owner, Trails::iterator trail, std::uint64_t id, bool toStream) {
  trail->second.dropped = id;
  if (!toStream) trail->second.lost = id;
  prune(owner, trail->first);
}

void ReplayLog::delivered(const LogOwner& owner, std::string_view key, std::uint64_t upTo) {
  auto trail = trails_.find(key);
  if (trail == trails_.end() || dead(owner, *trail) || trail->second.delivered >= upTo) return;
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
    if (auto e = find(oldest); e != events_.end() && e->delivered) prune(owner, forget(e));
  }
  // Ids of events forgotten to the budget are dropped in one pass once they outnumber the others.
  if (deliveredOrder_.size() > 2 * deliveredEvents_ + 64) {
    std::size_t kept = 0;
    for (std::uint64_t id : deliveredOrder_)
      if (holds(id, true)) deliveredOrder_[kept++] = id;
    deliveredOrder_.truncate(kept);
  }
}

Queue<Event>::iterator ReplayLog::find(std::uint64_t eventID) {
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
  forget(it);  // its trail stays: whether its key runs or is open is its session's to say
  return true;
}

std::string ReplayLog::forget(Queue<Event>::iterator event) {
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
  return key;
}

void ReplayLog::prune(const LogOwner& owner, const std::string& key) {
  auto trail = trails_.find(key);
  if (trail != trails_.end() && dead(owner, *trail)) trails_.erase(trail);
}

const std::string* ReplayLog::resumable(const LogOwner& owner, std::uint64_t eventID) const {
  auto held = std::ranges::lower_bound(events_, eventID, {}, &Event::id);
  const std::string* key = nullptr;
  if (held != events_.end() && held->id == eventID) {
    key = &held->key;
  } else {
    // Gone from the log: still resumable if it is its key's newest event dropped.
    for (const auto& trail : trails_)
      if (trail.second.dropped == eventID && !dead(owner, trail)) key = &trail.first;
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
    if (log == logs_.end()) continue;
    ReplayLog& held = *log->second;
    held.inStore(*this);
    if (held.forget(oldest.event, &order == &delivered_)) return true;
  }
  return false;
}

void EventStore::compact() {
  for (bool delivered : {true, false}) {
    // In place: nothing here allocates.
    std::deque<Held>& order = delivered ? delivered_ : undelivered_;
    std::size_t kept = 0;
    for (const Held& h : order) {
      auto log = logs_.find(h.log);
      if (log == logs_.end()) continue;
      ReplayLog& held = *log->second;
      held.inStore(*this);
      if (held.holds(h.event, delivered)) order[kept++] = h;
    }
    order.resize(kept);
  }
}

}  // namespace mcpdemo::http
