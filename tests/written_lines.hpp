// The lines a Server writes, as an in-process test reads them: its sink records each one, with the
// request it belongs to, and the test takes them in order, waiting for one when it must.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "server/server.hpp"

struct Line {
  std::string text;
  std::string requestID;
  bool isResponse;
  bool operator==(const Line&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Line& l) {
  return out << l.text << " [" << l.requestID << (l.isResponse ? ", response]" : "]");
}

class WrittenLines {
 public:
  // The Server's sink calls this, on whichever thread writes.
  void record(const mcpdemo::Outgoing& o) {
    std::lock_guard lock(mu_);
    lines_.push_back({std::string(o.line), std::string(o.requestID), o.isResponse});
    changed_.notify_all();
  }

  // The next line written, waiting up to 10 s for it.
  Line next() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return read_ < lines_.size(); }))
      return {"(no line)", "", false};
    return lines_[read_++];
  }
  // The lines written and not yet read, without waiting.
  std::size_t unread() {
    std::lock_guard lock(mu_);
    return lines_.size() - read_;
  }
  // Takes every line not yet read, without waiting.
  std::vector<Line> rest() {
    std::lock_guard lock(mu_);
    std::vector<Line> rest(lines_.begin() + static_cast<std::ptrdiff_t>(read_), lines_.end());
    read_ = lines_.size();
    return rest;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Line> lines_;  // guarded by mu_
  std::size_t read_ = 0;     // guarded by mu_
};
