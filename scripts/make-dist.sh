#!/usr/bin/env bash
# Packs what `make build` and `make windows` built into dist/: the Windows zip (the exe and a
# short README), the Linux tar.gz (the executable and the README) and the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^#define VX_VERSION "\([0-9.]*\)"$/\1/p' server/vexora_server.h)
rm -rf dist
mkdir -p dist
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

mkdir "$stage/windows"
cp build-win/vexora-server.exe "$stage/windows/"
# The README for Windows readers gets Windows line ends.
sed 's/$/\r/' packaging/README-windows.txt > "$stage/windows/README.txt"
(cd "$stage/windows" && zip -q -X "$OLDPWD/dist/vexora-server-windows-x64.zip" vexora-server.exe README.txt)

mkdir "$stage/vexora-server-linux-x64"
cp build/vexora-server README.md "$stage/vexora-server-linux-x64/"
tar -C "$stage" --owner=0 --group=0 -czf dist/vexora-server-linux-x64.tar.gz vexora-server-linux-x64

(cd build && cpack -G DEB -B "$stage/deb" >/dev/null)
cp "$stage/deb/vexora-server_${version}_amd64.deb" dist/
ls -l dist
