#!/usr/bin/env bash
# Installs every artifact of dist/ (from scripts/release.sh) as a user would, offline, each in a
# fresh directory, and checks it with the MCP SDK's client (smoke.js): the stdio server and
# mcp-demo-http through each artifact that carries them.
#   the npm tarballs    npm install --offline of the .tgz files, then npx mcp-demo-server
#   the Linux wheel     pip install --no-index into a new venv, then its console scripts; and
#                       pipx run of it
#   the Linux archive   unpacked and run; its binaries need no shared library
#   the .deb            unpacked with dpkg -x and run
#   the Windows zip     unpacked and run under Wine
# The Windows wheel and the win32 npm package need a Windows Python or Node: their contents are
# checked. Ends with "N passed, N failed"; exits 1 if any check failed.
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

# The wheel goes into a venv of Debian's Python, and through pipx run, the way uvx runs it.
bash scripts/deps.sh packaging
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

# --- the Linux archive ---------------------------------------------------------------------
mkdir "$work/archive"
tar -xzf "$dist/mcp-demo-$version-linux-x64.tar.gz" -C "$work/archive"
a="$work/archive/mcp-demo-$version-linux-x64"
check "archive: contents" bash -c "cd '$a' && ls -1 | tr '\n' ' ' | grep -qx 'LICENSE README.md mcp-demo mcp-demo-http ' && echo '  LICENSE README.md mcp-demo mcp-demo-http'"
check "archive: ldd and objdump -T" only_libc "$a/mcp-demo" "$a/mcp-demo-http"
check "archive: mcp-demo-http --version" says "mcp-demo-http $version" "$a/mcp-demo-http" --version
check "archive: mcp-demo over stdio" node "$smoke" stdio "$a/mcp-demo"
check "archive: mcp-demo-http" node "$smoke" http "$a/mcp-demo-http"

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

# --- the .deb ------------------------------------------------------------------------------
deb="$dist/mcp-demo_${version}_amd64.deb"
dpkg -x "$deb" "$work/deb"
check "deb: version and licence" bash -c "
  [ \"\$(dpkg-deb -f '$deb' Version)\" = '$version' ] &&
  cmp -s '$work/deb/usr/share/doc/mcp-demo/copyright' '$root/LICENSE' &&
  echo '  Version: $version; /usr/share/doc/mcp-demo/copyright is the LICENSE'"
check "deb: mcp-demo over stdio" node "$smoke" stdio "$work/deb/usr/bin/mcp-demo"
check "deb: mcp-demo-http" node "$smoke" http "$work/deb/usr/bin/mcp-demo-http"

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
