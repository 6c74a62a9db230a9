#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this machine lacks.
set -euo pipefail

packages=(g++ cmake make libgtest-dev curl openssl libxml2-utils python3 chromium ffmpeg
          clang libclang-rt-14-dev)  # clang and its libFuzzer runtime: make fuzz
# The Windows build and its tests: the cross compiler (posix threads), Windows' headers and
# libraries, GoogleTest's sources to build with it, and wine to run the results.
packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 googletest
           wine64)
# Node.js may come from another source than Debian (with its own npm): ask for the commands.
command -v node >/dev/null || packages+=(nodejs npm)
command -v npm >/dev/null || packages+=(npm)
# The launcher's QR code, and the decoder that reads it back in the tests.
packages+=(libqrencode-dev zbar-tools)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The end-to-end tests' own packages (Chromium's driver, the WebDAV client), pinned by the lock:
# installed when missing or older than the lock.
e2e="$(dirname "$0")/../tests/e2e"
installed="$e2e/node_modules/.package-lock.json"
if [[ ! -f $installed || $e2e/package-lock.json -nt $installed ]]; then
  echo "installing the end-to-end tests' npm packages"
  npm ci --prefix "$e2e" --no-audit --no-fund --loglevel=error
fi

# The QR code library's sources for the Windows build (the Linux build links Debian's
# libqrencode): the original tarball of Debian's package, checked against its pinned digest.
qrencode=qrencode-4.1.1
third_party="$(dirname "$0")/../third_party"
if [[ ! -f $third_party/$qrencode/qrencode.h ]]; then
  echo "fetching the $qrencode sources from Debian's archive"
  mkdir -p "$third_party"
  tarball="$third_party/$qrencode.orig.tar.bz2"
  curl -fsS --max-time 120 -o "$tarball" \
    "http://deb.debian.org/debian/pool/main/q/qrencode/qrencode_4.1.1.orig.tar.bz2"
  echo "e455d9732f8041cf5b9c388e345a641fd15707860f928e94507b1961256a6923  $tarball" |
    sha256sum -c --quiet
  tar -C "$third_party" -xjf "$tarball"
  rm "$tarball"
fi
