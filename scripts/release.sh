#!/usr/bin/env bash
# Builds every release artifact from this checkout into dist/, all of one version, the CMake
# project version:
#   mcp-demo-VERSION-linux-x64.tar.gz     mcp-demo and mcp-demo-http (static), README.md, LICENSE
#   mcp-demo-VERSION-windows-x64.zip      mcp-demo.exe and mcp-demo-http.exe, README.md, LICENSE
#   mcp-demo_VERSION_amd64.deb            the Debian package, with the licence as its copyright file
#   mcp-demo-server-VERSION.tgz           npm: the launcher package (bin mcp-demo-server, mcp-demo,
#   mcp-demo-server-linux-x64-VERSION.tgz   mcp-demo-http) and one package of binaries per
#   mcp-demo-server-win32-x64-VERSION.tgz   platform, its optional dependencies
#   mcp_demo_server-VERSION-py3-none-manylinux_2_28_x86_64.whl, ...-win_amd64.whl   the wheels
#
#   release.sh [--linux-only]   (--linux-only: leave out the Windows build and its artifacts)
# tests/packaging/run.sh installs each artifact and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

windows=1
case "${1:-}" in
  --linux-only) windows=0 ;;
  "") ;;
  *) echo "usage: release.sh [--linux-only]" >&2; exit 2 ;;
esac

# What this script needs beyond the build's packages: Debian's python3-build and hatchling for
# the wheels (built without network, with the system Python), and npm (with Node) for the npm
# tarballs, as the tests with real clients need it.
if [ "$windows" = 1 ]; then bash scripts/deps.sh build release windows; else bash scripts/deps.sh build release; fi
if ! command -v npm >/dev/null; then
  echo "release.sh: npm not found; it comes with Node 20" >&2
  exit 1
fi
# Debian's python3, which has build and hatchling, whatever python3 comes first in PATH.
python=/usr/bin/python3

# The binaries: Linux from the release preset (static), Windows from the windows preset.
cmake --preset release >/dev/null
cmake --build --preset release -j2
linux_bin="$root/build/release"
if [ "$windows" = 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j2 --target mcp-demo mcp-demo-http
  windows_bin="$root/build/windows"
fi

# The version, as CMake read it from project(): the one place it is set.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "release.sh: no project version in build/release/CMakeCache.txt (found '$version')" >&2
  exit 1
fi

for b in mcp-demo mcp-demo-http; do
  if ldd "$linux_bin/$b" >/dev/null 2>&1; then
    echo "release.sh: $linux_bin/$b is dynamically linked; the release preset links statically" >&2
    ldd "$linux_bin/$b" >&2
    exit 1
  fi
done

# Everything is staged under the release build folder and only the artifacts land in dist/.
stage="$root/build/release/stage"
dist="$root/dist"
rm -rf "$stage" "$dist"
mkdir -p "$stage/linux" "$dist"
# Archive entries carry the time of the last commit, so that a rebuild of a commit gives the same
# archives; owners are root.
mtime=$(git log -1 --format=%ct 2>/dev/null || date +%s)

# Stripped copies: the symbol tables are most of a static binary's size and no user needs them.
for b in mcp-demo mcp-demo-http; do
  strip --strip-all -o "$stage/linux/$b" "$linux_bin/$b"
done
if [ "$windows" = 1 ]; then
  mkdir -p "$stage/windows"
  for b in mcp-demo mcp-demo-http; do
    x86_64-w64-mingw32-strip --strip-all -o "$stage/windows/$b.exe" "$windows_bin/$b.exe"
  done
fi

# The archives: one top folder named like the archive.
tree="$stage/archive/mcp-demo-$version-linux-x64"
mkdir -p "$tree"
cp "$stage/linux/mcp-demo" "$stage/linux/mcp-demo-http" README.md LICENSE "$tree/"
tar -C "$stage/archive" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
  -cf - "mcp-demo-$version-linux-x64" | gzip -9n >"$dist/mcp-demo-$version-linux-x64.tar.gz"
if [ "$windows" = 1 ]; then
  tree="$stage/archive/mcp-demo-$version-windows-x64"
  mkdir -p "$tree"
  cp "$stage/windows/mcp-demo.exe" "$stage/windows/mcp-demo-http.exe" README.md LICENSE "$tree/"
  (cd "$stage/archive" && cmake -E tar cf "$dist/mcp-demo-$version-windows-x64.zip" --format=zip \
    --mtime="$(date -u -d "@$mtime" '+%Y-%m-%d %H:%M:%S UTC')" "mcp-demo-$version-windows-x64")
fi

# The Debian package, from the release build (static binaries, stripped); the licence goes where
# Debian keeps a package's, /usr/share/doc/mcp-demo/copyright.
cpack -G DEB --config build/release/CPackConfig.cmake -B "$stage/cpack" -D CPACK_STRIP_FILES=ON >/dev/null
cp "$stage"/cpack/*.deb "$dist/"

# npm: the packages of packaging/npm with the version stamped in, then packed.
npm_pack() {
  (cd "$1" && npm pack --pack-destination "$dist" --loglevel=error >/dev/null)
}
platforms=(linux-x64)
[ "$windows" = 1 ] && platforms+=(win32-x64)
for p in mcp-demo-server "${platforms[@]/#/mcp-demo-server-}"; do
  cp -r "packaging/npm/$p" "$stage/npm-$p"
  sed -i "s/@VERSION@/$version/g" "$stage/npm-$p/package.json"
  cp LICENSE "$stage/npm-$p/"
done
cp README.md "$stage/npm-mcp-demo-server/"
mkdir -p "$stage/npm-mcp-demo-server-linux-x64/bin"
cp "$stage/linux/mcp-demo" "$stage/linux/mcp-demo-http" "$stage/npm-mcp-demo-server-linux-x64/bin/"
if [ "$windows" = 1 ]; then
  mkdir -p "$stage/npm-mcp-demo-server-win32-x64/bin"
  cp "$stage/windows/mcp-demo.exe" "$stage/windows/mcp-demo-http.exe" "$stage/npm-mcp-demo-server-win32-x64/bin/"
fi
for p in mcp-demo-server "${platforms[@]/#/mcp-demo-server-}"; do
  npm_pack "$stage/npm-$p"
done

# Wheels: packaging/python with the version stamped in and one platform's binaries in it.
wheel() {  # wheel NAME BINARY...
  local dir="$stage/python-$1"
  shift
  cp -r packaging/python "$dir"
  find "$dir" -name __pycache__ -prune -exec rm -rf {} +
  sed -i "s/@VERSION@/$version/g" "$dir/pyproject.toml"
  cp README.md LICENSE "$dir/"
  mkdir -p "$dir/src/mcp_demo_server/bin"
  cp "$@" "$dir/src/mcp_demo_server/bin/"
  # --skip-dependency-check: hatchling's metadata asks for editables, which only editable
  # installs use and which Debian does not package.
  SOURCE_DATE_EPOCH="$mtime" "$python" -m build --wheel --no-isolation --skip-dependency-check \
    --outdir "$dist" "$dir" >"$stage/python-build.log" 2>&1 ||
    { cat "$stage/python-build.log" >&2; exit 1; }
}
wheel linux "$stage/linux/mcp-demo" "$stage/linux/mcp-demo-http"
if [ "$windows" = 1 ]; then
  wheel windows "$stage/windows/mcp-demo.exe" "$stage/windows/mcp-demo-http.exe"
fi

echo "dist/ (version $version):"
(cd "$dist" && ls -l --time-style=+ | awk 'NR > 1 { printf "  %10d  %s\n", $5, $NF }')
