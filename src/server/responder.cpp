// The one answer to one request.
#include "server/responder.hpp"

#include <cassert>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "server/server.hpp"

namespace mcpdemo {

Responder::Responder(Server& server, json::Valid id, Era era, Grant grant, Outcome& outcome, bool returned,
                     Receipt* receipt)
    : server_(&server),
      id_(id),
      era_(era),
      returned_(returned),
      grant_(std::move(grant)),
      outcome_(&outcome),
      receipt_(receipt) {}

Responder::Responder(Responder&& other) noexcept
    : server_(other.server_),
      id_(std::move(other.id_)),
      era_(other.era_),
      state_(std::exchange(other.state_, State::Moved)),
      returned_(other.returned_),
      grant_(std::move(other.grant_)),
      outcome_(other.outcome_),
      receipt_(other.receipt_) {}

Responder::~Responder() {
  // While an exception unwinds the stack, what was to answer has failed (memory ran out), and the
  // exception, not an answer, tells the transport how the request ended.
  assert((state_ != State::Pending || std::uncaught_exceptions() > 0) && "a request ended without an answer");
}

void Responder::reply(Answer&& answer) {
  assert(state_ == State::Pending && "a request answered twice");
  if (state_ != State::Pending) return;
  state_ = State::Answered;
  grant_ = {};
  std::optional<std::int64_t> errorCode = answer ? std::nullopt : std::optional(answer.error().code);
  const json::Value* result = answer ? &*answer : nullptr;
  if (!(receipt_ && receipt_->answered(result)))
    if (std::shared_ptr<Checkup> checkup = server_->checkup()) checkup->answered(id().text(), result);
  if (outcome_) outcome_->errorCode = errorCode;
  bool toSink = !(outcome_ && returned_);
  // A large result or error message goes to a sink that takes it so as it is, to be made as the
  // sink's transport takes it. (An answer returned is a small request's, or about its own text.)
  if (toSink && server_->lazyLines()) {
    std::shared_ptr<const json::Lazy> line;
    if (answer && answer->lazyText()) {
      line = std::make_shared<const json::Lazy>(lazyResponseLine(id(), *answer->lazyText(), era_));
    } else if (!answer && answer.error().message.size() >= json::kLargeText) {
      line = std::make_shared<const json::Lazy>(lazyErrorLine(id(), answer.error(), era_));
    }
    if (line) {
      server_->send(Outgoing{{}, id().text(), true, false, errorCode, std::move(line)});
      return;
    }
  }
  std::string line = responseLine(id(), std::move(answer), era_);
  if (!toSink) {
    outcome_->response = std::move(line);
    return;
  }
  server_->send(Outgoing{line, id().text(), true, false, errorCode});
}

void Responder::goOn() {
  outcome_ = nullptr;
  if (receipt_) receipt_->flush();
  receipt_ = nullptr;
}

// Satisfies the destructor without sending a line.
void Responder::withdraw() {
  assert(state_ == State::Pending && "a request withdrawn after its end");
  state_ = State::Withdrawn;
  grant_ = {};
}

}  // namespace mcpdemo
