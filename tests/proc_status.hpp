// A field of a running process's /proc status, for the process tests that measure a server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

// A sanitizer's runtime keeps freed memory in quarantine and adds shadow memory, so resident sizes
// under one say nothing of the server's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The field `field` ("VmRSS", "VmHWM") of process `pid` in KiB; 0 when unknown.
inline std::size_t procStatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoul(line.substr(field.size() + 1));
  return 0;
}
