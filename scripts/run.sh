#!/usr/bin/env bash
# Builds the server and starts it on this terminal's standard input and output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default >&2
exec build/default/mcp-demo
