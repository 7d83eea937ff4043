// A session of the HTTP entry: one Server over the shared handlers, the event streams that carry
// its output, its calls, and its replay log for clients that reconnect.
//
// Threads: whichever io thread serves a request works on the session with the hub's lock held, and
// the lines of its Server are delivered under that lock (see hub.hpp); everything here expects it
// held. The analysis cannot name that lock here (see hub.hpp): the methods that call the hub's own
// opt out of it. A session that ends ends its calls too; its Server goes to the reaper, which
// destroys it once their tasks have finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/server.hpp"
#include "runtime/budget.hpp"
#include "http/drain.hpp"
#include "http/replay_log.hpp"
#include "http/stream.hpp"
#include "http/thread_safety.hpp"

namespace mcpdemo::http {

class Hub;

// One outgoing line of a session's Server, owned, on its way to the session (Outgoing, copied).
struct Delivery {
  std::string line;
  std::string key;  // the raw id of the request it answers or was sent while serving; empty for none
  bool isResponse = false;
  std::optional<std::int64_t> errorCode = std::nullopt;  // a response that is an error: its code
};

class Session {
 public:
  // `serial` names it in the hub's order of use.
  Session(Hub& hub, std::string id, std::uint64_t serial);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Fixed at construction.
  Hub& hub;
  const std::string id;  // empty for the session of a modern request (Hub::stateless)

  // Serves one modern request: nothing is kept for a resume, its events carry no ids, and its end
  // cancels its calls (their client has gone).
  bool stateless() const { return id.empty(); }

  // The rest is guarded by hub.mu.
  std::unique_ptr<Server> server;  // handed to the reaper when the session ends

  // One outgoing line of the Server, on the io thread: an event, kept for replay and written to the
  // stream of its request if one is open. The response ends that stream and that call.
  void deliver(Delivery line);

  // Opens a stream for `key`: registers it in place of any other of the key, which ends, and gives
  // it its priming event (but for a stateless session, whose streams nobody resumes).
  void open(const std::shared_ptr<Stream>& stream);
  // The writer of a stream of `key` has written the events up to `upTo` that came live.
  void written(std::string_view key, std::uint64_t upTo);
  // Forgets `stream` if it is still the one registered for its key.
  void close(const Stream& stream);

  // Gives `stream` (made for the key of event `lastEventID`) the events of that key that came after
  // it; those up to it are delivered. When the key's call still runs, or the key is the standalone
  // stream's, the stream takes the place of the one it had and follows it; otherwise it is told to
  // end after the replay. Returns false, and leaves the stream as it is, when the id is unknown or
  // an event of its key that came after it and was not delivered is no longer held.
  bool resume(const std::shared_ptr<Stream>& stream, std::uint64_t lastEventID);
  // The key of event `eventID`, or nothing when the id is unknown or an event of its key that came
  // after it is no longer held. The event itself need not be held: a client that has it resumes
  // from it as long as what followed it is.
  std::optional<std::string> keyOf(std::uint64_t eventID) const;
  // Bytes of event lines and keys held in the replay log.
  std::size_t heldBytes() const { return log_ ? log_->bytes() : 0; }

  // A call is a request (by its raw id) answered on a stream, from startCall until its response
  // has been delivered; running() tells whether one is. The drain waits for it meanwhile: it is
  // counted there from startCall, which only a request that the drain already waits for calls.
  bool running(const std::string& key) const { return calls_.contains(key); }
  void startCall(const std::string& key);

  // Ends every stream and call of the session, the calls' tasks too (Server::endCalls); the Server
  // goes to the reaper. Should memory run out (std::bad_alloc), what is left is done by the next
  // end(), which may be called again at any time.
  void end();

  // Nothing going on: no call running, no stream open.
  bool idle() const { return calls_.empty() && streams_.empty(); }
  bool idleSince(Clock::time_point t) const { return idle() && lastUsed < t; }
  bool hasStream(const std::string& key) const { return streams_.contains(key); }

  Clock::time_point lastUsed;  // set through Hub::touch
  bool used = false;  // it has seen more than initialize and the initialized notification
  bool ended = false;

 private:
  friend class Hub;

  // Gives the next event id to a line; keeps the event in the log unless the session has ended.
  // `text`, when given, receives its text for the stream open for it (and the event counts as
  // delivered).
  std::uint64_t append(std::string_view key, std::string line, bool isResponse, std::string* text);
  // Forgets the trail of `key` in the log once nothing of it is held, running or open.
  void prune(const std::string& key);
  // The key of `eventID` when a resume from it can replay everything of its key after it.
  const std::string* resumable(std::uint64_t eventID) const;

  const std::uint64_t serial_;  // fixed at construction: names the session in the hub's order of use

  // Guarded by hub.mu.
  Clock::time_point indexed_;   // lastUsed as the hub's recency index has it (at most kRecencyStep older)
  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;
  std::unordered_map<std::string, Awaited> calls_;  // each counted for the drain
  std::unique_ptr<ReplayLog> log_;  // made with the first event: idle sessions stay small
  std::uint64_t nextEvent_ = 1;
};

}  // namespace mcpdemo::http
