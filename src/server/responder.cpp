// The one answer to one request.
#include "server/responder.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "server/server.hpp"

namespace mcpdemo {

Responder::Responder(Server& server, json::Valid id, Era era, Grant grant, Outcome& outcome, bool returned)
    : server_(&server), id_(id), era_(era), returned_(returned), grant_(std::move(grant)), outcome_(&outcome) {}

Responder::Responder(Responder&& other) noexcept
    : server_(other.server_),
      id_(std::move(other.id_)),
      era_(other.era_),
      state_(std::exchange(other.state_, State::Moved)),
      returned_(other.returned_),
      grant_(std::move(other.grant_)),
      outcome_(other.outcome_) {}

Responder::~Responder() { assert(state_ != State::Pending && "a request ended without an answer"); }

void Responder::reply(Answer&& answer) {
  assert(state_ == State::Pending && "a request answered twice");
  if (state_ != State::Pending) return;
  state_ = State::Answered;
  grant_ = {};
  std::optional<std::int64_t> errorCode = answer ? std::nullopt : std::optional(answer.error().code);
  if (const std::shared_ptr<Checkup>& checkup = server_->checkup())
    checkup->answered(id().text(), answer ? &*answer : nullptr);
  std::string line = responseLine(id(), std::move(answer), era_);
  if (outcome_) {
    outcome_->errorCode = errorCode;
    if (returned_) {
      outcome_->response = std::move(line);
      return;
    }
  }
  server_->send(Outgoing{line, id().text(), true, false, errorCode});
}

void Responder::withdraw() {
  assert(state_ == State::Pending && "a request withdrawn after its end");
  state_ = State::Withdrawn;
  grant_ = {};
}

}  // namespace mcpdemo
