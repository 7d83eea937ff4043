// The stdio entry: one Server over standard input and output, the process's exit statuses, and
// the wiring of the layers.
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "methods/methods.hpp"
#include "platform/platform.hpp"
#include "runtime/scheduler.hpp"
#include "server/server.hpp"
#include "stdio/line_input.hpp"
#include "stdio/line_output.hpp"
#include "tools/tools.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: mcp-demo [--catalogue spec|full] [--checkup FILE [--checkup-fail]] | --help | --version\n"
    "\n"
    "The demo MCP server over standard input and output. An MCP client starts it as a child\n"
    "process and speaks JSON-RPC to it, one message per line; started from a terminal, it waits\n"
    "for such lines. mcp-demo-http serves the same server over Streamable HTTP.\n"
    "\n"
    "  --catalogue spec|full  the tools, resources and prompts served: the demo's own (spec, the\n"
    "                         default), or those and the set that exercises every other feature a\n"
    "                         client must handle (full); MCP_DEMO_CATALOGUE=full does the same\n"
    "  --checkup FILE         watch the client: when input ends (or SIGINT, SIGTERM or the crash\n"
    "                         tool ends the process), write what it did right, what it got wrong\n"
    "                         and what it never tried to FILE (.json or .html), and one summary\n"
    "                         line to standard error\n"
    "  --checkup-fail         with --checkup: exit 1 when the client broke any rule\n";

// The bytes that the tasks of a full-mode process hold together at most.
constexpr std::size_t kTaskMemory = std::size_t{256} << 20;

constexpr std::string_view kVersion = "mcp-demo " MCP_DEMO_VERSION "\n";

// The largest modern tools/call line whose tool runs on the reading task (ServerOptions).
constexpr std::size_t kModernCallsAtOnce = 16 << 10;

// What `mcp-demo --help` or `mcp-demo --version` prints before it exits 0. Nothing for any other
// arguments, which the server ignores as it always has: client configurations copied from other
// servers sometimes pass a stray "stdio" or "--stdio".
std::optional<std::string_view> informationAsked(std::span<char* const> args) {
  if (args.size() != 1) return std::nullopt;
  std::string_view arg = args[0];
  if (arg == "--help" || arg == "-h") return kUsage;
  if (arg == "--version") return kVersion;
  return std::nullopt;
}

// The catalogue that --catalogue VALUE (or --catalogue=VALUE) names, else the one that the
// environment variable names, else the default one (spec). The other arguments are ignored.
std::expected<mcpdemo::CatalogueKind, std::string> catalogueChosen(std::span<char* const> args,
                                                                   const char* variable) {
  using mcpdemo::catalogueNamed;
  constexpr std::string_view kOption = "--catalogue";
  std::optional<std::string_view> named;
  std::string_view from = mcpdemo::catalogueVariable;
  if (variable) named = variable;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == kOption) {
      if (i + 1 == args.size()) return std::unexpected("--catalogue wants spec or full");
      named = args[++i];
    } else if (arg.starts_with(kOption) && arg[kOption.size()] == '=') {
      named = arg.substr(kOption.size() + 1);
    } else {
      continue;
    }
    from = kOption;
  }
  if (!named) return mcpdemo::CatalogueKind::Spec;
  if (std::optional<mcpdemo::CatalogueKind> kind = catalogueNamed(*named)) return *kind;
  return std::unexpected(std::string(from) + " wants spec or full, got " + std::string(*named));
}

// What --checkup FILE and --checkup-fail ask for.
struct CheckupChoice {
  std::optional<std::string> file;
  bool html = false;
  bool fail = false;
};

std::expected<CheckupChoice, std::string> checkupChosen(std::span<char* const> args) {
  CheckupChoice choice;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--checkup-fail") choice.fail = true;
    if (arg != "--checkup") continue;
    if (i + 1 == args.size()) return std::unexpected("--checkup wants a file, .json or .html");
    choice.file = args[++i];
  }
  if (!choice.file) {
    if (choice.fail) return std::unexpected("--checkup-fail wants --checkup FILE");
    return choice;
  }
  std::string_view file = *choice.file;
  choice.html = file.ends_with(".html") || file.ends_with(".htm");
  if (!choice.html && !file.ends_with(".json"))
    return std::unexpected("--checkup wants a file ending in .json or .html, got " + *choice.file);
  return choice;
}

// Writes the report of the session's client to the file chosen and its summary to standard error.
// `ended`: the session ended as its client ended it (its input), and what waited for more is judged;
// a session cut short (a signal, the crash tool) is reported as it stood. The exit status: 1 when the
// file cannot be written, or when a rule was broken and --checkup-fail asks for it; else 0.
int reportCheckup(const CheckupChoice& choice, mcpdemo::Checkup& record, bool ended) {
  using namespace mcpdemo;
  if (ended) record.finish();
  CheckupView view = record.view();
  std::ofstream file(*choice.file, std::ios::binary | std::ios::trunc);
  std::string text = choice.html ? checkupHtml({&view, 1}) : checkupJson({&view, 1}) + "\n";
  file << text;
  file.close();
  if (!file) {
    platform::writeAll(platform::Stream::err, "mcp-demo: cannot write the check-up to " + *choice.file + "\n");
    return 1;
  }
  platform::writeAll(platform::Stream::err, checkupSummary(view) + " (" + *choice.file + ")\n");
  return choice.fail && view.count(Verdict::Broken) > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mcpdemo;
  // A launcher may leave the broken-pipe signal ignored; the server ends once the reader of its
  // output has gone, instead of writing into nothing.
  platform::onBrokenPipe(platform::BrokenPipe::endsProcess);
  std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc - 1));
  if (std::optional<std::string_view> text = informationAsked(args)) {
    platform::writeAll(platform::Stream::out, *text);
    return 0;
  }
  std::expected<CatalogueKind, std::string> kind = catalogueChosen(args, std::getenv(catalogueVariable));
  if (!kind) {
    platform::writeAll(platform::Stream::err, "mcp-demo: " + kind.error() + "\n");
    return 2;
  }
  std::expected<CheckupChoice, std::string> checkup = checkupChosen(args);
  if (!checkup) {
    platform::writeAll(platform::Stream::err, "mcp-demo: " + checkup.error() + "\n");
    return 2;
  }
  std::expected<methods::Catalogue, std::string> catalogue = methods::loadCatalogue(*kind);
  if (!catalogue) {
    platform::writeAll(platform::Stream::err, "mcp-demo: " + catalogue.error() + "\n");
    return 2;
  }
  // Lines leave when their thread flushes, before it blocks: the replies to the input read so far
  // leave together, and so do those of the tool tasks that a worker ran in one go.
  stdio::LineOutput output(platform::Stream::out);
  // The entry owns the record, which it reports once: when input has ended, or before the process
  // ends sooner.
  std::shared_ptr<Checkup> record = checkup->file ? std::make_shared<Checkup>(Transport::Stdio) : nullptr;
  std::mutex reporting;
  bool reported = false;
  // The exit status that the report asks for; nothing when there is none to write, or it is written.
  auto report = [&](bool ended) -> std::optional<int> {
    std::lock_guard lock(reporting);
    if (!record || std::exchange(reported, true)) return std::nullopt;
    return reportCheckup(*checkup, *record, ended);
  };
  // The process ends at once for the crash tool, and for SIGINT or SIGTERM while a client is
  // watched: with the status it would have had, once the report is written. The requests to end
  // come on a thread of the platform's, not in a signal handler; unwatched, a signal keeps its
  // default effect.
  auto endNow = [&output, &report](int status) {
    report(false);
    output.exitProcess(status);
  };
  tools::Exit exit = endNow;
  std::optional<platform::TerminationRequests> ending;
  if (record) ending.emplace(endNow);
  Handlers handlers = methods::handlers(*catalogue, tools::starter(exit, catalogue->toolTable));
  Subscribers subscribers(catalogue->changes);
  handlers.subscribers = &subscribers;
  // Tool tasks get every CPU the process may run on: the reading task mostly waits for input.
  Scheduler scheduler(platform::usableCpus(), [&output] { output.flush(); });
  // Full mode: the tasks of the Tasks extension, and the bytes they hold at most.
  Budget taskBytes(kTaskMemory);
  std::optional<TaskStore> tasks;
  if (catalogue->kind == CatalogueKind::Full) {
    tasks.emplace(scheduler, taskBytes, tools::taskIds(""), TaskLimits{}, &subscribers);
    methods::serveTasks(handlers, *tasks, *catalogue, exit);
  }
  // A small modern call that needs no pause is answered before the next line is read, so that it is
  // never in flight at the end of input, which cancels the modern calls still running: the same
  // input gives the same output.
  std::unique_ptr<Server> server = std::make_unique<Server>(
      [&output](const Outgoing& o) { o.awaitsAnswer ? output.writeNow(o.line) : output.write(o.line); },
      handlers, scheduler, ServerOptions{.modernCallsAtOnce = kModernCallsAtOnce});
  if (record) server->watch(record);
  platform::writeAll(platform::Stream::err, "demo MCP server (Zorv) ready\n");
  // The tool tasks that a run of input lines starts go to the pool together, and the replies to
  // those lines leave together, before the reading task blocks on input.
  scheduler.holdPosts();
  std::expected<void, std::string> read = stdio::readLines(
      platform::Stream::in, [&server](std::string_view line) { server->handle(line); },
      [&output, &scheduler] {
        scheduler.releasePosts();
        output.flush();
      });
  if (!read) platform::writeAll(platform::Stream::err, "stdin: " + read.error() + "\n");
  // The client has gone, or is done: the modern calls still running are cancelled (their pauses
  // end, and nothing more is written for them), so the process exits promptly. Legacy calls are
  // not cancellable here, and are awaited: each writes its response.
  server->endCalls();
  server->running.wait();
  // Nobody can ask for a task any more: its work ends.
  if (tasks) {
    tasks->cancelAll();
    tasks->running.wait();
  }
  output.flushAll();
  return report(true).value_or(0);
}
