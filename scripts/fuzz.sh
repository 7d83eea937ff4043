#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, libFuzzer, ASan + UBSan) and runs them. With no argument it
# replays each target's seed corpus (fuzz/corpus/handle, fuzz/corpus/http); with a number of
# seconds it fuzzes one target (handle, the default, or http) that long on one core, into a scratch
# corpus seeded from its seeds (printing where the scratch corpus is).
#   fuzz.sh                     replay every seed corpus, as CI does
#   fuzz.sh SECONDS [TARGET]    fuzz handle or http
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh fuzz
if [ $# -eq 0 ]; then
  for target in handle http; do
    "build/fuzz/fuzz/$target-fuzz" -runs=0 "fuzz/corpus/$target"
  done
  exit 0
fi
target="${2:-handle}"
scratch=$(mktemp -d)
cp "fuzz/corpus/$target"/* "$scratch/"
echo "scratch corpus: $scratch" >&2
exec "build/fuzz/fuzz/$target-fuzz" -dict="fuzz/$target.dict" -max_len=65536 -timeout=10 -max_total_time="$1" \
  -print_final_stats=1 -artifact_prefix="$scratch/crash-" "$scratch"
