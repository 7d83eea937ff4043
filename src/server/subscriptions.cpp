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

bool isTrue(const json::Valid& filter, std::string_view member) {
  std::optional<json::Valid> value = json::find(filter, member);
  return value && value->text() == "true";
}

// What a listen's filter asks for, as far as `offer` allows.
Filter agreed(const Offer& offer, std::optional<json::Valid> asked) {
  Filter filter;
  if (!asked || json::kindOf(*asked) != Value::Kind::Object) return filter;
  if (offer.lists) {
    filter.toolsList = isTrue(*asked, "toolsListChanged");
    filter.promptsList = isTrue(*asked, "promptsListChanged");
    filter.resourcesList = isTrue(*asked, "resourcesListChanged");
  }
  std::optional<json::Valid> uris = json::find(*asked, "resourceSubscriptions");
  if (!uris || json::kindOf(*uris) != Value::Kind::Array) return filter;
  for (json::Valid element : json::elements(*uris).value_or(std::vector<json::Valid>{})) {
    if (json::kindOf(element) != Value::Kind::String) continue;
    std::string uri = json::decodeString(element.text());
    if (contains(offer.changing, uri) && !contains(filter.resources, uri)) filter.resources.push_back(std::move(uri));
  }
  return filter;
}

// The "notifications" member of an acknowledgment: what the filter agrees to, and nothing else.
Value acknowledged(const Filter& filter) {
  Value notifications = Value::object();
  if (filter.toolsList) notifications.set("toolsListChanged", Value::boolean(true));
  if (filter.promptsList) notifications.set("promptsListChanged", Value::boolean(true));
  if (filter.resourcesList) notifications.set("resourcesListChanged", Value::boolean(true));
  if (!filter.resources.empty()) {
    Value uris = Value::array();
    for (const std::string& uri : filter.resources) uris.push(Value::string(uri));
    notifications.set("resourceSubscriptions", std::move(uris));
  }
  return notifications;
}

}  // namespace

std::string_view notificationOf(Change change) {
  switch (change) {
    case Change::ToolsList: return "notifications/tools/list_changed";
    case Change::PromptsList: return "notifications/prompts/list_changed";
    case Change::ResourcesList: return "notifications/resources/list_changed";
    case Change::ResourceUpdated: break;
  }
  return "notifications/resources/updated";
}

bool Filter::hears(Change change, std::string_view uri) const {
  switch (change) {
    case Change::ToolsList: return toolsList;
    case Change::PromptsList: return promptsList;
    case Change::ResourcesList: return resourcesList;
    case Change::ResourceUpdated: break;
  }
  return contains(resources, uri);
}

Subscribers::Subscribers(Offer offer, std::size_t limit) : offer_(std::move(offer)), limit_(limit) {}

void Subscribers::hearLists(Server& server) {
  if (!offer_.lists) return;
  std::lock_guard lock(mu_);
  entries_[&server].lists = true;
}

std::expected<void, RpcError> Subscribers::subscribe(Server& server, std::string_view uri) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[&server];
  if (contains(entry.resources, uri)) return {};
  if (entry.count() >= limit_) return std::unexpected(errors::tooManySubscriptions(limit_));
  entry.resources.emplace_back(uri);
  return {};
}

void Subscribers::unsubscribe(Server& server, std::string_view uri) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(&server);
  if (it == entries_.end()) return;
  std::erase(it->second.resources, uri);
}

std::expected<void, RpcError> Subscribers::listen(Server& server, json::Valid id, std::optional<json::Valid> asked) {
  Listen listen{std::string(id.text()), json::compact(id), {}, agreed(offer_, asked)};
  json::writeRaw(listen.written, id);
  Value params = Value::object()
                     .set("_meta", Value::object().set("io.modelcontextprotocol/subscriptionId", Value::raw(id)))
                     .set("notifications", acknowledged(listen.filter));
  std::lock_guard lock(mu_);
  Entry& entry = entries_[&server];
  if (entry.count() >= limit_) return std::unexpected(errors::tooManySubscriptions(limit_));
  // Room first: once acknowledged, the listen is kept without another allocation.
  entry.listens.reserve(entry.listens.size() + 1);
  // Written under the lock: no change and no end of the listen can come before it.
  server.notify("notifications/subscriptions/acknowledged", std::move(params), listen.id);
  if (closed_) {
    end(server, listen);
    return {};
  }
  entry.listens.push_back(std::move(listen));
  return {};
}

bool Subscribers::stopListening(Server& server, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(&server);
  if (it == entries_.end()) return false;
  return std::erase_if(it->second.listens, [key](const Listen& l) { return l.key == key; }) > 0;
}

void Subscribers::forget(Server& server) {
  std::lock_guard lock(mu_);
  entries_.erase(&server);
}

void Subscribers::changed(Change change, std::string_view uri) {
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
  std::lock_guard lock(mu_);
  for (auto& [server, entry] : entries_) {
    bool legacyHears = change == Change::ResourceUpdated ? contains(entry.resources, uri) : entry.lists;
    if (legacyHears) server->send(Outgoing{legacy, {}, false});
    for (const Listen& listen : entry.listens) {
      if (!listen.filter.hears(change, uri)) continue;
      std::string line = subscriptionNotification(method, listen.written, members);
      server->send(Outgoing{line, listen.id, false});
    }
  }
}

void Subscribers::end(Server& server, const Listen& listen) {
  std::string cancelled = R"("reason":"the server is shutting down","requestId":)" + listen.written;
  server.send(Outgoing{subscriptionNotification("notifications/cancelled", listen.written, cancelled), listen.id, false});
  server.send(Outgoing{subscriptionEndLine(listen.written), listen.id, true});
}

void Subscribers::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [server, entry] : entries_) {
    for (const Listen& listen : entry.listens) end(*server, listen);
    entry.listens.clear();
  }
}

std::size_t Subscribers::listens() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [server, entry] : entries_) n += entry.listens.size();
  return n;
}

}  // namespace mcpdemo
