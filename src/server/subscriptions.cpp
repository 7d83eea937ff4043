// Subscriptions: the table of listeners, and the fan-out of a change.
#include "server/subscriptions.hpp"

#include <algorithm>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/envelope.hpp"
#include "server/server.hpp"

namespace mcpdemo {

using json::Value;

namespace {

bool contains(const std::vector<std::string>& uris, std::string_view uri) {
  return std::find(uris.begin(), uris.end(), uri) != uris.end();
}

// Compares the raw JSON text, so the boolean true counts, while an absent member, false, 1 or the
// string "true" (whose text keeps its quotes) all count as not asked for.
bool isTrue(const json::Valid& filter, std::string_view member) {
  std::optional<json::Valid> value = json::find(filter, member);
  return value && value->text() == "true";
}

// Calls `take` with each string of the array `member` of `filter`, decoded; nothing when it is no
// array.
template <typename Take>
void forEachString(const json::Valid& filter, std::string_view member, Take take) {
  std::optional<json::Valid> array = json::find(filter, member);
  if (!array || json::kindOf(*array) != Value::Kind::Array) return;
  for (json::Valid element : json::elements(*array).value_or(std::vector<json::Valid>{}))
    if (json::kindOf(element) == Value::Kind::String) take(json::decodeString(element.text()));
}

// What a listen's filter asks for, as far as `offer` allows.
Filter agreed(const Offer& offer, std::optional<json::Valid> asked) {
  Filter filter;
  // A missing filter, or one that is no object, agrees to nothing. The listen is still
  // acknowledged, with an empty object, and held.
  if (!asked || json::kindOf(*asked) != Value::Kind::Object) return filter;
  if (offer.lists) {
    filter.toolsList = isTrue(*asked, "toolsListChanged");
    filter.promptsList = isTrue(*asked, "promptsListChanged");
    filter.resourcesList = isTrue(*asked, "resourcesListChanged");
  }
  forEachString(*asked, "resourceSubscriptions", [&](std::string uri) {
    // A URI outside the offer, or named twice, is dropped without an error. With a and b on offer,
    // asking for a, c, a agrees to a alone, and the acknowledgment tells the client so.
    if (contains(offer.changing, uri) && !contains(filter.resources, uri)) filter.resources.push_back(std::move(uri));
  });
  // Any id may be named: one the store does not hold (yet, or any more) is never heard of.
  if (offer.tasks)
    forEachString(*asked, "taskIds", [&](std::string id) {
      // Ids past kTasksPerListen are dropped too, which bounds what one listen adds to the index.
      // The size is tested first, so a long list costs no scan once the filter is full.
      if (filter.tasks.size() < kTasksPerListen && !contains(filter.tasks, id)) filter.tasks.push_back(std::move(id));
    });
  return filter;
}

// The "notifications" member of an acknowledgment: what the filter agrees to, and nothing else.
Value acknowledged(const Filter& filter) {
  // What was not agreed is left out rather than written as false or as an empty array, so an empty
  // filter gives {}.
  Value notifications = Value::object();
  if (filter.toolsList) notifications.set("toolsListChanged", Value::boolean(true));
  if (filter.promptsList) notifications.set("promptsListChanged", Value::boolean(true));
  if (filter.resourcesList) notifications.set("resourcesListChanged", Value::boolean(true));
  if (!filter.resources.empty()) {
    Value uris = Value::array();
    for (const std::string& uri : filter.resources) uris.push(Value::string(uri));
    notifications.set("resourceSubscriptions", std::move(uris));
  }
  if (!filter.tasks.empty()) {
    Value ids = Value::array();
    for (const std::string& id : filter.tasks) ids.push(Value::string(id));
    notifications.set("taskIds", std::move(ids));
  }
  return notifications;
}

}  // namespace

// ResourceUpdated leaves the switch for the final return, which gives every path a value without a
// default case.
std::string_view notificationOf(Change change) {
  switch (change) {
    case Change::ToolsList: return "notifications/tools/list_changed";
    case Change::PromptsList: return "notifications/prompts/list_changed";
    case Change::ResourcesList: return "notifications/resources/list_changed";
    case Change::ResourceUpdated: break;
    case Change::TaskStatus: return "notifications/tasks";
  }
  return "notifications/resources/updated";
}

// `key` is the URI of a ResourceUpdated or the id of a TaskStatus; the list changes ignore it.
bool Filter::hears(Change change, std::string_view key) const {
  switch (change) {
    case Change::ToolsList: return toolsList;
    case Change::PromptsList: return promptsList;
    case Change::ResourcesList: return resourcesList;
    case Change::ResourceUpdated: break;
    case Change::TaskStatus: return contains(tasks, key);
  }
  return contains(resources, key);
}

Subscribers::Subscribers(Offer offer, std::size_t limit) : offer_(std::move(offer)), limit_(limit) {}

// Null means a change without a key, whose listeners stand in lists_ at the change's own number. A
// new keyed Change must be added here, or it would be taken for a list change.
Subscribers::ByKey* Subscribers::byKeyOf(Change change) {
  if (change == Change::ResourceUpdated) return &resources_;
  if (change == Change::TaskStatus) return &tasks_;
  return nullptr;
}

// The pointer leads into the tables, so it holds only while the caller keeps mu_. Looking up a key
// nobody listens to gives null and creates no entry.
Subscribers::Listeners* Subscribers::listenersOf(Change change, std::string_view key) {
  ByKey* byKey = byKeyOf(change);
  if (!byKey) return &lists_[static_cast<int>(change)];
  auto it = byKey->find(key);
  return it == byKey->end() ? nullptr : &it->second;
}

// Files `listener` under everything `filter` names, or takes it out again. The caller holds mu_.
// Removing what was never filed does nothing, which lets listen() undo an addition that stopped
// halfway.
void Subscribers::index(const Shared& listener, const Filter& filter, bool add) {
  auto file = [&](Change change, std::string_view key) {
    ByKey* byKey = byKeyOf(change);
    if (!byKey) {
      Listeners& listeners = lists_[static_cast<int>(change)];
      add ? (void)listeners.insert(listener) : (void)listeners.erase(listener);
    } else if (add) {
      (*byKey)[std::string(key)].insert(listener);
    } else if (auto it = byKey->find(key); it != byKey->end() && it->second.erase(listener) && it->second.empty()) {
      byKey->erase(it);  // a key that nobody listens to any more goes: clients may name any number in turn
    }
  };
  if (filter.toolsList) file(Change::ToolsList, {});
  if (filter.promptsList) file(Change::PromptsList, {});
  if (filter.resourcesList) file(Change::ResourcesList, {});
  for (const std::string& uri : filter.resources) file(Change::ResourceUpdated, uri);
  for (const std::string& id : filter.tasks) file(Change::TaskStatus, id);
}

// A server has one legacy listener whatever it subscribes to, so callers build a filter of just
// the part to file or remove: the lists, one URI, or, in forget(), all of it.
Filter Subscribers::legacyFilter(bool lists, std::vector<std::string> resources) {
  Filter filter;
  filter.toolsList = filter.promptsList = filter.resourcesList = lists;
  filter.resources = std::move(resources);
  return filter;
}

// Made on first need and then shared by the list changes and each subscribed URI. The null Listen
// is what marks a listener as legacy in tell(). The caller holds mu_.
Subscribers::Shared& Subscribers::legacyOf(Server& server, Entry& entry) {
  if (!entry.legacy) entry.legacy = std::make_shared<Listener>(server, nullptr);
  return entry.legacy;
}

// tell() writes to a listener under this same lock, so this waits for a line being written, and
// once it returns tell() sends nothing more through the listener.
void Subscribers::silence(Listener& listener) {
  std::lock_guard lock(listener.mu);
  listener.gone = true;
}

void Subscribers::hearLists(Server& server) {
  if (!offer_.lists) return;
  std::lock_guard lock(mu_);
  Entry& entry = entries_[&server];
  if (entry.lists) return;
  index(legacyOf(server, entry), legacyFilter(true, {}), true);
  entry.lists = true;
}

std::expected<void, RpcError> Subscribers::subscribe(Server& server, std::string_view uri) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[&server];
  // Tested before the limit, so repeating a subscription already held succeeds even when the
  // server has no room left.
  if (contains(entry.resources, uri)) return {};
  if (entry.count() >= limit_) return std::unexpected(errors::tooManySubscriptions(limit_));
  entry.resources.emplace_back(uri);
  try {
    index(legacyOf(server, entry), legacyFilter(false, {std::string(uri)}), true);
  } catch (...) {
    // Without this, a retry would find the URI in entry.resources and report success though the
    // index never got it.
    entry.resources.pop_back();
    throw;
  }
  return {};
}

void Subscribers::unsubscribe(Server& server, std::string_view uri) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(&server);
  // Erasing nothing means the URI was not subscribed, and there is nothing to unfile. Otherwise
  // subscribe() has already made the legacy listener, so it is not null below. It is not silenced,
  // since it may still serve the lists and other URIs.
  if (it == entries_.end() || !std::erase(it->second.resources, uri)) return;
  index(it->second.legacy, legacyFilter(false, {std::string(uri)}), false);
}

// Takes a modern listen: agrees a filter, acknowledges it, then files the listener. A refusal for
// the limit comes before anything is written, so the caller can answer with the error alone.
std::expected<void, RpcError> Subscribers::listen(Server& server, json::Valid id, std::optional<json::Valid> asked) {
  auto listen = std::make_unique<Listen>(Listen{std::string(id.text()), json::compact(id), {}, agreed(offer_, asked)});
  // The id as JSON text, encoded once here and reused in each notification and in the end of the
  // listen.
  json::writeRaw(listen->written, id);
  Value params = Value::object()
                     .set("_meta", Value::object().set("io.modelcontextprotocol/subscriptionId", Value::raw(id)))
                     .set("notifications", acknowledged(listen->filter));
  std::lock_guard lock(mu_);
  Entry& entry = entries_[&server];
  if (entry.count() >= limit_) return std::unexpected(errors::tooManySubscriptions(limit_));
  // The Listen is on the heap, so this reference stays good when its pointer moves into the
  // listener on the next line.
  const Listen& kept = *listen;
  auto listener = std::make_shared<Listener>(server, std::move(listen));
  // Room first: once acknowledged, the listen is kept without another allocation but its index.
  entry.listens.reserve(entry.listens.size() + 1);
  // Written under the lock: no change and no end of the listen can come before it.
  server.notify("notifications/subscriptions/acknowledged", std::move(params), kept.id);
  // close() has already walked the table and would not come back for this listen, so it is
  // acknowledged and ended at once, and never filed.
  if (closed_) {
    end(server, kept);
    return {};
  }
  entry.listens.push_back(listener);
  try {
    index(listener, kept.filter, true);
  } catch (...) {
    // Not filed everywhere: it hears of nothing, rather than of part of what it asked for.
    index(listener, kept.filter, false);
    entry.listens.pop_back();
    throw;
  }
  return {};
}

// `key` is compared with the compact JSON text of each listen's id, so 7 and "7" name different
// listens. False means no such listen of this server. No line is written for the one stopped.
bool Subscribers::stopListening(Server& server, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(&server);
  if (it == entries_.end()) return false;
  std::vector<Shared>& listens = it->second.listens;
  auto stopped = std::find_if(listens.begin(), listens.end(), [key](const Shared& l) { return l->listen->key == key; });
  if (stopped == listens.end()) return false;
  // Silenced first, so a change already on its way is either written before this returns or
  // dropped. The erase comes last because the index still reads the listen's filter.
  silence(**stopped);
  index(*stopped, (*stopped)->listen->filter, false);
  listens.erase(stopped);
  return true;
}

// Must run while `server` is still alive, since its listeners hold a reference to it. The table is
// keyed by address, so an entry left behind would pass to a later Server at the same address.
void Subscribers::forget(Server& server) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(&server);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.legacy) {
    silence(*entry.legacy);
    index(entry.legacy, legacyFilter(entry.lists, std::move(entry.resources)), false);
  }
  for (const Shared& listener : entry.listens) {
    silence(*listener);
    index(listener, listener->listen->filter, false);
  }
  entries_.erase(it);
}

void Subscribers::changed(Change change, std::string_view uri) {
  // A resource update needs its URI on offer; the other changes need the lists on offer.
  if (change == Change::ResourceUpdated ? !contains(offer_.changing, uri) : !offer_.lists) return;
  // Each text written once: the legacy line whole, the members of a modern one.
  std::string_view method = notificationOf(change);
  std::string members;
  if (change == Change::ResourceUpdated) {
    members = R"("uri":)";
    json::writeString(members, uri);
  }
  std::string legacy = json::write(
      methodMessage(method, change == Change::ResourceUpdated ? Value::encoded("{" + members + "}") : Value::object()));
  tell(change, uri, legacy, members);
}

void Subscribers::taskChanged(std::string_view id, std::string_view task) {
  if (!offer_.tasks) return;
  // `task` takes the place of the members, so it is JSON members without the outer braces. The
  // empty legacy line makes tell() pass over legacy listeners.
  tell(Change::TaskStatus, id, {}, task);
}

void Subscribers::tell(Change change, std::string_view key, const std::string& legacy, std::string_view members) {
  std::string_view method = notificationOf(change);
  // Held for the whole fan-out, so two changes reach their common listeners in the same order. It
  // also means a slow sink delays the next change.
  std::lock_guard fanningOut(fanOut_);
  std::vector<Shared> listeners;
  {
    std::lock_guard lock(mu_);
    Listeners* heard = listenersOf(change, key);
    if (!heard) return;
    // The copies share ownership, so a listener stopped or forgotten after mu_ is released stays
    // valid until the loop below is done with it.
    listeners.assign(heard->begin(), heard->end());
  }
  // The table is let go: each listener is written to under its own lock alone.
  std::string line;
  for (const Shared& listener : listeners) {
    std::lock_guard lock(listener->mu);
    // The listener may have been silenced between the copy and this lock, and its server may no
    // longer be there to write to.
    if (listener->gone) continue;
    if (!listener->listen) {
      if (!legacy.empty()) listener->server.send(Outgoing{legacy, {}, false});
      continue;
    }
    line = subscriptionNotification(method, listener->listen->written, members);
    listener->server.send(Outgoing{line, listener->listen->id, false});
  }
}

// Writes the last two lines of a listen: the cancellation, then the response to its request. For
// the id 7 the first carries "requestId":7. The caller must see that no change follows them.
void Subscribers::end(Server& server, const Listen& listen) {
  std::string cancelled = R"("reason":"the server is shutting down","requestId":)" + listen.written;
  server.send(Outgoing{subscriptionNotification("notifications/cancelled", listen.written, cancelled), listen.id, false});
  server.send(Outgoing{subscriptionEndLine(listen.written), listen.id, true});
}

void Subscribers::close() {
  std::lock_guard lock(mu_);
  // Set under mu_, so each listen() either was filed before this and is ended below, or sees the
  // flag and ends itself.
  closed_ = true;
  for (auto& [server, entry] : entries_) {
    for (const Shared& listener : entry.listens) {
      // Under the listener's lock: a change on its way to it comes before its end, or not at all.
      std::lock_guard ending(listener->mu);
      // Set directly, because silence() would take the lock already held here.
      listener->gone = true;
      end(*server, *listener->listen);
    }
    for (const Shared& listener : entry.listens) index(listener, listener->listen->filter, false);
    // Legacy listeners have no request to end, so they stay filed, and the entries remain until
    // forget().
    entry.listens.clear();
  }
}

// Counts the modern listens held open across all servers; legacy subscriptions are not included.
std::size_t Subscribers::listens() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [server, entry] : entries_) n += entry.listens.size();
  return n;
}

}  // namespace mcpdemo
