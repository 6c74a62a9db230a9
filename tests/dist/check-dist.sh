#!/usr/bin/env bash
# Checks what `make dist` wrote: each archive holds what it should, and the Debian package,
# unpacked into a scratch root, gives a vexora-server on its PATH that starts and prints its help.
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^#define VX_VERSION "\([0-9.]*\)"$/\1/p' server/vexora_server.h)
fail() { echo "FAIL: $*" >&2; exit 1; }

zip=dist/vexora-server-windows-x64.zip
[[ $(unzip -Z1 "$zip" | sort | tr '\n' ' ') == "README.txt vexora-server.exe " ]] ||
  fail "$zip holds: $(unzip -Z1 "$zip" | tr '\n' ' ')"
unzip -p "$zip" vexora-server.exe | head -c 2 | grep -q MZ || fail "the exe in $zip is no Windows program"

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
[[ -x $root/usr/bin/vexora-server ]] || fail "$deb does not install usr/bin/vexora-server"
# -help prints the help text and ends with status 1 without starting a server.
status=0
help=$(PATH="$root/usr/bin:$PATH" timeout 10 vexora-server -help 2>&1) || status=$?
[[ $status == 1 && $help == *"-root="* ]] || fail "vexora-server -help: status $status: $help"
echo "dist: zip, tar.gz and $deb are complete"
