// The records of the clients seen lately, and the pages that show them.
#include "http/checkup_board.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace mcpdemo::http {

namespace {

// The clientInfo of a modern request's _meta, as written; nothing for none.
std::optional<json::Valid> clientInfo(const Inbound& in) {
  if (in.kind != Inbound::Kind::Request || !in.meta) return std::nullopt;
  std::optional<json::Valid> info = in.members.clientInfo;
  if (info && json::kindOf(*info) != json::Value::Kind::Object) return std::nullopt;
  return info;
}

// The name and version that a request's clientInfo gives its client; empty for none.
std::string modernIdentity(std::optional<json::Valid> info) {
  std::optional<std::string> name = info ? json::findString(*info, "name") : std::nullopt;
  if (!name) return {};
  std::string identity = name->substr(0, Checkup::kKeyBytes) + '\n';
  if (std::optional<std::string> version = json::findString(*info, "version"))
    identity += version->substr(0, Checkup::kKeyBytes);
  return identity;
}

}  // namespace

std::shared_ptr<Checkup> CheckupBoard::openSession(const std::shared_ptr<Session>& session) {
  // Not made with make_shared: the session's Server keeps a weak pointer to its record, which would
  // keep the record's memory as long as the session lives, after the board has let go of it.
  std::shared_ptr<Checkup> record(new Checkup(Transport::Http, session->id));
  MutexLock lock(mu_);
  add(Entry{record, session, {}, false});
  return record;
}

void CheckupBoard::ended(const Session& session, bool deleted) {
  MutexLock lock(mu_);
  for (Entry& e : entries_) {
    if (e.ended || e.session.lock().get() != &session) continue;
    if (deleted) e.record->judge(Check::DeleteAtEnd, true);
    e.record->finish();
    e.ended = true;
  }
}

const std::shared_ptr<Checkup>& CheckupBoard::modernClient(const Inbound& in, ConnectionClient& connection) {
  std::optional<json::Valid> info = clientInfo(in);
  // The client named as the connection's last one was, and still on the board.
  bool same = info && connection.record && info->text() == connection.info &&
              connection.forgotten == forgotten_.load(std::memory_order_acquire);
  if (same) return connection.record;
  std::string identity = modernIdentity(info);
  if (identity.empty() && connection.record) return connection.record;
  MutexLock lock(mu_);
  connection.info = info ? std::string(info->text()) : std::string();
  connection.forgotten = forgotten_.load(std::memory_order_relaxed);
  if (!identity.empty()) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.client == identity; });
    if (it != entries_.end()) return connection.record = it->record;
  }
  connection.record = std::make_shared<Checkup>(Transport::Http);
  add(Entry{connection.record, {}, std::move(identity), false});
  return connection.record;
}

std::shared_ptr<Checkup> CheckupBoard::refusedClient() {
  auto record = std::make_shared<Checkup>(Transport::Http);
  MutexLock lock(mu_);
  add(Entry{record, {}, {}, false});
  return record;
}

std::shared_ptr<Checkup> CheckupBoard::sessionRecord(std::string_view id) {
  MutexLock lock(mu_);
  for (const Entry& e : entries_)
    if (!id.empty() && e.record->session() == id) return e.record;
  return nullptr;
}

void CheckupBoard::add(Entry entry) {
  judgeEnded();
  entries_.push_back(std::move(entry));
  if (entries_.size() <= kClients) return;
  entries_.pop_front();
  forgotten_.fetch_add(1, std::memory_order_release);
}

void CheckupBoard::judgeEnded() {
  for (Entry& e : entries_) {
    if (e.ended || e.record->session().empty() || e.session.use_count() != 0) continue;
    e.ended = true;
    e.record->finish();
    e.record->judge(Check::DeleteAtEnd, false,
                    "(session " + e.record->session() +
                        " ended without DELETE: by its idle time-out, or for a new session in a full table)");
  }
}

std::vector<CheckupView> CheckupBoard::views() {
  std::vector<CheckupView> views;
  MutexLock lock(mu_);
  judgeEnded();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) views.push_back(it->record->view());
  return views;
}

std::string CheckupBoard::json() { return checkupJson(views()); }
std::string CheckupBoard::html() { return checkupHtml(views()); }

}  // namespace mcpdemo::http
