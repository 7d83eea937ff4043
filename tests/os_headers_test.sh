#!/usr/bin/env bash
# Fails when a file of src/ outside the platform layer (src/platform/) includes a system header:
# the calls that differ by operating system live there, one file per system.
set -euo pipefail
src="$1"
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd\.h|sys/[^>]*|poll\.h|windows\.h|io\.h|fcntl\.h|signal\.h|spawn\.h|pthread\.h|dlfcn\.h|termios\.h|netdb\.h|netinet/[^>]*|arpa/[^>]*|winsock2?\.h|ws2tcpip\.h|bcrypt\.h|process\.h|direct\.h)>'
found=$(grep -rnE "$pattern" "$src" --include='*.cpp' --include='*.hpp' --include='*.h' --exclude-dir=platform || true)
if [ -n "$found" ]; then
  echo "system headers outside src/platform/:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no system header outside src/platform/"
