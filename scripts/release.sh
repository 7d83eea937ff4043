#!/usr/bin/env bash
# Builds every release artifact from this checkout into dist/, all of one version, the CMake
# project version:
#   mcp-demo-VERSION-linux-x64.tar.gz     mcp-demo and mcp-demo-http (static), README.md, LICENSE
#   mcp-demo-VERSION-linux-arm64.tar.gz   the same for arm64 (aarch64)
#   mcp-demo-VERSION-windows-x64.zip      mcp-demo.exe and mcp-demo-http.exe, README.md, LICENSE
#   mcp-demo_VERSION_amd64.deb            the Debian packages, with the licence as their copyright
#   mcp-demo_VERSION_arm64.deb              file
#   mcp-demo-server-VERSION.tgz           npm: the launcher package (bin mcp-demo-server, mcp-demo,
#   mcp-demo-server-linux-x64-VERSION.tgz   mcp-demo-http) and one package of binaries per
#   mcp-demo-server-linux-arm64-VERSION.tgz platform, its optional dependencies
#   mcp-demo-server-win32-x64-VERSION.tgz
#   mcp_demo_server-VERSION-py3-none-manylinux_2_28_x86_64.whl, ...-manylinux_2_28_aarch64.whl,
#   ...-win_amd64.whl                     the wheels
#   mcp-demo-http-VERSION-image.tar       the container image (OCI archive, for podman load):
#                                           mcp-demo-http alone, FROM scratch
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

# What this script needs beyond the builds' packages: Debian's python3-build and hatchling for
# the wheels (built without network, with the system Python), and npm (with Node) for the npm
# tarballs, as the tests with real clients need it.
needs=(build release container arm64)
[ "$windows" = 1 ] && needs+=(windows)
bash scripts/deps.sh "${needs[@]}"
if ! command -v npm >/dev/null; then
  echo "release.sh: npm not found; it comes with Node 20" >&2
  exit 1
fi
# Debian's python3, which has build and hatchling, whatever python3 comes first in PATH.
python=/usr/bin/python3

# The platforms, by the names npm gives them; for each, the preset that builds its binaries, the
# strip of its toolchain, and the suffix of its binaries. Linux x64 comes from the release preset,
# Linux arm64 from the arm64 cross build, Windows from the MinGW-w64 cross build; every binary is
# self-contained (static on Linux).
platforms=(linux-x64 linux-arm64)
[ "$windows" = 1 ] && platforms+=(win32-x64)
declare -A preset=([linux-x64]=release [linux-arm64]=arm64 [win32-x64]=windows)
declare -A strip=([linux-x64]=strip [linux-arm64]=aarch64-linux-gnu-strip [win32-x64]=x86_64-w64-mingw32-strip)
declare -A exe=([linux-x64]="" [linux-arm64]="" [win32-x64]=.exe)

for p in "${platforms[@]}"; do
  cmake --preset "${preset[$p]}" >/dev/null
  cmake --build --preset "${preset[$p]}" -j2 --target mcp-demo mcp-demo-http
done

# The version, as CMake read it from project(): the one place it is set.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "release.sh: no project version in build/release/CMakeCache.txt (found '$version')" >&2
  exit 1
fi

# A Linux binary that names a program interpreter or a shared library it needs is not static.
for p in linux-x64 linux-arm64; do
  for b in mcp-demo mcp-demo-http; do
    if readelf -ld "build/${preset[$p]}/$b" | grep -q -E 'program interpreter|\(NEEDED\)'; then
      echo "release.sh: build/${preset[$p]}/$b is dynamically linked; the ${preset[$p]} preset links statically" >&2
      readelf -ld "build/${preset[$p]}/$b" | grep -E 'program interpreter|\(NEEDED\)' >&2
      exit 1
    fi
  done
done

# Everything is staged under the release build folder and only the artifacts land in dist/.
stage="$root/build/release/stage"
dist="$root/dist"
rm -rf "$stage" "$dist"
mkdir -p "$dist"
# Archive entries carry the time of the last commit, so that a rebuild of a commit gives the same
# archives; owners are root.
mtime=$(git log -1 --format=%ct 2>/dev/null || date +%s)

# Stripped copies, in $stage/bin/PLATFORM: the symbol tables are most of a static binary's size
# and no user needs them.
for p in "${platforms[@]}"; do
  mkdir -p "$stage/bin/$p"
  for b in mcp-demo mcp-demo-http; do
    "${strip[$p]}" --strip-all -o "$stage/bin/$p/$b${exe[$p]}" "build/${preset[$p]}/$b${exe[$p]}"
  done
done

# The archives: one top folder named like the archive.
for p in "${platforms[@]}"; do
  name="mcp-demo-$version-${p/win32/windows}"
  mkdir -p "$stage/archive/$name"
  cp "$stage/bin/$p"/* README.md LICENSE "$stage/archive/$name/"
  if [ -z "${exe[$p]}" ]; then
    tar -C "$stage/archive" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
      -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"
  else
    (cd "$stage/archive" && cmake -E tar cf "$dist/$name.zip" --format=zip \
      --mtime="$(date -u -d "@$mtime" '+%Y-%m-%d %H:%M:%S UTC')" "$name")
  fi
done

# The Debian packages, from the two Linux builds (static binaries, stripped); the licence goes
# where Debian keeps a package's, /usr/share/doc/mcp-demo/copyright. CPack asks dpkg for the
# architecture, which is the host's: the arm64 one is named.
cpack -G DEB --config build/release/CPackConfig.cmake -B "$stage/cpack-amd64" -D CPACK_STRIP_FILES=ON >/dev/null
cpack -G DEB --config build/arm64/CPackConfig.cmake -B "$stage/cpack-arm64" -D CPACK_STRIP_FILES=ON \
  -D CPACK_DEBIAN_PACKAGE_ARCHITECTURE=arm64 >/dev/null
cp "$stage"/cpack-*/*.deb "$dist/"

# npm: the packages of packaging/npm with the version stamped in, then packed; each platform's
# package carries its binaries.
for p in mcp-demo-server "${platforms[@]/#/mcp-demo-server-}"; do
  cp -r "packaging/npm/$p" "$stage/npm-$p"
  sed -i "s/@VERSION@/$version/g" "$stage/npm-$p/package.json"
  cp LICENSE "$stage/npm-$p/"
done
cp README.md "$stage/npm-mcp-demo-server/"
for p in "${platforms[@]}"; do
  cp -r "$stage/bin/$p" "$stage/npm-mcp-demo-server-$p/bin"
done
for p in mcp-demo-server "${platforms[@]/#/mcp-demo-server-}"; do
  (cd "$stage/npm-$p" && npm pack --pack-destination "$dist" --loglevel=error >/dev/null)
done

# The container image: the static mcp-demo-http alone (packaging/container/Containerfile), its
# layer dated like the archives; it leaves podman's store once saved, so that a test loads the
# archive.
mkdir -p "$stage/container"
cp "$stage/bin/linux-x64/mcp-demo-http" "$stage/container/"
image="localhost/mcp-demo-http:$version"
podman build -q --timestamp "$mtime" -t "$image" -f packaging/container/Containerfile "$stage/container" >/dev/null
podman save -q --format oci-archive -o "$dist/mcp-demo-http-$version-image.tar" "$image"
podman rmi -f "$image" >/dev/null

# Wheels: packaging/python with the version stamped in and one platform's binaries in it, which
# give the wheel its platform tag (packaging/python/hatch_build.py).
for p in "${platforms[@]}"; do
  dir="$stage/python-$p"
  cp -r packaging/python "$dir"
  find "$dir" -name __pycache__ -prune -exec rm -rf {} +
  sed -i "s/@VERSION@/$version/g" "$dir/pyproject.toml"
  cp README.md LICENSE "$dir/"
  cp -r "$stage/bin/$p" "$dir/src/mcp_demo_server/bin"
  # --skip-dependency-check: hatchling's metadata asks for editables, which only editable
  # installs use and which Debian does not package.
  SOURCE_DATE_EPOCH="$mtime" "$python" -m build --wheel --no-isolation --skip-dependency-check \
    --outdir "$dist" "$dir" >"$stage/python-build.log" 2>&1 ||
    { cat "$stage/python-build.log" >&2; exit 1; }
done

echo "dist/ (version $version):"
(cd "$dist" && ls -l --time-style=+ | awk 'NR > 1 { printf "  %10d  %s\n", $5, $NF }')
