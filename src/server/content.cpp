// Content items.
#include "server/content.hpp"

#include "json/writer.hpp"

namespace mcpdemo {

void appendTextContent(std::string& out, std::string_view text) {
  out += R"({"text":)";
  json::writeString(out, text);
  out += R"(,"type":"text"})";
}

void appendImageContent(std::string& out, std::string_view base64, std::string_view mimeType) {
  out += R"({"data":")";
  // Copied unescaped between quotes that the literals supply; a quote or backslash in it would
  // break the JSON.
  out += base64;
  out += R"(","mimeType":)";
  json::writeString(out, mimeType);
  out += R"(,"type":"image"})";
}

json::Value textContent(std::string_view text) {
  std::string out;
  // Member names, punctuation and quotes take 25 bytes, which leaves 7 for escapes before the
  // string must grow.
  out.reserve(32 + text.size());
  appendTextContent(out, text);
  return json::Value::encoded(std::move(out));
}

}  // namespace mcpdemo
