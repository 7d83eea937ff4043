#!/usr/bin/env bash
# Builds the server and starts it on this terminal's standard input and output. Only what running
# mcp-demo needs is installed and built (the run preset: no HTTP server, tests or benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run >&2
cmake --preset run >/dev/null
cmake --build --preset run --target mcp-demo >&2
exec build/run/mcp-demo
