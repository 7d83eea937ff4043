#!/usr/bin/env bash
# Builds and runs every test under one preset: default (the default), asan or tsan. The default
# preset also runs the tests with real MCP clients (tests/interop, tests/http) against its binaries,
# then three mcp-demo-http replicas behind HAProxy (tests/replicas).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/build.sh "$preset"
ctest --preset "$preset"
if [ "$preset" = default ]; then
  bash scripts/deps.sh interop
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error &&
    MCP_DEMO_BINARY="$PWD/../../build/default/mcp-demo" node --test)
  # mcp-demo-http: the conformance suites (2025 and 2026-07-28, and the requirement sets against
  # --catalogue full), the 1.x SDK's HTTP client and the 2.x client, on the pinned Node 22.
  (cd tests/http && npm ci --no-audit --no-fund --loglevel=error &&
    MCP_DEMO_HTTP_BINARY="$PWD/../../build/default/mcp-demo-http" node_modules/.bin/node --test)
  bash scripts/deps.sh replicas
  MCP_DEMO_HTTP_BINARY="$PWD/build/default/mcp-demo-http" python3 tests/replicas/test_replicas.py
fi
