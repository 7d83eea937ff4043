// Runs the built server as a child process over pipes, the way a client does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The server's output for one whole input, once it has exited.
struct Finished {
  std::vector<std::string> lines;  // standard output, split at line feeds
  std::string out;                 // standard output as it came
  std::string err;                 // standard error
  int status;                      // exit status, or 128 + the signal that ended it
};

// Feeds `input` to a new server, closes its input and collects everything until it exits.
Finished runServer(std::string_view input);

// How the server is launched: as a well-behaved launcher does, or as some odd ones do.
struct Launch {
  bool nonBlocking = false;     // its standard input and output in non-blocking mode
  bool ignoresSigpipe = false;  // the broken-pipe signal ignored
  bool unreadableInput = false;  // standard input is a directory: every read of it fails
};

// A running server driven line by line.
class ServerProcess {
 public:
  // `args` follow the binary on its command line.
  explicit ServerProcess(Launch launch = {}, const std::vector<std::string>& args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes to the server's standard input (from a thread of its own, so that a large input
  // cannot block against the server's output).
  void write(std::string_view bytes);
  void closeInput();
  // The next line of standard output without its line feed; nothing at end of output or when
  // `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads standard output to its end, waits for the exit and returns everything.
  Finished finish();
  // Closes the test's end of the server's standard output: the server's reader has gone.
  void closeOutput();
  // Sends the server the signal `sig` (SIGTERM: for the Windows build under its launcher, SIGINT,
  // which it takes as its request to end, as the POSIX build takes SIGTERM).
  void signal(int sig);
  // A field of the running server's /proc status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
  std::size_t statusKiB(std::string_view field) const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pendingOut_;  // bytes read from standard output, not yet returned as lines
  std::string allOut_;
  std::string err_text_;
  std::thread errReader_;
  std::vector<std::thread> writers_;
};
