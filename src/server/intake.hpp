// Intake: what a line of input holds, decided once. readMessage trims, validates and decodes a line,
// decides the era of a request, and reads what a modern request's _meta asks for (its Context). The
// Server (server.hpp) and the transports act on the Inbound it returns; nothing after it reads the
// message's envelope again.
//
// Pure functions and plain data; any task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "server/method_table.hpp"
#include "server/revisions.hpp"
#include "server/rpc_error.hpp"

namespace mcpdemo {

// A JSON-RPC message: its members "id", "method" and "params", viewing the line being handled.
struct Message {
  std::optional<json::Valid> id;
  std::optional<std::string> method;
  std::optional<json::Valid> params;
};

// Decodes a valid JSON text into a Message; fails when it is not an object (or null), or when its
// "method" is neither a string nor null. With the text's `index`, its members are not walked again.
std::optional<Message> decodeMessage(json::Valid text, const json::Index* index = nullptr);

// The params of a request as a generic object: absent or null params give an empty object; anything
// but an object fails.
std::optional<json::Valid> decodeObject(std::optional<json::Valid> params);

// Whether `responses` is what a modern retry's or a tasks/update's inputResponses must be: an object
// whose members are objects (each the client's result for one input request).
bool validInputResponses(json::Valid responses);

// The log levels, lowest first.
enum class LogLevel : unsigned char { debug, info, notice, warning, error, critical, alert, emergency };

// The level that `name` names; nothing for any other text.
std::optional<LogLevel> logLevelNamed(std::string_view name);

// The Tasks extension's name, as a client declares it among its capabilities' extensions.
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";

// What differs by era, decided once for each request (readMessage, and Server::handle for what the
// call may do) and handed to the layers above with it; nothing below asks the message again.
//
//                     legacy                               modern
//   result            as the method made it                + "resultType", and the server's
//                                                            identity in "_meta"
//   lists, reads      as made                              + "ttlMs" and "cacheScope"
//   methods           initialize, ping, logging/setLevel   server/discover
//   unknown resource  -32002                               -32602, the uri in "data"
//   bad arguments     -32602                               a tool result with isError true
//   log messages      always                               only at or above the request's logLevel
//   asking the client a request, answered within 10 s      an input_required result; the retry
//                                                          carries the answer in inputResponses
//   cancellation      dropped                              ends the call; nothing more written
//   subscriptions     resources/subscribe (a catalogue     subscriptions/listen: acknowledged
//                     that changes); list changes to       with what its filter asks and the
//                     every client after its handshake     catalogue can change, then held
// The client capabilities that let the server ask the client something: what a modern request
// declared in its _meta, and what a tool needs of them.
struct Capabilities {
  bool roots = false;
  bool elicitationForm = false;  // "elicitation": {} declares form mode alone
  bool elicitationUrl = false;
  bool sampling = false;

  // The first capability of `needed` that this one lacks, as its name and the JSON object it
  // holds ({"url":{}} for URL elicitation); nothing when it has all.
  struct Lack {
    std::string_view name;
    std::string_view holds = "{}";
  };
  std::optional<Lack> lacking(const Capabilities& needed) const {
    if (needed.roots && !roots) return Lack{"roots"};
    if (needed.elicitationForm && !elicitationForm) return Lack{"elicitation"};
    if (needed.elicitationUrl && !elicitationUrl) return Lack{"elicitation", R"({"url":{}})"};
    if (needed.sampling && !sampling) return Lack{"sampling"};
    return std::nullopt;
  }
};

// What a client's capabilities object (a modern request's, or a legacy initialize's) lets the server
// ask. An elicitation object that names neither mode declares form mode.
Capabilities capabilitiesOf(json::Valid declared);

struct Context {
  Era era = Era::Legacy;
  // The lowest level of log notification the request wants; none for none.
  std::optional<LogLevel> logLevel = LogLevel::debug;
  // Modern: what the client declared it can be asked.
  Capabilities capabilities = {};
  // Modern: the client declared the Tasks extension (tasks.hpp).
  bool tasks = false;
  // A tools/call may run its tool on the reading task up to the tool's first pause
  // (ServerOptions::modernCallsAtOnce).
  bool atOnce = false;

  bool logs(LogLevel level) const { return logLevel && level >= *logLevel; }
};

// What a line of input holds, decided once: trimmed, validated and decoded. It views the line,
// which must outlive it. A transport that must decide something before the message is handled
// (which session, whether to take it now) reads it with readMessage and hands it to Server::handle.
struct Inbound {
  enum class Kind {
    Blank,         // nothing but white space
    Invalid,       // not JSON, or JSON that is not an object (a batch, a string, ...)
    Notification,  // a method without an id, or with a null id
    Response,      // no method: the client's answer to a request of the server
    Request,       // a method and an id
  };
  Kind kind = Kind::Blank;
  bool isJson = false;    // for Invalid: valid JSON, only not a message
  std::string_view text;  // the line without the white space around it
  // For Notification, Response and Request: the message, a view of text.
  std::optional<json::Valid> whole = std::nullopt;
  Message msg;            // for Notification, Response and Request
  // For Notification and Request: the row of its method in the method table; nothing for a method
  // the server does not know.
  const MethodRow* method = nullptr;
  // For a Request: Modern when its params._meta carries either field that every modern request
  // must (the protocol revision or the client's capabilities, whatever they hold), when it is
  // server/discover, or when the transport says so (readMessage's `modern`); Legacy otherwise. For
  // Blank and Invalid: Modern when the transport says so, which the error's envelope follows.
  // Everything else is Legacy. Decided here once: Server::handle and the layers above take it from
  // here.
  Era era = Era::Legacy;
  // For a modern Request: its params._meta, when that is an object, and what it says, read once:
  // the Context it is served in (the revision, which must be the modern one, the client's
  // capabilities and the optional log level), or the error that answers it.
  std::optional<json::Valid> meta = std::nullopt;
  std::expected<Context, RpcError> context = Context{};
  // For a Request of a method that names what it acts on (MethodRow::named): that member of its
  // params, whatever its kind, when there is one.
  std::optional<json::Valid> named = std::nullopt;
  // What the message means to the core and its transport: its method's role, when its era serves
  // the method and it is of the kind the method is (a request, a notification); Role::Plain
  // otherwise. A transport never reads a method name.
  Role role = Role::Plain;
  // What validation saw of the line: any object of the message (its params, their arguments) is
  // read again from it without a walk, with json::MemberReader(object, &index).
  json::Index index = {};
  // For a Request: the progress token of its params._meta, unless absent or null.
  std::optional<json::Valid> progressToken = std::nullopt;
  // For a Request, what the check-up (checkup.hpp) reads of it, found in the same walks, as given
  // (whatever their kind): of its params, the cursor, inputResponses and requestState; of a modern
  // one's _meta, the revision, the client's capabilities and info, and the log level.
  struct Members {
    std::optional<json::Valid> cursor, inputResponses, requestState;
    std::optional<json::Valid> revision, capabilities, clientInfo, logLevel;
  };
  Members members = {};
};

// Reads one line of input (line feed included, if any); white space around it is trimmed first
// (see trimUnicodeSpace). Pure, any task.
// `modern`: the transport knows the message to be modern whatever its body holds (HTTP: its
// MCP-Protocol-Version header names the modern revision), so that a request whose _meta lacks the
// revision is answered as a modern request that lacks it, and a body that holds no request is
// answered as the modern era answers it.
Inbound readMessage(std::string_view line, bool modern = false);

}  // namespace mcpdemo
