#!/usr/bin/env bash
# The Windows executable is one static file: it imports only DLLs that every Windows has, and
# never the OpenSSL DLLs (those are loaded by name at run time, only with -cert=).
set -euo pipefail
exe=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
mapfile -t imports < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
((${#imports[@]} > 0)) || { echo "no imports read from $exe"; exit 1; }
status=0
for dll in "${imports[@]}"; do
  case $dll in
    kernel32.dll | msvcrt.dll | ws2_32.dll | iphlpapi.dll | shell32.dll | user32.dll | advapi32.dll) ;;
    *) echo "imports a DLL that is not Windows' own: $dll"; status=1 ;;
  esac
done
echo "imports: ${imports[*]}"
exit $status
