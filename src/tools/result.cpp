// Tool results and text content.
#include "tools/result.hpp"

using json::Value;

// Builds results as json::Value trees: textResult wraps the one item from textContent in an array,
// and writes isError even when it is false.
Value textContent(std::string text) {
  return Value::object().set("type", Value::string("text")).set("text", Value::string(std::move(text)));
}

Value textResult(std::string text, bool isError) {
  return Value::object()
      .set("content", Value::array().push(textContent(std::move(text))))
      .set("isError", Value::boolean(isError));
}
