#!/usr/bin/env bash
# Builds and runs every test under one preset: default (the default), asan or tsan. The default
# preset also runs the tests with real MCP clients (tests/interop) against its binary.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/build.sh "$preset"
ctest --preset "$preset"
if [ "$preset" = default ]; then
  bash scripts/deps.sh interop
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error &&
    MCP_DEMO_BINARY="$PWD/../../build/default/mcp-demo" node --test)
fi
