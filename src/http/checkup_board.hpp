// The check-up board of mcp-demo-http: the records (server/checkup.hpp) of the clients seen lately,
// which /checkup and /checkup.json show, newest first.
//
// A legacy client's record is its session's, made at its initialize; a modern client's is found by
// the clientInfo of its request's _meta (name and version), and a modern message without one (a
// notification, a request of a client that gives none) goes to the record of the last modern
// request of its connection. The board keeps the kClients records made last; an older one is
// forgotten. A legacy session that has ended without DELETE has broken delete-at-end, which the
// board judges when it next shows or forgets the record.
//
// A connection finds its modern client's record through the board once, and then keeps it
// (ConnectionClient): its next request that names the client in the same words, while the board
// has forgotten no record since, is the same client's, found without the board's lock.
//
// Threads: any; its lock is a leaf, under which only a record's own (a leaf too) is taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "http/session.hpp"
#include "http/thread_safety.hpp"
#include "server/checkup.hpp"

namespace mcpdemo::http {

// What a connection knows of the client of its last modern request: its record, and how its
// requests name it.
struct ConnectionClient {
  std::shared_ptr<Checkup> record;
  std::string info;           // the clientInfo of its last request that had one, as written
  std::uint64_t forgotten = 0;  // the records the board had forgotten when it gave this one
};

class CheckupBoard {
 public:
  // The records kept, at most.
  static constexpr std::size_t kClients = 64;

  explicit CheckupBoard(bool served) : served_(served) {}
  // Whether clients are watched and the pages served.
  bool served() const { return served_; }

  // The record of a legacy session, just made by its initialize.
  std::shared_ptr<Checkup> openSession(const std::shared_ptr<Session>& session) EXCLUDES(mu_);
  // `session` ends by its client's DELETE (`deleted`), or was never opened (its initialize failed):
  // its end is not judged later.
  void ended(const Session& session, bool deleted) EXCLUDES(mu_);
  // The record of the client of a modern message; `connection` is the client of its connection's
  // last modern request, which it updates: what it returns is connection.record.
  const std::shared_ptr<Checkup>& modernClient(const Inbound& in, ConnectionClient& connection) EXCLUDES(mu_);

  // The record of a legacy client whose initialize was refused before it opened a session.
  std::shared_ptr<Checkup> refusedClient() EXCLUDES(mu_);

  // The record of the legacy session `id`, if the board still has it.
  std::shared_ptr<Checkup> sessionRecord(std::string_view id) EXCLUDES(mu_);

  std::string json() EXCLUDES(mu_);
  std::string html() EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Checkup> record;
    std::weak_ptr<Session> session;  // a legacy session's, while it lives
    std::string client;              // a modern client's name and version; empty for none
    bool ended = false;              // a legacy session's end has been judged
  };
  // Judges delete-at-end for the sessions that have ended since.
  void judgeEnded() REQUIRES(mu_);
  void add(Entry entry) REQUIRES(mu_);
  std::vector<CheckupView> views() EXCLUDES(mu_);

  const bool served_;
  Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // oldest first
  // How many records the board has forgotten: a connection's record of a client is the board's
  // as long as this has not moved. Written under mu_.
  std::atomic<std::uint64_t> forgotten_ = 0;
};

}  // namespace mcpdemo::http
