// Event streams: what passes from a session to the writer of a stream.
#include "http/stream.hpp"

#include <boost/asio/post.hpp>

#include "http/answer.hpp"

namespace mcpdemo::http {

void Stream::push(std::string_view text, Grant counted, std::uint64_t live, std::optional<std::int64_t> errorCode) {
  MutexLock lock(mu_);
  appendChunk(text, chunked, pending_);
  counted_ += counted.release();
  if (live) live_ = live;
  if (errorCode) errorCode_ = errorCode;
  wakeWriter();
}

void Stream::end() {
  MutexLock lock(mu_);
  if (state_ == Open) state_ = Ending;
  wakeWriter();
}

void Stream::cut() {
  MutexLock lock(mu_);
  state_ = Cut;
  wakeWriter();
}

bool Stream::keepsUp() {
  MutexLock lock(mu_);
  return pending_.size() < kKeepingUp;
}

Stream::Taken Stream::take(std::string& out) {
  MutexLock lock(mu_);
  if (out.empty()) {
    out.swap(pending_);
  } else {
    out += pending_;
  }
  // The capacity of a large event is not kept here.
  pending_.clear();
  if (pending_.capacity() > (64 << 10)) std::string().swap(pending_);
  return Taken{state_, Grant(budget_, std::exchange(counted_, 0)), std::exchange(live_, 0), errorCode_};
}

void Stream::wakeWriter() {
  if (waking_) return;
  // The timer belongs to the writer's thread. The writer takes what is pending before each wait,
  // without a pause in between, so a wake that arrives while it is busy loses nothing.
  asio::post(wake.get_executor(), [self = shared_from_this()] {
    {
      MutexLock lock(self->mu_);
      self->waking_ = false;
    }
    self->wake.cancel();
  });
  waking_ = true;  // only once the wake is on its way: a post that throws leaves the next one to try
}

}  // namespace mcpdemo::http
