// The records of the clients seen lately, and the pages that show them.
#include "http/checkup_board.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace mcpdemo::http {

namespace {

// The name and version that a modern request's _meta gives its client; empty for none.
std::string modernIdentity(const Inbound& in) {
  if (in.kind != Inbound::Kind::Request || !in.meta) return {};
  std::optional<json::Valid> info = json::findObject(*in.meta, "io.modelcontextprotocol/clientInfo");
  std::optional<std::string> name = info ? json::findString(*info, "name") : std::nullopt;
  if (!name) return {};
  std::string identity = name->substr(0, Checkup::kKeyBytes) + '\n';
  if (std::optional<std::string> version = json::findString(*info, "version"))
    identity += version->substr(0, Checkup::kKeyBytes);
  return identity;
}

}  // namespace

std::shared_ptr<Checkup> CheckupBoard::openSession(const std::shared_ptr<Session>& session) {
  auto record = std::make_shared<Checkup>(Transport::Http, session->id);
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

std::shared_ptr<Checkup> CheckupBoard::modernClient(const Inbound& in, std::shared_ptr<Checkup>& connection) {
  std::string identity = modernIdentity(in);
  if (identity.empty() && connection) return connection;
  MutexLock lock(mu_);
  if (!identity.empty()) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.client == identity; });
    if (it != entries_.end()) return connection = it->record;
  }
  connection = std::make_shared<Checkup>(Transport::Http);
  add(Entry{connection, {}, std::move(identity), false});
  return connection;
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
  if (entries_.size() > kClients) entries_.pop_front();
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
