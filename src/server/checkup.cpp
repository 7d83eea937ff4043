// The check table, and the judging of each message a client sends.
#include "server/checkup.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <functional>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace mcpdemo {

namespace {

// The revision a row cites is separate from its scope: request-id-unique has scope Any, so it is
// judged for legacy clients too, though the revision it cites is the modern one.
constexpr std::string_view kLegacyRevision = "2025-11-25";
constexpr std::string_view kModernRevision = "2026-07-28";

// The position of a row is the numeric value of its check. verdicts_, times_, broken_ and
// evidence_ are indexed by that same number, and brokenLocked reads the row's advice flag through
// it, so a new check needs its enumerator and its row at the same place. view() reports the rows
// in this order.
constexpr std::array<CheckRow, kCheckCount> kRows = {{
    {Check::InitializeFirst, "initialize-first", true, CheckScope::Legacy, kLegacyRevision, "basic/lifecycle.mdx",
     "Initialization", "initialize is the first request of a session",
     "send any request without params._meta (a legacy one)"},
    {Check::InitializedBeforeRequests, "initialized-before-requests", true, CheckScope::Legacy, kLegacyRevision,
     "basic/lifecycle.mdx", "Initialization",
     "notifications/initialized follows the initialize result before any other request but ping",
     "complete the initialize handshake"},
    {Check::JsonRpcVersion, "jsonrpc-2.0", true, CheckScope::Any, kLegacyRevision, "basic/index.mdx", "Messages",
     "every message carries \"jsonrpc\": \"2.0\"", "send any message"},
    {Check::RequestIdType, "request-id-type", true, CheckScope::Any, kLegacyRevision, "basic/index.mdx", "Requests",
     "a request's id is a string or an integer, never null", "send any request"},
    {Check::RequestIdUnique, "request-id-unique", true, CheckScope::Any, kModernRevision, "basic/index.mdx", "Requests",
     "no request reuses the id of another still in flight", "send any request"},
    {Check::CancelInFlight, "cancel-in-flight", true, CheckScope::Any, kLegacyRevision,
     "basic/utilities/cancellation.mdx", "Behavior Requirements",
     "notifications/cancelled names a request of the client still in flight",
     "cancel a running call (tools/call slow with seconds 5)"},
    {Check::CancelNotInitialize, "cancel-not-initialize", true, CheckScope::Legacy, kLegacyRevision,
     "basic/utilities/cancellation.mdx", "Behavior Requirements", "initialize is never cancelled",
     "cancel any request in a legacy session"},
    {Check::AnswerToServer, "answer-to-server-request", true, CheckScope::Legacy, kLegacyRevision, "basic/index.mdx",
     "Responses", "an answer to a server's request has its id, of its type, and comes within the time-out (10 s)",
     "call ask_client to be asked for roots"},
    {Check::RootsResult, "roots-result", true, CheckScope::Any, kLegacyRevision, "client/roots.mdx", "Listing Roots",
     "a roots/list result holds roots, an array of objects each with a string uri (and maybe a string name)",
     "call ask_client to be asked for roots"},
    {Check::ModernMeta, "modern-meta", true, CheckScope::Modern, kModernRevision, "basic/index.mdx", "_meta",
     "every modern request's _meta names the protocol version and holds the client capabilities (an object)",
     "send a request with io.modelcontextprotocol/protocolVersion in params._meta"},
    {Check::ModernClientInfo, "modern-client-info", false, CheckScope::Modern, kModernRevision, "basic/index.mdx",
     "_meta", "every modern request's _meta holds io.modelcontextprotocol/clientInfo with a name and a version",
     "send any modern request"},
    {Check::NoRemovedMethod, "no-removed-method", true, CheckScope::Modern, kModernRevision, "changelog.mdx",
     "Major changes", "a modern client sends no ping and no logging/setLevel", "send any modern request"},
    {Check::LogLevelValid, "log-level-valid", true, CheckScope::Modern, kModernRevision,
     "server/utilities/logging.mdx", "Per-request log level",
     "io.modelcontextprotocol/logLevel, when given, is one of the eight log levels",
     "call notify with io.modelcontextprotocol/logLevel in _meta"},
    {Check::RetryNewId, "retry-new-id", true, CheckScope::Modern, kModernRevision, "basic/patterns/mrtr.mdx",
     "Client Requirements (Basic Workflow)", "the retry after input_required has an id of its own",
     "call ask_client (modern) and retry with inputResponses"},
    {Check::RetryRequestState, "retry-request-state", true, CheckScope::Modern, kModernRevision,
     "basic/patterns/mrtr.mdx", "Client Requirements (Basic Workflow)",
     "the retry echoes requestState exactly, and carries none when the result had none",
     "call ask_client (modern) and retry with inputResponses"},
    {Check::RetryInputKeys, "retry-input-keys", true, CheckScope::Modern, kModernRevision, "basic/patterns/mrtr.mdx",
     "Client Requirements (Basic Workflow)", "the retry's inputResponses answer every key of inputRequests",
     "call ask_client (modern) and retry with inputResponses"},
    {Check::SessionHeader, "session-header", true, CheckScope::LegacyHttp, kLegacyRevision, "basic/transports.mdx",
     "Session Management", "every request after initialize carries the Mcp-Session-Id it was given",
     "send any request after initialize"},
    {Check::DeleteAtEnd, "delete-at-end", false, CheckScope::LegacyHttp, kLegacyRevision, "basic/transports.mdx",
     "Session Management", "a session that the client no longer needs ends with DELETE",
     "end the session (close the client)"},
    {Check::MirroredHeaders, "mirrored-headers", true, CheckScope::ModernHttp, kModernRevision,
     "basic/transports/streamable-http.mdx", "Standard Request Headers",
     "MCP-Protocol-Version, Mcp-Method and Mcp-Name are sent and say what the body says",
     "send any modern request over HTTP"},
    {Check::ProgressTokenUnique, "progress-token-unique", true, CheckScope::Any, kLegacyRevision,
     "basic/utilities/progress.mdx", "Progress Flow",
     "a progress token is a string or an integer, unique among the client's requests in flight",
     "call notify with a progressToken in params._meta"},
    {Check::CursorUnchanged, "cursor-unchanged", true, CheckScope::Any, kLegacyRevision,
     "server/utilities/pagination.mdx", "Implementation Guidelines",
     "a cursor sent back is a nextCursor the server gave, unchanged", "follow nextCursor of tools/list"},
    {Check::ProtocolVersionHeader, "protocol-version-header", true, CheckScope::LegacyHttp, kLegacyRevision,
     "basic/transports.mdx", "Protocol Version Header",
     "every request after initialize carries MCP-Protocol-Version with the revision agreed (from 2025-06-18)",
     "send any request after initialize at 2025-06-18 or later"},
    {Check::AcceptHeader, "accept-header", true, CheckScope::Http, kLegacyRevision, "basic/transports.mdx",
     "Sending Messages to the Server; Listening for Messages from the Server",
     "every POST's Accept lists both application/json and text/event-stream, every GET's text/event-stream",
     "send any request over HTTP"},
    {Check::InitializeAfterNotFound, "initialize-after-404", true, CheckScope::LegacyHttp, kLegacyRevision,
     "basic/transports.mdx", "Session Management",
     "after a 404 for its session, the client's next request is a new initialize without a session id",
     "go on after the session has ended (--session-timeout SECONDS)"},
    {Check::PagesFollowed, "pages-followed", false, CheckScope::Any, kLegacyRevision,
     "server/utilities/pagination.mdx", "Implementation Guidelines",
     "a list is followed to its last page: no nextCursor is left unfollowed when the session ends",
     "list tools (three to a page) and end the session"},
    {Check::ResumeLastEventId, "resume-last-event-id", false, CheckScope::LegacyHttp, kLegacyRevision,
     "basic/transports.mdx", "Resumability and Redelivery",
     "a broken stream is resumed with GET and the Last-Event-ID of an event the session gave, never with a POST",
     "break the connection of a running call (tools/call slow with seconds 5) and resume with GET and Last-Event-ID"},
    {Check::CancelByClosing, "cancel-by-closing", false, CheckScope::ModernHttp, kModernRevision,
     "basic/patterns/cancellation.mdx", "Transport-Specific Cancellation",
     "a modern client over HTTP cancels a request by closing its response stream, not with notifications/cancelled",
     "close the stream of a running call (tools/call slow with seconds 5)"},
    {Check::ReissueNewId, "reissue-new-id", true, CheckScope::ModernHttp, kModernRevision, "changelog.mdx",
     "Major changes", "a request whose response stream the server broke is sent again with a new id",
     "stop reading the stream of a long call for more than 10 s while it sends more than --event-memory holds, "
     "then send the call again"},
    {Check::CapabilitiesNegotiated, "capabilities-negotiated", true, CheckScope::Legacy, kLegacyRevision,
     "basic/lifecycle.mdx", "Operation",
     "the client uses only the capabilities its initialize declared: notifications/roots/list_changed only with "
     "roots.listChanged, a result to roots/list, sampling/createMessage or elicitation/create (form or url mode) only "
     "with roots, sampling or elicitation in that mode",
     "answer the server's request (ask_client), or send notifications/roots/list_changed"},
    {Check::CapabilitiesDeclared, "capabilities-declared", true, CheckScope::Modern, kModernRevision,
     "client/roots.mdx", "Capabilities",
     "a retry that answers roots/list, sampling/createMessage or elicitation/create declares roots, sampling or "
     "elicitation (in that mode) in its own _meta (so say client/roots.mdx, client/sampling.mdx and "
     "client/elicitation.mdx)",
     "call ask_client (modern) and retry with inputResponses"},
    {Check::VersionRetry, "version-retry", false, CheckScope::Modern, kModernRevision, "basic/versioning.mdx",
     "Protocol Version Negotiation",
     "after -32022 the next request names a revision of the error's data.supported, as a modern request (no "
     "fallback to initialize with a revision the server did not offer)",
     "send a modern request with another protocolVersion (2026-01-01), then go on"},
    {Check::FreshNotRefetched, "fresh-not-refetched", false, CheckScope::Modern, kModernRevision,
     "server/utilities/caching.mdx", "Time-to-Live (TTL) Field",
     "a result with a positive ttlMs is fresh that long: the same request (method, what it names, cursor) is not "
     "sent again before, while no listen could have told of a change",
     "list tools twice (modern)", true},
    {Check::ElicitationResult, "elicitation-result", true, CheckScope::Any, kLegacyRevision, "client/elicitation.mdx",
     "Response Actions",
     "an elicitation/create result (legacy answer, or modern inputResponses) has action accept, decline or cancel, "
     "and content, if any, an object of strings, numbers, booleans and arrays of strings",
     "call test_elicitation (--catalogue full)"},
    {Check::SamplingResult, "sampling-result", true, CheckScope::Any, kLegacyRevision, "client/sampling.mdx",
     "Creating Messages",
     "a sampling/createMessage result (legacy answer, or modern inputResponses) has role user or assistant, a "
     "string model, content (a content item or an array of them, each with a string type) and a string stopReason "
     "if any",
     "call test_sampling (--catalogue full)"},
}};

// A row put in the wrong place, or left out in the middle, shifts those after it, and the
// static_assert below then stops the build. Without it a verdict would be shown beside another
// check's text.
constexpr bool inOrder() {
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (static_cast<std::size_t>(kRows[i].check) != i) return false;
  return true;
}
static_assert(inOrder());

// The limit is for the text kept, so a shortened result can be three bytes longer than `bytes`.
// For "aé" (three bytes) cut at 2, text[2] is the second byte of é, so the end steps back to 1 and
// the result is "a...". Reading text[end] is in range because the text is longer than `bytes`
// here.
std::string cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  // Not within a UTF-8 sequence: the evidence stays valid text.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// An absent value counts as not a string, so callers can pass what a search found without testing
// it first.
bool isString(std::optional<json::Valid> v) { return v && json::kindOf(*v) == json::Value::Kind::String; }

// An integer as JSON writes it: no fraction, no exponent.
bool isInteger(json::Valid v) {
  // The text is judged, not the value: -5 passes, while 1.0 and 1e3 fail although they are whole
  // numbers. Nothing is converted, so an id with more digits than an integer type holds passes
  // too.
  if (json::kindOf(v) != json::Value::Kind::Number) return false;
  for (char c : v.text())
    if (c == '.' || c == 'e' || c == 'E') return false;
  return true;
}

// What a modern request acts on, which its retry repeats: its method, and the member that names
// what it acts on (a tool's name), as a hash of the two; nothing when they are longer than a record
// keeps. A name that is a string or a number is hashed as written, which is its compact form: no
// copy of it is made.
std::optional<std::size_t> actsOf(const Inbound& in) {
  // A missing method is hashed as empty text.
  std::string_view method = in.msg.method ? std::string_view(*in.msg.method) : std::string_view();
  std::size_t acts = std::hash<std::string_view>()(method);
  if (!in.named) return method.size() <= Checkup::kKeyBytes ? std::optional(acts) : std::nullopt;
  json::Value::Kind kind = json::kindOf(*in.named);
  bool plain = kind != json::Value::Kind::Object && kind != json::Value::Kind::Array;
  std::string compacted = plain ? std::string() : json::compact(*in.named);
  std::string_view named = plain ? in.named->text() : std::string_view(compacted);
  // The length counted is the method, one byte more, and the name with its quotes: tools/call with
  // "slow" counts 10 + 1 + 6 = 17. A request over the limit has no hash, and reissue and retry
  // then leave it alone.
  if (method.size() + 1 + named.size() > Checkup::kKeyBytes) return std::nullopt;
  return acts ^ (std::hash<std::string_view>()(named) + 0x9e3779b97f4a7c15 + (acts << 6) + (acts >> 2));
}

// What tells a modern request whose result may be kept from others, as the cache of its client
// would, as a hash: its method, what it names and its cursor; nothing for a request whose result
// may not be kept (of another method, or a retry, whose result depends on what it carries).
// `acts`: the request's actsOf.
std::optional<std::size_t> cacheOf(const Inbound& in, std::optional<std::size_t> acts) {
  // A request whose context failed its checks has no key either: in.context holds an error then.
  if (in.era != Era::Modern || !in.method || !in.method->cacheable || !in.context) return std::nullopt;
  // Without an object of params there is no cursor and nothing that marks a retry, so the method
  // and name are the whole key. The same return passes on an empty `acts`.
  if (!acts || !in.msg.params || json::kindOf(*in.msg.params) != json::Value::Kind::Object) return acts;
  std::size_t cache = *acts;
  for (json::MemberReader members(*in.msg.params, &in.index); members.next();) {
    if (members.is("inputResponses") || members.is("requestState")) return std::nullopt;
    // The cursor is mixed in so that the second page of a list has a key of its own. Otherwise
    // asking for page two while page one is fresh would count as fetching the same result again.
    if (members.is("cursor"))
      cache ^= std::hash<std::string_view>()(members.value().text()) + 0x9e3779b97f4a7c15 + (cache << 6) + (cache >> 2);
  }
  return cache;
}

// A null result, as for a request that ended without one, is simply not input_required. Callers
// rely on this and pass the pointer untested.
bool isInputRequired(const json::Value* result) {
  const json::Value* type = result ? result->find("resultType") : nullptr;
  return type && type->text() == "input_required";
}

// A positive integer of milliseconds, as a result's ttlMs gives it; nothing for any other value.
std::optional<std::int64_t> positiveMs(const json::Value* ttl) {
  // from_chars must use up the whole text: "1500" gives 1500, while "1500.5" and "1e3" stop early
  // and give nothing. A number too large for 64 bits, zero and a negative one give nothing as
  // well, so a Fresh record has a ttlMs above 0.
  if (!ttl || ttl->kind() != json::Value::Kind::Number) return std::nullopt;
  const std::string& text = ttl->text();
  std::int64_t ms = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (error != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return ms;
}

// What the client's declaration lacks of the capability that a question needs, in words ("sampling",
// "elicitation {\"url\":{}}"); nothing when it has it.
std::optional<std::string> lacking(const Capabilities& declared, Asks asks) {
  // A lack whose `holds` is {} is told by its name alone; any other has the JSON of what is wanted
  // appended to the name.
  std::optional<Capabilities::Lack> lack = declared.lacking(capabilityOf(asks));
  if (!lack) return std::nullopt;
  std::string name(lack->name);
  if (lack->holds != "{}") {
    name += ' ';
    name += lack->holds;
  }
  return name;
}

// The error code that makes modernRequest record a Refusal, against which a later request's
// revision is judged. Any other context error leaves refusal_ as it was.
constexpr std::int64_t kUnsupportedRevision = -32022;

}  // namespace

// The span refers to a table that lives as long as the program, as do the row pointers that view()
// hands out.
std::span<const CheckRow> checkRows() { return kRows; }

// NotExercised has no case of its own and takes the default.
std::string_view verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Kept: return "kept";
    case Verdict::Broken: return "broken";
    case Verdict::Advice: return "advice";
    default: return "not exercised";
  }
}

// Counts over the rows in this view. The HTTP rows that view() leaves out for another transport
// are therefore not counted as not exercised.
std::size_t CheckupView::count(Verdict verdict) const {
  return static_cast<std::size_t>(
      std::count_if(checks.begin(), checks.end(), [verdict](const CheckResult& c) { return c.verdict == verdict; }));
}

Checkup::Checkup(Transport transport, std::string session) : transport_(transport), session_(std::move(session)) {}

// The "> " and "< " marks tell the client's lines from the server's in evidence that shows both.
// They come on top of kEvidenceBytes.
std::string Checkup::fromClient(std::string_view text) { return "> " + cut(text, kEvidenceBytes); }
std::string Checkup::toClient(std::string_view text) { return "< " + cut(text, kEvidenceBytes); }

// The public entries take mu_ and the methods ending in Locked expect it held, as do the private
// steps they call (requestID, cursor, lifecycle, retry and the like). Code already under the lock
// must call judgeLocked, not this.
void Checkup::judge(Check check, bool kept, std::string_view evidence) {
  std::lock_guard lock(mu_);
  judgeLocked(check, kept, {}, evidence);
}

void Checkup::judge(Checks kept) {
  // An empty set is common enough to leave before the lock is worth taking, and nothing would
  // change under it.
  if (kept.none()) return;
  std::lock_guard lock(mu_);
  keptLocked(kept);
}

// Each turn judges the lowest set bit and then clears it with bits - 1: for binary 10100 the
// checks of value 2 and 4 are judged, then bits is 0. The assertion guards to_ullong, which throws
// when a set bit does not fit in 64.
void Checkup::keptLocked(Checks kept) {
  static_assert(kCheckCount <= 64);
  // Each bit set, lowest first.
  for (std::uint64_t bits = kept.to_ullong(); bits != 0; bits &= bits - 1)
    judgeLocked(static_cast<Check>(std::countr_zero(bits)), true);
}

// Every judgement counts in times_, but a break sticks: a check judged kept, broken, kept ends
// with times 3, broken 1 and the verdict of the break. `line` is a client's message as received;
// `before` is text already worded, shown ahead of it.
void Checkup::judgeLocked(Check check, bool kept, std::string_view line, std::string_view before) {
  std::size_t i = static_cast<std::size_t>(check);
  ++times_[i];
  if (kept) {
    // Keeping a rule only lifts NotExercised. Without this test a later good message would hide an
    // earlier break.
    if (verdicts_[i] == Verdict::NotExercised) verdicts_[i] = Verdict::Kept;
    return;
  }
  brokenLocked(check, line, before);
}

// Reached through judgeLocked, which has already counted the occasion in times_. Calling this
// directly would let broken_ grow past times_.
void Checkup::brokenLocked(Check check, std::string_view line, std::string_view before) {
  std::size_t i = static_cast<std::size_t>(check);
  verdicts_[i] = kRows[i].advice ? Verdict::Advice : Verdict::Broken;
  // The old count is tested and the new one stored, so each break is counted even though those
  // after the first leave here.
  if (broken_[i]++ != 0) return;
  // Only the first break is shown, and its text is made only then.
  std::string& evidence = evidence_[i];
  // `before` gets three times the room because it can hold a server's line, itself already cut to
  // kEvidenceBytes, and a remark after it. With the plain limit the remark, which says what was
  // wrong, would be cut off.
  evidence = cut(before, 3 * kEvidenceBytes);
  if (!before.empty() && !line.empty()) evidence += '\n';
  if (!line.empty()) evidence += fromClient(line);
}

// Takes from a message what its judging needs. Each caller (received, receivedAnswered, refused)
// runs it before locking mu_, since it reads the message alone: parsing and hashing then do not
// hold up other tasks. Nothing here may read the record's own state.
Checkup::Seen Checkup::look(const Inbound& in) {
  using enum Inbound::Kind;
  Seen seen;
  // The dereference of in.whole below relies on this return: blank and invalid input is not read
  // further.
  if (in.kind == Blank || in.kind == Invalid) return seen;
  for (json::MemberReader members(*in.whole, &in.index); members.next();)
    if (members.is("jsonrpc")) seen.version = members.value().text() == "\"2.0\"";
  if (in.kind != Request) return seen;
  json::Valid id = *in.msg.id;
  // An id of another type, such as 1.5 or true, does not stop the judging: the request is still
  // followed by the text of its id.
  seen.idTyped = json::kindOf(id) == json::Value::Kind::String || isInteger(id);
  if (in.progressToken)
    seen.tokenTyped = json::kindOf(*in.progressToken) == json::Value::Kind::String || isInteger(*in.progressToken);
  // What follows fills the fields that modernRequest, refetch, reissue and retry use. A legacy
  // request thus goes in flight without `acts` and `cache`, and is tracked neither as a retry nor
  // as a fresh result.
  if (in.era != Era::Modern) return seen;
  // What _meta holds, as intake found it.
  const Inbound::Members& found = in.members;
  // Both parts must hold: a revision that is a string and capabilities that are an object. An
  // empty object of capabilities is enough.
  seen.meta = isString(found.revision) && found.capabilities &&
              json::kindOf(*found.capabilities) == json::Value::Kind::Object;
  std::optional<json::Valid> info = found.clientInfo;
  if (info && json::kindOf(*info) == json::Value::Kind::Object) {
    std::optional<json::Valid> name, release;
    for (json::MemberReader members(*info, &in.index); members.next();) {
      if (members.is("name")) name = members.value();
      else if (members.is("version")) release = members.value();
    }
    // `info` is set only together with `named`, which is why modernRequest may dereference it once
    // it has tested `named`.
    seen.named = isString(name) && isString(release);
    if (seen.named) seen.info = info;
  }
  seen.removed = in.method && (in.method->method == Method::Ping || in.method->method == Method::SetLogLevel);
  if (std::optional<json::Valid> level = found.logLevel)
    seen.levelValid = isString(level) && logLevelNamed(json::decodeString(level->text()));
  // `cache` builds on `acts`, so the order of these two matters.
  seen.acts = actsOf(in);
  seen.cache = cacheOf(in, seen.acts);
  return seen;
}

// For a message whose answer comes later, through answered(), or not at all. Until then a followed
// request stays in inFlight_.
void Checkup::received(const Inbound& in, Checks kept) {
  Seen seen = look(in);
  std::lock_guard lock(mu_);
  receivedLocked(in, kept, seen);
}

// For a message whose result is known at once. Judging and settling share one lock, so no other
// message is judged between the two. When receivedLocked did not follow a request, answeredLocked
// looks its id up instead: with a reused id it settles the entry already in flight under it,
// otherwise it finds nothing.
void Checkup::receivedAnswered(const Inbound& in, Checks kept, const json::Value* result) {
  Seen seen = look(in);
  std::lock_guard lock(mu_);
  if (receivedLocked(in, kept, seen, true)) settleLocked(in.msg.id->text(), seen.acts, seen.cache, result);
  else if (in.kind == Inbound::Kind::Request) answeredLocked(in.msg.id->text(), result);
}

// Returns true only for a request that the record follows. Its caller must then settle it if it
// was answered at once; otherwise it is in inFlight_ and answered(), closed(), lost() or a cancel
// takes it out.
bool Checkup::receivedLocked(const Inbound& in, Checks kept, const Seen& seen, bool atOnce) {
  using enum Inbound::Kind;
  // The verdicts that the caller reached itself count even when the message turns out blank or
  // invalid; messages_ does not count such input.
  keptLocked(kept);
  if (in.kind == Blank || in.kind == Invalid) return false;
  std::string_view evidence = in.text;
  ++messages_;
  judgeLocked(Check::JsonRpcVersion, seen.version, evidence);
  switch (in.kind) {
    case Response: response(in, evidence); return false;
    case Notification:
      // A null id makes a request a notification: the client meant a request.
      if (in.msg.id) judgeLocked(Check::RequestIdType, false, evidence);
      if (in.method && in.method->method == Method::Cancelled) cancelled(in, evidence);
      // declared_ is set by the initialize that opens the session, so this is not judged before a
      // handshake or for a purely modern client. Declaring roots without listChanged true breaks
      // the rule when the notification comes.
      if (declared_ && in.msg.method == "notifications/roots/list_changed")
        judgeLocked(Check::CapabilitiesNegotiated, declared_->roots && rootsListChanged_, evidence);
      // Counts only in answer to an initialize: one sent before it, or sent a second time, changes
      // nothing.
      if (in.role == Role::Initialized && phase_ == Phase::Initializing) {
        judgeLocked(Check::InitializedBeforeRequests, true);
        phase_ = Phase::Initialized;
      }
      return false;
    default: break;
  }
  // Must run before the request is added to inFlight_. In the other order it would find its own id
  // and progress token there and be judged to reuse them.
  bool followed = requestID(in, seen, evidence);
  // One answered at once is done with before another message is judged: it never goes in flight.
  if (followed && !atOnce) {
    // A token over kKeyBytes is stored as empty text, which matches no later one: even an empty
    // string token is written with its two quotes.
    std::string_view token = in.progressToken ? in.progressToken->text() : std::string_view();
    inFlight_.push_back(InFlight{std::string(in.msg.id->text()), token.size() <= kKeyBytes ? std::string(token) : "",
                                 seen.acts, seen.cache, in.role == Role::Listens});
  }
  if (in.era == Era::Modern) {
    // Set for good: from here on a legacy request before any handshake is judged as a modern one
    // lacking its _meta.
    modern_ = true;
    modernRequest(in, seen, evidence);
  } else {
    lifecycle(in, evidence);
  }
  return followed;
}

// Judges a request's id and progress token; true when the record follows it until its answer.
bool Checkup::requestID(const Inbound& in, const Seen& seen, std::string_view evidence) {
  judgeLocked(Check::RequestIdType, seen.idTyped, evidence);
  // Ids are strings and numbers: their text as written is the same whatever white space is around.
  std::string_view key = in.msg.id->text();
  // An id this long has its type judged, but not its uniqueness, and the request is not followed.
  if (key.size() > kKeyBytes) return false;
  // Ids are compared as written, so 1 and "1" are two different ids.
  bool reused = std::any_of(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.id == key; });
  judgeLocked(Check::RequestIdUnique, !reused, evidence);
  if (in.progressToken) {
    std::string_view token = in.progressToken->text();
    bool active = std::any_of(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.token == token; });
    // One check covers both halves of the rule, so a token of the wrong type breaks it even when
    // no other request uses it.
    judgeLocked(Check::ProgressTokenUnique, seen.tokenTyped && !active, evidence);
  }
  // One that its refusal answered is not in flight.
  if (reused || refusing_ || inFlight_.size() == kInFlight) return false;
  cursor(in, evidence);
  return true;
}

void Checkup::cursor(const Inbound& in, std::string_view evidence) {
  std::optional<json::Valid> sent = in.members.cursor;
  // A null cursor is taken like none: the first page is asked for.
  if (!sent || json::kindOf(*sent) == json::Value::Kind::Null) return;
  std::string_view text = sent->text();
  std::string cursor = isString(sent) ? json::decodeString(text) : std::string();
  // Decoded strings are compared, so a client that escapes the cursor differently still sends it
  // unchanged. A cursor that is not a string counts as not given.
  bool given = isString(sent) && std::find(cursors_.begin(), cursors_.end(), cursor) != cursors_.end();
  judgeLocked(Check::CursorUnchanged, given, evidence);
  // Only the newest cursor clears the pending page: going back to an older one leaves unfollowed_
  // set for finish() to report. back() is in range because `given` means that cursors_ holds
  // something.
  if (given && !unfollowed_.empty() && cursor == cursors_.back()) {
    unfollowed_.clear();
    judgeLocked(Check::PagesFollowed, true);
  }
}

// Moves a legacy session from Fresh to Initializing; receivedLocked moves it on to Initialized. In
// the Initialized phase a request passes through here without a judgement.
void Checkup::lifecycle(const Inbound& in, std::string_view evidence) {
  bool initialize = in.role == Role::OpensSession;
  bool ping = in.method && in.method->method == Method::Ping;
  if (phase_ == Phase::Fresh) {
    if (initialize) {
      legacy_ = true;
      judgeLocked(Check::InitializeFirst, true);
      phase_ = Phase::Initializing;
      // Kept for two later uses: cancelled() tells by it whether initialize is being cancelled,
      // and settleLocked recognises the answer that carries the revision agreed.
      initializeID_ = std::string(in.msg.id->text());
      std::optional<json::Valid> params = decodeObject(in.msg.params);
      if (std::optional<json::Valid> info = params ? json::findObject(*params, "clientInfo") : std::nullopt)
        identify(*info);
      std::optional<json::Valid> declared = params ? json::findObject(*params, "capabilities") : std::nullopt;
      // A handshake without capabilities still sets declared_, to an empty set. Later answers are
      // then judged against having declared nothing, rather than not judged at all.
      declared_ = declared ? capabilitiesOf(*declared) : Capabilities{};
      std::optional<json::Valid> roots = declared ? json::findObject(*declared, "roots") : std::nullopt;
      // Only the literal true counts: a missing roots or listChanged, or any other value, leaves
      // this false.
      rootsListChanged_ = roots && json::kindOf(json::find(*roots, "listChanged").value_or(json::Valid::null())) ==
                                       json::Value::Kind::True;
      // A client that falls back to the handshake after -32022 names its revision here.
      std::optional<json::Valid> revision = params ? json::find(*params, "protocolVersion") : std::nullopt;
      if (isString(revision)) versionRetry(in, json::decodeString(revision->text()), evidence);
    } else if (modern_) {
      // A modern client that has not fallen back to the handshake: its request lacks the _meta
      // that would make it modern.
      judgeLocked(Check::ModernMeta, false, evidence);
    } else {
      // A request other than initialize, ping included, breaks the rule here. The phase stays
      // Fresh, so an initialize that comes later still opens the session and is still judged; the
      // break remains the verdict.
      legacy_ = true;
      judgeLocked(Check::InitializeFirst, false, evidence);
    }
    return;
  }
  // A ping is allowed while the handshake is open, and a repeated initialize is not counted
  // against this rule.
  if (phase_ == Phase::Initializing && !initialize && !ping)
    judgeLocked(Check::InitializedBeforeRequests, false, evidence);
}

// The target's id is compared as written, so cancelling "7" does not match a request with id 7.
// Without a requestId there is nothing to judge.
void Checkup::cancelled(const Inbound& in, std::string_view evidence) {
  std::optional<json::Valid> params = decodeObject(in.msg.params);
  std::optional<json::Valid> target = params ? json::find(*params, "requestId") : std::nullopt;
  if (!target) return;
  std::string_view key = target->text();
  // Judged before the search for the request, so that it counts whether or not initialize is still
  // in flight. Until a session is legacy there is no initialize to compare with.
  if (legacy_) judgeLocked(Check::CancelNotInitialize, key != initializeID_, evidence);
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.id == key; });
  if (it != inFlight_.end()) {
    // The client takes the request as ended: its id is free again.
    inFlight_.erase(it);
    // The request was removed without being settled: should its answer still come, answered()
    // finds no entry, and no cursor or fresh result is recorded from it.
    judgeLocked(Check::CancelInFlight, true);
    return;
  }
  // One answered just now crossed the cancel on its way: a race that both sides must bear.
  auto recent = recent_.begin() + static_cast<std::ptrdiff_t>(recentCount_);
  // recent_ holds hashes of ids, and only its first recentCount_ places are filled until it has
  // gone round once; the others must not be compared. A match is judged neither kept nor broken.
  if (std::find(recent_.begin(), recent, std::hash<std::string_view>()(key)) != recent) return;
  judgeLocked(Check::CancelInFlight, false, evidence);
}

void Checkup::response(const Inbound& in, std::string_view evidence) {
  // Without an id there is no telling which question was answered, so there is no earlier line to
  // show.
  if (!in.msg.id) {
    judgeLocked(Check::AnswerToServer, false, evidence);
    return;
  }
  std::string_view key = in.msg.id->text();
  auto it = std::find_if(asked_.begin(), asked_.end(), [&](const Asked& a) { return a.key == key; });
  if (it == asked_.end()) {
    // The id of the server's request as a string, or an answer after the wait: the request is the
    // rest of the evidence.
    std::string decoded =
        json::kindOf(*in.msg.id) == json::Value::Kind::String ? json::decodeString(in.msg.id->text()) : std::string(key);
    // Decoding finds the question behind an id of the wrong type: asked with 3 and answered with
    // "3", the text differs but the decoded id matches. The question stays open, so a proper
    // answer can still come, or its time-out.
    auto match = [&](const Asked& a) { return a.key == decoded; };
    auto open = std::find_if(asked_.begin(), asked_.end(), match);
    auto late = std::find_if(late_.begin(), late_.end(), match);
    std::string shown = open != asked_.end() ? open->line : late != late_.end() ? late->line : "";
    if (late != late_.end() && open == asked_.end()) shown += "\n(no answer within the time-out)";
    judgeLocked(Check::AnswerToServer, false, evidence, shown);
    return;
  }
  // Taken out before anything else is judged: a second answer to the same question no longer finds
  // it and breaks the rule. The copy keeps the line for the evidence below.
  Asked asked = std::move(*it);
  asked_.erase(it);
  judgeLocked(Check::AnswerToServer, true);
  std::optional<json::Valid> result = in.whole ? json::find(*in.whole, "result") : std::nullopt;
  // An error is a proper answer, so it keeps the rule on ids just judged and has no shape or
  // capability to look at. The same goes for a request that asks none of the known questions.
  if (!result || !asked.asks) return;
  // A result, not an error: the client takes itself to have what the request needs.
  if (std::optional<std::string> lack = declared_ ? lacking(*declared_, *asked.asks) : std::nullopt)
    judgeLocked(Check::CapabilitiesNegotiated, false, evidence,
                asked.line + "\n(answered, but initialize did not declare " + *lack + ")");
  else if (declared_)
    judgeLocked(Check::CapabilitiesNegotiated, true);
  // The shape is judged even when the capability was not declared: the two checks are independent.
  answer(*asked.asks, *result, evidence, asked.line);
}

// Serves both eras: response() passes the result of a legacy answer, retry() each entry of
// inputResponses. `shown` is what the server asked, and goes before the fault in the evidence when
// the shape is wrong.
void Checkup::answer(Asks asks, json::Valid result, std::string_view evidence, std::string_view shown) {
  Check check = asks == Asks::ListRoots ? Check::RootsResult
                : asks == Asks::Sample  ? Check::SamplingResult
                                        : Check::ElicitationResult;
  std::optional<std::string> fault = misshapen(asks, result);
  std::string why = fault ? std::string(shown) + "\n(" + *fault + ")" : std::string();
  judgeLocked(check, !fault, evidence, why);
}

void Checkup::modernRequest(const Inbound& in, const Seen& seen, std::string_view evidence) {
  judgeLocked(Check::ModernMeta, seen.meta, evidence);
  judgeLocked(Check::ModernClientInfo, seen.named, evidence);
  // The first client info with a name and a version stays; later requests do not replace it.
  if (seen.named && !name_) identify(*seen.info);
  judgeLocked(Check::NoRemovedMethod, !seen.removed, evidence);
  // A request without a log level leaves levelValid empty, and the check is then not exercised by
  // it.
  if (seen.levelValid) judgeLocked(Check::LogLevelValid, *seen.levelValid, evidence);
  std::optional<json::Valid> version = in.members.revision;
  // Must come before revisionRefused: this request answers the refusal before it. The other way
  // round, a request refused itself would replace that refusal and be judged against the error it
  // has just caused.
  if (refusal_ && isString(version)) versionRetry(in, json::decodeString(version->text()), evidence);
  if (!in.context && in.context.error().code == kUnsupportedRevision) revisionRefused(in, version);
  refetch(seen.cache, evidence);
  reissue(in, seen.acts, evidence);
  retry(in, seen.acts, evidence);
}

// Remembers a -32022 until a later request names a revision. The revision, what the request acted
// on and the list offered are what versionRetry compares; `shown` is the evidence.
void Checkup::revisionRefused(const Inbound& in, std::optional<json::Valid> version) {
  const RpcError& error = in.context.error();
  // The data names the revision requested, which the client wrote: it is cut like evidence.
  std::string shown = "(request " + cut(in.msg.id->text(), kKeyBytes) + " was refused with -32022: " +
                      cut(error.data, kEvidenceBytes) + ")";
  Refusal refusal{isString(version) ? cut(json::decodeString(version->text()), kKeyBytes) : std::string(), actsOf(in),
                  std::move(shown), {}};
  // The error's data is JSON text and is parsed again here. If it does not parse or has no
  // `supported`, the list stays empty, and no revision counts as offered.
  std::optional<json::Valid> data = json::validate(error.data);
  std::optional<json::Valid> supported = data ? json::find(*data, "supported") : std::nullopt;
  for (json::Valid item : (supported ? json::elements(*supported) : std::nullopt).value_or(std::vector<json::Valid>{}))
    if (isString(item)) refusal.supported.push_back(json::decodeString(item.text()));
  refusal_ = std::move(refusal);
}

// Judges the first revision named after a refusal, from a modern request or from a fallback
// initialize. Say 2026-01-01 was refused with 2026-07-28 supported: naming 2026-07-28 next keeps
// the rule, naming 2025-11-25 breaks it. Sending the very same request with 2026-01-01 again also
// breaks it.
void Checkup::versionRetry(const Inbound& in, std::string_view revision, std::string_view evidence) {
  if (!refusal_) return;
  const std::vector<std::string>& supported = refusal_->supported;
  bool offered = std::find(supported.begin(), supported.end(), revision) != supported.end();
  // Another request with the revision refused, sent perhaps before the client read the error: it
  // gets its own -32022, after which the client is judged.
  if (!offered && revision == refusal_->revision && actsOf(in) != refusal_->acts) return;
  judgeLocked(Check::VersionRetry, offered, evidence, refusal_->shown);
  // A refusal is used up by one judgement. If this request was refused in its turn, modernRequest
  // records a new one right after.
  refusal_.reset();
}

void Checkup::refetch(std::optional<std::size_t> cache, std::string_view evidence) {
  if (!cache) return;
  auto it = std::find_if(fresh_.begin(), fresh_.end(), [&](const Fresh& f) { return f.cache == *cache; });
  // No record means no result with a ttlMs was kept for this key, or that it was already judged
  // once: nothing to say.
  if (it == fresh_.end()) return;
  // A client that listens may have heard of a change, which makes what it kept stale at once.
  bool listening = std::any_of(inFlight_.begin(), inFlight_.end(), [](const InFlight& f) { return f.listens; });
  // The record is left in place, so it can still be judged once the listening request has ended.
  if (listening) return;
  Clock::time_point now = Clock::now();
  // Asking again exactly at the end of the time is allowed. With a ttlMs of 60000 and the same
  // request 5000 ms after the answer, now is 55000 ms before `until`, so the rule is not kept; the
  // time of the answer is worked out as `until` less the ttlMs, which gives the 5000 ms in the
  // evidence.
  bool stale = now >= it->until;
  auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - (it->until - std::chrono::milliseconds(it->ttlMs)));
  judgeLocked(Check::FreshNotRefetched, stale, evidence,
              "(request " + it->id + " was answered with ttlMs " + std::to_string(it->ttlMs) + ", " +
                  std::to_string(since.count()) + " ms before)");
  // Each answer is judged against one later request at most; the answer to this one makes a new
  // record if it has a ttlMs.
  fresh_.erase(it);
}

// Runs for modern requests, and matches one to a lost stream by what it acts on, since its id is
// expected to differ. Only an id equal to the lost one breaks the rule.
void Checkup::reissue(const Inbound& in, Acts acts, std::string_view evidence) {
  if (lost_.empty() || !acts) return;
  // The newest lost request of the same method and name: the one a client sends again.
  auto it = std::find_if(lost_.rbegin(), lost_.rend(), [&](const InFlight& l) { return l.acts == acts; });
  if (it == lost_.rend()) return;
  std::string shown = "(the server broke the stream of request " + it->id + " before its answer)";
  judgeLocked(Check::ReissueNewId, in.msg.id->text() != it->id, evidence, shown);
  // erase needs a forward iterator. The base of a reverse iterator points one past its element, so
  // it is advanced first: for the last element, base() is end() and the next one's base is the
  // element itself.
  lost_.erase(std::next(it).base());
}

void Checkup::retry(const Inbound& in, Acts acts, std::string_view evidence) {
  std::optional<json::Valid> responses = in.members.inputResponses, state = in.members.requestState;
  // Either member makes the request a retry. A plain request for the same tool is a new call and
  // leaves the waiting entry alone.
  if ((!responses && !state) || !acts) return;
  // The newest result of the same request: a client retries what it was answered last.
  auto it = std::find_if(retries_.rbegin(), retries_.rend(), [&](const Retry& r) { return r.acts == *acts; });
  if (it == retries_.rend()) return;
  // Taken out so that one input_required result is held against one retry. The copy outlives the
  // erase, as its id, state and keys are used down to the end.
  Retry asked = std::move(*it);
  retries_.erase(std::next(it).base());
  std::string shown = "(input_required for request " + asked.id + ")";
  judgeLocked(Check::RetryNewId, in.msg.id->text() != asked.id, evidence, shown);
  std::optional<std::size_t> echoed =
      isString(state) ? std::optional(std::hash<std::string>()(json::decodeString(state->text()))) : std::nullopt;
  // Two cases: when the result had a state, the hash of the decoded string must equal it, and a
  // missing or non-string state fails; when it had none, the retry must have none. Escapes may
  // differ, since both sides are hashed decoded.
  judgeLocked(Check::RetryRequestState, asked.state ? echoed == asked.state : !state, evidence, shown);
  // When no keys were recorded this is true, as for a result that gave a requestState alone.
  bool answered = std::all_of(asked.keys.begin(), asked.keys.end(), [&](const InputKey& k) {
    return responses && json::find(*responses, k.key).has_value();
  });
  judgeLocked(Check::RetryInputKeys, answered, evidence, shown);
  // Each answer of a question asked: the capability it needs declared by this very request, and the
  // shape of its result.
  for (const InputKey& k : asked.keys) {
    std::optional<json::Valid> given = responses ? json::find(*responses, k.key) : std::nullopt;
    // A key left unanswered was already counted under RetryInputKeys, and a question of unknown
    // kind has no capability or shape to hold the answer to.
    if (!given || !k.asks) continue;
    if (std::optional<std::string> lack = in.context ? lacking(in.context->capabilities, *k.asks) : std::nullopt)
      judgeLocked(Check::CapabilitiesDeclared, false, evidence,
                  shown + "\n(" + k.key + " answered, but " + *lack + " not declared)");
    else if (in.context)
      judgeLocked(Check::CapabilitiesDeclared, true);
    // Judged even when in.context holds an error: the capabilities are then unknown, but the shape
    // needs only the answer.
    answer(*k.asks, *given, evidence, shown);
  }
}

void Checkup::identify(json::Valid info) {
  // The name and the version are set independently, and one that is missing leaves the earlier
  // value. Both are the client's own text, so they are cut before being kept.
  if (std::optional<std::string> name = json::findString(info, "name")) name_ = cut(*name, kKeyBytes);
  if (std::optional<std::string> version = json::findString(info, "version")) version_ = cut(*version, kKeyBytes);
}

void Checkup::answered(std::string_view id, const json::Value* result) {
  std::lock_guard lock(mu_);
  answeredLocked(id, result);
}

void Checkup::answeredLocked(std::string_view id, const json::Value* result) {
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.id == id; });
  // A request already cancelled, closed, lost or not followed has no entry, and its result leaves
  // no trace here.
  if (it == inFlight_.end()) return;
  // Moved out before the erase because settleLocked still needs the id, and the caller's id then
  // has no need to match an entry.
  InFlight done = std::move(*it);
  inFlight_.erase(it);
  settleLocked(done.id, done.acts, done.cache, result);
}

// What an answer leaves behind for later judgements: the id for crossing cancels, a cursor, a
// fresh result, the revision agreed and an open question. `result` is null when the request ended
// without one; then only the id is noted.
void Checkup::settleLocked(std::string_view id, Acts acts, std::optional<std::size_t> cache,
                           const json::Value* result) {
  // A ring of the last kRecentlyAnswered ids: the index wraps to 0 at the end and overwrites the
  // oldest, while the count stops growing at the size.
  recent_[recentNext_] = std::hash<std::string_view>()(id);
  recentNext_ = (recentNext_ + 1) % kRecentlyAnswered;
  recentCount_ = std::min(recentCount_ + 1, kRecentlyAnswered);
  if (const json::Value* next = result ? result->find("nextCursor") : nullptr; next && next->isString()) {
    if (next->text().size() <= kKeyBytes) {
      // unfollowed_ describes the newest page only, so it is overwritten along with each cursor
      // added and matches cursors_.back(), which cursor() relies on.
      cursors_.push_back(next->text());
      unfollowed_ = "(request " + cut(id, kKeyBytes) + " was given nextCursor " + cut(next->text(), kKeyBytes) +
                    ", which never came back)";
    }
    if (cursors_.size() > kCursors) cursors_.erase(cursors_.begin());
  }
  std::optional<std::int64_t> ttl = result && cache ? positiveMs(result->find("ttlMs")) : std::nullopt;
  // An input_required result is a question rather than something to keep, so a ttlMs on it is
  // ignored.
  if (ttl && !isInputRequired(result)) {
    // A new answer for the same key replaces the old record, so that refetch measures from the
    // latest one.
    std::erase_if(fresh_, [&](const Fresh& f) { return f.cache == *cache; });
    fresh_.push_back(Fresh{*cache, std::string(id), *ttl, Clock::now() + std::chrono::milliseconds(*ttl)});
    if (fresh_.size() > kFresh) fresh_.erase(fresh_.begin());
  }
  // negotiated_ is written once, before the releasing store. negotiated() reads it without the
  // lock and hands out a view of it, so changing the string again would pull the text from under
  // its readers. The relaxed load is enough here because writers hold mu_.
  if (initializeID_ == id && !agreed_.load(std::memory_order_relaxed))
    if (const json::Value* version = result ? result->find("protocolVersion") : nullptr; version && version->isString()) {
      negotiated_ = cut(version->text(), kKeyBytes);
      agreed_.store(true, std::memory_order_release);
    }
  // Without a hash of what the request acted on, its retry could not be matched, so nothing is
  // recorded.
  if (!isInputRequired(result) || !acts) return;
  Retry retry{*acts, std::string(id), std::nullopt, {}};
  // A result without a state leaves retry.state empty, which retry() reads as: the retry must
  // carry none.
  if (const json::Value* state = result->find("requestState"); state && state->isString())
    retry.state = std::hash<std::string>()(state->text());
  if (const json::Value* requests = result->find("inputRequests"))
    for (const json::Member& m : requests->members()) {
      // Keys past kInputKeys, or too long, are skipped one by one, and the retry is not held to
      // them; the rest are still checked.
      if (retry.keys.size() == kInputKeys || m.name.size() > kKeyBytes) continue;
      const json::Value* method = m.value.find("method");
      const json::Value* params = m.value.find("params");
      const json::Value* mode = params ? params->find("mode") : nullptr;
      // A missing mode is passed as empty text, which makes an elicitation a form.
      std::optional<Asks> asks =
          method && method->isString() ? asksOf(method->text(), mode && mode->isString() ? mode->text() : "") : std::nullopt;
      retry.keys.push_back(InputKey{m.name, asks});
    }
  // Newest last: retry() searches from the back, and the oldest entry is dropped when there are
  // too many.
  retries_.push_back(std::move(retry));
  if (retries_.size() > kRetries) retries_.erase(retries_.begin());
}

// For a request answered by its refusal. refusing_ is raised and lowered within one hold of mu_,
// so it affects this message alone: it is judged like another, but requestID keeps it out of
// inFlight_.
void Checkup::refused(const Inbound& in) {
  Seen seen = look(in);
  std::lock_guard lock(mu_);
  refusing_ = true;
  receivedLocked(in, {}, seen);
  refusing_ = false;
}

// Closing the stream is itself the act that keeps the rule, so it is judged whether or not the
// record followed the request. An entry found is dropped without being settled, and its id is free
// again.
void Checkup::closed(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.id == id; });
  if (it != inFlight_.end()) inFlight_.erase(it);
  judgeLocked(Check::CancelByClosing, true);
}

void Checkup::lost(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const InFlight& f) { return f.id == id; });
  // An answer or a cancel that came first has already taken the entry, and then no new sending is
  // expected.
  if (it == inFlight_.end()) return;
  // Its id is free again; what it acted on tells its new sending apart.
  if (it->acts) lost_.push_back(std::move(*it));
  // The entry may have been moved from just above, so nothing but its removal may follow. One
  // without `acts` is simply dropped, as reissue() could not match it.
  inFlight_.erase(it);
  if (lost_.size() > kRetries) lost_.erase(lost_.begin());
}

// Called at the end of the session, when a page still unfollowed can no longer be asked for.
// Clearing the text makes a second call do nothing.
void Checkup::finish() {
  std::lock_guard lock(mu_);
  if (unfollowed_.empty()) return;
  judgeLocked(Check::PagesFollowed, false, {}, unfollowed_);
  unfollowed_.clear();
}

// To be called before the client can answer: response() looks the key up here, and an answer that
// finds none is judged to have a wrong id. The key must be the id as it is written in the request.
void Checkup::asked(std::string key, std::string_view method, std::string_view line) {
  std::lock_guard lock(mu_);
  if (asked_.size() == kAsked) return;
  // The line is the server's own, whole: its params say an elicitation's mode.
  std::optional<json::Valid> request = json::validate(line);
  std::optional<json::Valid> params = request ? json::findObject(*request, "params") : std::nullopt;
  std::optional<std::string> mode = params ? json::findString(*params, "mode") : std::nullopt;
  std::optional<Asks> asks = asksOf(method, mode.value_or(""));
  // What is asked is worked out now, from the full line, because the line kept is cut and may no
  // longer parse.
  asked_.push_back(Asked{std::move(key), std::string(method), toClient(line), asks});
}

void Checkup::timedOut(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(asked_.begin(), asked_.end(), [&](const Asked& a) { return a.key == key; });
  // The answer may have come just before the time-out was reported; response() has then taken the
  // entry, and there is nothing to hold against the client.
  if (it == asked_.end()) return;
  judgeLocked(Check::AnswerToServer, false, {}, it->line + "\n(no answer within the time-out)");
  // Kept so that response() can show the question if the answer still comes. That late answer is
  // judged as a second break, but the evidence stays that of the first.
  late_.push_back(std::move(*it));
  asked_.erase(it);
  if (late_.size() > kAsked) late_.erase(late_.begin());
}

// Takes no lock. An empty view means that no revision is agreed yet; once agreed, the view is good
// for as long as this object lives.
std::string_view Checkup::negotiated() const {
  return agreed_.load(std::memory_order_acquire) ? std::string_view(negotiated_) : std::string_view();
}

// Returns a copy, since identify() may change the name once the lock is gone.
std::optional<std::string> Checkup::clientName() const {
  std::lock_guard lock(mu_);
  return name_;
}

std::optional<std::string> Checkup::clientVersion() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Copies everything under one hold of the lock, so the counts and verdicts agree with each other
// and the view stays as it is while more messages come.
CheckupView Checkup::view() const {
  std::lock_guard lock(mu_);
  CheckupView v{transport_, session_, name_, version_, legacy_, modern_, messages_, {}};
  for (const CheckRow& row : kRows) {
    bool http = row.scope == CheckScope::Http || row.scope == CheckScope::LegacyHttp || row.scope == CheckScope::ModernHttp;
    // HTTP rows are left out on another transport, where they could not be exercised. Rows of the
    // era a client has not used do stay, as not exercised, and `legacy_` and `modern_` go along to
    // tell them apart.
    if (http && transport_ != Transport::Http) continue;
    std::size_t i = static_cast<std::size_t>(row.check);
    v.checks.push_back(CheckResult{&row, verdicts_[i], times_[i], broken_[i], evidence_[i]});
  }
  return v;
}

}  // namespace mcpdemo
