// The checks of each request, and the three ways a POST is answered.
#include "http/exchange.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <charconv>
#include <mutex>
#include <new>
#include <vector>

#include "http/answer.hpp"
#include "http/mirror.hpp"

namespace mcpdemo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kEndpoint = "/mcp";
constexpr std::string_view kCheckupPage = "/checkup";
constexpr std::string_view kCheckupJson = "/checkup.json";

// What a preflight allows, and what a 405 lists.
constexpr std::string_view kAllowedMethods = "GET, POST, DELETE, OPTIONS";
// What a 405 lists to a request without a session.
constexpr std::string_view kSessionlessMethods = "POST, OPTIONS";

std::optional<std::string_view> present(bool has, std::string_view value) {
  return has ? std::optional(value) : std::nullopt;
}

// Answers are gathered until this many bytes are pending, then written before more is read.
constexpr std::size_t kBatch = 64 << 10;

}  // namespace

Exchange::Exchange(Hub& hub, const Admission& admission, asio::io_context::executor_type executor)
    : hub_(hub), admission_(admission), executor_(std::move(executor)) {}

Exchange::~Exchange() {
  if (open_) streamEnded();
}

Next Exchange::read(std::string_view& in, std::string& out) {
  readAt_.reset();
  for (;;) {
    if (in.empty()) return Next::Read;
    if (!reading()) {
      if (incoming_) {
        incoming_->request.clear();
      } else {
        incoming_ = std::make_unique<Incoming>();
      }
      incoming_->parser.emplace(incoming_->request);
    }
    error_code ec;
    if (!incoming_->parser->is_header_done()) {
      in.remove_prefix(incoming_->parser->put(boost::asio::buffer(in.data(), in.size()), ec));
      if (ec == bhttp::error::need_more) return Next::Read;
      if (ec) return broken(ec, out);
      // Requests that cannot be read as such are answered before the router, and end the
      // connection: what follows them cannot be told apart from a next request.
      if (std::optional<Refusal> refusal = framingRefusal(current())) return refuse(*refusal, out, false);
      if (current().version >= 11 && equalNoCase(trimOws(current().expect), "100-continue"))
        out += "HTTP/1.1 100 Continue\r\n\r\n";
      incoming_->parser->eager(true);
    }
    if (!incoming_->parser->is_done()) {
      if (in.empty()) return Next::Read;
      in.remove_prefix(incoming_->parser->put(boost::asio::buffer(in.data(), in.size()), ec));
      if (ec == bhttp::error::need_more) return Next::Read;
      if (ec) return broken(ec, out);
      if (!incoming_->parser->is_done()) continue;  // the body goes on beyond what has come
    }
    incoming_->parser.reset();
    Next next = answer(out);
    if (next != Next::Read || out.size() >= kBatch) return next;
  }
}

Next Exchange::broken(const error_code& ec, std::string& out) {
  incoming_->parser.reset();
  if (ec == bhttp::error::body_limit) return refuse(Refusal::BodyTooLarge, out, false);
  if (ec == bhttp::error::header_limit) return refuse(Refusal::HeaderTooLarge, out, false);
  if (malformed(ec)) return refuse(Refusal::Malformed, out, false);
  return Next::Close;
}

Next Exchange::answer(std::string& out) {
  origin_ = {};
  std::string_view target = current().target;
  target = target.substr(0, target.find('?'));
  bool checkupPath = hub_.checkups.served() && (target == kCheckupPage || target == kCheckupJson);
  if (target != kEndpoint && !checkupPath) return refuse(Refusal::NoSuchPath, out);
  // A client names the same host in every request of a connection: the last one allowed is not
  // looked at again.
  if (current().host != allowedHost_) {
    if (!hostAllowed(current().host, admission_)) return refuse(Refusal::ForeignHost, out);
    allowedHost_ = current().host;
  }
  if (current().hasOrigin) {
    if (!originAllowed(current().origin, admission_)) return refuse(Refusal::ForeignOrigin, out);
    origin_ = current().origin;
  }
  if (checkupPath) return checkup(target == kCheckupJson, out);
  switch (current().method) {
    case bhttp::verb::post: return post(out);
    case bhttp::verb::get: return get(out);
    case bhttp::verb::delete_: return remove(out);
    case bhttp::verb::options: return preflight(out);
    default: return refuse(Refusal::Method, out);
  }
}

std::shared_ptr<Session> Exchange::sessionOf(std::optional<Refusal>& refusal, bool beyond) {
  if (!current().hasSession || current().session.empty()) {
    refusal = Refusal::MissingSession;
    return nullptr;
  }
  std::shared_ptr<Session> session = hub_.find(current().session);
  if (!session) {
    refusal = Refusal::UnknownSession;
    if (hub_.checkups.served()) notFound_ = hub_.checkups.sessionRecord(current().session);
    return nullptr;
  }
  if (current().hasRevision && !knownRevision(current().revision, legacyRevisionsOf(hub_.options.catalogue))) {
    refusal = Refusal::UnknownRevision;
    return nullptr;
  }
  // The requests of one read came together: the clock is read once for them all.
  if (!readAt_) readAt_ = Clock::now();
  hub_.touch(*session, *readAt_, beyond);
  return session;
}

Next Exchange::post(std::string& out) {
  if (!mediaTypeIs(current().contentType, kJson)) return refuse(Refusal::NotJson, out);
  std::optional<std::string_view> revision = present(current().hasRevision, current().revision);
  Inbound in = readMessage(current().body, modernHeader(revision));
  // A line may be blank; a body must hold a message, and an empty one is no JSON at all.
  if (in.kind == Inbound::Kind::Blank) in.kind = Inbound::Kind::Invalid;
  // A modern request is served beside the sessions, and so is any body under the modern revision's
  // header (a notification, no message at all); any Mcp-Session-Id they carry is ignored.
  if (in.era == Era::Modern || headerEra() == Era::Modern) return postModern(in, revision, out);
  bool request = in.kind == Inbound::Kind::Request;
  bool call = request && in.role == Role::StartsCall;
  bool initialize = request && in.role == Role::OpensSession;
  if (request && notFound_) {
    notFound_->judge(Check::InitializeAfterNotFound, initialize && !current().hasSession,
                     "(its session was not found: 404)\n" + Checkup::fromClient(in.text));
    notFound_.reset();
  }
  bool acceptsJson = accepts(current().accept, kJson);
  // Events are read for a call's answer, and for the check-up's verdict on the field.
  bool acceptsEvents = (call || hub_.checkups.served()) && accepts(current().accept, kEvents);
  if (request && !(call ? acceptsEvents : acceptsJson)) {
    // An initialize refused here opens no session, and so no record: its client gets one of its
    // own, which the board bounds like any other.
    if (initialize && hub_.checkups.served()) {
      if (!legacyRecord_ || !legacyRecord_->session().empty()) legacyRecord_ = hub_.checkups.refusedClient();
      legacyRecord_->refused(in);
    }
    return refuse(call ? Refusal::AcceptEvents : Refusal::AcceptJson, out);
  }

  std::shared_ptr<Session> session;
  std::optional<Refusal> refusal;
  MutexLock tableLock(hub_.mu);
  if (initialize) {
    session = hub_.create(executor_);
    if (!session) refusal = hub_.draining() ? Refusal::Stopping : Refusal::TooManySessions;
  } else {
    session = sessionOf(refusal, in.role != Role::Initialized);
  }
  if (!session) {
    tableLock.unlock();
    return refuse(*refusal, out);
  }
  // Taken before the table's is let go: nothing can end the session in between.
  MutexLock lock(session->mu);
  tableLock.unlock();
  // One that ran out of memory as it ended is still in the table, until the next sweep.
  if (session->ended) refusal = Refusal::UnknownSession;
  // Its headers are judged also when it is refused below, as a call whose id runs already.
  Checks watched = !refusal && hub_.checkups.served()
                       ? watchLegacy(session, initialize, Takes{acceptsJson, acceptsEvents})
                       : Checks();
  // A call is counted for the drain before it is handled, which then waits for it.
  Awaited awaited = !refusal && call ? Awaited::unlessDraining(hub_.inFlight) : Awaited();
  if (!refusal && call && !awaited) refusal = Refusal::Stopping;
  // The response of a call is routed by its id: a second call with the id of one that runs would
  // take over its stream.
  if (!refusal && call && session->running(std::string(in.msg.id->text()))) refusal = Refusal::CallRunning;
  // A call's request counts against the call budget while the call holds it: its responder takes
  // the grant to the tool task, which gives back what it does not keep once its tool has read its
  // arguments.
  std::optional<Grant> held;
  if (!refusal && call) {
    held = hub_.reserveCall(current().body.size());
    if (!held) refusal = Refusal::CallMemory;
  }
  if (refusal) {
    lock.unlock();
    if (watched.any() && legacyRecord_) legacyRecord_->judge(watched);
    return refuse(*refusal, out);
  }

  // watchLegacy left the session's record, if it is still kept, in legacyRecord_.
  Outcome outcome =
      handle(session, in, std::move(held), watched, hub_.checkups.served() ? legacyRecord_.get() : nullptr);
  PostAnswer answer = postAnswer(outcome.kind, acceptsJson);
  // An initialize that failed opens no session.
  bool opened = answer == PostAnswer::Json && !(initialize && outcome.errorCode);
  // The answer comes later (or the client takes only events): the request gets a stream of its
  // own, which its response ends.
  bool streamed = answer == PostAnswer::Stream;
  bool kept = streamed ? goOn(session, std::move(outcome), false) : true;
  lock.unlock();
  if (!kept || (answer == PostAnswer::Json && !opened)) {
    if (initialize && hub_.checkups.served()) hub_.checkups.ended(*session, false);
    MutexLock relock(hub_.mu);
    hub_.end(*session);
  }
  if (streamed) return openStream(out);
  return reply(statusOf(answer), mediaTypeOf(answer), outcome.response, opened ? session.get() : nullptr, out);
}

Next Exchange::postModern(const Inbound& in, std::optional<std::string_view> revision, std::string& out) {
  // A body that holds no request (a notification, a response, or no message at all) is handled
  // like one: it is taken, or answered with the error that says what it is, which has no id. The
  // mirrored fields are those of requests.
  bool request = in.kind == Inbound::Kind::Request;
  Mirrored mirrored{revision, present(current().hasMcpMethod, current().mcpMethod),
                    present(current().hasMcpName, current().mcpName)};
  // The record of the client sees the request even when it is refused here. The connection holds
  // it (modernClient_) while it serves the request: no count of it is taken, which the requests of
  // the client's other connections, on other threads, would take and give back too.
  Checkup* record = hub_.checkups.served() ? hub_.checkups.modernClient(in, modernClient_).get() : nullptr;
  if (std::optional<RefusalText> refused = request ? checkModern(mirrored, in, hub_.handlers) : std::nullopt) {
    if (record) {
      record->refused(in);
      if (refused->error.code == errors::headerMismatch({}).code)
        record->judge(Check::MirroredHeaders, false,
                      "> POST " + std::string(current().target) + " (" + refused->error.message + ")\n" +
                          Checkup::fromClient(in.text));
    }
    return reply(refused->status, kJson, errorLine(*in.msg.id, refused->error, Era::Modern), nullptr, out);
  }
  bool acceptsJson = accepts(current().accept, kJson);
  bool acceptsEvents = accepts(current().accept, kEvents);
  // The verdicts kept go to the record with the message, or on their own when it is refused here.
  Checks kept;
  if (record && request) {
    kept.set(static_cast<std::size_t>(Check::MirroredHeaders));
    judgeAccept(*record, kept, Takes{acceptsJson, acceptsEvents});
  }
  // Over HTTP a modern request is cancelled by closing its stream (streamEnded), not by this.
  if (record && in.kind == Inbound::Kind::Notification && in.method && in.method->method == Method::Cancelled)
    record->judge(Check::CancelByClosing, false,
                  "(over HTTP, closing the request's stream cancels it)\n" + shown({}));
  auto refuseWatched = [&](Refusal refusal, std::optional<json::Valid> id) {
    if (record) record->judge(kept);
    return refuse(refusal, out, true, id);
  };
  std::optional<json::Valid> id = request ? in.msg.id : std::nullopt;
  bool call = in.role == Role::StartsCall;
  // Requests whose answer may come later, or never: a call, a subscription held open.
  bool lasting = call || in.role == Role::Listens;
  // A call's client that takes only JSON gets the response alone, once the call is done.
  bool later = call && !acceptsEvents && acceptsJson;
  if (request && !later && !(lasting ? acceptsEvents : acceptsJson))
    return refuseWatched(lasting ? Refusal::AcceptEvents : Refusal::AcceptJson, id);
  // What may go on is counted for the drain before it is handled, which then waits for it.
  Awaited awaited = lasting ? Awaited::unlessDraining(hub_.inFlight) : Awaited();
  if (lasting && !awaited) return refuseWatched(Refusal::Stopping, id);
  std::optional<Grant> held;
  if (call) {
    held = hub_.reserveCall(current().body.size());
    if (!held) return refuseWatched(Refusal::CallMemory, id);
  }

  // The session is this connection's alone, and none of its calls runs; it is served under its
  // lock all the same, as every session is.
  if (!modern_) modern_ = hub_.stateless(executor_);
  std::shared_ptr<Session> session = modern_;
  MutexLock lock(session->mu);
  if (record) session->server->watch(modernClient_.record);
  Outcome outcome = handle(session, in, std::move(held), kept, record);
  PostAnswer answer = postAnswer(outcome.kind, acceptsJson);
  if (answer == PostAnswer::Stream) {
    // It goes on, and its session with it, registered before any line of its tasks can be
    // delivered (they wait for the lock).
    modern_.reset();
    bool kept = goOn(session, std::move(outcome), later);
    lock.unlock();
    if (!kept) {
      MutexLock relock(hub_.mu);
      hub_.end(*session);
    }
    return openStream(out);
  }
  lock.unlock();
  // Answered at once. A response's error says by its status what went wrong: an unknown method, say.
  int status = answer == PostAnswer::Json ? modernStatus(outcome.errorCode) : statusOf(answer);
  return reply(status, mediaTypeOf(answer), outcome.response, nullptr, out);
}

Outcome Exchange::handle(const std::shared_ptr<Session>& session, const Inbound& in, std::optional<Grant> held,
                         Checks kept, Checkup* watching) {
  // The answer given at once comes back here, as the body of this POST's answer; every other line
  // goes to the session's sink, which delivers it to the request's stream once that is registered.
  return session->server->handle(in, held ? std::move(*held) : Grant(), AnswerNow::Returned, kept, watching);
}

bool Exchange::goOn(const std::shared_ptr<Session>& session, Outcome outcome, bool asJson) {
  std::string key(outcome.id);
  auto stream = std::make_shared<Stream>(executor_, key, hub_.events.budget, chunked(), asJson);
  // The drain waits for the stream, which ends with the request's response: a call's, or the closing
  // result of a subscription held open, which the server sends as it stops (Subscribers::close).
  hold(session, stream, true);
  session->open(stream);
  if (outcome.kind != Outcome::Kind::Held) session->startCall(key);
  // A request answered at once, for a client that takes only events: its response ends the stream.
  if (outcome.kind == Outcome::Kind::Answered) {
    try {
      session->deliver(Delivery{std::move(outcome.response), std::move(key), true, outcome.errorCode});
    } catch (const std::bad_alloc&) {
      session->end();
      return false;
    }
  }
  return true;
}

Next Exchange::get(std::string& out) {
  // The modern era has no stream outside a request, and no session to end.
  if (!current().hasSession || headerEra() == Era::Modern) return refuse(Refusal::Sessionless, out);
  if (!accepts(current().accept, kEvents)) return refuse(Refusal::AcceptEvents, out);
  MutexLock tableLock(hub_.mu);
  std::optional<Refusal> refusal;
  std::shared_ptr<Session> session = sessionOf(refusal, true);
  if (!session) {
    tableLock.unlock();
    return refuse(*refusal, out);
  }
  MutexLock lock(session->mu);
  tableLock.unlock();
  if (hub_.checkups.served() && !session->ended)
    // Its Accept takes events, or it was refused above.
    if (Checks kept = watchLegacy(session, false, Takes{false, true}); legacyRecord_) legacyRecord_->judge(kept);
  if (session->ended) {
    refusal = Refusal::UnknownSession;
  } else if (!current().hasLastEvent) {
    // The newest standalone stream wins: one still open ends, with what it was given written.
    auto stream = std::make_shared<Stream>(executor_, std::string(), hub_.events.budget, chunked());
    hold(session, stream, false);
    session->open(stream);
  } else {
    std::string_view text = current().lastEvent;
    std::uint64_t eventID = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), eventID);
    bool number = ec == std::errc() && end == text.data() + text.size();
    std::optional<std::string> key;
    if (number) key = session->keyOf(eventID);
    // A client resumes from an event it was sent: one that the session has given. (One that it has
    // given and no longer holds is refused below too, but the client is not at fault.)
    if (legacyRecord_) {
      std::uint64_t last = session->lastEvent();
      bool given = number && eventID >= 1 && eventID <= last;
      legacyRecord_->judge(Check::ResumeLastEventId, given,
                           given ? std::string()
                                 : (last ? "(the session has given events 1 to " + std::to_string(last) + ")\n"
                                         : std::string("(the session has given no event)\n")) +
                                       shown("Last-Event-ID: " + std::string(text), Refusal::UnknownEvent));
    }
    std::shared_ptr<Stream> stream;
    if (key) stream = std::make_shared<Stream>(executor_, std::move(*key), hub_.events.budget, chunked());
    // A resumed stream that carries an answer counts for the drain like the one it replaces.
    if (stream && session->resume(stream, eventID)) {
      hold(session, stream, !stream->key.empty());
    } else {
      refusal = Refusal::UnknownEvent;
    }
  }
  lock.unlock();
  if (refusal) return refuse(*refusal, out);
  return openStream(out);
}

Next Exchange::remove(std::string& out) {
  if (!current().hasSession || headerEra() == Era::Modern) return refuse(Refusal::Sessionless, out);
  MutexLock lock(hub_.mu);
  std::optional<Refusal> refusal;
  std::shared_ptr<Session> session = sessionOf(refusal, false);
  if (session && hub_.checkups.served()) hub_.checkups.ended(*session, true);
  if (session) hub_.end(*session);
  lock.unlock();
  if (refusal) return refuse(*refusal, out);
  return reply(200, {}, {}, nullptr, out);
}

Next Exchange::checkup(bool asJson, std::string& out) {
  if (current().method != bhttp::verb::get && current().method != bhttp::verb::head) {
    head(405, out);
    field("Allow", "GET, HEAD", out);
    return end(405, {}, true, out);
  }
  std::string body = asJson ? hub_.checkups.json() : hub_.checkups.html();
  head(200, out);
  field("Content-Type", asJson ? kJson : "text/html; charset=utf-8", out);
  field("Cache-Control", "no-store", out);
  return end(200, body, true, out);
}

Checks Exchange::watchLegacy(const std::shared_ptr<Session>& session, bool opens, Takes takes) {
  Server& server = *session->server;
  // The record outlives the session: the board shows it after the session has ended.
  if (opens) server.watch(hub_.checkups.openSession(session));
  // The connection's requests name the same session, mostly: its record is taken again only when
  // it changes.
  if (!server.watches(legacyRecord_)) legacyRecord_ = server.checkup();
  Checks kept;
  if (!legacyRecord_) return kept;
  Checkup& record = *legacyRecord_;
  judgeAccept(record, kept, takes);
  // A resume is a GET: a POST that names the event it resumes from does not resume.
  if (current().method == bhttp::verb::post && current().hasLastEvent)
    record.judge(Check::ResumeLastEventId, false,
                 "(a stream is resumed with GET)\n" + shown("Last-Event-ID: " + std::string(current().lastEvent)));
  if (opens) return kept;
  kept.set(static_cast<std::size_t>(Check::SessionHeader));
  // The header came with 2025-06-18; the revisions before it have none.
  std::string_view agreed = record.negotiated();
  if (agreed < "2025-06-18") return kept;
  bool carried = current().hasRevision && current().revision == agreed;
  if (carried) {
    kept.set(static_cast<std::size_t>(Check::ProtocolVersionHeader));
    return kept;
  }
  std::string seen = current().hasRevision ? "MCP-Protocol-Version: " + std::string(current().revision)
                                          : std::string("without MCP-Protocol-Version");
  record.judge(Check::ProtocolVersionHeader, false,
               "(the revision agreed: " + std::string(agreed) + ")\n" + shown(seen));
  return kept;
}

void Exchange::judgeAccept(Checkup& record, Checks& kept, Takes takes, std::optional<Refusal> refusal) const {
  // A POST's answer may be either; a GET's is a stream.
  bool post = current().method == bhttp::verb::post;
  if (!post && current().method != bhttp::verb::get) return;
  // A request without Accept is served as if it took anything, but the client must send the field.
  bool listed = !current().accept.empty() && takes.events && (!post || takes.json);
  if (listed) {
    kept.set(static_cast<std::size_t>(Check::AcceptHeader));
    return;
  }
  std::string seen = current().accept.empty() ? "without Accept" : "Accept: " + std::string(current().accept);
  record.judge(Check::AcceptHeader, false, shown(seen, refusal));
}

void Exchange::watchRefused(Refusal refusal) {
  using enum Refusal;
  if (refusal != AcceptJson && refusal != AcceptEvents && refusal != MissingSession && refusal != Sessionless &&
      refusal != UnknownRevision)
    return;
  std::shared_ptr<Checkup> record =
      current().session.empty() ? legacyRecord_ : hub_.checkups.sessionRecord(current().session);
  if (!record) return;
  switch (refusal) {
    case AcceptJson:
    case AcceptEvents: {
      Checks kept;  // none: the refusal says the field lacks a type
      judgeAccept(*record, kept, Takes{accepts(current().accept, kJson), accepts(current().accept, kEvents)}, refusal);
      return;
    }
    case UnknownRevision:
      record->judge(Check::ProtocolVersionHeader, false,
                    "(the revision agreed: " + std::string(record->negotiated()) + ")\n" +
                        shown("MCP-Protocol-Version: " + std::string(current().revision), refusal));
      return;
    default:
      // Only a client that was given a session id can leave it out.
      if (!record->session().empty())
        record->judge(Check::SessionHeader, false, shown("without Mcp-Session-Id", refusal));
      return;
  }
}

std::string Exchange::shown(std::string_view detail, std::optional<Refusal> refusal) const {
  std::string text = "> " + std::string(bhttp::to_string(current().method)) + " " + std::string(current().target);
  if (!detail.empty()) text += " " + std::string(detail);
  if (!current().body.empty()) text += "\n" + Checkup::fromClient(current().body);
  if (refusal) {
    RefusalText r = describe(*refusal, Era::Legacy);
    text += "\n" + Checkup::toClient(std::to_string(r.status) + " " + r.error.message);
  }
  return text;
}

// A browser's CORS preflight, for pages of admitted origins.
Next Exchange::preflight(std::string& out) {
  head(204, out);
  field("Access-Control-Allow-Methods", kAllowedMethods, out);
  field("Access-Control-Allow-Headers",
        "Content-Type, Accept, Authorization, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID, Mcp-Method, Mcp-Name",
        out);
  field("Access-Control-Max-Age", "600", out);
  return end(204, {}, true, out);
}

Next Exchange::refuse(Refusal refusal, std::string& out, bool keepAlive, std::optional<json::Valid> modernID) {
  Era era = modernID ? Era::Modern : headerEra();
  if (era == Era::Legacy && hub_.checkups.served()) watchRefused(refusal);
  RefusalText r = describe(refusal, era);
  head(r.status, out);
  field("Content-Type", kJson, out);
  if (refusal == Refusal::Method) field("Allow", kAllowedMethods, out);
  if (refusal == Refusal::Sessionless) field("Allow", kSessionlessMethods, out);
  Next next = end(r.status, errorLine(modernID.value_or(json::Valid::null()), r.error, era), keepAlive, out);
  return keepAlive ? next : Next::Linger;
}

void Exchange::refuseConnection(std::string& out) {
  // Nothing of the request has been read: its era is not known.
  RefusalText r = describe(Refusal::TooManyConnections, Era::Legacy);
  statusLine(11, r.status, out);
  field("Content-Type", kJson, out);
  finishAnswer(11, r.status, false, errorLine(json::Valid::null(), r.error, Era::Legacy), true, out);
}

Era Exchange::headerEra() const {
  return modernHeader(present(current().hasRevision, current().revision)) ? Era::Modern : Era::Legacy;
}

Next Exchange::reply(int status, std::string_view mediaType, std::string_view body, const Session* session,
                     std::string& out) {
  head(status, out);
  if (!mediaType.empty()) field("Content-Type", mediaType, out);
  if (session) field("Mcp-Session-Id", session->id, out);
  return end(status, body, true, out);
}

void Exchange::head(int status, std::string& out) const {
  statusLine(version(), status, out);
  if (origin_.empty()) return;
  field("Access-Control-Allow-Origin", origin_, out);
  field("Access-Control-Expose-Headers", "Mcp-Session-Id", out);
  field("Vary", "Origin", out);
}

Next Exchange::end(int status, std::string_view body, bool keepAlive, std::string& out) const {
  keepAlive = keepAlive && current().keepAlive;
  // The answer to HEAD is the header that the same request would get, without its body.
  finishAnswer(version(), status, keepAlive, body, current().method != bhttp::verb::head, out);
  return keepAlive ? Next::Read : Next::Close;
}

void Exchange::hold(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream, bool answers) {
  // An event stream of HTTP/1.0 ends with its connection; a JSON answer has its length.
  bool keepAlive = (chunked() || stream->asJson) && current().keepAlive;
  Awaited awaited = answers ? Awaited(hub_.inFlight) : Awaited();
  open_.emplace(OpenStream{std::move(session), std::move(stream), keepAlive, std::move(awaited)});
}

Next Exchange::openStream(std::string& out) {
  if (open_->stream->asJson) return Next::Stream;  // its header comes with its answer: answerLater
  head(200, out);
  field("Content-Type", kEvents, out);
  field("Cache-Control", "no-cache, no-transform", out);
  if (open_->session->stateless()) {
    // Nothing to resume, so no session id; and no proxy should hold events back.
    field("X-Accel-Buffering", "no", out);
  } else {
    field("Mcp-Session-Id", open_->session->id, out);
  }
  if (chunked() && !open_->keepAlive) field("Connection", "close", out);
  if (chunked()) field("Transfer-Encoding", "chunked", out);
  out += "\r\n";
  return Next::Stream;
}

void Exchange::answerLater(std::string_view body, std::optional<std::int64_t> errorCode, std::string& out,
                           const json::Lazy* lazy) const {
  int status = modernStatus(errorCode);
  head(status, out);
  field("Content-Type", kJson, out);
  if (!lazy) {
    end(status, body, open_->keepAlive, out);
    return;
  }
  finishHead(version(), status, open_->keepAlive && current().keepAlive, lazy->size(), out);
}

void Exchange::releaseRequest() {
  origin_ = {};
  incoming_.reset();
  legacyRecord_.reset();
}

void Exchange::streamEnded() {
  {
    Session& session = *open_->session;
    MutexLock lock(session.mu);
    // A modern request's stream that is still registered has not carried its answer: its client
    // closed it, which cancels the request. One that the session cut has lost its request.
    const std::string& key = open_->stream->key;
    std::shared_ptr<Checkup> record =
        session.stateless() && !key.empty() && session.server ? session.server->checkup() : nullptr;
    if (record && session.hasStream(key)) {
      record->closed(key);
    } else if (record && open_->stream->isCut()) {
      record->lost(key);
    }
    session.close(*open_->stream);
    // A modern request's session lives as long as its stream: a client that closes it early cancels
    // the request.
    if (session.stateless()) session.end();
  }
  open_.reset();
}

}  // namespace mcpdemo::http
