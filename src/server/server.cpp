// Message intake and replies: Handle classifies each line; send and reply are the only way out.
#include "server/server.hpp"

#include <algorithm>
#include <array>
#include <thread>

namespace {

// The length of the Unicode White_Space character that `s` starts with (or ends with, when
// `atEnd`), or 0. Covers U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t whiteSpaceLength(std::string_view s, bool atEnd) {
  auto take = [&](std::size_t n) { return atEnd ? s.substr(s.size() - n) : s.substr(0, n); };
  if (s.empty()) return 0;
  char c = atEnd ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2) {
    std::string_view two = take(2);
    if (two == "\xC2\x85" || two == "\xC2\xA0") return 2;
  }
  if (s.size() >= 3) {
    std::string_view three = take(3);
    if (three == "\xE1\x9A\x80" || three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9" ||
        three == "\xE2\x80\xAF" || three == "\xE2\x81\x9F" || three == "\xE3\x80\x80")
      return 3;
    auto last = static_cast<unsigned char>(three[2]);
    if (three.substr(0, 2) == "\xE2\x80" && last >= 0x80 && last <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = whiteSpaceLength(s, false)) s.remove_prefix(n);
  while (std::size_t n = whiteSpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::optional<message> decodeMessage(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kFields = {"id", "method", "params"};
  message m;
  bool ok = json::decodeRecord(text, kFields, [&](std::size_t field, std::string_view raw) {
    switch (field) {
      case 0:
        m.ID = raw;
        return true;
      case 1:
        if (raw == "null") {
          m.Method.reset();
          return true;
        }
        if (raw.front() != '"') return false;
        m.Method = json::decodeString(raw);
        return true;
      default:
        m.Params = raw;
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return m;
}

std::optional<json::Value> decodeObject(std::string_view raw) {
  if (raw.empty() || raw == "null") return json::Value::object();
  if (raw.front() != '{') return std::nullopt;
  return json::parse(raw);
}

Server::Server(Sink sink) : out(std::move(sink)), scheduler(std::max(2u, std::thread::hardware_concurrency()) - 1) {}

std::unique_ptr<Server> NewServer(Server::Sink out) {
  std::unique_ptr<Server> s(new Server(std::move(out)));
  s->loadTools();
  return s;
}

void Server::send(const json::Value& msg) { out(json::write(msg)); }

void Server::reply(std::string_view id, Answer answer) {
  // Every response passes here, so its envelope is written directly rather than built as a Value:
  // the members in sorted order, "error" or "result" around "id" and "jsonrpc".
  std::string line;
  line.reserve(128);
  if (answer) {
    line += R"({"id":)";
    json::writeRaw(line, id);
    line += R"(,"jsonrpc":"2.0","result":)";
    json::write(line, *answer);
  } else {
    line += R"({"error":{"code":)";
    line += std::to_string(answer.error().Code);
    line += R"(,"message":)";
    json::writeString(line, answer.error().Message);
    line += R"(},"id":)";
    json::writeRaw(line, id);
    line += R"(,"jsonrpc":"2.0")";
  }
  line += '}';
  out(line);
}

json::Value Server::outgoing(std::string_view method, json::Value params) {
  return json::Value::object()
      .set("jsonrpc", json::Value::string("2.0"))
      .set("method", json::Value::string(std::string(method)))
      .set("params", std::move(params));
}

void Server::notify(std::string_view method, json::Value params) { send(outgoing(method, std::move(params))); }

void Server::Handle(std::string_view line) {
  std::string_view text = trim(line);
  if (text.empty()) return;
  if (!json::valid(text)) return reply("null", std::unexpected(errors::parseError()));
  std::optional<message> msg = decodeMessage(text);
  if (!msg) return reply("null", std::unexpected(errors::notAnObject()));
  if (!msg->Method) return routeResponse(*msg, text);
  if (msg->ID.empty() || msg->ID == "null") return;  // a notification
  std::optional<json::Value> params = decodeObject(msg->Params);
  if (!params) return reply(msg->ID, std::unexpected(errors::paramsNotObject()));
  if (*msg->Method == "tools/call") return startToolCall(msg->ID, std::move(*params));
  reply(msg->ID, dispatch(*msg->Method, *params));
}
