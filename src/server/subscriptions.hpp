// Subscriptions: who hears of which change, for every Server of the process, and the one fan-out of
// a change to all of them.
//
// A catalogue says what of it can change (Offer): its lists, and the resources whose contents
// change. Two kinds of listener hear of it:
//   - a legacy client, once it has made the handshake: every list change, and the updates of the
//     resources it subscribed to (resources/subscribe), with notifications outside any request;
//   - a modern subscriptions/listen request: what its filter asked for and the offer allows (the
//     acknowledged filter), each notification tagged with the request's id and sent as a line of
//     that request, which stays open until the client cancels it or the server ends it (close()):
//     then it gets notifications/cancelled and its closing result, its one response.
// A Server holds at most `limit` subscriptions (resources of a legacy client and listens alike);
// past it a request gets an error naming the limit.
//
// A change is written once: the legacy line is the same for every listener, and a modern one is
// the same text around the subscription's id. Each line goes to its Server's sink.
//
// Threads: any. One lock guards the table; under it only the Servers' sinks are called (each takes
// a leaf lock of its own, or writes one line), so a change may come from any task, and a Server
// may subscribe from its reading task with its transport's locks held.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/valid.hpp"
#include "server/rpc_error.hpp"

namespace mcpdemo {

class Server;

// What changes: one of the lists, or the contents of a resource.
enum class Change : unsigned char { ToolsList, PromptsList, ResourcesList, ResourceUpdated };

// The method of the notification that tells of a change.
std::string_view notificationOf(Change change);

// What a listener hears of: the list changes, and the updates of these resources.
struct Filter {
  bool toolsList = false;
  bool promptsList = false;
  bool resourcesList = false;
  std::vector<std::string> resources;

  bool hears(Change change, std::string_view uri) const;
};

// What a catalogue can change: its lists (all three, or none), and the resources that change.
struct Offer {
  bool lists = false;
  std::vector<std::string> changing;
};

// How many subscriptions a Server holds at most unless told otherwise.
inline constexpr std::size_t kSubscriptionLimit = 64;

class Subscribers {
 public:
  explicit Subscribers(Offer offer = {}, std::size_t limit = kSubscriptionLimit);
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  // Fixed at construction.
  const Offer& offer() const { return offer_; }
  std::size_t limit() const { return limit_; }
  // Whether the legacy era serves resources/subscribe: some resource of the catalogue changes.
  bool subscribable() const { return !offer_.changing.empty(); }

  // A legacy client has made the handshake: it hears of every list change that can come.
  void hearLists(Server& server);
  // The legacy client of `server` hears of the updates of `uri` (again: nothing changes); fails
  // past the limit.
  std::expected<void, RpcError> subscribe(Server& server, std::string_view uri);
  // It no longer does; nothing happens when it did not.
  void unsubscribe(Server& server, std::string_view uri);

  // The subscriptions/listen request `id` of `server` (its id as it came) hears of what `asked`
  // (its params' "notifications") asks for and the offer allows: the filter that its
  // acknowledgment, written here first, agrees to. After close() it ends at once, after its
  // acknowledgment. Fails past the limit, writing nothing.
  std::expected<void, RpcError> listen(Server& server, json::Valid id, std::optional<json::Valid> asked);
  // The client cancelled the listen whose id, as compact JSON text, is `key`: nothing more is
  // written for it. False when `server` has no such listen.
  bool stopListening(Server& server, std::string_view key);
  // Forgets every subscription of `server`: its client is gone, or the Server is being destroyed.
  void forget(Server& server);

  // Something changed (`uri`: the resource updated): every listener that hears of it is told,
  // once. A change the offer does not hold reaches nobody.
  void changed(Change change, std::string_view uri = {});

  // The process is closing: every listen ends, each with notifications/cancelled and its closing
  // result, and those that come later end as soon as they are acknowledged.
  void close();

  // How many listeners of each kind there are (for tests and benchmarks).
  std::size_t listens() const;

 private:
  struct Listen {
    std::string id;       // as it came, which routes its lines
    std::string key;      // compact, which a cancel names
    std::string written;  // as its lines carry it
    Filter filter;
  };
  struct Entry {
    bool lists = false;                  // a legacy client that hears of list changes
    std::vector<std::string> resources;  // what the legacy client subscribed to
    std::vector<Listen> listens;
    std::size_t count() const { return resources.size() + listens.size(); }
  };
  // Writes the end of a listen: notifications/cancelled, then its closing result.
  static void end(Server& server, const Listen& listen);

  // Fixed at construction.
  const Offer offer_;
  const std::size_t limit_;

  // Guarded by mu_, under which only the Servers' sinks are called.
  mutable std::mutex mu_;
  std::unordered_map<Server*, Entry> entries_;
  bool closed_ = false;
};

}  // namespace mcpdemo
