// The listener and the connections of the HTTP entry: Beast reads each request, route() checks it
// and hands its message to the session, and answers go back as one JSON body, 202, or an event
// stream.
//
// Everything here runs on the io thread, one coroutine per connection.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <unordered_set>

#include "http/checks.hpp"
#include "http/session.hpp"

namespace mcpdemo::http {

class Listener {
 public:
  Listener(Hub& hub, Admission admission) : hub(hub), admission(std::move(admission)), acceptor_(hub.io) {}

  // Binds and listens; fails with the system's message.
  std::expected<asio::ip::tcp::endpoint, std::string> listen(const asio::ip::tcp::endpoint& at);
  // Accepts connections until stop(), each served by a coroutine of its own.
  asio::awaitable<void> run();
  // Stops accepting new connections.
  void stop();
  // Closes every connection (at the very end, after the drain).
  void closeAll();

  Hub& hub;
  const Admission admission;

 private:
  friend class Connection;
  // Serves the connection, or only turns it away with 503 when `refuse`.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket, bool refuse);
  asio::ip::tcp::acceptor acceptor_;
  std::unordered_set<asio::ip::tcp::socket*> open_;  // the sockets of the connections being served
  std::size_t serving_ = 0;   // connections served, at most hub.options.maxConnections
  std::size_t refusing_ = 0;  // connections being turned away, at most kRefusingAtOnce
};

}  // namespace mcpdemo::http
