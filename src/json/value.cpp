// Value: construction, member look-up, and destruction without recursion.
#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "json/lazy.hpp"

namespace mcpdemo::json {

Value::~Value() {
  // Deep values are taken apart from a flat list of members, so that destroying a value nested
  // kMaxDepth levels deep does not recurse.
  if (members_.empty()) return;
  std::vector<Member> doomed = std::move(members_);
  while (!doomed.empty()) {
    Value child = std::move(doomed.back().value);
    doomed.pop_back();
    for (Member& m : child.members_) doomed.push_back(std::move(m));
    child.members_.clear();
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
    members_.insert(it, Member{std::move(name), std::move(v)});
  }
  return *this;
}

Value& Value::push(Value v) & {
  members_.push_back(Member{std::string(), std::move(v)});
  return *this;
}

}  // namespace mcpdemo::json
