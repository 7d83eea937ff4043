// Child-process plumbing for the process tests.
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "launch_command.hpp"
#include "proc_status.hpp"

// Runs the server as a child process with its three standard streams on pipes. Input is written by
// background threads, so a test isn't blocked when the pipe is full; output is read on demand by
// readLine, and a separate thread drains the error stream from the start. finish closes the input,
// collects the remaining lines and then reaps the child, after which pid_ is -1 and the destructor
// has nothing left to kill.
extern char** environ;

namespace {

// A short write goes on with the remaining bytes; an error such as a broken pipe drops the rest
// silently.
void writeAll(int fd, std::string bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ServerProcess::ServerProcess(Launch launch, const std::vector<std::string>& args) {
  // The test writes to a server that may have exited (crash): a broken pipe is an error code here.
  ::signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the server from inheriting the test's ends: holding the write end of its
  // own input, it would never see end of input. The copies made by dup2 lose the flag.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  if (launch.nonBlocking) {
    // The flag belongs to the pipe ends that the server receives, not to the test's ends.
    ::fcntl(inPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(outPipe[1], F_SETFL, O_NONBLOCK);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A directory opens for reading, but every read from it fails.
  int input = launch.unreadableInput ? ::open("/", O_RDONLY | O_CLOEXEC) : inPipe[0];
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The server starts with the default effect of SIGPIPE, unless the launch asks for it to inherit
  // the test process's, which ignores it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!launch.ignoresSigpipe) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> command = launchCommand("MCP_DEMO_BINARY", MCP_DEMO_BINARY);
  command.insert(command.end(), args.begin(), args.end());
  // These pointers lead into the strings of command, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  // Normally input is inPipe[0], already closed above; only the directory's descriptor still needs
  // closing.
  if (input != inPipe[0]) ::close(input);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("cannot start " + command.front());
  // Without this reader, a server that fills the error pipe would block. err_text_ has no lock, so
  // it is read only after the thread is joined.
  errReader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) err_text_.append(buf, static_cast<std::size_t>(n));
  });
}

ServerProcess::~ServerProcess() {
  // Killing comes before joining the writers: one blocked on a full pipe gets an error once the
  // reader is gone.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  for (auto& w : writers_) w.join();
  if (errReader_.joinable()) errReader_.join();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void ServerProcess::write(std::string_view bytes) {
  // Writes go in order: each writer waits for the one before it.
  std::thread previous = writers_.empty() ? std::thread() : std::move(writers_.back());
  if (!writers_.empty()) writers_.pop_back();
  // The vector holds at most the newest thread, which owns its predecessor: after writes A, B and
  // C, C joins B, which joins A. The bytes are copied because the caller's view may end first.
  writers_.emplace_back([fd = in_, data = std::string(bytes), prev = std::move(previous)]() mutable {
    if (prev.joinable()) prev.join();
    writeAll(fd, std::move(data));
  });
}

void ServerProcess::closeInput() {
  // Queued writes finish before the descriptor closes. A second call does nothing.
  for (auto& w : writers_) w.join();
  writers_.clear();
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> ServerProcess::readLine(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so partial lines don't extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (out_ < 0) return std::nullopt;
    std::size_t lf = pendingOut_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pendingOut_.substr(0, lf);
      pendingOut_.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file gives the same empty result as a timeout; an unfinished line stays in
    // pendingOut_.
    if (n <= 0) return std::nullopt;
    pendingOut_.append(buf, static_cast<std::size_t>(n));
    allOut_.append(buf, static_cast<std::size_t>(n));
  }
}

Finished ServerProcess::finish() {
  closeInput();
  Finished f;
  while (std::optional<std::string> line = readLine(std::chrono::seconds(120))) f.lines.push_back(*line);
  if (!pendingOut_.empty()) f.lines.push_back(pendingOut_);  // a last line without a line feed
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  errReader_.join();
  f.out = allOut_;
  f.err = err_text_;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

void ServerProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void ServerProcess::signal(int sig) {
  if (sig == SIGTERM && launchedThroughLauncher()) sig = SIGINT;
  ::kill(pid_, sig);
}

// Useful only before finish, since a pid_ of -1 yields 0.
std::size_t ServerProcess::statusKiB(std::string_view field) const { return procStatusKiB(pid_, field); }

Finished runServer(std::string_view input) {
  ServerProcess server;
  server.write(input);
  return server.finish();
}
