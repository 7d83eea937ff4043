// The completion handler of every coroutine that the HTTP entry spawns on an io context, and what
// std::terminate does in this process.
//
// An exception that escapes one of them is a fault of the server: rather than leave it half
// stopped (no longer accepting, no longer sweeping sessions, a connection's count never given
// back), the process ends with status 2 and a line on stderr. Any thread.
//
// Memory that runs out, the one policy of the whole entry: every operation that is awaited (a
// connection's reads and writes, a stream's wakes, the timers: the watch over deadlines, a stream
// writer's waits, the listener's back-off, the sweep of idle sessions) and every post either
// survives a failed allocation, the work it was for failing alone, or ends the process with
// status 2 and a line on stderr. Nothing aborts, and nothing is left half done.
// - Survives: wherever the std::bad_alloc reaches code of ours. A request's connection closes
//   (Connection::serve, and a parked stream that cannot wait, write what woke it or be spawned
//   again: EventWriter::park, EventWriter::writeAtOnce, Connection::resume); a session whose line cannot be delivered ends (Hub::deliver); a post that
//   fails is left for the next line to make (the session's sink, Stream::wakeWriter); a call answers
//   with the out-of-memory error (its tool task, even one that cannot reach the pool); the sweep
//   leaves a session for the next one; the listener backs off.
// - Ends with status 2: where Asio takes the memory. Asio 1.74 starts an operation that a
//   coroutine awaits inside a noexcept function (the operation's own memory is taken there), and
//   so does co_spawn the coroutine it starts: a std::bad_alloc there reaches std::terminate, never
//   the coroutine, and g++ calls std::terminate with the exception no longer in flight.
//   endOnTerminate() has std::terminate end the process as EndOnEscape does, rather than abort it.
// Destructors neither allocate nor throw (json::Value, Session, Reaper::add), so that what is let
// go as memory runs out cannot fail in turn. tests/http_fault_test.cpp makes each allocation of
// these paths fail in turn.
#pragma once

#include <exception>
#include <string_view>

namespace mcpdemo::http {

struct EndOnEscape {
  std::string_view coroutine;  // named in the line on stderr
  void operator()(const std::exception_ptr& escaped) const;
};

// Makes std::terminate end the process with status 2 and the line "mcp-demo-http: std::terminate
// was called: " and what was in flight, if anything. For the whole process, from any thread;
// Listener::start() calls it.
void endOnTerminate();

}  // namespace mcpdemo::http
