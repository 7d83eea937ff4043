#!/usr/bin/env bash
# Builds the Linux arm64 binaries (aarch64 cross build, preset "arm64") and runs their tests under
# qemu's user-mode emulator (qemu-aarch64-static):
#   - the unit tests, cross-built (ctest --preset arm64);
#   - the process and transcript tests and the HTTP process tests of the Linux build, pointed at
#     the arm64 mcp-demo and mcp-demo-http through qemu-aarch64-static (MCP_DEMO_LAUNCHER).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build arm64
bash scripts/build.sh arm64
bash scripts/build.sh default  # the Linux programs that drive the arm64 binaries

ctest --preset arm64 --timeout 300

export MCP_DEMO_LAUNCHER=qemu-aarch64-static
export MCP_DEMO_BINARY="$PWD/build/arm64/mcp-demo"
export MCP_DEMO_HTTP_BINARY="$PWD/build/arm64/mcp-demo-http"
ctest --preset default -L binary --timeout 300
