// The check-up: what one client did right, what it got wrong and what it never tried.
//
// Each rule a client must (or should) keep, and that a session with this server can observe, is one
// row of the check table (checkRows): its name, the document and section it comes from, and what a
// client would do to exercise it. A Checkup is the record of one client: the verdict of each check
// (not exercised, kept, or broken with the exchange that shows it), and the little it must remember
// to judge the next message (the requests in flight, the server's requests awaiting an answer, the
// input_required results awaiting a retry, the results still fresh, a revision refused, what
// initialize declared). A check whose row is advice gets Advice where another would be Broken. The Server feeds it every message it reads (received)
// and every answer it writes (answered); the transport adds what only it sees (judge).
//
// Bounded: every list it keeps has a cap, every text it keeps is cut (kKeyBytes; kEvidenceBytes per
// line of evidence, three lines and the client's message for a check) and a requestState is kept as
// its hash, so that a record holds at most some 75 KiB whatever its client sends: a piece of
// evidence of 1.2 KiB per check, 32 requests in flight and 8 retries awaited of 0.2 and 0.9 KiB,
// 8 lost requests of 0.2 KiB, 32 requests of the server awaited or late of 0.5 KiB, 16 fresh
// results of 0.1 KiB and a refused revision of 0.4 KiB. One that broke nothing and has nothing in
// flight holds about 2.1 KiB, nearly all of it the verdicts.
//
// Cheap to watch: each message takes the record's lock once (received; the transport's verdicts
// kept come with it), and so does each answer (answered); a request answered at once takes it once
// for the two (Receipt), and never goes in the list of requests in flight. What a message shows of
// itself alone (its jsonrpc member, the types of its id and progress token, a modern request's
// _meta) is judged before the lock is taken. What a request that goes on to another task leaves
// behind is its id (and progress token) while in flight, in lists that keep their room: no text of
// it is copied unless it becomes evidence.
//
// Threads: any task; one lock of its own, a leaf, held only within its calls. negotiated() takes
// none: the revision is set once, before it is published.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "server/asking.hpp"
#include "server/envelope.hpp"
#include "server/intake.hpp"

namespace mcpdemo {

enum class Check : unsigned char {
  InitializeFirst,
  InitializedBeforeRequests,
  JsonRpcVersion,
  RequestIdType,
  RequestIdUnique,
  CancelInFlight,
  CancelNotInitialize,
  AnswerToServer,
  RootsResult,
  ModernMeta,
  ModernClientInfo,
  NoRemovedMethod,
  LogLevelValid,
  RetryNewId,
  RetryRequestState,
  RetryInputKeys,
  SessionHeader,
  DeleteAtEnd,
  MirroredHeaders,
  ProgressTokenUnique,
  CursorUnchanged,
  ProtocolVersionHeader,
  AcceptHeader,
  InitializeAfterNotFound,
  PagesFollowed,
  ResumeLastEventId,
  CancelByClosing,
  ReissueNewId,
  CapabilitiesNegotiated,
  CapabilitiesDeclared,
  VersionRetry,
  FreshNotRefetched,
  ElicitationResult,
  SamplingResult,
};
inline constexpr std::size_t kCheckCount = static_cast<std::size_t>(Check::SamplingResult) + 1;

// Where a check applies.
enum class CheckScope : unsigned char { Any, Legacy, Modern, Http, LegacyHttp, ModernHttp };

struct CheckRow {
  Check check;
  std::string_view name;      // stable: what the JSON report and a client's CI name it by
  bool must;                  // MUST (else SHOULD)
  CheckScope scope;
  std::string_view revision;  // of the document
  std::string_view document;  // its path among the revision's documents
  std::string_view section;
  std::string_view rule;      // what the client must do, in a line
  std::string_view exercise;  // what a client does to give the check a chance
  // A lapse is advice, not a failure: the rule leaves the client room (a SHOULD that it may have
  // reasons to pass over), and the verdict is Advice, which fails no CI.
  bool advice = false;
};

// A set of checks: those a transport found kept in a message, recorded with it (Checkup::received).
using Checks = std::bitset<kCheckCount>;

// The check table, in the order of Check.
std::span<const CheckRow> checkRows();

enum class Verdict : unsigned char { NotExercised, Kept, Broken, Advice };

std::string_view verdictName(Verdict verdict);

// Which transport a record's client came over.
enum class Transport : unsigned char { Stdio, Http };

// One check's verdict as a report shows it.
struct CheckResult {
  const CheckRow* row;
  Verdict verdict;
  std::uint32_t times;   // how often it was judged
  std::uint32_t broken;  // how often it was broken (for an advice row: how often the advice applied)
  std::string evidence;  // the first break's exchange: lines from the client ("> ") and to it ("< ")
};

// A record as a report shows it.
struct CheckupView {
  Transport transport;
  std::string session;  // the HTTP session's id; empty for none
  std::optional<std::string> clientName, clientVersion;
  bool legacy = false, modern = false;  // the eras the client spoke
  std::uint64_t messages = 0;
  std::vector<CheckResult> checks;  // the checks of the transport, in table order
  std::size_t count(Verdict verdict) const;
};

class Checkup {
 public:
  // Bytes of one line of evidence, at most; a longer one is cut and ends with "...".
  static constexpr std::size_t kEvidenceBytes = 300;
  // The requests in flight, the server's requests awaiting answers and the input_required results
  // awaiting a retry that a record remembers; beyond them it stops judging what needs them.
  static constexpr std::size_t kInFlight = 32, kRecentlyAnswered = 8, kAsked = 16, kRetries = 8;
  // The cursors given last (nextCursor) that a request may send back.
  static constexpr std::size_t kCursors = 8;
  // The keys of one input_required result's inputRequests that its retry must answer.
  static constexpr std::size_t kInputKeys = 8;
  // The results with a ttlMs whose freshness a record follows, the newest.
  static constexpr std::size_t kFresh = 16;
  // Bytes of an id, or of what a modern request acts on, that a record keeps; a longer one is not
  // tracked.
  static constexpr std::size_t kKeyBytes = 64;

  explicit Checkup(Transport transport, std::string session = {});

  // A message that the server read, before it acts on it, and the checks that its transport found
  // kept in it (its headers). Reading task.
  void received(const Inbound& in, Checks kept = {});
  // A request that the transport refused before the server read it (its headers broke a rule): it
  // is judged as received, and is answered at once.
  void refused(const Inbound& in);
  // The answer to the request `id` leaves: it is no longer in flight. `result`: the result, when
  // the answer is one (an input_required result awaits its retry, a nextCursor may come back, the
  // initialize result names the revision agreed).
  void answered(std::string_view id, const json::Value* result);
  // The request `in` (see received), answered at once: the two under one lock.
  void receivedAnswered(const Inbound& in, Checks kept, const json::Value* result);
  // The server sent request `line` (id `key`, compact) to the client and awaits its answer.
  void asked(std::string key, std::string_view method, std::string_view line);
  // The answer to the server's request `key` did not come in time.
  void timedOut(const std::string& key);
  // The client closed the response stream of its request `id` before the answer came (HTTP, modern
  // era): it cancelled the request, whose id is free again.
  void closed(std::string_view id);
  // The server broke the response stream of the modern request `id` before its answer (its client
  // read too slowly): the request is lost, and its client must send it again with a new id.
  void lost(std::string_view id);
  // The session has ended (stdio: its input; HTTP: its session): what waited for more is judged.
  void finish();
  // A verdict that the transport reached (the headers of a request, the end of a session).
  void judge(Check check, bool kept, std::string_view evidence = {});
  // Verdicts kept that the transport reached for a message the server does not read (refused).
  void judge(Checks kept);
  // The evidence line of a message from the client: "> " and the message, cut.
  static std::string fromClient(std::string_view text);
  static std::string toClient(std::string_view text);

  // The legacy revision that the initialize result agreed; empty before it. Once set it never
  // changes, and the view lasts as long as the record.
  std::string_view negotiated() const;
  // The HTTP session's id; empty for none.
  const std::string& session() const { return session_; }
  // The client's name and version, once it gave them (initialize, or a modern request's _meta).
  std::optional<std::string> clientName() const;
  std::optional<std::string> clientVersion() const;
  CheckupView view() const;

 private:
  // What a modern request acts on (its method and what it names), which its retry repeats, as a
  // hash: compared, never shown.
  using Acts = std::optional<std::size_t>;
  using Clock = std::chrono::steady_clock;
  struct InFlight {
    std::string id;
    std::string token;  // its progress token, if any
    Acts acts;
    // A modern request whose result may be kept: what tells it from others, as a hash.
    std::optional<std::size_t> cache;
    bool listens = false;  // subscriptions/listen: while it is open, the client may hear of changes
  };
  struct Asked {
    std::string key, method, line;
    std::optional<Asks> asks;  // what its result must be
  };
  // A key of an input_required result's inputRequests, and what its answer must be.
  struct InputKey {
    std::string key;
    std::optional<Asks> asks;
  };
  // An input_required result awaiting its retry.
  struct Retry {
    std::size_t acts;
    std::string id;
    std::optional<std::size_t> state;  // the hash of its requestState
    std::vector<InputKey> keys;
  };
  // A result with a positive ttlMs: fresh until `until`.
  struct Fresh {
    std::size_t cache;
    std::string id;
    std::int64_t ttlMs;
    Clock::time_point until;
  };
  // A modern request refused for its revision (-32022), whose client is to retry with one of
  // `supported`.
  struct Refusal {
    std::string revision;
    Acts acts;
    std::string shown;
    std::vector<std::string> supported;
  };
  enum class Phase : unsigned char { Fresh, Initializing, Initialized };

  // What a message shows of itself, judged before the record's lock is taken: none of it depends
  // on what the record holds.
  struct Seen {
    bool version = false;     // "jsonrpc": "2.0"
    bool idTyped = false;     // a request's id is a string or an integer
    bool tokenTyped = false;  // and so is its progress token
    // A modern request's _meta: the revision and capabilities, a clientInfo with a name and a
    // version (`info`), a removed method, a valid log level (nothing: none given).
    bool meta = false, named = false, removed = false;
    std::optional<bool> levelValid;
    std::optional<json::Valid> info;
    Acts acts;                         // a modern request's
    std::optional<std::size_t> cache;  // see InFlight
  };
  static Seen look(const Inbound& in);

  // Records a verdict; a first break keeps its evidence: `before` (lines already made) and the
  // client's message `line`.
  void judgeLocked(Check check, bool kept, std::string_view line = {}, std::string_view before = {});
  // judgeLocked's break, apart from the common case of a rule kept, which stays small.
  void brokenLocked(Check check, std::string_view line, std::string_view before);
  // True for a request the record follows until its answer: one it has put in flight or, `atOnce`,
  // one that would go there but is answered now, which it never holds.
  bool receivedLocked(const Inbound& in, Checks kept, const Seen& seen, bool atOnce = false);
  void answeredLocked(std::string_view id, const json::Value* result);
  // What the answer to a request followed (request `id`, `acts`, `cache`) leaves to follow: a
  // nextCursor, a fresh result, the revision agreed, an input_required result awaiting its retry.
  void settleLocked(std::string_view id, Acts acts, std::optional<std::size_t> cache, const json::Value* result);
  void keptLocked(Checks kept);
  void lifecycle(const Inbound& in, std::string_view evidence);
  void cursor(const Inbound& in, std::string_view evidence);
  bool requestID(const Inbound& in, const Seen& seen, std::string_view evidence);
  void cancelled(const Inbound& in, std::string_view evidence);
  void response(const Inbound& in, std::string_view evidence);
  void modernRequest(const Inbound& in, const Seen& seen, std::string_view evidence);
  void retry(const Inbound& in, Acts acts, std::string_view evidence);
  void reissue(const Inbound& in, Acts acts, std::string_view evidence);
  // Judges a client's answer to a question (`shown`: the question) by the shape of its result.
  void answer(Asks asks, json::Valid result, std::string_view evidence, std::string_view shown);
  void refetch(std::optional<std::size_t> cache, std::string_view evidence);
  void versionRetry(const Inbound& in, std::string_view revision, std::string_view evidence);
  void revisionRefused(const Inbound& in, std::optional<json::Valid> version);
  void identify(json::Valid info);

  const Transport transport_;
  const std::string session_;
  // A mutex that spins a little before it sleeps: it is held for a few hundred instructions, and the
  // requests of one client over several connections, served on other threads, would otherwise pay a
  // sleep and a wake for each time they meet.
  class Lock {
   public:
    void lock() {
      for (int i = 0; i < kSpins; ++i) {
        if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      mu_.lock();
    }
    void unlock() { mu_.unlock(); }

   private:
    static constexpr int kSpins = 200;
    std::mutex mu_;
  };
  mutable Lock mu_;
  // What a message writes whose rules are kept comes first, together, beside the lock: the record
  // passes between the threads that serve its client's connections, and each line a message writes
  // is one that another thread may hold.
  Phase phase_ = Phase::Fresh;
  bool legacy_ = false, modern_ = false;
  std::uint64_t messages_ = 0;
  // Ids answered lately (the first recentCount_), the oldest at recentNext_ once full: a cancel of
  // one is a race, not a fault. A ring of their hashes, compared, never shown: each answer writes
  // one word, not a string of its own.
  std::array<std::size_t, kRecentlyAnswered> recent_{};
  std::size_t recentNext_ = 0, recentCount_ = 0;
  // Each check's count of judgements and verdict, how often it was broken and its first break's
  // evidence, by check, in arrays of their own: a message whose rules are kept writes two lines of
  // counts, not one State per check judged.
  std::array<std::uint32_t, kCheckCount> times_{};
  std::array<Verdict, kCheckCount> verdicts_{};
  std::array<std::uint32_t, kCheckCount> broken_{};
  std::array<std::string, kCheckCount> evidence_;
  std::optional<std::string> initializeID_;
  // What the initialize request declared; nothing before it.
  std::optional<Capabilities> declared_;
  bool rootsListChanged_ = false;
  std::optional<std::string> name_, version_;
  std::vector<InFlight> inFlight_;
  std::vector<Asked> asked_;
  // Oldest first. Vectors, not deques: a deque takes some 600 bytes before it holds anything, and
  // these hold a few entries at most.
  std::vector<Asked> late_;  // requests of the server whose wait ended: an answer now is late
  std::vector<Retry> retries_;
  std::vector<InFlight> lost_;  // modern requests whose stream the server broke
  std::vector<std::string> cursors_;  // given lately
  std::string unfollowed_;  // the last page given whose nextCursor has not come back, as evidence
  std::string negotiated_;
  std::atomic<bool> agreed_ = false;  // negotiated_ is set, and never written again
  std::vector<Fresh> fresh_;  // results still fresh, oldest first
  std::optional<Refusal> refusal_;
  bool refusing_ = false;  // refused() is judging a request that its refusal answered: never in flight
};

// A request that the Server has read and its record not yet heard of (Server::handle). The record
// hears of it with its answer, when that is given before handle() returns (one lock for the two);
// otherwise before the request goes on to another task, which may answer it (flush, from
// Responder::goOn), or at the end of handle(). Reading task; it lives while handle() runs.
class Receipt {
 public:
  // `record`: none when nobody watches.
  Receipt(Checkup* record, const Inbound& in, Checks kept) : record_(record), in_(record ? &in : nullptr), kept_(kept) {}
  // The request's answer is given now: recorded with the request, and true; false when the request
  // was recorded already, and the answer goes to the record on its own.
  bool answered(const json::Value* result) {
    if (!record_) return true;
    if (!in_) return false;
    record_->receivedAnswered(*std::exchange(in_, nullptr), kept_, result);
    return true;
  }
  void flush() {
    if (in_) record_->received(*std::exchange(in_, nullptr), kept_);
  }

 private:
  Checkup* record_;
  const Inbound* in_;  // until recorded
  Checks kept_;
};

// The report of records, newest first: JSON (the documented shape, schema/checkup.schema.json) or
// an HTML page, readable without scripts.
std::string checkupJson(std::span<const CheckupView> clients);
std::string checkupHtml(std::span<const CheckupView> clients);
// One line for a person: the counts of a record.
std::string checkupSummary(const CheckupView& client);

}  // namespace mcpdemo
