// Value: construction, member look-up, and destruction without recursion or allocation.
#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "json/lazy.hpp"

namespace mcpdemo::json {

namespace {

// The link of a value taken apart by ~Value to the one taken apart above it, kept in the text of the
// value, which no longer needs it. Any string holds a pointer's bytes without allocating: the
// buffer within a string object holds 15 characters or more in the standard libraries we build
// with, and assigning within the capacity never reallocates (the fault test counts allocations).

void link(std::string& text, Value* up) noexcept { text.assign(reinterpret_cast<const char*>(&up), sizeof up); }

Value* linked(const std::string& text) noexcept {
  Value* up;
  std::memcpy(&up, text.data(), sizeof up);
  return up;
}

}  // namespace

Value::~Value() {
  // A deep value is taken apart level by level, with neither recursion (a value nested kMaxDepth
  // levels deep) nor allocation (memory may have run out): the level being emptied is a vector of
  // members, from its back. A member with members of its own becomes the level, and keeps the level
  // it was in (which holds the member itself, at its back) in its own members, with a link to the
  // member kept likewise above it; once its level is empty, it is the back of that one again, with
  // no members left, and goes.
  if (members_.empty()) return;
  std::vector<Member> level = std::move(members_);
  Value* parked = nullptr;  // the member whose members hold the level above `level`
  for (;;) {
    if (level.empty()) {
      if (!parked) return;
      Value* done = parked;
      parked = linked(done->text_);
      level = std::move(done->members_);
      level.pop_back();  // `done`, which has no members now
    } else if (Value& last = level.back().value; last.members_.empty()) {
      level.pop_back();
    } else {
      level.swap(last.members_);
      link(last.text_, parked);
      parked = &last;
    }
  }
}

Value::Value(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

Value Value::boolean(bool b) { return Value(b ? Kind::True : Kind::False, {}); }
Value Value::number(std::string text) { return Value(Kind::Number, std::move(text)); }
Value Value::string(std::string text) { return Value(Kind::String, std::move(text)); }
Value Value::raw(Valid text) { return Value(Kind::Raw, std::string(text.text())); }
Value Value::encoded(std::string text) { return Value(Kind::Encoded, std::move(text)); }
Value Value::lazy(Lazy text) {
  Value v(Kind::Lazy, {});
  v.lazy_ = std::make_shared<const Lazy>(std::move(text));
  return v;
}
Value Value::array() { return Value(Kind::Array, {}); }
Value Value::object() { return Value(Kind::Object, {}); }

Value Value::integer(std::int64_t n) {
  // The longest result, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return number(std::string(buf, end));
}

namespace {
bool nameLess(const Member& m, std::string_view name) { return m.name < name; }
}  // namespace

const Value* Value::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameLess);
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

Value& Value::set(std::string name, Value v) & {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, nameLess);
  if (it != members_.end() && it->name == name) {
    it->value = std::move(v);
  } else {
    // Inserting b between a and c shifts c, so pointers that find returned earlier may dangle.
    members_.insert(it, Member{std::move(name), std::move(v)});
  }
  return *this;
}

Value& Value::push(Value v) & {
  members_.push_back(Member{std::string(), std::move(v)});
  return *this;
}

}  // namespace mcpdemo::json
