// A session of the HTTP entry: one Server over the shared handlers, the event streams that carry
// its output, its calls, and its replay log for clients that reconnect.
//
// Threads: each session has its own lock, which guards everything it holds and its Server's
// handle(): whichever io thread serves a request of the session takes it, and so does the delivery
// of each line of its Server, on the session's delivery executor (see hub.hpp for the order of
// locks). The hub's lock guards the table of sessions, not the sessions. A session that ends ends
// its calls too; its Server goes to the reaper, which destroys it once their tasks have finished.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/server.hpp"
#include "runtime/budget.hpp"
#include "http/drain.hpp"
#include "http/reaper.hpp"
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
  std::shared_ptr<const json::Lazy> lazy = nullptr;       // the line, made as it is written, when `line` is empty
};

// The lines of a Server on their way to its session, in the order written, from any thread with any
// lock held: its own lock is a leaf.
class Outbox {
 public:
  // Queues one line behind those written before it. True when the caller is to post a delivery of
  // the queue (Hub::deliverQueued), none being on its way; should that post fail, it calls
  // unposted().
  bool queue(Delivery line) EXCLUDES(mu_);
  void unposted() EXCLUDES(mu_);
  // The lines queued so far; the next line queued asks for another delivery.
  std::vector<Delivery> take() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<Delivery> lines_ GUARDED_BY(mu_);
  bool posted_ GUARDED_BY(mu_) = false;  // a delivery is on its way
};

class Session final : public LogOwner {
 public:
  // `serial` names it in the hub's order of use; the lines of its Server are delivered on
  // `deliverOn`.
  Session(Hub& hub, std::string id, std::uint64_t serial, asio::io_context::executor_type deliverOn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Fixed at construction.
  Hub& hub;
  const std::string id;  // empty for the session of a modern request (Hub::stateless)
  const std::uint64_t serial;  // names the session in the hub's order of use
  // Where the lines of its Server go, one after the other, to be delivered under the lock: that of
  // the connection that opened it.
  const asio::io_context::executor_type deliverOn;
  // Where its Server's sink puts the lines for deliverOn. Shared with the sink: a tool task that
  // writes a line holds no session.
  const std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();

  // Serves one modern request: nothing is kept for a resume, its events carry no ids, and its end
  // cancels its calls (their client has gone).
  bool stateless() const { return id.empty(); }

  // The rest is guarded by mu (LogOwner::mu), which is held around the Server's handle() and the
  // registration of the stream of what it started: a line that the Server writes meanwhile is
  // delivered once the lock is let go, so never before its stream.

  std::unique_ptr<Server> server GUARDED_BY(mu);  // handed to the reaper when the session ends (reaped_)

  // One outgoing line of the Server: an event, kept for replay and written to the stream of its
  // request if one is open. The response ends that stream and that call. Should memory run out
  // (std::bad_alloc), the caller ends the session (Hub::deliver).
  void deliver(Delivery line) REQUIRES(mu);

  // The lines that the Server's sink has queued (Outbox), in the order written; the next line
  // queued posts another delivery. Taken under the session's lock, so that the lines of two
  // deliveries cannot pass each other.
  std::vector<Delivery> takeQueued() REQUIRES(mu) { return outbox->take(); }

  // Opens a stream for `key`: registers it in place of any other of the key, which ends, and gives
  // it its priming event (but for a stateless session, whose streams nobody resumes).
  void open(const std::shared_ptr<Stream>& stream) REQUIRES(mu);
  // The peer of a stream of `key` has acknowledged the events up to `upTo` that came live.
  void written(std::string_view key, std::uint64_t upTo) REQUIRES(mu);
  // Forgets `stream` if it is still the one registered for its key.
  void close(const Stream& stream) REQUIRES(mu);

  // Gives `stream` (made for the key of event `lastEventID`) the events of that key that came after
  // it; those up to it are delivered. When the key's call still runs, or the key is the standalone
  // stream's, the stream takes the place of the one it had and follows it; otherwise it is told to
  // end after the replay. Returns false, and leaves the stream as it is, when the id is unknown or
  // an event of its key that came after it and was not delivered is no longer held.
  bool resume(const std::shared_ptr<Stream>& stream, std::uint64_t lastEventID) REQUIRES(mu);
  // The key of event `eventID`, or nothing when the id is unknown or an event of its key that came
  // after it is no longer held. The event itself need not be held: a client that has it resumes
  // from it as long as what followed it is.
  std::optional<std::string> keyOf(std::uint64_t eventID) const REQUIRES(mu);
  // The id of the last event that the session has given, 0 for none: no client was sent a later one.
  std::uint64_t lastEvent() const REQUIRES(mu) { return nextEvent_ - 1; }
  // Bytes of event lines and keys held in the replay log.
  std::size_t heldBytes() const REQUIRES(mu);

  // A call is a request (by its raw id) answered on a stream, from startCall until its response
  // has been delivered; running() tells whether one is. The drain waits for it meanwhile: it is
  // counted there from startCall, which only a request that the drain already waits for calls.
  bool running(const std::string& key) const REQUIRES(mu) { return calls_.contains(key); }
  void startCall(const std::string& key) REQUIRES(mu);

  // Ends every stream and call of the session, the calls' tasks too (Server::endCalls); the Server
  // goes to the reaper, which cannot fail. Should memory run out (std::bad_alloc) before that, what
  // is left is done by the next end(), which may be called again at any time.
  void end() REQUIRES(mu);

  // Nothing going on: no call running, no stream open.
  bool idle() const REQUIRES(mu) { return calls_.empty() && streams_.empty(); }
  bool hasStream(const std::string& key) const REQUIRES(mu) { return streams_.contains(key); }
  // A call of `key` runs or a stream of it is open.
  bool live(const std::string& key) const override REQUIRES(mu) { return running(key) || hasStream(key); }

  bool ended GUARDED_BY(mu) = false;

 private:
  // Gives the next event id to a line; keeps the event in the log unless the session has ended.
  // `text`, when given, receives its text for the stream open for it (and the event counts as
  // delivered).
  // `paid`: what keeping it takes from the event budget, when taken already.
  std::uint64_t append(std::string_view key, std::string line, bool isResponse, std::string* text, Grant paid = {})
      REQUIRES(mu);
  // Gives the next event id to a line that is not kept (ReplayLog::skip).
  std::uint64_t skip(std::string_view key, bool toStream) REQUIRES(mu);
  // Takes `bytes` from the event budget, making room as EventStore::makeRoom does. A Grant of none
  // when even that leaves too little.
  Grant reserve(std::size_t bytes, bool undeliveredToo);
  // Forgets the trail of `key` in the log once nothing of it is held, running or open.
  void prune(const std::string& key) REQUIRES(mu);

  using Streams = std::unordered_map<std::string, std::shared_ptr<Stream>>;
  // Ends the stream of a response (the standalone stream goes on), and forgets it.
  void endStream(Streams::iterator stream) REQUIRES(mu);
  // Event `id` of `key` did not reach the stream that was cut for it (ReplayLog::cutOff).
  void cutOff(const std::string& key, std::uint64_t id) REQUIRES(mu);
  // The call of `key` has answered.
  void endCall(const std::string& key) REQUIRES(mu);

  Streams streams_ GUARDED_BY(mu);
  std::unordered_map<std::string, Awaited> calls_ GUARDED_BY(mu);  // each counted for the drain
  std::unique_ptr<ReplayLog> log_ GUARDED_BY(mu);  // made with the first event: idle sessions stay small
  std::uint64_t nextEvent_ GUARDED_BY(mu) = 1;
  // The Server's place with the reaper, made with the session: its end and its destructor hand the
  // Server over without allocating.
  Reaper::Place reaped_ GUARDED_BY(mu) = Reaper::place();
};

}  // namespace mcpdemo::http
