// The hub: the state of the whole HTTP server, with the table of open sessions.
//
// Threads: connections run on several io threads. Whichever serves a request looks its session up
// in the table under the hub's lock, then works on the session under the session's own lock (taken
// before the hub's is let go, so that nothing ends the session in between). The output sink of a
// session's Server, which tool tasks call from the pool and the Server itself calls while it
// handles a request, copies the line into the session's queue, in the order written, and posts a
// delivery of the queue to the session's delivery executor (that of the connection that opened
// it), which delivers it under the session's lock: one way for every line, whatever the era. A
// Server whose session has ended is destroyed by the reaper once its tool tasks are done; the bytes
// that its calls held in the call budget came back as the session ended them (budgets are atomic).
//
// Lock order: each lock is taken only with those above it held, if any, never the other way.
//   1. hub.mu: the table of sessions and their order of use.
//   2. Session::mu: one session, its Server's handle(), its streams and calls; never two at once.
//   3. With a session's lock held: the event store's (EventStore::mu, which guards every replay
//      log), a Stream's, and the locks that the Server takes within handle() and endCalls() and the
//      Reaper takes within add(), in their own order (none of them takes hub.mu or a session's).
//      Among those, the process's Subscribers' locks (subscriptions.hpp): a change fanned out from
//      any task copies its listeners under the table's lock, lets it go, and calls each listener's
//      sink under that listener's own lock, which then takes the session's Outbox lock.
//   Leaves, which may be taken with any of these held and under which nothing is taken: the event
//   store's, a Stream's, the drain's (as an Awaited goes), and a session's Outbox's, which the
//   sink takes.
// So a tool task takes no lock of ours but the outbox's, and never waits on a socket or a session.
// A stream's writer takes its stream's lock alone, and its session's to report what it has written.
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
#include "http/checkup_board.hpp"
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
// turn anyway: one that needs no pause is answered with the request, without a stream. Large lines
// come made as they are written, so that one that does not fit in the event budget is never whole.
inline constexpr mcpdemo::ServerOptions kSessionServerOptions{
    .endableCalls = true, .modernCallsAtOnce = 16 << 10, .lazyLines = true};

// The state of the whole HTTP server.
class Hub {
 public:
  Hub(asio::io_context& io, const CommandLine& options, const Handlers& handlers, ServerFactory factory);

  // Fixed at construction.
  asio::io_context& io;  // where the drain reports (and the lines of sessions made without a connection go)
  const CommandLine& options;
  // Those the factory's Servers answer with: what the process serves, which the checks of a
  // request may need to know before it reaches a Server.
  const Handlers& handlers;

  // Guards the table of sessions and their order of use; not the sessions, each of which has its own.
  Mutex mu;

  // With a lock of its own, but for the budget within, which is atomic: the replay logs of all
  // sessions, with the event budget (CommandLine::eventMemory).
  EventStore events;
  // The records of the clients seen lately, when the check-up is served; its own lock, a leaf.
  CheckupBoard checkups{checkupServed(options)};
  // Atomic: the bytes of the requests of the calls in flight, while their tools read them
  // (CommandLine::callMemory): each call's task holds its grant.
  Budget callBytes;

  // Any thread. Reserves the bytes of a tools/call request before it goes to the core; nothing when
  // the calls in flight hold too much already. The grant goes with the request to Server::handle,
  // whose responder takes it to the call's task, which gives back what it does not keep; that of a
  // call that did not start goes back as it is answered.
  std::optional<Grant> reserveCall(std::size_t bytes);

  // A new session in the table, whose lines are delivered on `deliverOn` (the executor of the
  // connection that asks for it), or nothing when the server is stopping or the table is full of
  // sessions with something going on. A full table first ends its session idle longest.
  std::shared_ptr<Session> create(asio::io_context::executor_type deliverOn) REQUIRES(mu);
  std::shared_ptr<Session> create() REQUIRES(mu) { return create(io.get_executor()); }
  // A session for modern requests, served statelessly: in no table, with no id and nothing kept
  // for a resume. A connection keeps one for its modern requests while they are answered at once,
  // and hands it to the stream of one that goes on (a call, a subscription): it then lives while
  // that stream is written, and its end cancels the calls it still runs. Its lines are delivered on
  // `connection`, the executor of the connection it serves. Any thread, no lock.
  std::shared_ptr<Session> stateless(asio::io_context::executor_type connection);
  std::shared_ptr<Session> find(std::string_view id) const REQUIRES(mu);
  // One outgoing line of the session's Server (Session::deliver), under the session's lock. When
  // there is no memory to deliver it, the session ends (its streams close, its calls count as
  // answered) rather than wait for an answer that never comes, and the process goes on.
  void deliver(Session& session, Delivery line) EXCLUDES(mu, session.mu);
  // The lines queued by the session's sink (Outbox), delivered in order as deliver() does.
  void deliverQueued(Session& session) EXCLUDES(mu, session.mu);
  // Records that the session was used at `t`; `beyond`: for more than initialize and the
  // initialized notification.
  void touch(Session& session, Clock::time_point t = Clock::now(), bool beyond = false) REQUIRES(mu);
  // Ends the session and drops it from the table.
  void end(Session& session) REQUIRES(mu) EXCLUDES(session.mu);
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
  // A session in the table, with when it was used, as the table sees it.
  struct Entry {
    std::shared_ptr<Session> session;
    Clock::time_point lastUsed;  // set through touch
    Clock::time_point indexed;   // lastUsed as recency_ has it (at most kRecencyStep older)
    bool used = false;           // it has seen more than initialize and the initialized notification
  };
  using Table = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;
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
