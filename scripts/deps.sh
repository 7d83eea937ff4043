#!/usr/bin/env bash
# Installs the Debian packages that a task needs, only those that are missing.
#   deps.sh [run|build|windows|arm64|release|container|packaging|interop|replicas|bench|fuzz]...   (default: build)
set -euo pipefail

# What building mcp-demo alone needs (scripts/run.sh): libssl-dev for libcrypto's MAC; the full
# build adds the HTTP server's Boost and the test and benchmark libraries.
run=(cmake ninja-build g++ zlib1g-dev libssl-dev)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

packages=()
for need in "${@:-build}"; do
  case "$need" in
    run) packages+=("${run[@]}") ;;
    build) packages+=("${run[@]}" libboost-dev googletest libgtest-dev libbenchmark-dev dpkg-dev) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libboost-dev googletest wine wine64) ;;
    # The Linux arm64 cross build (static, so it needs the arm64 zlib, libcrypto and C library only) and
    # qemu's user-mode emulator, which runs its binaries here; the unit tests build GoogleTest
    # from Debian's sources with the cross compiler.
    arm64)
      if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        $sudo dpkg --add-architecture arm64
      fi
      packages+=(g++-aarch64-linux-gnu zlib1g-dev:arm64 libssl-dev:arm64 libboost-dev googletest qemu-user-static) ;;
    release) packages+=(python3-build python3-hatchling) ;;
    # Podman builds and runs the container image without a daemon; runc, because crun refuses
    # cgroups mounted the hybrid way, v1 controllers beside a v2 hierarchy, as on our CI machines.
    container) packages+=(podman runc) ;;
    packaging) packages+=(python3-venv pipx qemu-user-static) ;;
    interop) packages+=(chromium fonts-wqy-microhei) ;;
    replicas) packages+=(haproxy) ;;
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
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
