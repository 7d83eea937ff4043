// Command-line parsing of mcp-demo-http.
#include "http/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace mcpdemo::http {

// Turns the argument list, and the catalogue choice that main reads from the environment, into a
// CommandLine, or into the message of the first thing found wrong. The parser walks the arguments
// from left to right, and small helpers inside it fetch a value, check its range and store it
// straight into the options being built. A failure returns the message alone, so options filled
// halfway never reach the caller. The two public helpers work on the finished result: main passes
// the parsed connection limit through the descriptor cap, and the checkup default is derived from
// the parsed host. No state is kept between calls.
const char* const kUsage =
    "usage: mcp-demo-http [--listen HOST:PORT] [--allow-origin ORIGIN]... [--max-sessions N]\n"
    "                     [--session-timeout SECONDS] [--unused-session-timeout SECONDS]\n"
    "                     [--max-connections N] [--event-memory MIB] [--call-memory MIB]\n"
    "                     [--write-timeout SECONDS] [--max-subscriptions N] [--catalogue spec|full]\n"
    "                     [--replica NAME] [--max-tasks N] [--task-ttl SECONDS] [--state-key-file FILE]\n"
    "                     [--checkup on|off] [--help] [--version]\n"
    "\n"
    "Serves the demo MCP server over Streamable HTTP at http://HOST:PORT/mcp.\n"
    "\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:3001; [::1]:PORT for IPv6;\n"
    "                            localhost is 127.0.0.1; port 0 picks a free port, which the ready\n"
    "                            line names)\n"
    "  --allow-origin ORIGIN     also admit browser pages from ORIGIN (e.g. http://example.test:8080)\n"
    "                            and requests whose Host is ORIGIN's host; loopback is always admitted\n"
    "  --max-sessions N          open sessions at most (default 20000); when all are open, the one\n"
    "                            idle longest ends for a new one, and initialize gets 503 if none is\n"
    "  --session-timeout SECONDS a session with nothing going on ends after this long (default 1800)\n"
    "  --unused-session-timeout SECONDS\n"
    "                            a session that has seen nothing but initialize and the initialized\n"
    "                            notification ends after this long (default 120)\n"
    "  --max-connections N       open connections at most (default and upper bound: the descriptor\n"
    "                            limit, raised to its hard limit at start, less 64); a new one\n"
    "                            beyond them takes the place of one that waits for its client, or\n"
    "                            gets 503 and is closed when every one is busy. Each open stream\n"
    "                            (a GET or a subscriptions/listen) is a connection: N streams need\n"
    "                            a hard limit of N + 64 descriptors (ulimit -Hn), and no option\n"
    "  --event-memory MIB        mebibytes that the replay logs of all sessions and the event text\n"
    "                            not yet sent hold together (default 512); past it the oldest events\n"
    "                            already sent are forgotten first. An update on its way to N open\n"
    "                            streams takes about 200 bytes each: the default has room for\n"
    "                            millions\n"
    "  --call-memory MIB         mebibytes of the requests of the tool calls in flight, while their\n"
    "                            tools read them (default 256); a call beyond them is refused\n"
    "  --write-timeout SECONDS   a connection whose client has read nothing of what is written to\n"
    "                            it for this long is closed (default 30)\n"
    "  --max-subscriptions N     subscriptions a session holds at most, its resources and its\n"
    "                            listens together (default 64); one more is refused with an error\n"
    "  --catalogue spec|full     the tools, resources and prompts served: the demo's own (spec, the\n"
    "                            default), or those and the set that exercises every other feature\n"
    "                            a client must handle (full); MCP_DEMO_CATALOGUE=full does the same\n"
    "  --replica NAME            this replica's name (letters, digits, - and _), which begins every\n"
    "                            task id it makes (NAME.), so that a balancer can route tasks/* to\n"
    "                            the replica holding the task\n"
    "  --max-tasks N             tasks (full catalogue) held at once at most (default 1024); a call\n"
    "                            that would make one more gets -32603\n"
    "  --task-ttl SECONDS        how long a task is kept from its creation (default 600); then it is\n"
    "                            forgotten, and cancelled if it still runs\n"
    "  --state-key-file FILE     the key that signs requestState, read from FILE (32 bytes or more;\n"
    "                            line breaks at its end are no part of it): replicas given the same\n"
    "                            file accept each other's states (default: a random key per process)\n"
    "  --checkup on|off          watch each client and serve what it did right and wrong at\n"
    "                            /checkup (a page) and /checkup.json; the default is on when listening\n"
    "                            on loopback, off elsewhere, since the page shows what clients sent\n"
    "  --help                    print this text\n"
    "  --version                 print the version\n";

namespace {

// The whole text must be one number that fits Int: from_chars skips no blanks and takes no plus
// sign, and it reports empty text and overflow through ec. Trailing characters show in where it
// stopped: "30s" ends before the s and is refused, though out already holds 30 by then, so callers
// must drop out when this returns false.
template <class Int>
bool parseNumber(std::string_view text, Int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits HOST:PORT and checks the port's digits; whether the host is an address is decided later,
// in main. The port is stored before the host, so a failure can leave a changed port behind, which
// goes away with the options.
std::expected<void, std::string> parseListen(std::string_view value, CommandLine& options) {
  std::string_view host, port;
  if (value.starts_with('[')) {
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:3001"
    // has "]:" at index 4, which gives host "::1" and port "3001".
    std::size_t close = value.find("]:");
    if (close == std::string_view::npos) return std::unexpected("--listen wants HOST:PORT, got " + std::string(value));
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    std::size_t colon = value.rfind(':');
    // The first and last colon must be the same one. An IPv6 address without brackets, such as
    // "::1:3001", is refused here, since nothing tells where its port begins.
    if (colon == std::string_view::npos || value.find(':') != colon)
      return std::unexpected("--listen wants HOST:PORT, got " + std::string(value));
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty() || !parseNumber(port, options.port))
    return std::unexpected("--listen wants HOST:PORT, got " + std::string(value));
  options.host = host;
  return {};
}

}  // namespace

// An explicit on or off wins over the host. Otherwise the host is compared as text, as it was
// written: no name is looked up and no address parsed.
bool checkupServed(const CommandLine& options) {
  if (options.checkup) return *options.checkup;
  std::string_view host = options.host;
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A request of 0 stands for no limit given, since the parser refuses an explicit 0. With 1024
// descriptors and a reserve of 64 the room is 960: asking for 5000 gives 960, asking for 100 gives
// 100.
std::size_t connectionCap(std::size_t requested, std::size_t descriptors) {
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge cap
  // when the descriptors are fewer than the reserve. The room is then 1, so the cap does not
  // become 0.
  std::size_t room = descriptors > kDescriptorReserve ? descriptors - kDescriptorReserve : 1;
  return requested == 0 ? room : std::min(requested, room);
}

// Later arguments overwrite earlier ones, except allowed origins, which add up. Asking for help
// does not end the walk, so a wrong argument after it is still an error.
std::expected<CommandLine, std::string> parseCommandLine(std::span<const char* const> args,
                                                         std::optional<std::string_view> catalogueVariable) {
  CommandLine options;
  // The environment's choice is applied before the arguments, so that --catalogue overrides it. It
  // is checked even then: a wrong value fails the start whatever the command line says.
  if (catalogueVariable) {
    std::optional<CatalogueKind> kind = catalogueNamed(*catalogueVariable);
    if (!kind)
      return std::unexpected(std::string(mcpdemo::catalogueVariable) + " wants spec or full, got " +
                             std::string(*catalogueVariable));
    options.catalogue = *kind;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view value;
    // The split is at the first equals sign, so a value may hold more of them:
    // "--state-key-file=a=b" names the file "a=b".
    std::size_t eq = arg.find('=');
    bool inlineValue = arg.starts_with("--") && eq != std::string_view::npos;
    if (inlineValue) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Advances i when the value is the next argument, so the loop does not read it again as an
    // option; call it once per option. That argument is taken whatever it looks like, even with
    // leading dashes. An inline value may be empty, which differs from a missing one.
    auto takeValue = [&]() -> std::expected<std::string_view, std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " wants a value");
      return std::string_view(args[++i]);
    };
    // A count above zero, and a number of seconds above zero.
    auto positive = [&](std::size_t& out) -> std::expected<void, std::string> {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (!parseNumber(*v, out) || out == 0)
        return std::unexpected(std::string(arg) + " wants a positive number, got " + std::string(*v));
      return {};
    };
    auto seconds = [&](std::chrono::seconds& out) -> std::expected<void, std::string> {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      // Signed, so that "-5" parses as a number and is then refused by the range check. The target
      // is written only after that check.
      std::int64_t n = 0;
      if (!parseNumber(*v, n) || n <= 0)
        return std::unexpected(std::string(arg) + " wants a positive number of seconds, got " + std::string(*v));
      out = std::chrono::seconds(n);
      return {};
    };
    // A number of mebibytes above zero, as bytes.
    auto mebibytes = [&](std::size_t& out) -> std::expected<void, std::string> {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      std::size_t n = 0;
      // The upper bound keeps the shift below from losing high bits. An accepted 512 becomes
      // 536870912 bytes.
      if (!parseNumber(*v, n) || n == 0 || n > (SIZE_MAX >> 20))
        return std::unexpected(std::string(arg) + " wants a positive number of MiB, got " + std::string(*v));
      out = n << 20;
      return {};
    };
    // Starts out as success, so branches that report their own errors, or cannot fail, pass the
    // check at the end of the loop.
    std::expected<void, std::string> ok;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--listen") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      ok = parseListen(*v, options);
    } else if (arg == "--allow-origin") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      // An empty value can arrive inline, as in "--allow-origin=".
      if (v->empty()) return std::unexpected(std::string("--allow-origin wants an origin"));
      options.allowedOrigins.emplace_back(*v);
    } else if (arg == "--max-sessions") {
      ok = positive(options.maxSessions);
    } else if (arg == "--max-subscriptions") {
      ok = positive(options.maxSubscriptions);
    } else if (arg == "--session-timeout") {
      ok = seconds(options.sessionTimeout);
    } else if (arg == "--unused-session-timeout") {
      ok = seconds(options.unusedSessionTimeout);
    } else if (arg == "--write-timeout") {
      ok = seconds(options.writeTimeout);
    } else if (arg == "--max-connections") {
      ok = positive(options.maxConnections);
    } else if (arg == "--event-memory") {
      ok = mebibytes(options.eventMemory);
    } else if (arg == "--call-memory") {
      ok = mebibytes(options.callMemory);
    } else if (arg == "--catalogue") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      std::optional<CatalogueKind> kind = catalogueNamed(*v);
      if (!kind) return std::unexpected("--catalogue wants spec or full, got " + std::string(*v));
      options.catalogue = *kind;
    } else if (arg == "--max-tasks") {
      ok = positive(options.tasks.maxTasks);
    } else if (arg == "--task-ttl") {
      // The helper writes through a reference to whole seconds, so a local takes the value and the
      // assignment converts it to the field's own type. After a failure the field gets zero, which
      // the check at the end of the loop discards.
      std::chrono::seconds ttl{};
      ok = seconds(ttl);
      options.tasks.ttl = ttl;
    } else if (arg == "--replica") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      // The allowed set has no dot: main puts one after the name to begin each task id, so the
      // first dot in an id marks where the name ends. The explicit ranges keep the test
      // independent of the locale.
      bool named = !v->empty() && v->size() <= 32 && std::all_of(v->begin(), v->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
      if (!named) return std::unexpected("--replica wants up to 32 letters, digits, - or _, got " + std::string(*v));
      options.replica = *v;
    } else if (arg == "--state-key-file") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      // Main reads an empty path as no key file given, so an empty value would otherwise be
      // dropped without a word.
      if (v->empty()) return std::unexpected(std::string("--state-key-file wants a file"));
      options.stateKeyFile = std::string(*v);
    } else if (arg == "--checkup") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      if (*v != "on" && *v != "off") return std::unexpected("--checkup wants on or off, got " + std::string(*v));
      options.checkup = *v == "on";
    } else {
      return std::unexpected("unknown argument: " + std::string(arg));
    }
    // The common way out for the helpers' failures, before another argument is read.
    if (!ok) return std::unexpected(ok.error());
  }
  return options;
}

}  // namespace mcpdemo::http
