// The system calls on Windows: the standard handles through ReadFile and WriteFile, so the C
// runtime's text mode never sees a byte; BCryptGenRandom and CNG's HMAC; the console's control events; keep-alive
// probes on sockets.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Before windows.h, which would otherwise bring the older winsock.h.
#include <winsock2.h>
#include <windows.h>
// After windows.h, which they need.
#include <bcrypt.h>
#include <mstcpip.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/platform.hpp"

namespace mcpdemo::platform {
namespace {

HANDLE handle(Stream stream) {
  switch (stream) {
    case Stream::in: return ::GetStdHandle(STD_INPUT_HANDLE);
    case Stream::out: return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case Stream::err: return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

// The system's text for an error code, without the line break it ends with.
std::string describe(DWORD code) {
  char* text = nullptr;
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n > 0 ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

}  // namespace

Written writeAll(Stream stream, std::string_view text) {
  HANDLE h = handle(stream);
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), chunk, &n, nullptr)) {
      DWORD code = ::GetLastError();
      // A pipe whose reader has closed it, or is closing it.
      return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED ? Written::readerGone
                                                                                               : Written::failed;
    }
    text.remove_prefix(n);
  }
  return Written::all;
}

std::expected<std::size_t, std::string> readSome(Stream stream, char* into, std::size_t size) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (::ReadFile(handle(stream), into, want, &n, nullptr)) return n;
  DWORD code = ::GetLastError();
  // The writer of a pipe has closed it: the end of input.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
  return std::unexpected(describe(code));
}

bool randomBytes(std::span<unsigned char> bytes) {
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::optional<Mac> hmacSha256(std::span<const unsigned char> key, std::string_view message) {
  // One provider for the process, opened on first use; CNG lets any thread make hashes from it.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      return BCRYPT_ALG_HANDLE(nullptr);
    return opened;
  }();
  if (provider == nullptr) return std::nullopt;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // CNG reads the key and the message without writing them, though its prototypes say otherwise.
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                         static_cast<ULONG>(key.size()), 0)))
    return std::nullopt;
  Mac mac{};
  bool done = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                              static_cast<ULONG>(message.size()), 0)) &&
              BCRYPT_SUCCESS(::BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!done) return std::nullopt;
  return mac;
}

// Winsock sockets count against no per-process limit like POSIX descriptors: a number as large as
// the connections a server of this size would hold.
std::size_t raiseDescriptorLimit() { return 16384; }

unsigned usableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void probeQuietPeer(std::uintptr_t socket) {
  // The first probe after 5 quiet seconds, then one every 2 seconds; Windows gives up after 10.
  tcp_keepalive probes{.onoff = 1, .keepalivetime = 5000, .keepaliveinterval = 2000};
  DWORD returned = 0;
  ::WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &probes, sizeof probes, nullptr, 0, &returned, nullptr,
             nullptr);
}

// Windows tells no such count; a write there completes once its bytes are sent.
std::optional<std::size_t> unacknowledgedBytes(std::uintptr_t) { return std::nullopt; }

void exitNow(int status) { ::ExitProcess(static_cast<UINT>(status)); }

// Windows has no broken-pipe signal: a write to a pipe whose reader has gone fails.
void onBrokenPipe(BrokenPipe) {}

// The console calls the control handler on a thread of its own; the callback is taken under a
// mutex, so none runs once the destructor has cleared it.
struct TerminationRequests::State {
  std::function<void(int)> onRequest;
};

namespace {

std::mutex requestMu;
TerminationRequests::State* requestState = nullptr;  // guarded by requestMu

BOOL WINAPI noteRequest(DWORD event) {
  int status = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: status = 130; break;
    case CTRL_CLOSE_EVENT: status = 143; break;
    default: return FALSE;  // log-off and shut-down: the default handling
  }
  {
    std::lock_guard lock(requestMu);
    if (requestState == nullptr) return FALSE;
    requestState->onRequest(status);
  }
  // Once this handler returns from a close event, the system ends the process: wait instead, and
  // let the process end by itself when it has finished (or the system's own time-out).
  if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

TerminationRequests::TerminationRequests(std::function<void(int)> onRequest) : state_(std::make_unique<State>()) {
  state_->onRequest = std::move(onRequest);
  {
    std::lock_guard lock(requestMu);
    requestState = state_.get();
  }
  ::SetConsoleCtrlHandler(noteRequest, TRUE);
}

TerminationRequests::~TerminationRequests() {
  ::SetConsoleCtrlHandler(noteRequest, FALSE);
  std::lock_guard lock(requestMu);
  requestState = nullptr;
}

}  // namespace mcpdemo::platform
