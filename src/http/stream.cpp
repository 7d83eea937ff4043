// Event streams: what passes from a session to the writer of a stream.
#include "http/stream.hpp"

#include <boost/asio/post.hpp>

namespace mcpdemo::http {

void Stream::push(std::string_view text, Grant counted) {
  MutexLock lock(mu_);
  pending_ += text;
  counted_ += counted.release();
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

bool Stream::caughtUp() {
  MutexLock lock(mu_);
  return pending_.empty();
}

Stream::State Stream::take(std::string& out) {
  MutexLock lock(mu_);
  out += pending_;
  pending_.clear();
  budget_.give(std::exchange(counted_, 0));
  return state_;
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
