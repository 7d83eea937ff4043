// Splitting input into lines.
#include "stdio/line_input.hpp"

#include <cstring>
#include <memory>

namespace mcpdemo::stdio {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;

// The bytes read and not yet handed on: [start, end) of a buffer of `capacity` bytes.
class Buffer {
 public:
  Buffer() { reset(); }

  std::string_view pending() const { return {data_.get() + start_, end_ - start_}; }
  void consume(std::size_t n) { start_ += n; }

  // Room to read into, after the pending bytes: moves them to the front, and doubles the buffer
  // when they fill it (a line longer than the buffer).
  char* room(std::size_t& size) {
    std::size_t pending = end_ - start_;
    if (pending == capacity_) {
      grow(capacity_ * 2);
    } else if (start_ > 0) {
      std::memmove(data_.get(), data_.get() + start_, pending);
      start_ = 0;
      end_ = pending;
    }
    size = capacity_ - end_;
    return data_.get() + end_;
  }
  void filled(std::size_t n) { end_ += n; }

  // Gives back a buffer that grew for a long line, once what is pending fits the usual size.
  void shrink() {
    if (capacity_ > kBufferSize && end_ - start_ <= kBufferSize / 2) grow(kBufferSize);
  }

 private:
  void reset() {
    data_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    capacity_ = kBufferSize;
  }
  void grow(std::size_t capacity) {
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(data.get(), data_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

std::expected<void, std::string> readLines(platform::Stream stream,
                                           const std::function<void(std::string_view line)>& handle,
                                           const std::function<void()>& beforeRead) {
  Buffer buffer;
  std::size_t scanned = 0;  // pending bytes known to hold no line feed
  for (;;) {
    std::string_view pending = buffer.pending();
    std::size_t lf = pending.find('\n', scanned);
    if (lf != std::string_view::npos) {
      handle(pending.substr(0, lf + 1));
      buffer.consume(lf + 1);
      scanned = 0;
      buffer.shrink();
      continue;
    }
    scanned = pending.size();
    beforeRead();
    std::size_t size = 0;
    char* room = buffer.room(size);
    std::expected<std::size_t, std::string> n = platform::readSome(stream, room, size);
    if (!n || *n == 0) {
      if (!buffer.pending().empty()) {
        handle(buffer.pending());
        beforeRead();
      }
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    }
    buffer.filled(*n);
  }
}

}  // namespace mcpdemo::stdio
