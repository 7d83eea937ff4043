// Event streams: what passes from a session to the writer of a stream.
#include "http/stream.hpp"

#include <boost/asio/post.hpp>

#include "http/answer.hpp"

namespace mcpdemo::http {

Stream::Pending& Stream::back() {
  if (pending_.empty() || pending_.back().lazy) pending_.emplace_back();
  return pending_.back();
}

void Stream::push(std::string_view text, Grant counted, std::uint64_t live, std::optional<std::int64_t> errorCode) {
  MutexLock lock(mu_);
  Pending& p = back();
  std::size_t before = p.text.size();
  appendChunk(text, chunked, p.text);
  pendingBytes_ += p.text.size() - before;
  p.counted += counted.release();
  if (live) p.live = live;
  if (errorCode) errorCode_ = errorCode;
  wakeWriter();
}

void Stream::pushLazy(std::string_view head, std::shared_ptr<const json::Lazy> line, std::string_view tail,
                      std::uint64_t live, std::optional<std::int64_t> errorCode) {
  MutexLock lock(mu_);
  // One chunk, as when the event is pushed whole: the same bytes on the wire.
  std::size_t size = head.size() + line->size() + tail.size();
  Pending& p = back();
  std::size_t before = p.text.size();
  if (chunked) {
    appendNumber(p.text, size, 16);
    p.text += "\r\n";
  }
  p.text += head;
  pendingBytes_ += p.text.size() - before + line->size();
  p.lazy = std::move(line);
  // A new entry after it, which may move the entries: `p` is not used again.
  Pending& after = back();
  after.text += tail;
  if (chunked) after.text += "\r\n";
  after.live = live;
  pendingBytes_ += tail.size() + (chunked ? 2 : 0);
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
  Clock::rep heard = heard_.load(std::memory_order_relaxed);
  if (heard && Clock::now() - Clock::time_point(Clock::duration(heard)) < kHeardWithin) return true;
  MutexLock lock(mu_);
  return pendingBytes_ < kKeepingUp;
}

bool Stream::isCut() {
  MutexLock lock(mu_);
  return state_ == Cut;
}

Stream::Taken Stream::take(std::string& out) {
  MutexLock lock(mu_);
  return takeFront(out);
}

std::optional<Stream::Taken> Stream::takeText(std::string& out) {
  MutexLock lock(mu_);
  if (state_ != Open || (!pending_.empty() && pending_.front().lazy)) return std::nullopt;
  return takeFront(out);
}

Stream::Taken Stream::takeFront(std::string& out) {
  Taken taken{state_, {}, 0, errorCode_, nullptr};
  if (pending_.empty()) return taken;
  Pending& p = pending_.front();
  pendingBytes_ -= p.text.size() + (p.lazy ? p.lazy->size() : 0);
  if (out.empty()) {
    out.swap(p.text);
  } else {
    out += p.text;
  }
  taken.counted = Grant(budget_, p.counted);
  taken.live = p.live;
  taken.lazy = std::move(p.lazy);
  pending_.erase(pending_.begin());
  if (pending_.empty()) {
    pending_ = {};
  } else if (state_ != Cut) {
    taken.state = Open;
  }
  return taken;
}

void Stream::wakeWriter() {
  if (waking_) return;
  // The timer belongs to the writer's thread. The writer takes what is pending before each wait,
  // without a pause in between, so a wake that arrives while it is busy loses nothing.
  asio::post(wake.get_executor(), [self = shared_from_this()] {
    bool cut;
    {
      MutexLock lock(self->mu_);
      self->waking_ = false;
      cut = self->state_ == Cut;
    }
    self->wake.cancel();
    if (cut && self->interrupt) self->interrupt();
  });
  waking_ = true;  // only once the wake is on its way: a post that throws leaves the next one to try
}

}  // namespace mcpdemo::http
