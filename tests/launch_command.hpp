// The command that starts a server binary in the process tests: the binary that this build made,
// or another named by an environment variable (MCP_DEMO_BINARY, MCP_DEMO_HTTP_BINARY), run through
// the program named by MCP_DEMO_LAUNCHER when that is set: "wine" runs the Windows .exe files.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<std::string> launchCommand(const char* variable, const char* built) {
  std::vector<std::string> command;
  if (const char* launcher = std::getenv("MCP_DEMO_LAUNCHER"); launcher != nullptr && *launcher != '\0')
    command.emplace_back(launcher);
  const char* binary = std::getenv(variable);
  command.emplace_back(binary != nullptr && *binary != '\0' ? binary : built);
  return command;
}

// Whether the server runs through a launcher (under Wine): a few tests measure what only a native
// process shows.
inline bool launchedThroughLauncher() {
  const char* launcher = std::getenv("MCP_DEMO_LAUNCHER");
  return launcher != nullptr && *launcher != '\0';
}
