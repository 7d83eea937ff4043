// Content items, the pieces of prompt messages and tool results. Plain functions; any task.
#pragma once

#include <string>

#include "json/value.hpp"

namespace mcpdemo {

// {"text": text, "type": "text"}
inline json::Value textContent(std::string text) {
  return json::Value::object().set("type", json::Value::string("text")).set("text", json::Value::string(std::move(text)));
}

}  // namespace mcpdemo
