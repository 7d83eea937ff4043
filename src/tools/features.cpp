// The tools of the features section.
#include "tools/features.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/content.hpp"
#include "server/text.hpp"
#include "tools/args.hpp"
#include "tools/base64.hpp"
#include "tools/png.hpp"

namespace mcpdemo::tools {

using json::Value;

namespace {

// The wait between two messages of withLogging and withProgress. Each sends three messages with
// two waits between them, so an undisturbed run takes at least 100 ms.
constexpr std::chrono::milliseconds kStep{50};

// {"content": items, "isError": false}
Value contentResult(Value items) {
  // The result comes back by value, so a caller can set further members on it, as structuredOutput
  // does with structuredContent.
  return Value::object().set("content", std::move(items)).set("isError", Value::boolean(false));
}

// A WAV file: 16 samples of 8-bit mono sound at 8000 Hz, a square wave, after the 44-byte RIFF
// header (all numbers little-endian).
std::string sampleSound() {
  constexpr std::uint32_t kSamples = 16, kRate = 8000;
  std::string wav;
  // Writes the lowest `bytes` bytes of n, least significant first: le(8000, 4) appends 40 1f 00 00
  // in hex. Higher bytes are dropped, so the width must fit the number.
  auto le = [&wav](std::uint32_t n, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((n >> (8 * i)) & 0xff);
  };
  wav += "RIFF";
  // The RIFF size counts what follows its own field: the 44-byte header less the first 8 bytes,
  // plus one byte per sample. With 16 samples that is 52, in a file of 60 bytes.
  le(36 + kSamples, 4);
  wav += "WAVEfmt ";
  le(16, 4);     // the size of the format chunk
  le(1, 2);      // PCM
  le(1, 2);      // one channel
  le(kRate, 4);  // samples per second
  // Equals the sample rate only because a frame is one byte; with more channels or wider samples,
  // this and the frame size below must change together.
  le(kRate, 4);  // bytes per second
  le(1, 2);      // bytes per frame
  le(8, 2);      // bits per sample
  wav += "data";
  le(kSamples, 4);
  // Unsigned 8-bit sound has its middle at 0x80, so 0xc0 and 0x40 lie equally far above and below
  // it. Two high samples then two low ones make a period of four: 2000 Hz at this rate, and four
  // periods in 16 samples.
  for (std::uint32_t i = 0; i < kSamples; ++i) wav += static_cast<char>(i % 4 < 2 ? 0xc0 : 0x40);
  return wav;
}

ToolResult simpleText() { return textResult("This is a simple text response for testing.", false); }

ToolResult imageContent() { return contentResult(Value::array().push(imageItem(samplePicture(), "image/png"))); }

ToolResult audioContent() {
  // Built on the first call and kept; the language makes this initialisation run once even when
  // several calls arrive together.
  static const std::string sound = base64Encode(sampleSound());
  return contentResult(Value::array().push(Value::object()
                                               .set("type", Value::string("audio"))
                                               .set("data", Value::string(sound))
                                               .set("mimeType", Value::string("audio/wav"))));
}

ToolResult embeddedResource() {
  return contentResult(Value::array().push(
      embeddedText("test://embedded-resource", "text/plain", "This is an embedded resource content.")));
}

ToolResult multipleContentTypes() {
  return contentResult(Value::array()
                           .push(textContent("Multiple content types test:"))
                           .push(imageItem(samplePicture(), "image/png"))
                           .push(embeddedText("test://mixed-content-resource", "application/json",
                                              R"({"test":"data","value":123})")));
}

// A link names the resource and describes it but carries none of its contents, unlike
// embeddedText: the client has to read the uri to get them.
Value resourceLink(std::string_view uri, std::string_view name, std::string_view mimeType, std::string_view description) {
  return Value::object()
      .set("type", Value::string("resource_link"))
      .set("uri", Value::string(std::string(uri)))
      .set("name", Value::string(std::string(name)))
      .set("mimeType", Value::string(std::string(mimeType)))
      .set("description", Value::string(std::string(description)));
}

ToolResult resourceLinks() {
  return contentResult(Value::array()
                           .push(textContent("Two resources to read:"))
                           .push(resourceLink("test://static-text", "static-text", "text/plain", "A fixed text resource."))
                           .push(resourceLink("test://template/7/data", "template-data", "application/json",
                                              "The template's document for id 7.")));
}

// Text items annotated with their audience, priority and last change.
ToolResult contentAnnotations() {
  // The priority is passed as decimal text, so 0.2 reaches the result without a conversion through
  // a double. The audience is a single name here, yet is wrapped in an array.
  auto annotated = [](std::string_view text, std::string_view audience, std::string_view priority) {
    return Value::object()
        .set("type", Value::string("text"))
        .set("text", Value::string(std::string(text)))
        .set("annotations", Value::object()
                                .set("audience", Value::array().push(Value::string(std::string(audience))))
                                .set("priority", Value::number(std::string(priority)))
                                .set("lastModified", Value::string("2025-01-01T00:00:00Z")));
  };
  return contentResult(Value::array()
                           .push(annotated("For the user: the first item.", "user", "1"))
                           .push(annotated("For the assistant: the second item.", "assistant", "0.2")));
}

// The same weather for every city: structuredContent, and its JSON text as the text content for
// clients that do not read structured results.
ToolResult structuredOutput(json::Valid args) {
  // The default stands only when the member is absent. Presence is tested first because a city
  // that is given but that argString rejects must end the call with its error, not fall back to
  // Oslo.
  std::string city = "Oslo";
  if (json::find(args, "city")) {
    auto given = argString(args, "city");
    if (!given) return std::unexpected(given.error());
    city = std::move(*given);
  }
  Value weather = Value::object()
                      .set("city", Value::string(std::move(city)))
                      .set("temperature", Value::number("22.5"))
                      .set("conditions", Value::string("Partly cloudy"))
                      .set("humidity", Value::integer(65));
  // The text must be made before `weather` is moved into structuredContent below. Both forms come
  // from the one value, so they cannot disagree.
  std::string text = json::write(weather);
  return contentResult(Value::array().push(textContent(text))).set("structuredContent", std::move(weather));
}

// Three log notifications at info, a step apart: only when the request's level lets them through
// (a modern request without a logLevel gets none).
Task<ToolResult> withLogging(const ToolCall& call) {
  // Static, so the table stays out of the coroutine's frame, which lives on through the pauses.
  static constexpr std::array<std::string_view, 3> kLines = {"Tool execution started", "Tool processing data",
                                                             "Tool execution completed"};
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    // The first line goes out at once, as i is 0 and the pause is skipped. A pause that returns
    // true was cut short, and the lines left are not sent.
    if (i > 0 && co_await call.pause(kStep)) break;
    // Only the sending depends on the level: a call whose level holds these back still pauses
    // twice and returns the same text.
    if (call.context.logs(LogLevel::info))
      call.notify("notifications/message", Value::object()
                                               .set("level", Value::string("info"))
                                               .set("logger", Value::string("demo"))
                                               .set("data", Value::string(std::string(kLines[i]))));
  }
  co_return textResult("Logging done: 3 messages at info", false);
}

// Progress 0, 50 and 100 of 100, a step apart, when the call has a progress token.
Task<ToolResult> withProgress(const ToolCall& call) {
  for (std::int64_t progress : {0, 50, 100}) {
    // The value doubles as the mark of the first round: 0 is reported without a pause, 50 and 100
    // each after one. After a break the closing text is still returned, and ToolCall::answer
    // withdraws the response if the call is cancelled.
    if (progress > 0 && co_await call.pause(kStep)) break;
    if (call.progressToken())
      call.notify("notifications/progress", Value::object()
                                                .set("progressToken", json::parse(*call.progressToken()))
                                                .set("progress", Value::integer(progress))
                                                .set("total", Value::integer(100)));
  }
  co_return textResult("Progress done: 0, 50 and 100 of 100", false);
}

// An ordinary result with its error flag set, not an std::unexpected, so ToolCall::answer replies
// with it the same way in both eras.
ToolResult errorHandling() { return textResult("This tool intentionally returns an error for testing", true); }

// The arguments as they came, for the tools whose point is their description.
ToolResult reportArguments(json::Valid args) { return textResult("arguments: " + json::compact(args), false); }

// The lambdas turn each function's own return type into a ToolRun. Those that give a ToolResult
// are done when they return; withLogging and withProgress give a task, which callTool awaits.
// Several names may share one function, as the logging and the argument-reporting tools do.
constexpr Tool kTools[] = {
    {"test_simple_text", [](const ToolCall&) -> ToolRun { return simpleText(); }},
    {"test_image_content", [](const ToolCall&) -> ToolRun { return imageContent(); }},
    {"test_audio_content", [](const ToolCall&) -> ToolRun { return audioContent(); }},
    {"test_embedded_resource", [](const ToolCall&) -> ToolRun { return embeddedResource(); }},
    {"test_multiple_content_types", [](const ToolCall&) -> ToolRun { return multipleContentTypes(); }},
    {"test_resource_link", [](const ToolCall&) -> ToolRun { return resourceLinks(); }},
    {"test_content_annotations", [](const ToolCall&) -> ToolRun { return contentAnnotations(); }},
    {"test_structured_output", [](const ToolCall& c) -> ToolRun { return structuredOutput(c.args()); }},
    {"test_tool_with_logging", [](const ToolCall& c) -> ToolRun { return withLogging(c); }},
    {"test_logging_tool", [](const ToolCall& c) -> ToolRun { return withLogging(c); }},
    {"test_tool_with_progress", [](const ToolCall& c) -> ToolRun { return withProgress(c); }},
    {"test_error_handling", [](const ToolCall&) -> ToolRun { return errorHandling(); }},
    {"json_schema_2020_12_tool", [](const ToolCall& c) -> ToolRun { return reportArguments(c.args()); }},
    {"test_custom_headers", [](const ToolCall& c) -> ToolRun { return reportArguments(c.args()); }},
    {"test_custom_headers_null", [](const ToolCall& c) -> ToolRun { return reportArguments(c.args()); }},
};

}  // namespace

std::span<const Tool> featureTools() { return kTools; }

const std::string& samplePicture() {
  // Made on first use and kept until the process ends, so the returned reference stays valid for
  // every caller. The 0 is a position in the colour table that the image tool searches.
  static const std::string picture = base64Encode(gradientPNG(0));
  return picture;
}

// The data must be Base64 text already, as samplePicture gives it; nothing is encoded here.
Value imageItem(const std::string& base64, std::string_view mimeType) {
  return Value::object()
      .set("type", Value::string("image"))
      .set("data", Value::string(base64))
      .set("mimeType", Value::string(std::string(mimeType)));
}

// The contents travel as one string whatever the mimeType: the JSON document in
// multipleContentTypes arrives as text to be parsed, not as a nested object. The views are copied,
// so they need to last only for the call.
Value embeddedText(std::string_view uri, std::string_view mimeType, std::string_view text) {
  return Value::object()
      .set("type", Value::string("resource"))
      .set("resource", Value::object()
                           .set("uri", Value::string(std::string(uri)))
                           .set("mimeType", Value::string(std::string(mimeType)))
                           .set("text", Value::string(std::string(text))));
}

}  // namespace mcpdemo::tools
