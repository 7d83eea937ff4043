// The method table: every method the server knows, one row each, with what the core and the
// transports need to know of it. Intake looks a message's method up once (Inbound::method); after
// that nothing reads a method name. The layers above register the handlers of the methods they
// answer (Handlers, server.hpp) by row.
//
// Constant data; any task.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/revisions.hpp"

namespace mcpdemo {

// The methods, by row: the most frequent first, since intake looks them up in this order.
enum class Method : unsigned char {
  CallTool,
  Ping,
  ListTools,
  Initialize,
  Initialized,
  Cancelled,
  SetLogLevel,
  Discover,
  ListResources,
  ListResourceTemplates,
  ReadResource,
  ListPrompts,
  GetPrompt,
  Subscribe,
  Unsubscribe,
  Listen,
  Complete,
  GetTask,
  UpdateTask,
  CancelTask,
};
inline constexpr std::size_t kMethodCount = static_cast<std::size_t>(Method::CancelTask) + 1;

// Which eras serve a method.
enum class Served : unsigned char { Legacy, Modern, Both };

constexpr bool serves(Served served, Era era) {
  return served == Served::Both || (served == Served::Modern) == (era == Era::Modern);
}

// What a message of a method means to the core and to a transport, in an era that serves it.
enum class Role : unsigned char {
  Plain,         // a request answered on the reading task by its handler (or as unknown)
  OpensSession,  // initialize: a legacy session begins with it
  StartsCall,    // tools/call: its response comes from a tool task (or at once)
  Subscribes,    // resources/subscribe and resources/unsubscribe: answered at once by the core,
  Unsubscribes,  // which keeps the client's subscriptions
  Listens,       // subscriptions/listen: acknowledged, then held open until cancelled
  Discovers,     // server/discover: modern whatever its _meta holds
  Initialized,   // the notification that ends the legacy handshake
  Cancels,       // the notification that cancels a request in flight
};

// The roles of notifications; the others are those of requests.
constexpr bool isNotification(Role role) { return role == Role::Initialized || role == Role::Cancels; }

struct MethodRow {
  Method method;
  std::string_view name;
  Served served;
  Role role = Role::Plain;
  // The member of params by which a request names what it acts on, which the Mcp-Name header
  // mirrors; empty for none.
  std::string_view named = {};
  // A modern result may be kept by the client ("ttlMs", "cacheScope").
  bool cacheable = false;
};

// The row of the method `name`; nothing for a method the server does not know.
const MethodRow* findMethod(std::string_view name);

}  // namespace mcpdemo
