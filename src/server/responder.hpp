// The responder: the one answer to one request, and where it goes.
//
// Server::handle makes one for each request it takes (an invalid message gets one too, for its
// error with a null id). Whoever answers the request answers through it, once: the Server for the
// methods answered on the reading task, the tool-call starter and then the call's tool task for
// tools/call. It writes the response's envelope in the request's era and records the answer's error
// code, so that a transport learns how the request ended without reading the text back.
//
// Where the answer goes: an answer given while handle() runs goes where the transport asked (its
// sink, or back in the Outcome that handle() returns: HTTP writes it as the body of the POST's
// answer); once the request goes on to a tool task (goOn), to the sink, as a line whose Outgoing
// carries the error code.
//
// It also holds the request's Grant: the bytes that the transport reserved for it, which the call
// gives back as it stops needing them and at the latest when it answers. A call that can be ended
// hands it on to its entry among the calls in flight (Calls::InFlight), whose end gives it back at
// once.
//
// Exactly one answer: a second reply is dropped, and a responder that goes without an answer and
// without withdraw() is a fault, but while an exception unwinds the stack (memory ran out before
// the answer: the request fails alone, as the exception tells its transport); both fail an
// assertion, which the Debug builds (the sanitizer suites) keep.
//
// Used by one task at a time: the reading task, then the call's tool task.
#pragma once

#include <cstdint>
#include <optional>

#include "json/valid.hpp"
#include "runtime/budget.hpp"
#include "server/envelope.hpp"
#include "server/revisions.hpp"

namespace mcpdemo {

class Receipt;
class Server;
struct Outcome;

class Responder {
 public:
  // `outcome`: where an answer given before goOn() records its error code, and, when `returned`,
  // its line instead of sending it (Outcome::response); it must outlive the responder or goOn(), and
  // so must `receipt`, with which an answer given before goOn() is recorded for the check-up.
  Responder(Server& server, json::Valid id, Era era, Grant grant, Outcome& outcome, bool returned,
            Receipt* receipt = nullptr);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&&) = delete;
  ~Responder();

  // The request's id, as it came.
  json::Valid id() const { return id_.view(); }
  Era era() const { return era_; }

  // Sends the answer in the envelope of the request's era: the line that ends the request. The
  // grant goes back with it.
  void reply(Answer&& answer);
  // The request ends without an answer: a call cancelled, a subscription held open until its
  // client goes. The grant goes back.
  void withdraw();
  // The request goes on beyond handle(): its answer goes to the sink from now on, and the check-up
  // record has heard of the request before another task can answer it.
  void goOn();

  // Keeps `bytes` of the grant, giving back the rest: what the call still holds of its request.
  void keepBytes(std::size_t bytes) { grant_.keep(bytes); }
  // Hands the grant over to the call in flight, whose end gives it back (Calls::InFlight).
  Grant takeGrant() { return std::move(grant_); }

 private:
  enum class State : unsigned char { Pending, Answered, Withdrawn, Moved };

  Server* server_;
  json::ValidString id_;
  Era era_;
  State state_ = State::Pending;
  bool returned_;
  Grant grant_;
  Outcome* outcome_;
  Receipt* receipt_;
};

}  // namespace mcpdemo
