// Subscriptions: who hears of which change, for every Server of the process, and the one fan-out of
// a change to all of them.
//
// A catalogue says what of it can change (Offer): its lists, the resources whose contents change,
// and the statuses of its tasks. Two kinds of listener hear of it:
//   - a legacy client, once it has made the handshake: every list change, and the updates of the
//     resources it subscribed to (resources/subscribe), with notifications outside any request;
//   - a modern subscriptions/listen request: what its filter asked for and the offer allows (the
//     acknowledged filter), each notification tagged with the request's id and sent as a line of
//     that request, which stays open until the client cancels it or the server ends it (close()):
//     then it gets notifications/cancelled and its closing result, its one response. Only a listen
//     hears of the tasks it names (notifications/tasks, the task as tasks/get shows it).
// A Server holds at most `limit` subscriptions (resources of a legacy client and listens alike);
// past it a request gets an error naming the limit.
//
// A change is written once: the legacy line is the same for every listener, and a modern one is
// the same text around the subscription's id. Each line goes to its Server's sink. The listeners
// are indexed by what they hear of (a list, a resource's uri, a task's id), so that a change looks
// only at those that hear of it, however many others listen.
//
// Threads: any. One lock guards the table and the index; a change takes it only to copy the
// listeners of its key, and writes to them with it let go, so that subscribing, listening and
// forgetting go on while a change reaches thousands of listeners. Each listener has a lock of its
// own, held while a line is written to it: once forget(), stopListening() or the end of a listen
// has taken it, nothing more is written to that listener, and the Server may go. Changes are
// fanned out one at a time (a lock of their own), so every listener hears them in the same order,
// each once, after its acknowledgment and before its end. The sinks are called under a listener's
// lock (each takes a leaf lock of its own, or writes one line), so a change may come from any
// task, and a Server may subscribe from its reading task with its transport's locks held.
//
// Lock order: a change's, then the table's, then a listener's, then the sinks' own.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/valid.hpp"
#include "server/rpc_error.hpp"
#include "server/text.hpp"

namespace mcpdemo {

class Server;

// What changes: one of the lists, the contents of a resource, or the status of a task.
enum class Change : unsigned char { ToolsList, PromptsList, ResourcesList, ResourceUpdated, TaskStatus };

// The method of the notification that tells of a change.
std::string_view notificationOf(Change change);

// What a listener hears of: the list changes, the updates of these resources, and the status
// changes of these tasks.
struct Filter {
  bool toolsList = false;
  bool promptsList = false;
  bool resourcesList = false;
  std::vector<std::string> resources;
  std::vector<std::string> tasks;

  // `key`: the resource's uri, or the task's id.
  bool hears(Change change, std::string_view key) const;
};

// What a catalogue can change: its lists (all three, or none), the resources that change, and
// whether it has tasks whose statuses change.
struct Offer {
  bool lists = false;
  std::vector<std::string> changing;
  bool tasks = false;
};

// How many tasks one listen hears of at most: the first so many distinct ids its filter names.
inline constexpr std::size_t kTasksPerListen = 64;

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
  // The status of the task `id` changed: every listen that names it is told, once, with `task`,
  // the members of its DetailedTask as compact JSON text without the braces.
  void taskChanged(std::string_view id, std::string_view task);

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
  // One who hears of changes: the legacy client of a Server (no listen), or one of its listens.
  // Shared by the table and the changes on their way to it.
  struct Listener {
    Listener(Server& server, std::unique_ptr<const Listen> listen) : server(server), listen(std::move(listen)) {}
    Server& server;
    const std::unique_ptr<const Listen> listen;  // null for the legacy client
    std::mutex mu;                               // held while a line is written to it
    bool gone = false;                           // guarded by mu: nothing more is written to it
  };
  using Shared = std::shared_ptr<Listener>;
  struct Entry {
    Shared legacy;                       // made with the handshake or the first subscription
    bool lists = false;                  // the legacy client hears of list changes
    std::vector<std::string> resources;  // what the legacy client subscribed to
    std::vector<Shared> listens;
    std::size_t count() const { return resources.size() + listens.size(); }
  };
  using Listeners = std::unordered_set<Shared>;
  using ByKey = std::unordered_map<std::string, Listeners, StringHash, std::equal_to<>>;
  // What a legacy client hears of, as a filter: the list changes, or not, and `resources`.
  static Filter legacyFilter(bool lists, std::vector<std::string> resources);
  // The legacy listener of `entry`, made if need be.
  Shared& legacyOf(Server& server, Entry& entry);
  // Files `listener` under every key that `filter` hears of, or forgets it there (`add` false:
  // which allocates nothing, as a Server's destructor forgets).
  void index(const Shared& listener, const Filter& filter, bool add);
  // The listeners of the resources' updates or of the tasks' statuses, by key; null for a list.
  ByKey* byKeyOf(Change change);
  // The listeners of `change` of `key` (a uri, a task id), if any.
  Listeners* listenersOf(Change change, std::string_view key);
  // Nothing more is written to `listener`; with its lock, so after any line on its way to it.
  static void silence(Listener& listener);
  // Writes the end of a listen: notifications/cancelled, then its closing result.
  static void end(Server& server, const Listen& listen);
  // Tells every listener that hears of `change` of `key`: the legacy ones with `legacy` (none when
  // empty), the listens with a line of `members`.
  void tell(Change change, std::string_view key, const std::string& legacy, std::string_view members);

  // Fixed at construction.
  const Offer offer_;
  const std::size_t limit_;

  // Held by a change while it reaches its listeners, before mu_.
  std::mutex fanOut_;
  // Guarded by mu_, under which no sink is called.
  mutable std::mutex mu_;
  std::unordered_map<Server*, Entry> entries_;
  Listeners lists_[3];           // of each list's changes, in the order of Change
  ByKey resources_, tasks_;      // of each resource's updates, of each task's statuses
  bool closed_ = false;
};

}  // namespace mcpdemo
