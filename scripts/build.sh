#!/usr/bin/env bash
# Builds one preset (default: "default") after installing what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
if [ "$preset" = fuzz ] || [ "$preset" = thread-safety ]; then bash scripts/deps.sh build fuzz; else bash scripts/deps.sh build; fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
