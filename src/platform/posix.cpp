// The system calls on POSIX (Linux, macOS, the BSDs): POSIX.1-2008 and getentropy, nothing that
// one of them lacks, but Linux's affinity mask; and the MAC, from OpenSSL's libcrypto.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>  // OPEN_MAX, on macOS
#if defined(__linux__)
#include <sched.h>  // sched_getaffinity
#endif
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy; the others declare it in unistd.h
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace mcpdemo::platform {
namespace {

int descriptor(Stream stream) {
  switch (stream) {
    case Stream::in: return STDIN_FILENO;
    case Stream::out: return STDOUT_FILENO;
    case Stream::err: return STDERR_FILENO;
  }
  return -1;
}

// Waits until `fd` is ready for `events`: a descriptor that the launcher left non-blocking answers
// "try again" when it is not; one in blocking mode never gets here.
void waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

Written writeAll(Stream stream, std::string_view text) {
  int fd = descriptor(stream);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitReady(fd, POLLOUT);
      continue;
    }
    if (n < 0 && errno == EPIPE) return Written::readerGone;
    if (n <= 0) return Written::failed;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Written::all;
}

std::expected<std::size_t, std::string> readSome(Stream stream, char* into, std::size_t size) {
  int fd = descriptor(stream);
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(std::string(std::strerror(errno)));
    waitReady(fd, POLLIN);
  }
}

bool randomBytes(std::span<unsigned char> bytes) {
  // getentropy gives at most 256 bytes a call.
  for (std::size_t at = 0; at < bytes.size(); at += 256) {
    std::size_t n = std::min<std::size_t>(256, bytes.size() - at);
    if (::getentropy(bytes.data() + at, n) != 0) return false;
  }
  return true;
}

std::optional<Mac> hmacSha256(std::span<const unsigned char> key, std::string_view message) {
  Mac mac{};
  unsigned int length = 0;
  // HMAC refuses a null key pointer even for an empty key.
  static constexpr unsigned char kNone = 0;
  const unsigned char* keyBytes = key.empty() ? &kNone : key.data();
  if (::HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), mac.data(), &length) == nullptr ||
      length != mac.size())
    return std::nullopt;
  return mac;
}

std::size_t raiseDescriptorLimit() {
  // What a limit too large to count (unlimited) counts as.
  constexpr std::size_t kUnbounded = std::size_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual soft limit
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  // macOS may report an unlimited hard limit, yet refuses a soft limit above OPEN_MAX.
  if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (limit.rlim_cur != RLIM_INFINITY && (wanted == RLIM_INFINITY || wanted > limit.rlim_cur)) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kUnbounded) return kUnbounded;
  return static_cast<std::size_t>(limit.rlim_cur);
}

unsigned usableCpus() {
#if defined(__linux__)
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void probeQuietPeer(std::uintptr_t socket) {
  int fd = static_cast<int>(socket);
  auto set = [fd](int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  // The first probe after 5 quiet seconds, then one every 2 seconds; 3 unanswered end it.
#if defined(TCP_KEEPIDLE)
  set(IPPROTO_TCP, TCP_KEEPIDLE, 5);
#elif defined(TCP_KEEPALIVE)
  set(IPPROTO_TCP, TCP_KEEPALIVE, 5);  // macOS's name for it
#endif
#if defined(TCP_KEEPINTVL)
  set(IPPROTO_TCP, TCP_KEEPINTVL, 2);
#endif
#if defined(TCP_KEEPCNT)
  set(IPPROTO_TCP, TCP_KEEPCNT, 3);
#endif
#if defined(TCP_USER_TIMEOUT)
  // Probes are only sent while nothing written waits for its acknowledgement; data unacknowledged
  // for 20 seconds ends the connection too. A client that stops reading still acknowledges.
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, 20000);
#endif
}

std::optional<std::size_t> unacknowledgedBytes(std::uintptr_t socket) {
  int fd = static_cast<int>(socket);
  int n = 0;
#if defined(__linux__) && defined(TCP_INFO)
  // A connection reset has dropped what it held: none of it was acknowledged.
  tcp_info info{};
  socklen_t infoSize = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0 && info.tcpi_state != TCP_ESTABLISHED &&
      info.tcpi_state != TCP_CLOSE_WAIT)
    return std::numeric_limits<std::size_t>::max();
#endif
#if defined(TIOCOUTQ) && defined(__linux__)
  if (::ioctl(fd, TIOCOUTQ, &n) == 0 && n >= 0) return static_cast<std::size_t>(n);
#elif defined(SO_NWRITE)
  socklen_t size = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &size) == 0 && n >= 0) return static_cast<std::size_t>(n);
#else
  (void)fd;
#endif
  return std::nullopt;
}

void exitNow(int status) { ::_exit(status); }

void onBrokenPipe(BrokenPipe effect) {
  struct sigaction action {};
  action.sa_handler = effect == BrokenPipe::endsProcess ? SIG_DFL : SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  if (effect == BrokenPipe::failsWrite) return;
  // A launcher may leave the signal blocked too; threads started later inherit the unblocking.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// The signal handler writes the signal's number to a pipe; a thread of ours reads it and makes the
// call, so the callback runs in no signal context. A zero byte from the destructor ends the thread.
struct TerminationRequests::State {
  std::function<void(int)> onRequest;
  int pipe[2] = {-1, -1};
  std::thread reader;
};

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// The write end, for the handler: a lock-free atomic is what a signal handler may read.
std::atomic<int> requestPipe = -1;
static_assert(std::atomic<int>::is_always_lock_free);

void noteRequest(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = ::write(requestPipe.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

void setHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

TerminationRequests::TerminationRequests(std::function<void(int)> onRequest) : state_(std::make_unique<State>()) {
  state_->onRequest = std::move(onRequest);
  if (::pipe(state_->pipe) != 0) return;  // no descriptors left: the signals keep their default effect
  for (int fd : state_->pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  requestPipe = state_->pipe[1];
  State* state = state_.get();
  state_->reader = std::thread([state] {
    for (;;) {
      unsigned char signal = 0;
      ssize_t n = ::read(state->pipe[0], &signal, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || signal == 0) return;
      state->onRequest(128 + signal);
    }
  });
  setHandler(noteRequest);
}

TerminationRequests::~TerminationRequests() {
  if (!state_->reader.joinable()) return;
  setHandler(SIG_DFL);
  unsigned char stop = 0;
  while (::write(state_->pipe[1], &stop, 1) < 0 && errno == EINTR) {
  }
  state_->reader.join();
  requestPipe = -1;
  for (int fd : state_->pipe) ::close(fd);
}

}  // namespace mcpdemo::platform
