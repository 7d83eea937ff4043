// Event streams: what passes from a session to the writer of a stream.
#include "http/stream.hpp"

#include <boost/asio/post.hpp>

namespace mcpdemo::http {

void Stream::push(std::string_view text, bool counted) {
  std::lock_guard lock(mu_);
  pending_ += text;
  if (counted) counted_ += text.size();
  wakeWriter();
}

void Stream::end() {
  std::lock_guard lock(mu_);
  if (state_ == Open) state_ = Ending;
  wakeWriter();
}

void Stream::cut() {
  std::lock_guard lock(mu_);
  state_ = Cut;
  wakeWriter();
}

bool Stream::caughtUp() {
  std::lock_guard lock(mu_);
  return pending_.empty();
}

Stream::State Stream::take(std::string& out) {
  std::lock_guard lock(mu_);
  out += pending_;
  pending_.clear();
  budget_.give(std::exchange(counted_, 0));
  return state_;
}

void Stream::wakeWriter() {
  if (std::exchange(waking_, true)) return;
  // The timer belongs to the writer's thread. The writer takes what is pending before each wait,
  // without a pause in between, so a wake that arrives while it is busy loses nothing.
  asio::post(wake.get_executor(), [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      self->waking_ = false;
    }
    self->wake.cancel();
  });
}

}  // namespace mcpdemo::http
