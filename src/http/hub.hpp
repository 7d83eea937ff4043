// The hub: the state of the whole HTTP server, with the table of open sessions.
//
// Threads: connections run on several io threads, and whichever serves a request works on the
// sessions with the hub's lock held. The output sink of a session's Server, which tool tasks call
// from the pool, copies the line and posts it to the hub's io_context (for a stateless session, to
// that of its connection), which delivers it under the lock. A Server whose session has ended is
// destroyed by the reaper once its tool tasks are done; the bytes that its calls held in the call
// budget come back as those tasks end (budgets are atomic).
//
// Lock order: hub.mu first. While it is held, a Stream's lock, the locks of a Server (taken by
// Handle and end), the Reaper's and its WaitGroup's, the Scheduler's, and the drain's (a leaf, which
// an Awaited takes as it goes) may be taken; none of them is ever held while hub.mu is taken. Tool
// tasks never take hub.mu (their lines are posted), and a stream's writer takes its stream's lock
// alone. A session's fields are guarded by its hub's mu, which the analysis cannot name
// from a Hub method (it is the same lock, reached by another path): Session marks them in words.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/server.hpp"
#include "runtime/budget.hpp"
#include "http/drain.hpp"
#include "http/options.hpp"
#include "http/reaper.hpp"
#include "http/replay_log.hpp"
#include "http/session.hpp"
#include "http/thread_safety.hpp"

namespace mcpdemo::http {

// How stale the hub's order of sessions by last use may be.
inline constexpr std::chrono::seconds kRecencyStep{1};

// Makes the Server of a new session, given its output sink, with kSessionServerOptions.
using ServerFactory = std::function<std::unique_ptr<Server>(Server::Sink)>;
// What a session's Server is made with: every call can be ended, since a session can end (a
// DELETE) with calls running whose answers nobody can receive; and a modern call of a small request
// runs its tool at once, on the connection's thread, since the connection answers its requests in
// turn anyway: one that needs no pause is answered with the request, without a stream.
inline constexpr mcpdemo::ServerOptions kSessionServerOptions{.endableCalls = true, .modernCallsAtOnce = 16 << 10};

// The state of the whole HTTP server.
class Hub {
 public:
  Hub(asio::io_context& io, const CommandLine& options, ServerFactory factory);

  // Fixed at construction.
  asio::io_context& io;  // where the lines of tool tasks are delivered, and the drain reports
  const CommandLine& options;

  // Held for every use of the hub and its sessions (and of the replay logs, but for their budget).
  Mutex mu;

  // Guarded by mu, but for the budget within, which is atomic: the replay logs of all sessions,
  // with the event budget (CommandLine::eventMemory).
  EventStore events;
  // Atomic: the bytes of the requests of the calls in flight, while their tools read them
  // (CommandLine::callMemory): each call's task holds its grant.
  Budget callBytes;

  // Any thread. Reserves the bytes of a tools/call request before it goes to the core; nothing when
  // the calls in flight hold too much already. The grant goes with the request to Server::handle,
  // whose responder takes it to the call's task, which gives back what it does not keep; that of a
  // call that did not start goes back as it is answered.
  std::optional<Grant> reserveCall(std::size_t bytes);

  // A new session in the table, or nothing when the server is stopping or the table is full of
  // sessions with something going on. A full table first ends its session idle longest.
  std::shared_ptr<Session> create() REQUIRES(mu);
  // A session for modern requests, served statelessly: in no table, with no id and nothing kept
  // for a resume. A connection keeps one for its modern requests while they are answered at once,
  // and hands it to the stream of one that goes on (a call, a subscription): it then lives while
  // that stream is written, and its end cancels the calls it still runs. The lines of its tool
  // tasks are delivered on `connection`, the executor of the connection it serves, which is busy
  // until the stream is registered: no line can come before its stream. Any thread, no lock: the
  // session is the caller's alone until it registers a stream.
  std::shared_ptr<Session> stateless(asio::io_context::executor_type connection);
  std::shared_ptr<Session> find(std::string_view id) const REQUIRES(mu);
  // One outgoing line of the session's Server (Session::deliver). When there is no memory to
  // deliver it, the session ends (its streams close, its calls count as answered) rather than wait
  // for an answer that never comes, and the process goes on.
  void deliver(Session& session, Delivery line) REQUIRES(mu);
  // Records that the session was used at `t`.
  void touch(Session& session, Clock::time_point t = Clock::now()) REQUIRES(mu);
  // Ends the session and drops it from the table.
  void end(Session& session) REQUIRES(mu);
  std::size_t size() const REQUIRES(mu) { return sessions_.size(); }
  // The sessions in the order of use: as many as in the table, always.
  std::size_t indexed() const REQUIRES(mu) { return recency_.size(); }

  // Ends the sessions that have been idle longer than the session time-out, and those never used
  // beyond initialize idle longer than the shorter time-out for them. One that runs out of memory
  // as it ends stays in the table for the next sweep; the others end all the same.
  void sweep() REQUIRES(mu);
  // How often sweep() should run: often enough for the shorter time-out. Any thread.
  std::chrono::seconds sweepInterval() const;

  // Graceful stop: no new sessions or calls; `done` runs on io once every call has been answered
  // and every stream that carries an answer has been written. Any thread.
  void drain(std::function<void()> done) { inFlight.begin(std::move(done)); }
  // Any thread.
  bool draining() const { return inFlight.begun(); }
  // Ends every session (at the very end).
  void endAll() REQUIRES(mu);

  // What the drain waits for, each counted while its Awaited lives: the calls of every session
  // (Session holds one for each), the streams that carry answers, the modern requests being handled.
  Drain inFlight;

  // Its own lock. After callBytes: destroyed first, it waits for the last calls, which hold grants
  // on it.
  Reaper reaper;

 private:
  friend class Session;
  using Table = std::unordered_map<std::string, std::shared_ptr<Session>, StringHash, std::equal_to<>>;
  void drop(Table::iterator it) REQUIRES(mu);
  // A session with its Server, whose lines reach it through the hub, delivered on `deliverOn`.
  std::shared_ptr<Session> make(std::string id, std::uint64_t serial, asio::io_context::executor_type deliverOn);

  // Fixed at construction.
  ServerFactory factory_;

  // Guarded by mu.
  std::uint64_t nextSerial_ GUARDED_BY(mu) = 1;
  Table sessions_ GUARDED_BY(mu);
  // The sessions of the table by when they were last used, to within kRecencyStep: a full table
  // finds the one idle longest without looking at all of them.
  using Recency = std::map<std::pair<Clock::time_point, std::uint64_t>, Session*>;
  Recency recency_ GUARDED_BY(mu);
};

// A session id: 128 random bits from the operating system, in hex.
std::string newSessionID();

}  // namespace mcpdemo::http
