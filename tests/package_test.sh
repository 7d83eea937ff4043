#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a scratch root with dpkg -x, and
# checks that the installed binaries run: mcp-demo answers initialize, mcp-demo-http prints its usage.
set -euo pipefail
build="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB -B "$scratch/out" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb --field "$deb" Package Version | tr '\n' ' '
echo
dpkg -x "$deb" "$scratch/root"

request='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}'
expected='{"id":1,"jsonrpc":"2.0","result":{"capabilities":{"logging":{},"prompts":{},"resources":{},"tools":{"listChanged":false}},"instructions":"A demo server written in Zorv: try echo, image, notify and ask_client.","protocolVersion":"2025-03-26","serverInfo":{"name":"quelm-demo-zorv","title":"示例服务端（Zorv）","version":"1.0.0"}}}'
actual=$(echo "$request" | "$scratch/root/usr/bin/mcp-demo" 2>/dev/null)
if [ "$actual" != "$expected" ]; then
  echo "unexpected answer from the packaged binary: $actual" >&2
  exit 1
fi
echo "the packaged /usr/bin/mcp-demo answers initialize"
if ! "$scratch/root/usr/bin/mcp-demo-http" --help | grep -q '^usage: mcp-demo-http '; then
  echo "the packaged mcp-demo-http did not print its usage" >&2
  exit 1
fi
echo "the packaged /usr/bin/mcp-demo-http prints its usage"
