#!/usr/bin/env bash
# Builds the Windows binaries (MinGW-w64 cross build, preset "windows") and runs their tests under
# Wine:
#   - the unit tests, as .exe files (ctest --preset windows);
#   - the process and transcript tests of the Linux build, pointed at mcp-demo.exe and
#     mcp-demo-http.exe through `wine` (MCP_DEMO_LAUNCHER);
#   - the SDK interop suites (1.x and the 2.x client) over stdio, with `wine mcp-demo.exe` as the
#     server command;
#   - the conformance suites (0.1.16 and, for 2026-07-28, 0.2.0-alpha.12), the 1.x SDK's Streamable
#     HTTP client and the 2.x client in the modern era against mcp-demo-http.exe.
# The tests that cannot hold under Wine are listed below, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build windows interop
bash scripts/build.sh windows
bash scripts/build.sh default  # the Linux programs that drive the .exe files
source scripts/wine-env.sh
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

# Now and then Wine fails to start a process at all (no output, no time): each test gets a second
# run, and one that fails twice fails.
retry=(--repeat until-pass:2)
ctest --preset windows --timeout 300 "${retry[@]}"

not_under_wine=(
  # Wine's server keeps the sockets of a process that has ended open until their peer closes them
  # (Windows closes them with the process), so the client waits for a close that never comes.
  'HttpProcess.CrashEndsTheProcessWithStatus3'
)
export MCP_DEMO_LAUNCHER=wine
export MCP_DEMO_BINARY="$PWD/build/windows/mcp-demo.exe"
export MCP_DEMO_HTTP_BINARY="$PWD/build/windows/mcp-demo-http.exe"
exclude=$(IFS='|'; echo "${not_under_wine[*]:-^$}")
ctest --preset default -L binary -E "$exclude" --timeout 300 "${retry[@]}"

(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error && node --test sdk.test.js client2.test.js client2-asking.test.js)
(cd tests/http && npm ci --no-audit --no-fund --loglevel=error && node_modules/.bin/node --test)
