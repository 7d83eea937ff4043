// Lazy JSON texts: their sizes, and their bytes a window at a time.
#include "json/lazy.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "json/writer.hpp"

namespace mcpdemo::json {

namespace {

// The bytes of the characters of `s` escaped, counted a window at a time.
std::size_t escapedSize(std::string_view s) {
  std::string window;
  std::size_t size = 0;
  for (std::size_t i = 0; i < s.size();) {
    window.clear();
    // The window is reused for each part, so measuring a large string takes one small buffer
    // rather than a whole escaped copy.
    i = writeStringPart(window, s, i, 16 << 10);
    size += window.size();
  }
  return size;
}

}  // namespace

void Lazy::add(Piece piece, std::size_t size) {
  pieces_.push_back(std::move(piece));
  size_ += size;
}

Lazy& Lazy::text(std::string encoded) {
  // Nothing is added for an empty string, so empty() stays true after it.
  if (encoded.empty()) return *this;
  return text(std::make_shared<const std::string>(std::move(encoded)));
}

Lazy& Lazy::text(std::shared_ptr<const std::string> encoded) {
  std::size_t size = encoded->size();
  add(Piece{std::move(encoded), false, 1, {}}, size);
  return *this;
}

Lazy& Lazy::escaped(std::shared_ptr<const std::string> s, std::size_t times, std::string between) {
  // Must come before the size is worked out: with no repeats, times - 1 would wrap around.
  if (times == 0) return *this;
  // Separators go only between repeats: 3 repeats of 5 escaped bytes with a 2-byte separator make
  // 3 * 5 + 2 * 2 = 19.
  std::size_t size = times * escapedSize(*s) + (times - 1) * between.size();
  add(Piece{std::move(s), true, times, std::move(between)}, size);
  return *this;
}

Lazy& Lazy::append(const Lazy& other) {
  for (const Piece& p : other.pieces_) pieces_.push_back(p);
  size_ += other.size_;
  return *this;
}

Lazy Lazy::trimmed(std::size_t front, std::size_t back) const {
  assert(pieces_.size() >= 2 && !pieces_.front().escape && !pieces_.back().escape);
  Lazy out = *this;
  const std::string& first = *out.pieces_.front().text;
  // The strings are shared with the untrimmed text, so each end gets a new string and the pieces
  // between stay shared.
  out.pieces_.front().text = std::make_shared<const std::string>(first.substr(front));
  const std::string& last = *out.pieces_.back().text;
  out.pieces_.back().text = std::make_shared<const std::string>(last.substr(0, last.size() - back));
  out.size_ -= front + back;
  return out;
}

std::string Lazy::whole() const {
  std::string out;
  out.reserve(size_);
  appendTo(out);
  return out;
}

void Lazy::appendTo(std::string& out) const {
  Cursor cursor(*this);
  // With npos as the limit the window never fills, so one call reaches the end.
  cursor.next(out, std::string::npos);
}

void Lazy::Cursor::next(std::string& out, std::size_t upTo) {
  const std::vector<Piece>& pieces = text_->pieces_;
  while (piece_ < pieces.size() && out.size() < upTo) {
    const Piece& p = pieces[piece_];
    auto copy = [&](std::string_view text) {
      // The loop runs only while out is shorter than upTo, so this subtraction cannot wrap. What
      // out held before the call counts towards upTo.
      std::size_t n = std::min(text.size() - offset_, upTo - out.size());
      out.append(text, offset_, n);
      offset_ += n;
      return offset_ == text.size();
    };
    bool pieceDone = false;
    if (!p.escape) {
      pieceDone = copy(*p.text);
    } else if (between_) {
      if (copy(p.between)) {
        between_ = false;
        offset_ = 0;
      }
      continue;
    } else {
      offset_ = writeStringPart(out, *p.text, offset_, upTo);
      // The window filled inside the string: offset_ keeps the place for the next call.
      if (offset_ < p.text->size()) continue;
      offset_ = 0;
      // With times 3, repeat_ becomes 1 and 2, each followed by the separator, then 3, which ends
      // the piece.
      if (++repeat_ < p.times) {
        between_ = !p.between.empty();
        continue;
      }
      pieceDone = true;
    }
    if (pieceDone) {
      ++piece_;
      repeat_ = 0;
      offset_ = 0;
    }
  }
}

}  // namespace mcpdemo::json
