// The few calls that differ by operating system, one file per system: posix.cpp (Linux, macOS,
// the BSDs: POSIX.1-2008, getentropy and libcrypto) and windows.cpp (Win32 and CNG). Only these two files include
// system headers; everything else in src/ reaches the system through this header or the C++
// standard library.
//
// Plain functions, any thread, unless a comment says otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mcpdemo::platform {

// The process's standard streams. Bytes pass through unchanged: no line-ending translation on
// any system, from the first byte.
enum class Stream { in, out, err };

// What became of a whole write.
enum class Written {
  all,         // every byte is out
  readerGone,  // the stream is a pipe or socket whose reader has gone
  failed,      // any other error
};

// Writes every byte of `text`, going on after short writes, and waiting while a stream that the
// launcher left non-blocking is full.
Written writeAll(Stream stream, std::string_view text);

// Reads up to `size` bytes, waiting while a non-blocking stream has none: the count read, 0 at
// end of input, or the system's description of a read error.
std::expected<std::size_t, std::string> readSome(Stream stream, char* into, std::size_t size);

// Fills `bytes` from the system's cryptographic random source; false if it has none to give.
bool randomBytes(std::span<unsigned char> bytes);

// The HMAC-SHA256 of `message` under `key`, computed by the system's cryptography library
// (OpenSSL's libcrypto on POSIX, CNG on Windows); nothing if the library fails.
using Mac = std::array<unsigned char, 32>;
std::optional<Mac> hmacSha256(std::span<const unsigned char> key, std::string_view message);

// Raises the process's soft limit on open descriptors to its hard limit (on macOS, to OPEN_MAX
// when the hard limit is above it) and returns the soft limit then in force: the number of
// descriptors the process may hold open at once. Windows has no such limit on sockets: a fixed
// large number. Call it once, at start, before any other thread runs.
std::size_t raiseDescriptorLimit();

// The number of CPUs the process may run on, at least 1: on Linux those of its affinity mask (a
// server started under taskset, or in a container given a CPU set, has fewer than the machine), on
// Windows those of its process affinity mask, elsewhere all the machine's. What sizes the threads
// that do the work, so that no more of them contend for a lock than can run at once.
unsigned usableCpus();

// Has the system probe a connection that has been quiet for a few seconds, and give up on a peer
// that answers neither probes nor data for a few seconds more: a peer that vanished without closing
// (its machine off, its network cut) is found within seconds rather than after the system's
// default of hours. `socket` is the socket's native handle; a failure leaves the defaults.
void probeQuietPeer(std::uintptr_t socket);

// The bytes written to a socket that its peer has not yet acknowledged, or nothing where the
// system does not tell (Windows). A write that waits for room in a large send buffer sees no
// progress for as long as the peer takes to read a good part of it; this count does. On a
// connection that was reset or has ended, all of it (the largest size_t): what it held is dropped.
std::optional<std::size_t> unacknowledgedBytes(std::uintptr_t socket);

// Ends the process with `status` at once: no destructors, no exit handlers, no buffers flushed.
[[noreturn]] void exitNow(int status);

// What a write to a pipe whose reader has gone does to the process. On POSIX this sets the
// broken-pipe signal: its default effect (the process ends), or ignored (the write fails with
// `Written::readerGone`). Windows has no such signal: the write always fails. Call it once, first
// thing in main.
enum class BrokenPipe { endsProcess, failsWrite };
void onBrokenPipe(BrokenPipe effect);

// While it lives, each request to end the process (SIGINT or SIGTERM on POSIX; Ctrl-C,
// Ctrl-Break or closing the console on Windows) calls `onRequest` with the status that a process
// ending at once for it would report (128 + the signal's number on POSIX; 130 for Ctrl-C and
// Ctrl-Break, 143 for the console's close on Windows). Calls come one at a time from a thread
// that is not the caller's; none runs once the destructor has returned. Once the console is
// closed, Windows ends the process a few seconds after the call if it has not ended by then.
// One per process.
class TerminationRequests {
 public:
  explicit TerminationRequests(std::function<void(int status)> onRequest);
  ~TerminationRequests();
  TerminationRequests(const TerminationRequests&) = delete;
  TerminationRequests& operator=(const TerminationRequests&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mcpdemo::platform
