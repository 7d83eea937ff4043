// Intake: each line read once, into the Inbound that the Server and the transports act on.
#include "server/intake.hpp"

#include <array>
#include <utility>

#include "server/text.hpp"

namespace mcpdemo {

std::optional<Message> decodeMessage(json::Valid text, const json::Index* index) {
  static constexpr std::array<std::string_view, 3> kFields = {"id", "method", "params"};
  Message m;
  auto assign = [&](std::size_t field, json::Valid raw) {
    switch (field) {
      case 0:
        m.id = raw;
        return true;
      case 1:
        switch (json::kindOf(raw)) {
          case json::Value::Kind::Null:
            m.method.reset();
            return true;
          case json::Value::Kind::String:
            m.method = json::decodeString(raw.text());
            return true;
          default:
            return false;
        }
      default:
        m.params = raw;
        return true;
    }
  };
  if (!json::decodeRecord(text, kFields, assign, index)) return std::nullopt;
  return m;
}

std::optional<json::Valid> decodeObject(std::optional<json::Valid> params) {
  if (!params) return json::Valid::emptyObject();
  switch (json::kindOf(*params)) {
    case json::Value::Kind::Null: return json::Valid::emptyObject();
    case json::Value::Kind::Object: return params;
    default: return std::nullopt;
  }
}

bool validInputResponses(json::Valid responses) {
  if (json::kindOf(responses) != json::Value::Kind::Object) return false;
  json::MemberReader members(responses);
  while (members.next())
    if (json::kindOf(members.value()) != json::Value::Kind::Object) return false;
  return true;
}

namespace {

// The members of a request's _meta that the core reads.
struct MetaMembers {
  std::optional<json::Valid> version, capabilities, level, progressToken, clientInfo;
};

constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kLogLevelKey = "io.modelcontextprotocol/logLevel";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";

// One walk over _meta picks out the five members; of repeated names the last one counts.
MetaMembers metaMembers(std::optional<json::Valid> meta, const json::Index& index) {
  MetaMembers found;
  if (!meta) return found;
  json::MemberReader members(*meta, &index);
  while (members.next()) {
    if (members.is(revisionMetaKey)) found.version = members.value();
    else if (members.is(kCapabilitiesKey)) found.capabilities = members.value();
    else if (members.is(kLogLevelKey)) found.level = members.value();
    else if (members.is("progressToken")) found.progressToken = members.value();
    else if (members.is(kClientInfoKey)) found.clientInfo = members.value();
  }
  return found;
}

// The Context that a modern request's _meta asks for, or the error that answers it.
std::expected<Context, RpcError> contextOf(const MetaMembers& meta) {
  if (!meta.version) return std::unexpected(errors::missingMeta(revisionMetaKey));
  if (json::kindOf(*meta.version) != json::Value::Kind::String)
    return std::unexpected(errors::badMeta(revisionMetaKey, "a string"));
  std::string requested = json::decodeString(meta.version->text());
  if (requested != modernRevision) return std::unexpected(errors::unsupportedRevision(requested));
  if (!meta.capabilities) return std::unexpected(errors::missingMeta(kCapabilitiesKey));
  if (json::kindOf(*meta.capabilities) != json::Value::Kind::Object)
    return std::unexpected(errors::badMeta(kCapabilitiesKey, "an object"));
  Context context{Era::Modern, std::nullopt, capabilitiesOf(*meta.capabilities)};
  std::optional<json::Valid> extensions = json::findObject(*meta.capabilities, "extensions");
  context.tasks = extensions && json::findObject(*extensions, kTasksExtension);
  if (meta.level) {
    std::optional<std::string> name = json::kindOf(*meta.level) == json::Value::Kind::String
                                          ? std::optional(json::decodeString(meta.level->text()))
                                          : std::nullopt;
    context.logLevel = name ? logLevelNamed(*name) : std::nullopt;
    if (!context.logLevel) return std::unexpected(errors::badMeta(kLogLevelKey, "a log level"));
  }
  return context;
}

// Reads the params of a request from the line's index: finds its _meta (of repeated names the last
// one counts, and a _meta that is no object counts as absent), its progress token and the member
// that names what it acts on. Then decides its era: modern when its _meta carries a field that only
// modern requests carry, and must (the revision, the client's capabilities), or when the transport
// or the method says so. A modern one gets its _meta and the Context it asks for, or the error
// for the field it lacks.
void readParams(Inbound& in, bool modern) {
  const Message& msg = in.msg;
  std::string_view naming = in.method ? in.method->named : std::string_view();
  std::optional<json::Valid> meta, named;
  if (msg.params) {
    json::MemberReader members(*msg.params, &in.index);
    while (members.next()) {
      json::Valid value = members.value();
      if (members.is("_meta")) meta = json::kindOf(value) == json::Value::Kind::Object ? std::optional(value) : std::nullopt;
      else if (!naming.empty() && members.is(naming)) named = value;
      else if (members.is("cursor")) in.members.cursor = value;
      else if (members.is("inputResponses")) in.members.inputResponses = value;
      else if (members.is("requestState")) in.members.requestState = value;
    }
  }
  MetaMembers found = metaMembers(meta, in.index);
  if (found.progressToken && json::kindOf(*found.progressToken) != json::Value::Kind::Null)
    in.progressToken = found.progressToken;
  in.named = named;
  bool discovers = in.method && in.method->role == Role::Discovers;
  if (!modern && !found.version && !found.capabilities && !discovers) return;
  in.era = Era::Modern;
  in.meta = meta;
  in.members.revision = found.version;
  in.members.capabilities = found.capabilities;
  in.members.clientInfo = found.clientInfo;
  in.members.logLevel = found.level;
  in.context = contextOf(found);
}

}  // namespace

Inbound readMessage(std::string_view line, bool modern) {
  using enum Inbound::Kind;
  // One Inbound, returned from every branch: it is made in place, not moved (its index is large).
  Inbound in;
  // What holds no message is answered in the era the transport knows the line to be of; a
  // message's own era is decided below, from what it is.
  if (modern) in.era = Era::Modern;
  in.text = trimUnicodeSpace(line);
  if (in.text.empty()) return in;
  in.kind = Invalid;
  // Validation indexes the line, so that its members (its own, its params', their _meta's, a tool's
  // arguments) are read again without a walk.
  std::optional<json::Valid> valid = json::validate(in.text, &in.index);
  if (!valid) return in;
  in.isJson = true;
  std::optional<Message> msg = decodeMessage(*valid, &in.index);
  if (!msg) return in;
  in.msg = std::move(*msg);
  in.whole = valid;
  in.era = Era::Legacy;
  in.kind = !in.msg.method ? Response
            : !in.msg.id || json::kindOf(*in.msg.id) == json::Value::Kind::Null ? Notification
                                                                                : Request;
  if (in.kind == Response) return in;
  in.method = findMethod(*in.msg.method);
  if (in.kind == Request) readParams(in, modern);
  if (in.method && serves(in.method->served, in.era) && isNotification(in.method->role) == (in.kind == Notification))
    in.role = in.method->role;
  return in;
}

Capabilities capabilitiesOf(json::Valid declared) {
  Capabilities c;
  c.roots = json::findObject(declared, "roots").has_value();
  c.sampling = json::findObject(declared, "sampling").has_value();
  if (std::optional<json::Valid> elicitation = json::findObject(declared, "elicitation")) {
    c.elicitationForm = json::findObject(*elicitation, "form").has_value();
    c.elicitationUrl = json::findObject(*elicitation, "url").has_value();
    if (!c.elicitationForm && !c.elicitationUrl) c.elicitationForm = true;
  }
  return c;
}

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"debug", "info",     "notice", "warning",
                                                             "error", "critical", "alert",  "emergency"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<LogLevel>(i);
  return std::nullopt;
}

}  // namespace mcpdemo
