// The server's identity: what initialize reports as serverInfo, and what every modern result
// carries in its "_meta". Its version is the project's (MCP_DEMO_VERSION, from CMake's
// project(VERSION), defined for every target that links the core). Plain functions; any task.
#pragma once

#include <string>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace mcpdemo {

// {"name": ..., "title": ..., "version": ...}
inline json::Value serverInfo() {
  return json::Value::object()
      .set("name", json::Value::string("quelm-demo-zorv"))
      .set("title", json::Value::string("示例服务端（Zorv）"))
      .set("version", json::Value::string(MCP_DEMO_VERSION));
}

// The "_meta" of every modern result, as compact JSON text, written once.
inline const std::string& resultMeta() {
  static const std::string text =
      json::write(json::Value::object().set("io.modelcontextprotocol/serverInfo", serverInfo()));
  return text;
}

}  // namespace mcpdemo
