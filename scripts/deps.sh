#!/usr/bin/env bash
# Installs the Debian packages that a task needs, only those that are missing.
#   deps.sh [build|windows|release|packaging|interop|bench|fuzz]...   (default: build)
set -euo pipefail

packages=()
for need in "${@:-build}"; do
  case "$need" in
    build) packages+=(cmake ninja-build g++ zlib1g-dev libboost-dev googletest libgtest-dev libbenchmark-dev dpkg-dev) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libboost-dev googletest wine wine64) ;;
    release) packages+=(python3-build python3-hatchling) ;;
    packaging) packages+=(python3-venv pipx) ;;
    interop) packages+=(chromium fonts-wqy-microhei) ;;
    bench) packages+=(wrk valgrind) ;;
    fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    *) echo "deps.sh: unknown need '$need'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
