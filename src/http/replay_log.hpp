// The replay log: the events of every session, kept for clients that reconnect, in one store with
// one byte budget.
//
// Memory: the replay logs of all sessions draw on one byte budget (EventStore::budget), which the
// event text not yet written to streams shares. An event is delivered once the peer of a stream that
// wrote it as it came has acknowledged its bytes, or once a client has resumed from a later one of
// its key. Only the delivered are
// limited by each log's window; when the budget is short, the oldest delivered events are forgotten
// first, whatever their session, and the others, which wait for a client to resume, go only when
// nothing else is left.
//
// Threads: the store's lock guards the store and every log in it, since making room in the budget
// forgets events of any session's log, from whichever thread needs the room. A session works on its
// own log with its own lock held and then the store's (see hub.hpp); the store's lock is a leaf:
// nothing else is taken while it is held. The budget is atomic: streams give back the text that
// their writers have taken on the writers' threads, without the lock.
//
// A key's trail is forgotten once nothing of it is held, running or open. Whether a call runs or a
// stream is open is the session's to say, under its lock: so the store, which forgets events of
// any log, leaves the trail of a key whose last event it forgets, and the log's own operations take
// such a trail as gone (dead()), as if it had been forgotten then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/budget.hpp"
#include "runtime/queue.hpp"
#include "server/text.hpp"
#include "http/thread_safety.hpp"

namespace mcpdemo::http {

// An event as kept for replay. A priming event (sent first on each stream, so that the client has
// an id to resume from before any message) has an empty line.
struct Event {
  std::uint64_t id;
  std::string key;
  std::string line;
  bool isResponse;
  bool delivered = false;
};

// The text of one event on the wire; an event of id 0 goes without one (a stream nobody resumes).
std::string eventText(const Event& event);
// The text of an event of a message before its line (eventHead), and after it (kEventTail).
std::string eventHead(std::uint64_t id);
inline constexpr std::string_view kEventTail = "\n\n";
// What eventHead and kEventTail add to a line, at most.
inline constexpr std::size_t kEventFraming = 40;

// What holding one event costs beside the text of its line and key, as counted against the event
// budget: its record in the log and its place in the order in which events are forgotten.
inline constexpr std::size_t kEventOverhead = 128;

class ReplayLog;

// The session that owns a log, as the log sees it: the lock that guards the session, and which of
// its keys are alive (a call running, a stream open).
class LogOwner {
 public:
  // Guards the session (see session.hpp).
  Mutex mu;
  virtual bool live(const std::string& key) const REQUIRES(mu) = 0;

 protected:
  LogOwner() = default;
  ~LogOwner() = default;
};

// The logs of all sessions, the order in which their events are forgotten, and the budget.
class EventStore {
 public:
  explicit EventStore(std::size_t limit) : budget(limit) {}

  // The bytes of the replay logs of all sessions and of the event text not yet written to streams,
  // together (CommandLine::eventMemory). Atomic.
  Budget budget;

  // Guards the store and every log in it; taken after a session's lock, and a leaf.
  Mutex mu;

  // Takes `bytes` from the budget, forgetting held events to make room: first the oldest of those
  // delivered, then, when `undeliveredToo`, the oldest of the others.
  // False, with nothing taken, when even that leaves too little room; held events may have been
  // forgotten then.
  bool makeRoom(std::size_t bytes, bool undeliveredToo = true) REQUIRES(mu);

 private:
  friend class ReplayLog;
  // One held event in the order in which events are forgotten. Entries whose event is no longer
  // held stay until they reach the front, or until they outnumber the held events.
  struct Held {
    std::uint64_t log;  // ReplayLog::serial_
    std::uint64_t event;
  };
  // Puts an event in the order of those delivered or not; `added` when it is new to its log (an
  // event delivered later is in both orders, its first entry then stale).
  void remember(std::uint64_t log, std::uint64_t eventID, bool delivered, bool added) REQUIRES(mu);
  bool forgetOldest(std::deque<Held>& order) REQUIRES(mu);
  void compact() REQUIRES(mu);

  std::uint64_t nextSerial_ GUARDED_BY(mu) = 1;
  std::unordered_map<std::uint64_t, ReplayLog*> logs_ GUARDED_BY(mu);  // by serial
  std::deque<Held> delivered_ GUARDED_BY(mu);    // events delivered, oldest first
  std::deque<Held> undelivered_ GUARDED_BY(mu);  // the others
  std::size_t held_ GUARDED_BY(mu) = 0;          // events held in all logs
};

// The log of one session. Events are held in the order of their ids, with gaps where one was too
// large to keep; the oldest go first. A resume needs the key of the event it starts from, which may
// be gone, and needs to know that nothing of that key after it is gone: so each key that still has
// events held, a call running or a stream open keeps the id of its newest event dropped.
class ReplayLog {
 public:
  // Registered in `store` while it lives.
  explicit ReplayLog(EventStore& store) EXCLUDES(store.mu);
  // Forgets every event and gives back their bytes.
  ~ReplayLog() EXCLUDES(store_.mu);
  ReplayLog(const ReplayLog&) = delete;
  ReplayLog& operator=(const ReplayLog&) = delete;

  // The lock that guards the log: its store's.
  Mutex& mu() const LOCK_RETURNED(store_.mu);
  // For the store, which holds its lock: the log is in it, so what guards the log is held.
  void inStore(const EventStore& store) const REQUIRES(store.mu) ASSERT_CAPABILITY(store_.mu);

  // The session's side, with its lock held: `owner` is the session of the log, which tells which
  // keys have a call running or a stream open.

  // Adds event `id`; `text`, when given, receives its text for the stream open for it, and the
  // event is kept only in place of delivered ones. `paid`: the bytes of keeping it, when they are
  // taken from the budget already.
  void append(const LogOwner& owner, std::uint64_t id, std::string_view key, std::string line, bool isResponse,
              std::string* text, Grant paid = {}) REQUIRES(store_.mu, owner.mu);
  // Event `id` of `key` is not kept (too large for the budget as it comes), and is written to the
  // stream open for it (`toStream`) or lost: a resume from before a lost one fails.
  void skip(const LogOwner& owner, std::uint64_t id, std::string_view key, bool toStream)
      REQUIRES(store_.mu, owner.mu);
  // Event `id` of `key` was on its way to a stream that was cut instead: unless the log keeps it,
  // it is lost, and a resume from before it fails.
  void cutOff(const LogOwner& owner, std::string_view key, std::uint64_t id) REQUIRES(store_.mu, owner.mu);
  // The events of `key` up to `upTo` have been delivered: the window now counts them, and forgets
  // the oldest delivered beyond it.
  void delivered(const LogOwner& owner, std::string_view key, std::uint64_t upTo) REQUIRES(store_.mu, owner.mu);
  // Forgets the trail of `key` once nothing of it is held, running or open.
  void prune(const LogOwner& owner, const std::string& key) REQUIRES(store_.mu, owner.mu);
  // The key of `eventID`, an id given out by the session, when a resume from it can replay
  // everything of its key after it.
  const std::string* resumable(const LogOwner& owner, std::uint64_t eventID) const REQUIRES(store_.mu, owner.mu);
  // The text of the events of `key` after `eventID`, priming events left out.
  std::string replay(std::string_view key, std::uint64_t eventID) const REQUIRES(store_.mu);
  // Bytes of event lines and keys held.
  std::size_t bytes() const REQUIRES(store_.mu) { return bytes_; }

  // The store's side. Forgets a held event that is delivered or not as said (and marks it on its
  // key's trail); false when there is no such event.
  bool forget(std::uint64_t eventID, bool delivered) REQUIRES(store_.mu);
  bool holds(std::uint64_t eventID, bool delivered) const REQUIRES(store_.mu);

 private:
  struct Trail {
    std::size_t held = 0;        // events of the key in the log
    std::uint64_t dropped = 0;   // the newest event of the key no longer held (0: none)
    std::uint64_t lost = 0;      // the newest of those that was not delivered (0: none)
    std::uint64_t delivered = 0; // every event of the key up to this one is delivered
  };
  using Trails = std::unordered_map<std::string, Trail, StringHash, std::equal_to<>>;
  // The trail of `key`, made when there is none, or anew when the store left it dead.
  Trails::iterator trailOf(const LogOwner& owner, std::string_view key) REQUIRES(store_.mu, owner.mu);
  // Marks event `id` on its trail as not kept, and lost unless a stream takes it.
  void drop(const LogOwner& owner, Trails::iterator trail, std::uint64_t id, bool toStream)
      REQUIRES(store_.mu, owner.mu);
  // Forgets the event; returns its key.
  std::string forget(Queue<Event>::iterator event) REQUIRES(store_.mu);
  Queue<Event>::iterator find(std::uint64_t eventID) REQUIRES(store_.mu);
  // Nothing of the trail's key is held, running or open: it counts as forgotten.
  static bool dead(const LogOwner& owner, const Trails::value_type& trail) REQUIRES(owner.mu);

  // Fixed at construction.
  EventStore& store_;
  const std::uint64_t serial_;  // names the log in the store's order of held events

  // Guarded by the store's lock.
  // Queues, not deques: most logs hold an event or two (an idle stream's priming event).
  Queue<Event> events_ GUARDED_BY(store_.mu);
  std::size_t bytes_ GUARDED_BY(store_.mu) = 0;    // lines and keys of the events
  std::size_t charged_ GUARDED_BY(store_.mu) = 0;  // taken from the event budget for them
  // The delivered events, which the window limits: their ids in the order they were delivered (some
  // perhaps forgotten since), their number and their bytes.
  Queue<std::uint64_t> deliveredOrder_ GUARDED_BY(store_.mu);
  std::size_t deliveredEvents_ GUARDED_BY(store_.mu) = 0;
  std::size_t deliveredBytes_ GUARDED_BY(store_.mu) = 0;
  Trails trails_ GUARDED_BY(store_.mu);
  // Dead trails are dropped in one pass once the trails reach this many.
  std::size_t sweepAt_ GUARDED_BY(store_.mu) = 64;
};

inline Mutex& ReplayLog::mu() const { return store_.mu; }

}  // namespace mcpdemo::http
