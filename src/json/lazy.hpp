// A JSON text made as it is read: a few pieces, each either JSON text as it stands or the
// characters of a string written with the writer's escapes (writer.hpp), repeated. A large answer
// is made of one, so that it is never held whole: its bytes are made a window at a time (Cursor),
// the same bytes that writing it whole makes (whole()).
//
// Plain data, immutable once made; its strings are shared, so copies are cheap. Any task.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mcpdemo::json {

// Texts at least this large are made as they are written, where they can be.
inline constexpr std::size_t kLargeText = 64 << 10;

class Lazy {
 public:
  // Appends JSON text as it stands.
  Lazy& text(std::string encoded);
  Lazy& text(std::shared_ptr<const std::string> encoded);
  // Appends the characters of `s` as they are written inside a string token (without its quotes),
  // `times` times, with `between` (ASCII text written as it stands) between each two.
  Lazy& escaped(std::shared_ptr<const std::string> s, std::size_t times = 1, std::string between = {});
  // The same text without its first `front` and last `back` bytes, which are in its first and last
  // pieces, each JSON text as it stands: an object's members without its braces.
  Lazy trimmed(std::size_t front, std::size_t back) const;
  // Appends the pieces of `other`.
  Lazy& append(const Lazy& other);

  // The bytes of the whole text.
  std::size_t size() const { return size_; }
  bool empty() const { return pieces_.empty(); }
  std::string whole() const;
  void appendTo(std::string& out) const;

  // Reads the text from its start, a window at a time.
  class Cursor {
   public:
    explicit Cursor(const Lazy& text) : text_(&text) {}
    bool done() const { return piece_ == text_->pieces_.size(); }
    // Appends the next bytes of the text to `out` until `out` holds at least `upTo` bytes (an escape
    // or a character beyond it at most) or the text ends.
    void next(std::string& out, std::size_t upTo);

   private:
    const Lazy* text_;
    std::size_t piece_ = 0;
    std::size_t repeat_ = 0;     // of the piece's string
    bool between_ = false;       // in the text between two repeats
    std::size_t offset_ = 0;     // in the piece's text, the string or the text between
  };

 private:
  struct Piece {
    std::shared_ptr<const std::string> text;  // JSON text as it stands, or characters to escape
    bool escape = false;
    std::size_t times = 1;
    std::string between;
  };
  void add(Piece piece, std::size_t size);

  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace mcpdemo::json
