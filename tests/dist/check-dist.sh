#!/usr/bin/env bash
# Checks what `make dist` wrote: each archive holds what it should, and the Debian package,
# unpacked into a scratch root, holds the command on the PATH and a launcher that starts and
# prints its help.
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^#define VX_VERSION "\([0-9.]*\)"$/\1/p' server/vexora_server.h)
fail() { echo "FAIL: $*" >&2; exit 1; }

zip=dist/vexora-server-windows-x64.zip
[[ $(unzip -Z1 "$zip" | sort | tr '\n' ' ') == "README.txt vexora-server.exe " ]] ||
  fail "$zip holds: $(unzip -Z1 "$zip" | tr '\n' ' ')"
[[ $(unzip -p "$zip" vexora-server.exe | head -c 2) == MZ ]] ||
  fail "the exe in $zip is no Windows program"

tarball=dist/vexora-server-linux-x64.tar.gz
[[ $(tar -tzf "$tarball" | sort | tr '\n' ' ') == \
   "vexora-server-linux-x64/ vexora-server-linux-x64/README.md vexora-server-linux-x64/vexora-server " ]] ||
  fail "$tarball holds: $(tar -tzf "$tarball" | tr '\n' ' ')"

deb=dist/vexora-server_${version}_amd64.deb
[[ -f $deb ]] || fail "no $deb"
[[ $(dpkg-deb -f "$deb" Package) == vexora-server && $(dpkg-deb -f "$deb" Version) == "$version" &&
   $(dpkg-deb -f "$deb" Architecture) == amd64 ]] || fail "$deb control: $(dpkg-deb -f "$deb")"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
[[ -x $root/usr/bin/vexora-server && -x $root/usr/lib/vexora-server/vexora-server ]] ||
  fail "$deb does not install usr/bin/vexora-server and usr/lib/vexora-server/vexora-server"
# The command on the PATH serves the folder it is started in: run from the scratch root (its
# launcher path moved there), in a folder with a file, on a loopback port.
sed "s#/usr/lib/vexora-server/#$root/usr/lib/vexora-server/#" "$root/usr/bin/vexora-server" \
  >"$root/command.sh"
mkdir "$root/tour"
echo "served from the current folder" >"$root/tour/hello.txt"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$root/tour" && exec timeout 30 sh "$root/command.sh" -port=127.0.0.1:$port -open=no -q) &
server=$!
answer=
for ((i = 0; i < 50; i++)); do
  answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/hello.txt") && break
  sleep 0.1
done
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null || true
[[ $answer == "served from the current folder" ]] ||
  fail "the packaged command did not serve the folder it was started in: [$answer]"
# -help prints the help text and ends with status 1 without starting a server.
status=0
help=$(timeout 10 "$root/usr/lib/vexora-server/vexora-server" -help 2>&1) || status=$?
[[ $status == 1 && $help == *"-root="* ]] || fail "vexora-server -help: status $status: $help"
echo "dist: zip, tar.gz and $deb are complete"
