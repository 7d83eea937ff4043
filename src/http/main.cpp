// Process entry of mcp-demo-http: options, the shared core, the listener, signals and the drain.
#include <algorithm>
#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.hpp"
#include "http/options.hpp"
#include "http/spawn.hpp"
#include "http/hub.hpp"
#include "methods/methods.hpp"
#include "platform/platform.hpp"
#include "runtime/scheduler.hpp"
#include "server/request_state.hpp"
#include "tools/tools.hpp"

namespace {

using namespace mcpdemo;
using namespace mcpdemo::http;

void say(const std::string& line) { platform::writeAll(platform::Stream::err, line + "\n"); }

// Ends idle sessions now and then, until the timer is cancelled.
asio::awaitable<void> sweepSessions(Hub& hub, asio::steady_timer& timer) {
  auto every = hub.sweepInterval();
  for (;;) {
    boost::system::error_code ec;
    timer.expires_after(every);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    MutexLock lock(hub.mu);
    hub.sweep();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away fails the write to its socket; it does not end the process.
  platform::onBrokenPipe(platform::BrokenPipe::failsWrite);
  const char* catalogueChoice = std::getenv(catalogueVariable);
  auto options = parseCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)),
                                  catalogueChoice ? std::optional<std::string_view>(catalogueChoice) : std::nullopt);
  if (!options) {
    say("mcp-demo-http: " + options.error() + "\n" + kUsage);
    return 2;
  }
  if (options->help) {
    platform::writeAll(platform::Stream::out, kUsage);
    return 0;
  }
  if (options->version) {
    platform::writeAll(platform::Stream::out, "mcp-demo-http " MCP_DEMO_VERSION "\n");
    return 0;
  }
  // As many connections as the system lets the process hold, less a few descriptors kept for
  // answering those beyond the cap.
  options->maxConnections = connectionCap(options->maxConnections, platform::raiseDescriptorLimit());
  // "localhost" is taken as loopback without a lookup: a statically linked binary has no resolver.
  boost::system::error_code ec;
  asio::ip::address address = options->host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                                           : asio::ip::make_address(options->host, ec);
  if (ec) {
    say("mcp-demo-http: not an IP address: " + options->host);
    return 2;
  }
  std::expected<methods::Catalogue, std::string> catalogue = methods::loadCatalogue(options->catalogue);
  if (!catalogue) {
    say("mcp-demo-http: " + catalogue.error());
    return 2;
  }
  if (!options->stateKeyFile.empty()) {
    std::expected<StateKey, std::string> key = StateKey::fromFile(options->stateKeyFile);
    if (!key) {
      say("mcp-demo-http: " + key.error());
      return 2;
    }
    useStateKey(std::move(*key));
  }
  Handlers handlers = methods::handlers(*catalogue, tools::starter(platform::exitNow, catalogue->toolTable));
  Subscribers subscribers(catalogue->changes, options->maxSubscriptions);
  handlers.subscribers = &subscribers;
  const unsigned cpus = platform::usableCpus();
  Scheduler scheduler(std::max(2u, cpus) - 1);

  // One io context per CPU the process may run on, each run by a thread of its own; the first also accepts and sweeps the
  // sessions. The lines of a session's tool tasks are delivered on the context of the connection
  // that opened it.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::io_context*> shards;
  for (unsigned i = 0; i < cpus; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    shards.push_back(contexts.back().get());
  }
  asio::io_context& io = *shards.front();
  Hub hub(io, *options, handlers,
          [&](Server::Sink sink) { return std::make_unique<Server>(std::move(sink), handlers, scheduler, kSessionServerOptions); });
  // Full mode: the tasks of the Tasks extension, held in the call budget; each id begins with the
  // replica's name (--replica), so that a balancer can send tasks/* to the replica that holds the
  // task. Set before the listener starts, so before any session's Server uses the handlers.
  std::optional<TaskStore> tasks;
  if (catalogue->kind == CatalogueKind::Full) {
    tasks.emplace(scheduler, hub.callBytes, tools::taskIds(options->replica.empty() ? "" : options->replica + "."),
                  options->tasks, &subscribers);
    methods::serveTasks(handlers, *tasks, *catalogue, platform::exitNow);
  }
  Listener listener(hub, Admission{options->host, options->allowedOrigins}, shards);
  auto bound = listener.listen(asio::ip::tcp::endpoint(address, options->port));
  if (!bound) {
    say("mcp-demo-http: cannot listen on " + options->host + ":" + std::to_string(options->port) + ": " + bound.error());
    return 1;
  }
  listener.start();
  asio::steady_timer sweeper(io);
  asio::co_spawn(io, sweepSessions(hub, sweeper), EndOnEscape{"the sweep of idle sessions"});

  // A request to end (SIGTERM or SIGINT; Ctrl-C, Ctrl-Break or the console's close on Windows): no
  // new connections or sessions; once every call has been answered, the sessions end and the
  // connections close, which lets every context's run() return. A second request while the calls
  // finish ends the process at once.
  std::atomic<bool> stopping = false;
  platform::TerminationRequests requests([&](int status) {
    if (stopping.exchange(true)) platform::exitNow(status);
    asio::post(io, [&] {
      listener.stop();
      // Every subscription ends with its closing result, which the drain waits to be written.
      subscribers.close();
      hub.drain([&] {
        sweeper.cancel();
        {
          MutexLock lock(hub.mu);
          hub.endAll();
        }
        listener.closeAll();
      });
    });
  });

  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  say("demo MCP server (Zorv) ready at http://" + host + ":" + std::to_string(bound->port()) + "/mcp");
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < shards.size(); ++i) threads.emplace_back([context = shards[i]] { context->run(); });
  io.run();
  for (std::thread& thread : threads) thread.join();
  // Nobody can ask for a task any more: its work ends.
  if (tasks) {
    tasks->cancelAll();
    tasks->running.wait();
  }
  MutexLock lock(hub.mu);
  hub.endAll();
  return 0;
}
