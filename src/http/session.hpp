// Sessions of the HTTP entry: one Server each over the shared handlers, the event streams that
// carry its output, the replay log for clients that reconnect, and the table of open sessions.
//
// Threads: connections run on several io threads, and whichever serves a request works on the
// sessions with the hub's lock held; everything here expects it held, but for Stream (which has a
// lock of its own) and the Reaper. The output sink of a session's Server, which tool tasks call
// from the pool, copies the line and posts it to the hub's io_context, which delivers it under the
// lock. A Server whose session has ended is destroyed by the reaper thread once its tool tasks are
// done, so a call whose session is gone still runs to its end; the bytes that its calls held in the
// call budget come back once its Server is gone, from the reaper's thread (budgets are atomic).
//
// Memory: the replay logs of all sessions draw on one byte budget (Hub::eventBytes), which the
// event text not yet written to streams shares. When it is short, the oldest events that were
// written to a stream as they came are forgotten first, whatever their session; those that came
// while no stream was open for them wait for a client to resume and go only when nothing else is
// left.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/server.hpp"
#include "http/budget.hpp"
#include "http/options.hpp"

namespace mcpdemo::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One server-sent-event stream being written to a client: the response to a POST whose request
// is answered later, or a GET. Its writer (a connection, on that connection's thread) holds it, and
// so does the session while it is registered there. The session pushes event text and ends it from
// whichever thread holds the hub's lock; the writer takes what is pending on its own thread, where
// it is also woken.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(asio::any_io_executor writer, std::string key, Budget& budget)
      : key(std::move(key)), wake(std::move(writer)), budget_(budget) {}
  ~Stream() { budget_.give(counted_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Adds event text, and wakes the writer. Text pushed `counted` has had its bytes taken from the
  // event budget; they come back once the writer has taken it.
  void push(std::string_view text, bool counted = false);
  // Asks the writer to write what is pending and then finish the response.
  void end();
  // Asks the writer to close the connection without finishing the response: its client reads too
  // slowly for what waits to be written, and resumes from what the session keeps.
  void cut();

  // The writer has taken everything pushed so far.
  bool caughtUp();

  // The writer's side: moves the pending text to the end of `out`, and tells what comes after it.
  enum State { Open, Ending, Cut };
  State take(std::string& out);

  const std::string key;    // the raw id of the request it answers; empty for the standalone stream
  asio::steady_timer wake;  // the writer waits on it between events (and for the keep-alive)

 private:
  void wakeWriter();  // with mu_ held
  Budget& budget_;
  std::mutex mu_;
  std::string pending_;     // event text not yet taken by the writer
  std::size_t counted_ = 0; // bytes of it taken from the budget
  State state_ = Open;
  bool waking_ = false;  // a wake is on its way to the writer's thread
};

// An event as kept for replay. A priming event (sent first on each stream, so that the client has
// an id to resume from before any message) has an empty line.
struct Event {
  std::uint64_t id;
  std::string key;
  std::string line;
  bool isResponse;
};

// The text of one event on the wire.
std::string eventText(const Event& event);

class Hub;
class Session;

// Hashes strings and string views alike, for maps looked up by either.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// While it lives, on this thread, the lines that `session`'s Server writes are put into `lines`
// instead of being posted: Handle's immediate answer is collected by the POST that asked.
class CollectScope {
 public:
  CollectScope(const Session& session, std::vector<Event>& lines);
  ~CollectScope();
  CollectScope(const CollectScope&) = delete;
  CollectScope& operator=(const CollectScope&) = delete;
};

// What holding one event costs beside the text of its line and key, as counted against the event
// budget: its record in the log and its place in the order in which events are forgotten.
inline constexpr std::size_t kEventOverhead = 128;

class Session {
 public:
  Session(Hub& hub, std::string id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Fixed once the session is in the table.
  Hub& hub;
  const std::string id;
  std::unique_ptr<Server> server;  // handed to the reaper when the session ends

  // One outgoing line of the Server, on the io thread: an event, kept for replay and written to the
  // stream of its request if one is open. The response ends that stream and that call.
  void deliver(std::string line, std::string key, bool isResponse);

  // Opens a stream for `key`: registers it and returns the text of its priming event.
  std::string open(const std::shared_ptr<Stream>& stream);
  // Forgets `stream` if it is still the one registered for its key.
  void close(const Stream& stream);

  // Gives `stream` (made for the key of event `lastEventID`) the events of that key that came after
  // it. When the key's call still runs, the stream takes the place of the one it had and follows
  // it; otherwise it is told to end after the replay. Returns false, and leaves the stream as it
  // is, when the id is unknown or an event of its key that came after it is no longer held.
  bool resume(const std::shared_ptr<Stream>& stream, std::uint64_t lastEventID);
  // The key of event `eventID`, or nothing when the id is unknown or an event of its key that came
  // after it is no longer held. The event itself need not be held: a client that has it resumes
  // from it as long as what followed it is.
  std::optional<std::string> keyOf(std::uint64_t eventID) const;
  // Bytes of event lines and keys held in the replay log.
  std::size_t heldBytes() const { return log_ ? log_->bytes : 0; }

  // A call is a request (by its raw id) answered on a stream, from startCall until its response
  // has been delivered; running() tells whether one is. `bytes`, reserved with Hub::reserveCall,
  // are given back when the response is delivered, or by the reaper once the Server of an ended
  // session is gone.
  bool running(const std::string& key) const { return calls_.contains(key); }
  void startCall(const std::string& key, std::size_t bytes = 0);

  // Ends every stream and call of the session; the Server goes to the reaper, with the bytes of the
  // calls that still run.
  void end();

  // Nothing going on: no call running, no stream open.
  bool idle() const { return calls_.empty() && streams_.empty(); }
  bool idleSince(Clock::time_point t) const { return idle() && lastUsed < t; }
  bool hasStream(const std::string& key) const { return streams_.contains(key); }

  Clock::time_point lastUsed;  // set through Hub::touch
  bool used = false;  // it has seen more than initialize and the initialized notification
  bool ended = false;

 private:
  // The replay log. Events are held in the order of their ids, with gaps where one was too large to
  // keep; the oldest go first. A resume needs the key of the event it starts from, which may be
  // gone, and needs to know that nothing of that key after it is gone: so each key that still has
  // events held, a call running or a stream open keeps the id of its newest event dropped.
  struct Trail {
    std::size_t held = 0;      // events of the key in the log
    std::uint64_t dropped = 0; // the newest event of the key no longer held (0: none)
  };
  struct Log {
    std::deque<Event> events;
    std::size_t bytes = 0;    // lines and keys of the events
    std::size_t charged = 0;  // taken from the event budget for them
    std::unordered_map<std::string, Trail, StringHash, std::equal_to<>> trails;
  };

  friend class Hub;

  // Adds an event to the log; `text`, when given, receives its text for the stream open for it
  // (and the event counts as delivered).
  std::uint64_t append(std::string_view key, std::string line, bool isResponse, std::string* text);
  // Forgets a held event (and marks it on its key's trail); false when it is not held.
  bool forget(std::uint64_t eventID);
  void forget(std::deque<Event>::iterator event);
  bool holds(std::uint64_t eventID) const;
  // Forgets the whole log and gives back its bytes.
  void dropLog();
  // Forgets the trail of `key` once nothing of it is held, running or open.
  void prune(const std::string& key);
  // The key of `eventID` when a resume from it can replay everything of its key after it.
  const std::string* resumable(std::uint64_t eventID) const;
  // The bytes of the calls that run, for the reaper to give back.
  Grant callGrant();

  const std::uint64_t serial_;  // names the session in the hub's order of held events
  Clock::time_point indexed_;   // lastUsed as the hub's recency index has it (at most kRecencyStep older)
  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;
  std::unordered_map<std::string, std::size_t> calls_;  // bytes reserved for each call
  std::unique_ptr<Log> log_;  // made with the first event: idle sessions stay small
  std::uint64_t nextEvent_ = 1;
};

// Destroys the Servers of ended sessions, each once its own tool tasks are done (whatever those of
// the others do), on a thread of its own; the destructor waits for every one.
class Reaper {
 public:
  Reaper();
  ~Reaper();
  // `calls` is given back once the Server is destroyed: the bytes its calls hold.
  void add(std::unique_ptr<Server> server, Grant calls = {});

 private:
  struct Reaped {
    Grant calls;  // declared first, so destroyed after the Server that holds the calls
    std::unique_ptr<Server> server;
  };
  void run();
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<Server*, Reaped> running_;  // guarded by mu_: tasks still run
  std::vector<Reaped> done_;                     // guarded by mu_: to destroy now
  bool closing_ = false;                         // guarded by mu_
  std::thread thread_;
};

// How stale the hub's order of sessions by last use may be.
inline constexpr std::chrono::seconds kRecencyStep{1};

// Makes the Server of a new session, given its output sink.
using ServerFactory = std::function<std::unique_ptr<Server>(Server::Sink)>;

// The state of the whole HTTP server, guarded by `mu`.
class Hub {
 public:
  Hub(asio::io_context& io, const Options& options, ServerFactory factory);

  asio::io_context& io;  // where the lines of tool tasks are delivered, and the drain reports
  const Options& options;
  std::mutex mu;  // held for every use of the hub and its sessions

  // The bytes of the replay logs of all sessions and of the event text not yet written to streams,
  // together (Options::eventMemory).
  Budget eventBytes;
  // The bytes of the requests of the calls in flight (Options::callMemory).
  Budget callBytes;

  // Takes `bytes` from eventBytes, forgetting held events to make room: first the oldest of those
  // delivered to a stream as they came, then, when `undeliveredToo`, the oldest of the others.
  // False, with nothing taken, when even that leaves too little room; held events may have been
  // forgotten then.
  bool makeRoom(std::size_t bytes, bool undeliveredToo = true);

  // Reserves the bytes of a tools/call request before it goes to the core; false when the calls in
  // flight hold too much already. Bytes of a call that did not start are given back with
  // releaseCall; those of a started call go to Session::startCall.
  bool reserveCall(std::size_t bytes) { return callBytes.take(bytes); }
  void releaseCall(std::size_t bytes) { callBytes.give(bytes); }

  // A new session in the table, or nothing when the server is stopping or the table is full of
  // sessions with something going on. A full table first ends its session idle longest.
  std::shared_ptr<Session> create();
  std::shared_ptr<Session> find(std::string_view id) const;
  // Records that the session was used at `t`.
  void touch(Session& session, Clock::time_point t = Clock::now());
  // Ends the session and drops it from the table.
  void end(Session& session);
  std::size_t size() const { return sessions_.size(); }

  // Ends the sessions that have been idle longer than the session time-out, and those never used
  // beyond initialize idle longer than the shorter time-out for them.
  void sweep();
  // How often sweep() should run: often enough for the shorter time-out.
  std::chrono::seconds sweepInterval() const;

  // Graceful stop: no new sessions; `done` runs once every call has been answered and every
  // stream that carries an answer has been written.
  void drain(std::function<void()> done);
  bool draining() const { return draining_; }
  // Ends every session (at the very end).
  void endAll();

  // Counts for the drain.
  void callStarted() { ++calls_; }
  void callsDone(std::size_t n);
  void writerStarted() { ++writers_; }
  void writerDone();

  Reaper reaper;  // after callBytes: destroyed first, it gives the bytes of the last calls back

 private:
  friend class Session;
  // One held event in the order in which events are forgotten. Entries whose event is no longer
  // held stay until they reach the front, or until they outnumber the held events.
  struct Held {
    std::uint64_t session;  // Session::serial_
    std::uint64_t event;
  };
  void remember(const Session& session, std::uint64_t eventID, bool delivered);
  bool forgetOldest(std::deque<Held>& order);
  void compact();
  void check();

  ServerFactory factory_;
  std::uint64_t nextSerial_ = 1;
  std::unordered_map<std::uint64_t, Session*> logs_;  // the sessions with a replay log, by serial
  std::deque<Held> delivered_;    // events written to a stream as they came, oldest first
  std::deque<Held> undelivered_;  // the others
  std::size_t held_ = 0;          // events held in all logs
  std::unordered_map<std::string, std::shared_ptr<Session>, StringHash, std::equal_to<>> sessions_;
  // The sessions of the table by when they were last used, to within kRecencyStep: a full table
  // finds the one idle longest without looking at all of them.
  using Recency = std::map<std::pair<Clock::time_point, std::uint64_t>, Session*>;
  Recency recency_;
  void drop(std::unordered_map<std::string, std::shared_ptr<Session>, StringHash, std::equal_to<>>::iterator it);
  std::size_t calls_ = 0;    // requests answered on streams, not yet answered
  std::size_t writers_ = 0;  // streams of requests still being written
  bool draining_ = false;
  std::function<void()> drained_;
};

// A session id: 128 random bits from the operating system, in hex.
std::string newSessionID();

}  // namespace mcpdemo::http
