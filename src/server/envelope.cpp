// Envelopes: responses, errors, notifications and requests, each written in one place.
#include "server/envelope.hpp"

#include <memory>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/identity.hpp"

namespace mcpdemo {

namespace {

// Writes a modern result: the result with "_meta" (the server's identity) and "resultType"
// ("complete" unless the result names its own). A result written by a tool as text gets the two
// members spliced around its own: its member names all sort between "_meta" and "resultType".
void writeModernResult(std::string& line, json::Value result) {
  if (result.kind() == json::Value::Kind::Encoded && result.text().size() >= 2 && result.text().front() == '{') {
    std::string_view members = std::string_view(result.text()).substr(1, result.text().size() - 2);
    line += R"({"_meta":)";
    line += resultMeta();
    if (!members.empty()) line += ',';
    line += members;
    line += R"(,"resultType":"complete"})";
    return;
  }
  if (!result.find("resultType")) result.set("resultType", json::Value::string("complete"));
  result.set("_meta", json::Value::encoded(resultMeta()));
  json::write(line, result);
}

// An error response up to its message, and after it. A modern error whose request had no id
// goes without one.
void errorHead(std::string& line, const RpcError& error) {
  line += R"({"error":{"code":)";
  line += std::to_string(error.code);
  if (!error.data.empty()) {
    line += R"(,"data":)";
    line += error.data;
  }
  line += R"(,"message":)";
}
void errorTail(std::string& line, json::Valid id, Era era) {
  line += '}';
  if (era == Era::Legacy || json::kindOf(id) != json::Value::Kind::Null) {
    line += R"(,"id":)";
    json::writeRaw(line, id);
  }
  line += R"(,"jsonrpc":"2.0"})";
}

}  // namespace

std::string errorLine(json::Valid id, const RpcError& error, Era era) {
  std::string line;
  line.reserve(128);
  errorHead(line, error);
  json::writeString(line, error.message);
  errorTail(line, id, era);
  return line;
}

json::Lazy lazyErrorLine(json::Valid id, const RpcError& error, Era era) {
  std::string head, tail = "\"";
  errorHead(head, error);
  head += '"';
  errorTail(tail, id, era);
  json::Lazy line;
  line.text(std::move(head)).escaped(std::make_shared<const std::string>(error.message)).text(std::move(tail));
  return line;
}

std::string responseLine(json::Valid id, Answer&& answer, Era era) {
  // Every response passes here, so its envelope is written directly rather than built as a Value:
  // the members in sorted order, "error" or "result" around "id" and "jsonrpc".
  if (!answer) return errorLine(id, answer.error(), era);
  // Made whole here: the transport wants the line as one text.
  if (const json::Lazy* lazy = answer->lazyText()) *answer = json::Value::encoded(lazy->whole());
  std::string line;
  // Room for the envelope and a result written already (a tool's, mostly), in one allocation.
  std::size_t known = answer->kind() == json::Value::Kind::Encoded ? answer->text().size() : 0;
  line.reserve(128 + id.text().size() + known + (era == Era::Modern ? resultMeta().size() : 0));
  line += R"({"id":)";
  json::writeRaw(line, id);
  line += R"(,"jsonrpc":"2.0","result":)";
  if (era == Era::Modern) {
    writeModernResult(line, std::move(*answer));
  } else {
    json::write(line, *answer);
  }
  line += '}';
  return line;
}

json::Lazy lazyResponseLine(json::Valid id, const json::Lazy& result, Era era) {
  std::string head = R"({"id":)";
  json::writeRaw(head, id);
  head += R"(,"jsonrpc":"2.0","result":)";
  json::Lazy line;
  if (era == Era::Modern) {
    // As writeModernResult splices an encoded result.
    head += R"({"_meta":)";
    head += resultMeta();
    head += ',';
    line.text(std::move(head)).append(result.trimmed(1, 1)).text(R"(,"resultType":"complete"}})");
  } else {
    line.text(std::move(head)).append(result).text("}");
  }
  return line;
}

namespace {
constexpr std::string_view kSubscriptionID = R"("io.modelcontextprotocol/subscriptionId":)";
}  // namespace

std::string subscriptionNotification(std::string_view method, std::string_view written, std::string_view members) {
  std::string line;
  line.reserve(96 + method.size() + written.size() + members.size());
  line += R"({"jsonrpc":"2.0","method":)";
  json::writeString(line, method);
  line += R"(,"params":{"_meta":{)";
  line += kSubscriptionID;
  line += written;
  line += '}';
  if (!members.empty()) {
    line += ',';
    line += members;
  }
  line += "}}";
  return line;
}

std::string subscriptionEndLine(std::string_view written) {
  // The server's identity and the subscription's id, in the order of their names.
  std::string_view identity = resultMeta();
  std::string line;
  line += R"({"id":)";
  line += written;
  line += R"(,"jsonrpc":"2.0","result":{"_meta":)";
  line += identity.substr(0, identity.size() - 1);
  line += ',';
  line += kSubscriptionID;
  line += written;
  line += R"(},"resultType":"complete"}})";
  return line;
}

json::Value methodMessage(std::string_view method, json::Value params) {
  return json::Value::object()
      .set("jsonrpc", json::Value::string("2.0"))
      .set("method", json::Value::string(std::string(method)))
      .set("params", std::move(params));
}

}  // namespace mcpdemo
