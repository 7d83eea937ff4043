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
