// One connection's HTTP/1.1, without its socket: requests are read from bytes with Beast's parser,
// checked, handed to the sessions, and answered into bytes. The connection (connection.cpp) only
// moves bytes and keeps deadlines, and its event writer (event_writer.cpp) writes the streams; the
// fuzz target drives this directly.
//
// An Exchange is used on one thread at a time; it takes the hub's lock to look a session up, and
// the session's lock around its work with it.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/checks.hpp"
#include "http/hub.hpp"
#include "http/refusal.hpp"
#include "http/request.hpp"

namespace mcpdemo::http {

// What the connection does once it has written what read() answered.
enum class Next {
  Read,    // read more bytes (or, if something was answered, offer what is left first)
  Close,   // close the connection
  Linger,  // close it while dropping what the client still sends: the refusal must not be reset away
  Stream,  // write the event stream that the last request opened, then go on as stream() says
};

// An event stream that a request opened, for its writer.
struct OpenStream {
  std::shared_ptr<Session> session;
  std::shared_ptr<Stream> stream;
  bool keepAlive = true;  // the connection serves further requests once the stream has ended
  Awaited awaited;        // when the stream carries an answer, which the drain waits for
};

class Exchange {
 public:
  // `executor`: that of the io context the connection runs on.
  Exchange(Hub& hub, const Admission& admission, asio::io_context::executor_type executor);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Reads the requests at the front of `in` and appends their answers to `out`, taking what it has
  // read off `in`, until it needs more bytes, has answered a batch, or the connection changes course.
  Next read(std::string_view& in, std::string& out);

  // The answer to a connection beyond the server's cap: 503, and the connection closes.
  static void refuseConnection(std::string& out);

  // A request has been begun and not yet read whole.
  bool reading() const { return incoming_ && incoming_->parser; }

  // The stream that the last Next::Stream opened, until streamEnded().
  OpenStream& stream() { return *open_; }
  // The answer of a stream asJson, whose text (the response) is `body` and whose error, if it is
  // one, has `errorCode`, once the stream has ended. With `lazy`, the body is that text instead,
  // which the writer makes after the header.
  void answerLater(std::string_view body, std::optional<std::int64_t> errorCode, std::string& out,
                   const json::Lazy* lazy = nullptr) const;
  // Lets go of what the request that opened an event stream held, which the stream needs no more
  // (not for one asJson, whose answer's header is made from the request): the request's buffers,
  // and the connection's hold on its client's check-up record, which the board keeps (a bounded
  // number of them) and the next request takes again from its session. An open stream holds only
  // what it writes.
  void releaseRequest();
  // The writer is done with the stream (whether it ended or its connection broke): it is forgotten.
  void streamEnded();

 private:
  Next broken(const boost::system::error_code& ec, std::string& out);
  Next answer(std::string& out);

  Next post(std::string& out);
  // A POST of a modern request, served by the connection's stateless session (Hub::stateless),
  // under that session's lock, as any other.
  Next postModern(const Inbound& in, std::optional<std::string_view> revision, std::string& out);
  Next get(std::string& out);
  Next remove(std::string& out);
  Next preflight(std::string& out);
  // Refuses the request being answered: with `modernID`, a modern request whose body has been read
  // (answered with its id); otherwise one of the era its MCP-Protocol-Version header names, whose
  // id is not known.
  Next refuse(Refusal refusal, std::string& out, bool keepAlive = true, std::optional<json::Valid> modernID = {});
  Next reply(int status, std::string_view mediaType, std::string_view body, const Session* session, std::string& out);
  // Hands `in` to the session's Server, with the call's grant, if any, for its responder, and the
  // checks found kept in it for the check-up, with the record watched, which the connection holds
  // (legacyRecord_, modernClient_); an answer given at once comes back in the Outcome.
  Outcome handle(const std::shared_ptr<Session>& session, const Inbound& in, std::optional<Grant> held, Checks kept,
                 Checkup* watching)
      REQUIRES(session->mu);
  // The request that `outcome` says goes on gets a stream of its own (its response alone when
  // `asJson`), held next; a response given at once starts it. False when memory ran out as that
  // response was delivered: the session has ended, and the caller drops it from the table.
  bool goOn(const std::shared_ptr<Session>& session, Outcome outcome, bool asJson) REQUIRES(session->mu);
  // Takes `stream` as the one to write next, before it is registered in its session: from then on,
  // whatever throws, streamEnded() unregisters it (at the latest when the exchange goes). `answers`:
  // it carries an answer, which the drain waits for.
  void hold(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream, bool answers);
  // The header of the stream held; its events, the first included, come from the stream.
  Next openStream(std::string& out);
  // Whether the answer's body can be framed in chunks: not for HTTP/1.0, where a stream is the rest
  // of the connection, which its end closes.
  bool chunked() const { return current().version >= 11; }
  // The session that the request names, or the refusal that answers it; with the hub's lock held.
  // `beyond`: the request is more than initialize and the initialized notification.
  std::shared_ptr<Session> sessionOf(std::optional<Refusal>& refusal, bool beyond) REQUIRES(hub_.mu);

  // What the request's Accept takes, read once for its answer and for the check-up's verdict on it.
  struct Takes {
    bool json = false, events = false;
  };

  // GET /checkup (the page) or /checkup.json (`asJson`).
  Next checkup(bool asJson, std::string& out);
  // The check-up of a legacy request of `session`: the record of a new session (`opens`), or the
  // session's id carried as it must be. Returns the checks kept, to be recorded with the message.
  Checks watchLegacy(const std::shared_ptr<Session>& session, bool opens, Takes takes) REQUIRES(session->mu);
  // The check-up of a legacy request refused before any session's Server read it: the rule that
  // its refusal shows broken, for the record of the session it names, or of this connection's last
  // session when it names none.
  void watchRefused(Refusal refusal);
  // Judges the Accept field of a POST or GET (which takes `takes`; a GET's JSON is not asked) for
  // `record`: kept, it joins `kept`, recorded with the message; broken, it is recorded at once,
  // with its evidence (and `refusal`, what answered the request, when it was refused).
  void judgeAccept(Checkup& record, Checks& kept, Takes takes, std::optional<Refusal> refusal = {}) const;
  // The evidence of the request being answered: its method and target with `detail` (a field it
  // sent or lacked), its body, and the refusal that answered it, if any.
  std::string shown(std::string_view detail, std::optional<Refusal> refusal = {}) const;

  // The era that the request's MCP-Protocol-Version header names: modern for the modern revision,
  // legacy for anything else or none.
  Era headerEra() const;
  // The HTTP version of the answers: the request's, or 1.1 when its request line could not be read.
  int version() const { return current().version ? current().version : 11; }
  // The request being read or answered.
  const Request& current() const { return incoming_->request; }
  // The status line, and the CORS fields when the request came from an admitted origin.
  void head(int status, std::string& out) const;
  // The connection's field, the length (but for 204), the end of the header and the body (but for
  // HEAD). Whether the connection goes on after the answer.
  Next end(int status, std::string_view body, bool keepAlive, std::string& out) const;

  Hub& hub_;
  const Admission& admission_;
  asio::io_context::executor_type executor_;  // of the connection's io context
  // The request being read or answered, and its parser while it is read (none between requests).
  // Made with the first request, and let go of while an event stream holds the connection
  // (releaseRequest), which may wait for long.
  struct Incoming {
    Request request;
    std::optional<RequestParser> parser;
  };
  std::unique_ptr<Incoming> incoming_;
  std::string_view origin_;         // the admitted Origin of the request being answered
  std::optional<std::string> allowedHost_;  // the Host field of the last request whose host was allowed
  std::optional<Clock::time_point> readAt_;  // when the bytes of the current read() came, once asked
  std::optional<OpenStream> open_;
  // The session that answers this connection's modern requests, none of whose calls runs: made for
  // the first, and handed to the stream of one that goes on.
  std::shared_ptr<Session> modern_;
  // The check-up records of the client of this connection's last legacy session and of its last
  // modern request: a message that names neither (no session id, no clientInfo) is its client's.
  std::shared_ptr<Checkup> legacyRecord_;
  ConnectionClient modernClient_;
  // The record of the session that this connection's last legacy request named and found ended
  // (404): its client's next request must be a new initialize.
  std::shared_ptr<Checkup> notFound_;
};

}  // namespace mcpdemo::http
