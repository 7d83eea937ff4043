// Server-to-client requests: askClient on tool tasks, and the routing of the client's responses on
// the reading task.
#include <chrono>

#include "server/server.hpp"

Task<std::optional<std::string>> Server::askClient(std::string_view method, json::Value params) {
  auto slot = std::make_shared<AnswerSlot>(scheduler);
  std::string key;
  {
    std::lock_guard lock(mu);
    key = std::to_string(++nextID);
    pending.emplace(key, slot);
  }
  // The entry exists before the line is written, so an answer that comes back at once finds it.
  send(outgoing(method, std::move(params)).set("id", json::Value::raw(key)));
  std::optional<std::string> answer = co_await scheduler.receive(slot, Scheduler::Clock::now() + answerTimeout);
  if (!answer) {
    std::lock_guard lock(mu);
    pending.erase(key);
  }
  co_return answer;
}

void Server::routeResponse(const message& msg, std::string_view line) {
  // Only an id written with exactly the digits of a request's id matches: a string "1001", 1001.0
  // or 1.001e3 do not.
  std::string key = compact(msg.ID);
  std::shared_ptr<AnswerSlot> slot;
  {
    std::lock_guard lock(mu);
    if (auto it = pending.find(key); it != pending.end()) {
      slot = std::move(it->second);
      pending.erase(it);
    }
  }
  if (slot) slot->put(std::string(line));
}
