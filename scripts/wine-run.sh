#!/usr/bin/env bash
# Runs a Windows program under wine, quietly, in the prefix named by WINEPREFIX (the build's own
# one; the first run creates it, which takes a while). With "--stop" it ends that prefix's
# wineserver instead, so that nothing of wine outlives a test run.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix to use}"
export WINEPREFIX WINEDEBUG=-all

# Debian's wine64 installs its loader outside the PATH.
find_tool() {
  local candidate
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}

if [[ ${1:-} == --stop ]]; then
  server=$(find_tool wineserver /usr/lib/wine/wineserver /usr/lib/wine/wineserver64) || exit 0
  "$server" -k 2>/dev/null || true
  exit 0
fi
loader=$(find_tool wine64 /usr/lib/wine/wine64 wine) || {
  echo "wine-run.sh: no wine loader found (scripts/install-deps.sh installs wine64)" >&2
  exit 1
}
mkdir -p "$WINEPREFIX"
exec "$loader" "$@"
