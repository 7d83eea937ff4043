// The graceful stop: what it waits for, counted by guard objects, and what runs once none is left.
//
// Threads: any. The count and the flag that the stop has begun are atomics, each written before the
// other is read (sequentially consistent), so either a newcomer sees the stop begun, or the stop
// sees the newcomer counted. The lock guards only the function to run at the end; nothing else is
// taken while it is held, so a guard may be let go with any other lock held.
#pragma once

#include <utility>  // before Asio 1.74's awaitable.hpp, which uses std::exchange without it

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>

#include "http/thread_safety.hpp"

namespace mcpdemo::http {

namespace asio = boost::asio;

class Drain {
 public:
  // `io`: where the function given to begin() runs.
  explicit Drain(asio::io_context& io) : io_(io) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // No new work is let in (Awaited::unlessDraining); `done` is posted to the io context once
  // nothing counted is left, at once if nothing is.
  void begin(std::function<void()> done) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      done_ = std::move(done);
    }
    begun_ = true;
    check();
  }
  bool begun() const { return begun_.load(); }

  // One thing the stop waits for, while it lives: a call not yet answered, a stream that carries
  // an answer while it is written, a modern request that may start a call while it is handled.
  class Awaited {
   public:
    Awaited() = default;
    // Counts one always: something the stop waits for already (a call running, the request being
    // handled) is counted while it is made, so the count cannot have reached zero.
    explicit Awaited(Drain& drain) : drain_(&drain) { ++drain.awaited_; }
    // Counts one unless the stop has begun; then holds nothing.
    static Awaited unlessDraining(Drain& drain) {
      Awaited awaited(drain);
      if (drain.begun()) return Awaited();  // counted down again, ending the stop if it was the last
      return awaited;
    }
    Awaited(Awaited&& other) noexcept : drain_(std::exchange(other.drain_, nullptr)) {}
    Awaited& operator=(Awaited&&) = delete;
    ~Awaited() {
      if (drain_ && --drain_->awaited_ == 0 && drain_->begun()) drain_->check();
    }
    explicit operator bool() const { return drain_ != nullptr; }

   private:
    Drain* drain_ = nullptr;
  };

 private:
  // Posts the function to run at the end once nothing is counted; the first to see it so takes it.
  void check() EXCLUDES(mu_) {
    if (awaited_ != 0) return;
    std::function<void()> done;
    {
      MutexLock lock(mu_);
      done = std::exchange(done_, {});
    }
    if (done) asio::post(io_, std::move(done));
  }

  asio::io_context& io_;
  std::atomic<std::size_t> awaited_ = 0;  // Awaited alive
  std::atomic<bool> begun_ = false;
  Mutex mu_;  // a leaf
  std::function<void()> done_ GUARDED_BY(mu_);
};

using Awaited = Drain::Awaited;

}  // namespace mcpdemo::http
