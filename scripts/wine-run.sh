#!/usr/bin/env bash
# Runs a Windows program under wine, quietly, in the prefix named by WINEPREFIX (the build's own
# one). "--start" makes the prefix when it is missing (which takes a while) and starts wine's
# server and its own background programs, detached from the caller's output; "--stop" ends
# them, so that nothing of wine outlives a test run.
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

server=$(find_tool wineserver /usr/lib/wine/wineserver /usr/lib/wine/wineserver64) || server=
if [[ ${1:-} == --stop ]]; then
  if [[ -n $server ]]; then "$server" -k 2>/dev/null || true; fi
  exit 0
fi
loader=$(find_tool wine64 /usr/lib/wine/wine64 wine) || {
  echo "wine-run.sh: no wine loader found (scripts/install-deps.sh installs wine64)" >&2
  exit 1
}
mkdir -p "$WINEPREFIX"
# The wineserver stays up for a minute after its last program, instead of three seconds: a
# program started while it is going down would fail to start. (When one runs already, this
# one ends at once.)
if [[ -n $server ]]; then "$server" -p60 </dev/null >/dev/null 2>&1 || true; fi
if [[ ${1:-} == --start ]]; then
  # Wine's background programs keep the output they were started with: not a test's pipe.
  "$loader" cmd.exe /c ver </dev/null >/dev/null 2>&1
  exit
fi
exec "$loader" "$@"
