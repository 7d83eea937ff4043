# Sourced by the scripts that run Windows binaries under Wine: a Wine prefix of the project's own
# (build/wine), made once, quiet, and a Wine server that stays up between the many short runs of
# a test suite (ended by `wineserver -k`).
wine_prefix="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wine"
export WINEPREFIX="$wine_prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer at the first start: console programs need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo "preparing the Wine prefix $WINEPREFIX" >&2
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p >/dev/null 2>&1 || true
# The first program of a Wine server starts Wine's own services, which inherit its standard streams
# and keep them open as long as they run: a test that reads a program's output to its end would
# wait for them. So they are started here, on streams of their own.
wine wineboot </dev/null >/dev/null 2>&1 || true
