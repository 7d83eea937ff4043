#!/usr/bin/env bash
# Builds the fuzz target (clang 16, libFuzzer, ASan + UBSan) and runs it: with no argument it
# replays the seed corpus in fuzz/corpus/handle; with a number of seconds it fuzzes that long on
# one core, into a scratch corpus seeded from it (printing where the scratch corpus is).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh fuzz
target=build/fuzz/fuzz/handle-fuzz
if [ $# -eq 0 ]; then
  exec "$target" -runs=0 fuzz/corpus/handle
fi
scratch=$(mktemp -d)
cp fuzz/corpus/handle/* "$scratch/"
echo "scratch corpus: $scratch" >&2
exec "$target" -dict=fuzz/handle.dict -max_len=65536 -timeout=10 -max_total_time="$1" \
  -print_final_stats=1 -artifact_prefix="$scratch/crash-" "$scratch"
