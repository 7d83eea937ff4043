// The tools that need nothing but their arguments: echo, add, fail, slow, crash.
#include <string_view>

#include "platform/platform.hpp"
#include "server/text.hpp"
#include "tools/args.hpp"
#include "tools/numbers.hpp"
#include "tools/tools.hpp"

namespace mcpdemo::tools {

ToolResult echo(json::Valid args) {
  auto text = argString(args, "text");
  if (!text) return std::unexpected(text.error());
  auto times = argInt(args, "times", 1, 1, 10);
  if (!times) return std::unexpected(times.error());
  return textResult(std::move(*text), false, static_cast<std::size_t>(*times));
}

ToolResult add(json::Valid args) {
  auto a = argNumber(args, "a");
  if (!a) return std::unexpected(a.error());
  auto b = argNumber(args, "b");
  if (!b) return std::unexpected(b.error());
  return textResult(formatNumber(*a + *b), false);
}

ToolResult fail() { return textResult("This tool always fails (on purpose).", true); }

namespace {

ToolResult slept(double seconds) { return textResult(fill("slept %s s", {formatNumber(seconds)}), false); }

}  // namespace

std::expected<Pause, std::string> slowPause(json::Valid args) {
  auto seconds = argNumber(args, "seconds");
  if (!seconds) return std::unexpected(seconds.error());
  if (*seconds < 0 || *seconds > 60) return std::unexpected(outOfRange("seconds", "0", formatNumber(60)));
  // The product in double precision, truncated toward zero: 1.005 s sleeps 1004999999 ns.
  return Pause{std::chrono::nanoseconds(static_cast<std::int64_t>(*seconds * 1e9)), slept, *seconds};
}

ToolRun slow(const ToolCall& call) {
  std::expected<Pause, std::string> pause = slowPause(call.args());
  if (!pause) return std::unexpected(std::move(pause.error()));
  return *pause;
}

ToolResult crash(const ToolCall& call) {
  static constexpr std::string_view kLine = "crashing on purpose\n";
  platform::writeAll(platform::Stream::err, kLine);
  call.exit(3);
  // Only an entry that keeps its process (a test's) comes back here.
  return textResult("the process was asked to end", true);
}

}  // namespace mcpdemo::tools
