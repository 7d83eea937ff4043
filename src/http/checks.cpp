// Host, Origin, Accept and revision checks.
#include "http/checks.hpp"

#include <algorithm>
#include <array>

#include "server/revisions.hpp"

namespace mcpdemo::http {

namespace {

// ASCII only, as HTTP's names and media types are; the C library's tolower would consult the locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lowerASCII);
  return out;
}

// A port as an authority may carry it: digits only, maybe none at all.
bool isPort(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The comparison is exact, so the name must come from hostName, which lower-cases it and keeps the
// brackets of IPv6.
bool isLoopbackName(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "[::1]"; }

// An empty name, which hostName gives for a missing or malformed address, counts as a wildcard, so
// such a listen address admits no host of its own.
bool isWildcard(std::string_view name) { return name.empty() || name == "0.0.0.0" || name == "[::]"; }

// The authority of an origin ("http://localhost:3000" gives "localhost:3000"), or empty when the
// text is not an http or https origin.
std::string_view authorityOf(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && equalNoCase(origin.substr(0, scheme.size()), scheme)) {
      std::string_view rest = origin.substr(scheme.size());
      if (rest.find_first_of("/?#@") != std::string_view::npos) return {};
      return rest;
    }
  }
  return {};
}

}  // namespace

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Clients mostly write names and media types as we compare them: equal bytes skip the folding.
  if (a == b) return true;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool mediaTypeIs(std::string_view value, std::string_view type) {
  // Without a semicolon find gives npos and substr takes the whole value; "application/json;
  // charset=utf-8" is cut to "application/json".
  return equalNoCase(trimOws(value.substr(0, value.find(';'))), type);
}

std::string hostName(std::string_view authority) {
  authority = trimOws(authority);
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket, where nothing but ":" and digits may follow.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && isPort(rest.substr(1)))) return {};
    return lower(authority.substr(0, close + 1));
  }
  // The first colon must begin the port. In an unbracketed "::1" the rest after it is ":1", which
  // is no port, so the result is empty.
  std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && !isPort(authority.substr(colon + 1))) return {};
  return lower(authority.substr(0, colon));
}

bool hostAllowed(std::string_view host, const Admission& admission) {
  std::string name = hostName(host);
  if (name.empty()) return false;
  if (isLoopbackName(name)) return true;
  std::string listen = hostName(admission.listenHost);
  if (!isWildcard(listen) && name == listen) return true;
  return std::ranges::any_of(admission.origins, [&](const std::string& origin) {
    std::string_view authority = authorityOf(origin);
    return !authority.empty() && hostName(authority) == name;
  });
}

bool originAllowed(std::string_view origin, const Admission& admission) {
  origin = trimOws(origin);
  // A listed origin must match whole, its port included, though not in case. Only loopback
  // origins, below, pass with any port.
  if (std::ranges::any_of(admission.origins, [&](const std::string& o) { return equalNoCase(o, origin); })) return true;
  std::string_view authority = authorityOf(origin);
  return !authority.empty() && isLoopbackName(hostName(authority));
}

bool accepts(std::string_view accept, std::string_view mediaType) {
  if (trimOws(accept).empty()) return true;
  std::string_view type = mediaType.substr(0, mediaType.find('/'));
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    // The rest of the list is set aside before the item is judged, so that the `continue` below
    // still moves on to the next item.
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);

    std::size_t semicolon = item.find(';');
    std::string_view range = trimOws(item.substr(0, semicolon));
    bool zero = false;
    // Each turn cuts one parameter off the item. Those other than q are passed over, and if q is
    // repeated the last one counts.
    while (semicolon != std::string_view::npos) {
      item = item.substr(semicolon + 1);
      semicolon = item.find(';');
      std::string_view param = trimOws(item.substr(0, semicolon));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = trimOws(param.substr(2));
        // A weight is zero when it holds nothing but zeros and dots: "0.000" is, "0.5" is not
        // because of its 5. An empty weight does not count as zero.
        zero = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (zero) continue;
    if (range == "*/*" || equalNoCase(range, mediaType)) return true;
    if (range.size() == type.size() + 2 && equalNoCase(range.substr(0, type.size()), type) &&
        range.substr(type.size()) == "/*")
      return true;
  }
  return false;
}

// Only the spaces and tabs around the revision are ignored; the rest must equal a listed one byte
// for byte.
bool knownRevision(std::string_view revision, std::span<const std::string_view> revisions) {
  return std::ranges::find(revisions, trimOws(revision)) != revisions.end();
}

// What the client accepts matters only for an outcome of Answered: an invalid message is answered
// in JSON and a started or held request as a stream, whatever the Accept header said.
PostAnswer postAnswer(Outcome::Kind outcome, bool acceptsJson) {
  switch (outcome) {
    case Outcome::Kind::Skipped:
    case Outcome::Kind::Notification:
    case Outcome::Kind::Response: return PostAnswer::Accepted;
    case Outcome::Kind::Invalid: return PostAnswer::Invalid;
    // A client that takes only events gets even an answer given at once as a stream.
    case Outcome::Kind::Answered: return acceptsJson ? PostAnswer::Json : PostAnswer::Stream;
    case Outcome::Kind::Started:
    case Outcome::Kind::Held: return PostAnswer::Stream;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return PostAnswer::Invalid;
}

// Json and Stream share status 200; mediaTypeOf is what tells them apart.
int statusOf(PostAnswer answer) {
  switch (answer) {
    case PostAnswer::Accepted: return 202;
    case PostAnswer::Invalid: return 400;
    case PostAnswer::Json:
    case PostAnswer::Stream: return 200;
  }
  return 500;
}

std::string_view mediaTypeOf(PostAnswer answer) {
  switch (answer) {
    case PostAnswer::Accepted: return {};
    case PostAnswer::Json:
    case PostAnswer::Invalid: return kJson;
    case PostAnswer::Stream: return kEvents;
  }
  return {};
}

}  // namespace mcpdemo::http
