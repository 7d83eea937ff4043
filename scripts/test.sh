#!/usr/bin/env bash
# Builds and runs every test, under one preset: default (the default), asan or tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/build.sh "$preset"
ctest --preset "$preset"
