// A JSON value built in memory: the messages the server writes, and the rare input it must hold as
// a tree. Input is otherwise read in place, from its text (reader.hpp).
//
// Numbers are never converted: a Value holds a number as its decimal text. Objects keep their
// members sorted by the bytes of their names, so every object the server writes has sorted members.
// Nothing here recurses on the depth of a value, and destroying one allocates nothing. Plain data;
// any task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/valid.hpp"

namespace mcpdemo::json {

struct Member;
class Lazy;

// Move-only, so that a deep value is never copied by accident.
class Value {
 public:
  // The JSON types, and three ways of holding a text as it is to be written: Raw (a JSON text as it
  // came, re-formatted when written), Encoded (a text that this writer made, written as it is) and
  // Lazy (one made as it is written: lazy.hpp).
  enum class Kind : unsigned char { Null, False, True, Number, String, Array, Object, Raw, Encoded, Lazy };

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value boolean(bool b);
  static Value number(std::string text);
  static Value integer(std::int64_t n);
  static Value string(std::string text);
  // A JSON text kept as it stands, written re-formatted as raw values are (writer.hpp).
  static Value raw(Valid text);
  // A compact JSON text made by the writer (writer.hpp), written as it stands.
  static Value encoded(std::string text);
  static Value lazy(Lazy text);
  static Value array();
  static Value object();

  Kind kind() const { return kind_; }
  bool isString() const { return kind_ == Kind::String; }
  bool isObject() const { return kind_ == Kind::Object; }
  // The decoded string, the number's text, or the raw text.
  const std::string& text() const { return text_; }
  // The text of a Lazy value; nullptr for the others.
  const Lazy* lazyText() const { return lazy_.get(); }
  // The members of an object, sorted by name; the elements of an array, with empty names.
  std::span<const Member> members() const;

  // The member `name` of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view name) const;
  // Sets the member `name` of an object, replacing a member of the same name.
  Value& set(std::string name, Value v) &;
  Value&& set(std::string name, Value v) &&;
  // Appends an element to an array.
  Value& push(Value v) &;
  Value&& push(Value v) &&;

 private:
  friend class Parser;
  Value(Kind kind, std::string text);
  Kind kind_ = Kind::Null;
  std::string text_;
  std::vector<Member> members_;
  std::shared_ptr<const Lazy> lazy_;
};

struct Member {
  std::string name;
  Value value;
};

// Defined here, where Member is complete: some compilers instantiate vector<Member> at once.
inline std::span<const Member> Value::members() const { return members_; }
inline Value&& Value::set(std::string name, Value v) && { return std::move(set(std::move(name), std::move(v))); }
inline Value&& Value::push(Value v) && { return std::move(push(std::move(v))); }

}  // namespace mcpdemo::json
