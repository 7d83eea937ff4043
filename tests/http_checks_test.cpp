// The request checks of the HTTP entry (Host, Origin, Accept, revisions) and its command line.
#include "http/checks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "http/options.hpp"

namespace {

using namespace mcpdemo;
using namespace mcpdemo::http;

TEST(HttpChecks, HostAndOrigin) {
  // The mixed case of the second origin is deliberate: both tables ask for tools.example in lower
  // case, so the configured side must be case folded too. The port of the first tells the two
  // checks apart: a Host of app.example passes without it, an Origin with port 9090 does not.
  const std::vector<std::string> origins = {"http://app.example:8080", "https://Tools.Example"};
  const Admission loopback{"127.0.0.1", origins};
  const Admission everywhere{"0.0.0.0", {}};
  const Admission named{"10.1.2.3", {}};
  struct Case {
    const char* what;
    // A reference, so the three admissions above must be named objects that outlive the tables,
    // and a row can't be given a temporary.
    const Admission& admission;
    // Holds a Host value in the first table and a whole Origin, scheme included, in the second.
    std::string_view host;
    bool allowed;
  };
  const Case hosts[] = {
      {"loopback address with port", loopback, "127.0.0.1:3001", true},
      {"localhost, any case", loopback, "LocalHost:1", true},
      {"IPv6 loopback", loopback, "[::1]:3001", true},
      {"IPv6 loopback without port", loopback, "[::1]", true},
      {"the host of an allowed origin", loopback, "app.example", true},
      {"the host of an allowed origin, case folded", loopback, "tools.example:443", true},
      {"a rebinding name", loopback, "evil.example.com:3001", false},
      {"a name that starts like localhost", loopback, "localhost.evil.example", false},
      {"empty", loopback, "", false},
      {"broken IPv6", loopback, "[::1", false},
      // A port that is no number makes the whole Host foreign: a proxy may read the name differently.
      {"a port followed by userinfo", loopback, "127.0.0.1:3001@evil.test", false},
      {"a name where the port goes", loopback, "localhost:evil.test", false},
      {"an IPv6 loopback with a name where the port goes", loopback, "[::1]:evil.test", false},
      {"an allowed origin's host with a name where the port goes", loopback, "app.example:x", false},
      {"an empty port", loopback, "localhost:", true},
      {"the listening address", named, "10.1.2.3:3001", true},
      {"a wildcard listen address admits no name", everywhere, "0.0.0.0:3001", false},
  };
  // EXPECT lets the loop go on after a failing row, and the trace says which row it was.
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hostAllowed(c.host, c.admission), c.allowed);
  }
  const Case originCases[] = {
      {"loopback page", loopback, "http://localhost:5173", true},
      {"loopback page over https", loopback, "https://127.0.0.1", true},
      {"IPv6 loopback page", loopback, "http://[::1]:8080", true},
      {"an allowed origin", loopback, "http://app.example:8080", true},
      {"an allowed origin, case folded", loopback, "https://tools.example", true},
      {"an allowed origin's host on another port", loopback, "http://app.example:9090", false},
      {"a foreign page", loopback, "http://evil.example.com", false},
      {"a name that starts like localhost", loopback, "http://localhost.evil.example", false},
      {"credentials trick", loopback, "http://localhost@evil.example", false},
      {"a loopback page with a name where the port goes", loopback, "http://localhost:evil.test", false},
      {"opaque origin", loopback, "null", false},
      {"another scheme", loopback, "file://localhost", false},
  };
  for (const Case& c : originCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(originAllowed(c.host, c.admission), c.allowed);
  }
}

TEST(HttpChecks, Accept) {
  struct Case {
    std::string_view accept;
    std::string_view type;
    bool accepted;
  };
  // The header comes first, then the one type the server wants to send. An absent preference, the
  // empty string, takes everything. Names are compared whole and without case, so
  // application/jsonx does not match, and a weight of 0 refuses a type where 0.5 still accepts it.
  const Case cases[] = {
      {"application/json, text/event-stream", "application/json", true},
      {"application/json, text/event-stream", "text/event-stream", true},
      {"text/event-stream", "application/json", false},
      {"*/*", "text/event-stream", true},
      {"application/*", "application/json", true},
      {"text/*", "application/json", false},
      {"", "application/json", true},
      {"Application/JSON", "application/json", true},
      {"application/json;q=0.5", "application/json", true},
      {"application/json;q=0", "application/json", false},
      {"application/json; q=0.0, */*", "application/json", true},
      {"application/jsonx", "application/json", false},
  };
  for (const Case& c : cases) {
    // The trace needs both strings, since one header is tried against two types.
    SCOPED_TRACE(std::string(c.accept) + " for " + std::string(c.type));
    EXPECT_EQ(accepts(c.accept, c.type), c.accepted);
  }
}

// The first two loops use the default list of revisions, the rest passes the list of the full
// catalogue. 2025-11-25 is in both halves on purpose: refused by default, known with the longer
// list.
TEST(HttpChecks, Revisions) {
  // The loop stays on one line, so the streamed string is what tells which revision failed.
  for (std::string_view r : {"2025-06-18", "2025-03-26", "2024-11-05"}) EXPECT_TRUE(knownRevision(r)) << r;
  for (std::string_view r : {"", "2025-11-25", "2025-06-18x", "latest"}) EXPECT_FALSE(knownRevision(r)) << r;
  // The full catalogue's sessions also speak 2025-11-25.
  for (std::string_view r : {"2025-11-25", "2025-06-18", "2024-11-05"})
    EXPECT_TRUE(knownRevision(r, legacyRevisionsOf(CatalogueKind::Full))) << r;
  // The revision that modern requests name in their _meta is no legacy one, so even the longer
  // list must leave it out.
  EXPECT_FALSE(knownRevision("2026-07-28", legacyRevisionsOf(CatalogueKind::Full)));
}

// --catalogue wins over the environment variable, which wins over the default.
TEST(HttpCommandLine, Catalogue) {
  struct Case {
    std::vector<const char*> args;
    // nullopt is a variable that is not set, which leaves the default. An empty string is a
    // variable set to nothing, which is an error that names the variable.
    std::optional<std::string_view> variable;
    // Either the catalogue chosen or the exact error text, which names the source of the bad
    // value: the flag or the variable.
    std::expected<CatalogueKind, std::string> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt, CatalogueKind::Spec},
      {{"--catalogue", "full"}, std::nullopt, CatalogueKind::Full},
      {{}, "full", CatalogueKind::Full},
      {{"--catalogue=spec"}, "full", CatalogueKind::Spec},
      {{"--catalogue", "all"}, std::nullopt, std::unexpected("--catalogue wants spec or full, got all")},
      {{"--catalogue"}, std::nullopt, std::unexpected("--catalogue wants a value")},
      {{}, "", std::unexpected("MCP_DEMO_CATALOGUE wants spec or full, got ")},
  };
  for (const Case& c : cases) {
    // back() must not be called on an empty vector, hence the test for rows without arguments.
    SCOPED_TRACE(std::string(c.variable.value_or("(unset)")) + " " + (c.args.empty() ? "" : c.args.back()));
    auto parsed = parseCommandLine(c.args, c.variable);
    // Asks whether the row expects a value at all, not which one. The ASSERT in each branch stops
    // the test before parsed is read on its wrong side.
    if (c.chosen) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->catalogue, *c.chosen);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.chosen.error());
    }
  }
}

TEST(HttpCommandLine, CheckupServedOnLoopbackUnlessTold) {
  // The page shows what clients sent: beyond loopback it takes --checkup on.
  struct Case {
    std::vector<const char*> args;
    // There are three outcomes: served, not served, or a command line refused with this text.
    std::expected<bool, std::string> served;
  };
  const Case cases[] = {
      {{}, true},
      {{"--listen", "localhost:80"}, true},
      {{"--listen", "[::1]:80"}, true},
      {{"--listen", "127.0.0.2:80"}, true},
      {{"--listen", "0.0.0.0:80"}, false},
      {{"--listen", "192.168.1.2:80"}, false},
      {{"--listen", "0.0.0.0:80", "--checkup", "on"}, true},
      {{"--checkup=off"}, false},
      {{"--checkup", "yes"}, std::unexpected("--checkup wants on or off, got yes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    auto parsed = parseCommandLine(c.args);
    // True also for rows that expect false, because it tests for a value and not for the bool
    // inside; the bool is compared below.
    if (c.served) {
      ASSERT_TRUE(parsed) << parsed.error();
      // The answer depends on the listening address and on --checkup together, so it is worked out
      // from the whole options.
      EXPECT_EQ(checkupServed(*parsed), *c.served);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.served.error());
    }
  }
}

TEST(HttpCommandLine, Parsed) {
  // The lambda's parameter type lets the calls below pass plain brace lists; an empty one is a
  // command line without arguments.
  auto parse = [](std::vector<const char*> args) { return parseCommandLine(args); };
  auto defaults = parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->host, "127.0.0.1");
  EXPECT_EQ(defaults->port, 3001);
  // Memory options are given in MiB and held in bytes: 512 shifted by 20 is 536870912.
  EXPECT_EQ(defaults->eventMemory, std::size_t{512} << 20);
  EXPECT_EQ(defaults->callMemory, std::size_t{256} << 20);

  // Both spellings, "--name value" and "--name=value", are mixed here. --allow-origin may be
  // repeated and keeps its order. The brackets around an IPv6 address are taken off, so [::1]:0
  // gives the host ::1, and port 0 is accepted.
  auto full = parse({"--listen", "[::1]:0", "--allow-origin", "http://a.test", "--allow-origin=http://b.test",
                     "--max-sessions", "5", "--session-timeout=9", "--unused-session-timeout", "7",
                     "--event-memory", "3", "--call-memory=4096", "--write-timeout", "2", "--replica", "r-1_b",
                     "--max-tasks", "8", "--task-ttl=30", "--state-key-file=/k", "--max-subscriptions", "8"});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->host, "::1");
  EXPECT_EQ(full->port, 0);
  EXPECT_EQ(full->allowedOrigins, (std::vector<std::string>{"http://a.test", "http://b.test"}));
  EXPECT_EQ(full->maxSessions, 5u);
  EXPECT_EQ(full->sessionTimeout, std::chrono::seconds(9));
  EXPECT_EQ(full->unusedSessionTimeout, std::chrono::seconds(7));
  EXPECT_EQ(full->eventMemory, std::size_t{3} << 20);
  EXPECT_EQ(full->callMemory, std::size_t{4096} << 20);
  EXPECT_EQ(full->writeTimeout, std::chrono::seconds(2));
  EXPECT_EQ(full->maxSubscriptions, 8u);
  EXPECT_EQ(defaults->maxSubscriptions, 64u);
  EXPECT_EQ(full->replica, "r-1_b");
  EXPECT_EQ(full->tasks.maxTasks, 8u);
  EXPECT_EQ(full->tasks.ttl, std::chrono::seconds(30));
  EXPECT_EQ(defaults->replica, "");
  // Compared with a default TaskLimits instead of a number, so a change of that default needs no
  // change here.
  EXPECT_EQ(defaults->tasks.maxTasks, TaskLimits{}.maxTasks);
  EXPECT_EQ(full->stateKeyFile, "/k");
  EXPECT_EQ(defaults->stateKeyFile, "");
  // Neither flag is an error: the parse succeeds and leaves the caller a flag to act on.
  EXPECT_TRUE(parse({"--help"})->help);
  EXPECT_TRUE(parse({"--version"})->version);

  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  // The whole text is compared, with the flag and the value as typed. An IPv6 address without
  // brackets is refused, since its last colon could belong to the address or the port, and 70000
  // is above the highest port, 65535. The huge --call-memory is 2^64 - 1: it fits 64 bits as a
  // number, and only the conversion to bytes overflows.
  const Case bad[] = {
      {{"--listen", "3001"}, "--listen wants HOST:PORT, got 3001"},
      {{"--listen", "::1:3001"}, "--listen wants HOST:PORT, got ::1:3001"},
      {{"--listen", "127.0.0.1:70000"}, "--listen wants HOST:PORT, got 127.0.0.1:70000"},
      {{"--listen"}, "--listen wants a value"},
      {{"--max-sessions", "0"}, "--max-sessions wants a positive number, got 0"},
      {{"--max-subscriptions", "0"}, "--max-subscriptions wants a positive number, got 0"},
      {{"--session-timeout", "-1"}, "--session-timeout wants a positive number of seconds, got -1"},
      {{"--unused-session-timeout", "0"}, "--unused-session-timeout wants a positive number of seconds, got 0"},
      {{"--write-timeout", "-1"}, "--write-timeout wants a positive number of seconds, got -1"},
      {{"--event-memory", "0"}, "--event-memory wants a positive number of MiB, got 0"},
      {{"--event-memory", "1.5"}, "--event-memory wants a positive number of MiB, got 1.5"},
      // Beyond what a byte count holds once multiplied by 2^20.
      {{"--call-memory", "18446744073709551615"}, "--call-memory wants a positive number of MiB, got 18446744073709551615"},
      {{"--call-memory"}, "--call-memory wants a value"},
      // A replica's name begins task ids, which a balancer matches as a prefix: nothing that needs escaping.
      {{"--replica", "r.1"}, "--replica wants up to 32 letters, digits, - or _, got r.1"},
      {{"--replica", ""}, "--replica wants up to 32 letters, digits, - or _, got "},
      {{"--max-tasks", "0"}, "--max-tasks wants a positive number, got 0"},
      {{"--task-ttl", "0"}, "--task-ttl wants a positive number of seconds, got 0"},
      {{"--state-key-file", ""}, "--state-key-file wants a file"},
      {{"--verbose"}, "unknown argument: --verbose"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.error);
    auto r = parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The connection cap leaves the listener descriptors to answer with, whatever is asked.
TEST(HttpCommandLine, ConnectionCap) {
  auto parsed = parseCommandLine(std::vector<const char*>{"--max-connections", "3"});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->maxConnections, 3u);
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{})->maxConnections, 0u);  // derived from the limit
  // Zero in the options means that no cap was asked for, so it can't also be a value given by the
  // user.
  EXPECT_EQ(parseCommandLine(std::vector<const char*>{"--max-connections", "0"}).error(),
            "--max-connections wants a positive number, got 0");

  struct Case {
    std::size_t requested, descriptors, cap;
  };
  // The cap is the smaller of the request and the descriptors left after the reserve, with 0
  // asking for all of them, and it is at least 1. So 5000 of 1024 is cut to 1024 minus the
  // reserve, while 3 stands. With 40 descriptors an unsigned subtraction of a larger reserve would
  // wrap to a huge cap, which the last row rules out.
  const Case cases[] = {
      {0, 1024, 1024 - kDescriptorReserve},     // the usual soft limit
      {0, 1048576, 1048576 - kDescriptorReserve},
      {3, 1024, 3},
      {5000, 1024, 1024 - kDescriptorReserve},  // more than the limit allows
      {0, 40, 1},                               // a limit below the reserve still serves one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested) + " of " + std::to_string(c.descriptors));
    EXPECT_EQ(connectionCap(c.requested, c.descriptors), c.cap);
  }
}

}  // namespace
