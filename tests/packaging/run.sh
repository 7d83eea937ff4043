#!/usr/bin/env bash
# Installs every artifact of dist/ (from scripts/release.sh) as a user would, each in a fresh
# directory and without network, and checks it with the MCP SDK's client (smoke.js): the stdio
# server and mcp-demo-http through each artifact that carries them.
#   the Linux archives  unpacked and run; their binaries need no shared library
#   the npm tarballs    npm install --offline of the .tgz files, then npx mcp-demo-server; npx
#                       mcp-demo-http ended by SIGTERM, SIGHUP and SIGKILL (stop.py)
#   the Linux wheels    pip install --no-index into a new venv, then its console scripts; and
#                       pipx run of it
#   the .deb files      unpacked with dpkg -x and run
#   the Windows zip     unpacked and run under Wine
#   the container image podman load of the OCI archive, then podman run and podman stop
#                       (container.py)
# The arm64 binaries run under qemu's user-mode emulator: the archive's and the .deb's directly,
# the npm package's through the launcher in a Node that passes for arm64 (as_arm64.cjs), the
# wheel's as pip installs them for manylinux_2_28_aarch64. The Windows wheel and the win32 npm
# package need a Windows Python or Node: their contents are checked. Ends with "N passed, N
# failed"; exits 1 if any check failed.
#
# The checks' own tools come first, and these need the network once: the SDK's client (npm ci in
# tests/packaging) and Debian's python3-venv, pipx, qemu-user-static, podman and runc (apt-get, only
# if missing).
#   run.sh [--overhead]   (--overhead: also time the launchers against the bare binary)
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
dist="$root/dist"
smoke="$root/tests/packaging/smoke.js"
overhead=0
case "${1:-}" in
  --overhead) overhead=1 ;;
  "") ;;
  *) echo "usage: run.sh [--overhead]" >&2; exit 2 ;;
esac

version=$(ls "$dist" 2>/dev/null | sed -n 's/^mcp-demo-\([0-9.]*\)-linux-x64\.tar\.gz$/\1/p')
if [ -z "$version" ]; then
  echo "run.sh: no dist/mcp-demo-VERSION-linux-x64.tar.gz: run scripts/release.sh first" >&2
  exit 2
fi

# The wheel goes into a venv of Debian's Python, and through pipx run, the way uvx runs it; the
# arm64 binaries run under qemu.
bash scripts/deps.sh packaging container
(cd tests/packaging && npm ci --no-audit --no-fund --loglevel=error)

work=$(mktemp -d)
wine_used=0
cleanup() {
  # wine-env.sh leaves a Wine server running for the runs that follow; none follow.
  [ "$wine_used" = 0 ] || wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
# check TITLE COMMAND...: runs one check, prints its title and what it printed, counts it.
check() {
  local title="$1"
  shift
  echo "$title"
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "  FAILED"
    failed=$((failed + 1))
  fi
}

# Passes when each binary is static, or needs nothing but the C library and the loader.
only_libc() {
  local b out
  for b in "$@"; do
    out=$(ldd "$b" 2>&1 || true)
    if echo "$out" | grep -q 'not a dynamic executable'; then
      echo "  $(basename "$b"): not a dynamic executable (ldd); $(objdump -T "$b" 2>&1 | grep -c 'GLIBC_' || true) versioned symbols (objdump -T)"
    elif echo "$out" | grep -v -E 'linux-vdso|libc\.so\.6|ld-linux-x86-64\.so\.2' | grep -q .; then
      echo "  $(basename "$b") needs more than the C library:"
      echo "$out" | sed 's/^/    /'
      return 1
    else
      echo "  $(basename "$b"): only the C library and the loader; newest glibc symbol" \
        "$(objdump -T "$b" | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -1)"
    fi
  done
}

says() {  # says EXPECTED COMMAND...: the command's standard output is EXPECTED
  local out
  out=$("${@:2}")
  if [ "$out" = "$1" ]; then echo "  $out"; else echo "  ${*:2} printed '$out', not '$1'"; return 1; fi
}

# Passes when each binary is a static AArch64 program: no program interpreter, no shared library.
static_arm64() {
  local b
  for b in "$@"; do
    if ! readelf -h "$b" | grep -q 'Machine: *AArch64' || readelf -ld "$b" | grep -q -E 'program interpreter|\(NEEDED\)'; then
      echo "  $(basename "$b") is no static AArch64 program:"
      readelf -hld "$b" | grep -E 'Machine|program interpreter|\(NEEDED\)' | sed 's/^/    /'
      return 1
    fi
    echo "  $(basename "$b"): AArch64, static (readelf)"
  done
}

# --- the Linux archives ----------------------------------------------------------------------
# How each architecture's binaries are started here: directly, or under qemu.
declare -A run=([x64]="" [arm64]=qemu-aarch64-static)
for arch in x64 arm64; do
  mkdir "$work/archive-$arch"
  tar -xzf "$dist/mcp-demo-$version-linux-$arch.tar.gz" -C "$work/archive-$arch"
  a="$work/archive-$arch/mcp-demo-$version-linux-$arch"
  check "archive $arch: contents" bash -c "cd '$a' && ls -1 | tr '\n' ' ' | grep -qx 'LICENSE README.md mcp-demo mcp-demo-http ' && echo '  LICENSE README.md mcp-demo mcp-demo-http'"
  if [ "$arch" = x64 ]; then
    check "archive $arch: ldd and objdump -T" only_libc "$a/mcp-demo" "$a/mcp-demo-http"
  else
    check "archive $arch: readelf" static_arm64 "$a/mcp-demo" "$a/mcp-demo-http"
  fi
  check "archive $arch: mcp-demo --version" says "mcp-demo $version" ${run[$arch]} "$a/mcp-demo" --version
  check "archive $arch: mcp-demo-http --version" says "mcp-demo-http $version" ${run[$arch]} "$a/mcp-demo-http" --version
  check "archive $arch: mcp-demo over stdio" node "$smoke" stdio ${run[$arch]} "$a/mcp-demo"
  check "archive $arch: mcp-demo-http" node "$smoke" http ${run[$arch]} "$a/mcp-demo-http"
done
a="$work/archive-x64/mcp-demo-$version-linux-x64"

# --- the container image -------------------------------------------------------------------
check "container image: podman load, run and stop" /usr/bin/python3 "$root/tests/packaging/container.py" \
  "$dist/mcp-demo-http-$version-image.tar"

# --- npm -----------------------------------------------------------------------------------
# A fresh project, a fresh npm cache and no network: everything comes from the two tarballs.
# The win32 package is an optional dependency that npm cannot fetch offline; npm leaves it out,
# as it leaves it out online on Linux.
mkdir "$work/npm"
cd "$work/npm"
export npm_config_cache="$work/npm-cache" npm_config_update_notifier=false npm_config_audit=false \
  npm_config_fund=false
npm init -y >/dev/null
npm install --offline --loglevel=error "$dist/mcp-demo-server-$version.tgz" \
  "$dist/mcp-demo-server-linux-x64-$version.tgz" >/dev/null
check "npm: npx mcp-demo-server" node "$smoke" stdio npx --offline mcp-demo-server
check "npm: npx mcp-demo" node "$smoke" stdio npx --offline mcp-demo
check "npm: npx mcp-demo-http" node "$smoke" http npx --offline mcp-demo-http
check "npm: npx mcp-demo-http --version" says "mcp-demo-http $version" npx --offline mcp-demo-http --version
check "npm: the launcher and the binary" node "$smoke" process node_modules/.bin/mcp-demo-server
check "npm: Ctrl+C on mcp-demo-http" /usr/bin/python3 "$root/tests/packaging/ctrl_c.py" node_modules/.bin/mcp-demo-http
for signal in SIGTERM SIGHUP SIGKILL; do
  check "npm: $signal to npx mcp-demo-http" /usr/bin/python3 "$root/tests/packaging/stop.py" "$signal" npx --offline mcp-demo-http
done

# The arm64 package: npm installs it on an arm64 machine only, unless forced; its manifest says
# so, and it holds the two binaries.
mkdir "$work/npm-arm64"
cd "$work/npm-arm64"
npm init -y >/dev/null
npm install --offline --loglevel=error --force "$dist/mcp-demo-server-$version.tgz" \
  "$dist/mcp-demo-server-linux-arm64-$version.tgz" >/dev/null 2>&1
arm64_package() {
  local dir=node_modules/mcp-demo-server-linux-arm64 platform entries
  platform=$(node -p "const m = require('./$dir/package.json'); m.os + ' ' + m.cpu")
  entries=$(ls "$dir/bin" | tr '\n' ' ')
  echo "  $dir: os and cpu $platform; bin: $entries"
  [ "$platform" = "linux arm64" ] && [ "$entries" = "mcp-demo mcp-demo-http " ]
}
check "npm arm64: the platform package" arm64_package
# (The SDK's client starts a server with a few chosen variables of the environment only: env sets
# NODE_OPTIONS in the command itself.)
as_arm64=(env "NODE_OPTIONS=--require $root/tests/packaging/as_arm64.cjs")
check "npm arm64: npx mcp-demo-server, under qemu" node "$smoke" stdio "${as_arm64[@]}" npx --offline mcp-demo-server
check "npm arm64: npx mcp-demo-http, under qemu" node "$smoke" http "${as_arm64[@]}" npx --offline mcp-demo-http
unset npm_config_cache npm_config_update_notifier npm_config_audit npm_config_fund
cd "$root"

# --- the wheel -----------------------------------------------------------------------------
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/pip" install --no-index --no-cache-dir --disable-pip-version-check -q \
  "$dist/mcp_demo_server-$version-py3-none-manylinux_2_28_x86_64.whl"
v="$work/venv/bin"
check "wheel: mcp-demo-server" node "$smoke" stdio "$v/mcp-demo-server"
# pipx run installs into a venv of its own and starts the script, as uvx does. It tries to
# update its own pip first and says so on stderr when that fails offline; the run goes on.
check "wheel: pipx run mcp-demo-server" env PIP_NO_INDEX=1 PIPX_HOME="$work/pipx" PIPX_BIN_DIR="$work/pipx/bin" \
  node "$smoke" stdio pipx run --spec "$dist/mcp_demo_server-$version-py3-none-manylinux_2_28_x86_64.whl" mcp-demo-server
check "wheel: mcp-demo" node "$smoke" stdio "$v/mcp-demo"
check "wheel: mcp-demo-http" node "$smoke" http "$v/mcp-demo-http"
check "wheel: mcp-demo-http --version" says "mcp-demo-http $version" "$v/mcp-demo-http" --version
check "wheel: the console script becomes the binary" node "$smoke" exec "$v/mcp-demo-server"
check "wheel: Ctrl+C on mcp-demo-http" /usr/bin/python3 "$root/tests/packaging/ctrl_c.py" "$v/mcp-demo-http"

# The arm64 wheel, installed as pip installs it for an arm64 machine: pip refuses a wheel whose
# tag is not of the platform asked for. Its console scripts exec the binary, which only an arm64
# machine (or one that hands arm64 programs to qemu by itself) can do: the binaries that the
# package names are run under qemu.
"$work/venv/bin/pip" install --no-index --no-cache-dir --disable-pip-version-check -q \
  --platform manylinux_2_28_aarch64 --only-binary=:all: --target "$work/wheel-arm64" \
  "$dist/mcp_demo_server-$version-py3-none-manylinux_2_28_aarch64.whl"
arm64_binary() {  # the path that the installed package gives for one of its binaries
  PYTHONPATH="$work/wheel-arm64" /usr/bin/python3 -c "import mcp_demo_server; print(mcp_demo_server.binary('$1'))"
}
check "wheel arm64: mcp-demo, under qemu" node "$smoke" stdio qemu-aarch64-static "$(arm64_binary mcp-demo)"
check "wheel arm64: mcp-demo-http, under qemu" node "$smoke" http qemu-aarch64-static "$(arm64_binary mcp-demo-http)"

# --- the .deb files ------------------------------------------------------------------------
declare -A debian_arch=([x64]=amd64 [arm64]=arm64)
for arch in x64 arm64; do
  deb="$dist/mcp-demo_${version}_${debian_arch[$arch]}.deb"
  dpkg -x "$deb" "$work/deb-$arch"
  check "deb $arch: version, architecture and licence" bash -c "
    [ \"\$(dpkg-deb -f '$deb' Version Architecture | tr '\n' ' ')\" = 'Version: $version Architecture: ${debian_arch[$arch]} ' ] &&
    cmp -s '$work/deb-$arch/usr/share/doc/mcp-demo/copyright' '$root/LICENSE' &&
    echo '  Version: $version; Architecture: ${debian_arch[$arch]}; /usr/share/doc/mcp-demo/copyright is the LICENSE'"
  check "deb $arch: mcp-demo over stdio" node "$smoke" stdio ${run[$arch]} "$work/deb-$arch/usr/bin/mcp-demo"
  check "deb $arch: mcp-demo-http" node "$smoke" http ${run[$arch]} "$work/deb-$arch/usr/bin/mcp-demo-http"
done

# What the npm launcher (directly and through npx) and the wheel's script add to the start of
# the binary, measured in one run.
if [ "$overhead" = 1 ]; then
  (cd "$work/npm" && npm_config_update_notifier=false node "$root/tests/packaging/overhead.js" 30 \
    "binary=$a/mcp-demo" -- \
    "npm launcher=node_modules/.bin/mcp-demo-server" -- \
    "npx=npx" --offline mcp-demo-server -- \
    "wheel script=$v/mcp-demo-server")
fi

# The Windows wheel and npm package: tagged for Windows, carrying the two .exe files.
windows_contents() {
  local whl="$dist/mcp_demo_server-$version-py3-none-win_amd64.whl"
  local tgz="$dist/mcp-demo-server-win32-x64-$version.tgz"
  local tag files manifest entries
  tag=$(unzip -p "$whl" "mcp_demo_server-$version.dist-info/WHEEL" | sed -n 's/^Tag: //p')
  files=$(unzip -Z1 "$whl" | grep '/bin/' | sort | tr '\n' ' ')
  manifest=$(tar -xzOf "$tgz" package/package.json)
  entries=$(tar -tzf "$tgz" | grep '/bin/' | sort | tr '\n' ' ')
  echo "  $(basename "$whl"): Tag $tag; $files"
  echo "  $(basename "$tgz"): $(echo "$manifest" | grep -E '"(os|cpu)"' | tr -d ' \n'); $entries"
  [ "$tag" = py3-none-win_amd64 ] &&
    [ "$files" = "mcp_demo_server/bin/mcp-demo-http.exe mcp_demo_server/bin/mcp-demo.exe " ] &&
    echo "$manifest" | grep -q '"os": \["win32"\]' &&
    [ "$entries" = "package/bin/mcp-demo-http.exe package/bin/mcp-demo.exe " ]
}

# --- Windows -------------------------------------------------------------------------------
zip="$dist/mcp-demo-$version-windows-x64.zip"
if [ ! -f "$zip" ]; then
  echo "windows: SKIPPED, dist/ has no Windows artifacts (release.sh --linux-only, or no build/windows binaries)"
else
  mkdir "$work/windows"
  (cd "$work/windows" && cmake -E tar xf "$zip")
  w="$work/windows/mcp-demo-$version-windows-x64"
  # shellcheck source=/dev/null
  source scripts/wine-env.sh
  wine_used=1
  check "windows zip: mcp-demo.exe over stdio, under Wine" node "$smoke" stdio wine "$w/mcp-demo.exe"
  check "windows zip: mcp-demo-http.exe, under Wine" node "$smoke" http wine "$w/mcp-demo-http.exe"
  check "windows zip: mcp-demo-http.exe --version" says "mcp-demo-http $version" \
    bash -c "wine '$w/mcp-demo-http.exe' --version | tr -d '\r'"
  check "windows wheel and npm package: contents" windows_contents
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
