#!/usr/bin/env bash
# End-to-end checks of vexora-server.exe under wine, with curl on this machine as the client,
# over 127.0.0.1: the listing page, a byte range, a 304, PUT and DELETE behind Digest, PROPFIND,
# names with é and 日本, "\" as a separator, every spelling of a protected folder, and what
# -cert= and -cert=auto say when the OpenSSL DLLs are missing, a port already taken, a client
# too slow with its request, the open command through the interpreter named by COMSPEC, and the
# QR code of the address and the request lines printed into a pipe.
# Usage: e2e.sh path/to/vexora-server.exe path/to/record_command_line.exe
# (WINEPREFIX names the prefix; VX_WINE_RUN the wine wrapper).
set -uo pipefail
exe=$1
recorder=$2
wine_run=${VX_WINE_RUN:-$(dirname "$0")/../../scripts/wine-run.sh}
scratch=$(mktemp -d)
server_pid=
failures=0

# Ends the server started last: asked first, then forced, so that no step waits for ever.
stop_server() {
  [[ -z $server_pid ]] && return
  kill "$server_pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
}
finish() {
  stop_server
  rm -rf "$scratch"
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_equal() {  # what, expected, actual
  if [[ $2 == "$3" ]]; then echo "ok: $1"; else fail "$1: expected [$2], got [$3]"; fi
}
expect_contains() {  # what, needle, haystack
  if [[ $3 == *"$2"* ]]; then echo "ok: $1"; else fail "$1: [$2] not in [${3:0:400}]"; fi
}
expect_missing() {  # what, needle, haystack
  if [[ $3 != *"$2"* ]]; then echo "ok: $1"; else fail "$1: [$2] should not be in the answer"; fi
}

# ---- the served folder ----
site=$scratch/site
mkdir -p "$site/docs/img" "$site/secret" "$site/up" "$site/protected_area"
printf 'hello from windows\n' >"$site/a.txt"
head -c 1000 /dev/urandom >"$site/data.bin"
printf 'picture' >"$site/docs/img/a.png"
printf 'accented and japanese\n' >"$site/résumé_日本.txt"
printf 'guarded\n' >"$site/secret/s.txt"
printf 'guarded\n' >"$site/protected_area/s.txt"
printf 'dot file\n' >"$site/.quiet.txt"
user=writer realm=vexora.local password='tide pool'
ha1=$(printf '%s:%s:%s' "$user" "$realm" "$password" | md5sum | cut -d' ' -f1)
printf '%s:%s:%s\n' "$user" "$realm" "$ha1" >"$scratch/writers.txt"

# Starts the exe with the arguments given; sets $origin once it reports its address. The first
# start in a fresh prefix is slow, hence the long bound.
start_server() {
  local output=$scratch/console.txt
  "$wine_run" "$exe" -open=no -port=0 "$@" >"$output" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 1200; i++)); do
    grep -q 'Close this window' "$output" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  local port
  port=$(grep -o 'http://[^ ]*:[0-9]*' "$output" | head -1 | sed 's/.*://')
  if [[ -z $port ]]; then
    wait "$server_pid"
    echo "the server did not start (status $?):"
    cat "$output"
    exit 1
  fi
  origin=http://127.0.0.1:$port
  console=$(cat "$output")
}

windows_path() {
  local full
  full=$(realpath -m "$1")
  echo "Z:${full//\//\\}"
}

curl_status() {  # curl arguments...; prints the status code
  curl -s -o /dev/null --max-time 20 -w '%{http_code}' "$@"
}

start_server -root="$site" -nocache=off "-option=put_delete_auth_file=$scratch/writers.txt" \
  "-option=protect_uri=/secret/=$scratch/writers.txt,/protected_area/=$scratch/writers.txt"
expect_contains "the console names the served folder" "$site" "$console"

# ---- the listing page ----
listing=$(curl -s --max-time 20 "$origin/")
expect_contains "the listing links a.txt" 'href="/a.txt"' "$listing"
expect_contains "the listing shows the é/日本 name" 'résumé_日本.txt' "$listing"
expect_missing "the listing leaves out a dot-file" '.quiet.txt' "$listing"
expect_equal "the stylesheet comes from memory" 200 "$(curl_status "$origin/vexoravaruzodazuzov.css")"

# ---- files: whole, by range, unchanged ----
expect_equal "a.txt" 'hello from windows' "$(curl -s --max-time 20 "$origin/a.txt")"
curl -s --max-time 20 -r 100-199 -D "$scratch/range.head" -o "$scratch/range.body" "$origin/data.bin"
expect_contains "a range is answered 206" ' 206 ' "$(head -1 "$scratch/range.head")"
expect_contains "the range's Content-Range" 'bytes 100-199/1000' "$(cat "$scratch/range.head")"
expect_equal "the range's bytes" "$(tail -c +101 "$site/data.bin" | head -c 100 | md5sum)" \
  "$(md5sum <"$scratch/range.body")"
# Textual files ("text/..." and "app...") go out with no-cache by default; a picture does not.
etag=$(curl -s --max-time 20 -D - -o /dev/null "$origin/docs/img/a.png" | tr -d '\r' |
  sed -n 's/^[Ee][Tt]ag: //p')
expect_equal "If-None-Match with the entity tag gives 304" 304 \
  "$(curl_status -H "If-None-Match: $etag" "$origin/docs/img/a.png")"

# ---- names with é and 日本, "\" as a separator ----
expect_equal "GET of the é/日本 file" 'accented and japanese' \
  "$(curl -s --max-time 20 "$origin/r%C3%A9sum%C3%A9_%E6%97%A5%E6%9C%AC.txt")"
for target in '/docs\img\a.png' '/docs%5Cimg%5Ca.png' '/docs//img\\a.png'; do
  expect_equal "GET $target" picture "$(curl -s --path-as-is --max-time 20 "$origin$target")"
done

# ---- PUT and DELETE behind Digest ----
printf 'uploaded body\n' >"$scratch/upload.txt"
digest=(--digest -u "$user:$password")
expect_equal "PUT without credentials is challenged" 401 \
  "$(curl_status -T "$scratch/upload.txt" "$origin/up/new.txt")"
expect_equal "PUT of a new file" 201 \
  "$(curl_status "${digest[@]}" -T "$scratch/upload.txt" "$origin/up/new.txt")"
expect_equal "PUT over it" 200 \
  "$(curl_status "${digest[@]}" -T "$scratch/upload.txt" "$origin/up/new.txt")"
expect_equal "the stored file" 'uploaded body' "$(cat "$site/up/new.txt" 2>/dev/null)"
expect_equal "nothing else is left in the folder" 'new.txt' "$(ls -A "$site/up")"
expect_equal "PUT of an é/日本 name" 201 \
  "$(curl_status "${digest[@]}" -T "$scratch/upload.txt" "$origin/up/caf%C3%A9_%E6%97%A5.txt")"
expect_equal "it lands under its UTF-8 name" 'uploaded body' "$(cat "$site/up/café_日.txt" 2>/dev/null)"
expect_equal "DELETE without credentials is challenged" 401 \
  "$(curl_status -X DELETE "$origin/up/new.txt")"
delete_status=$(curl_status "${digest[@]}" -X DELETE "$origin/up/new.txt")
[[ $delete_status == 2?? ]] && echo "ok: DELETE ($delete_status)" || fail "DELETE answered $delete_status"
[[ ! -e $site/up/new.txt ]] && echo "ok: the file is gone" || fail "DELETE left the file"

# ---- PROPFIND ----
propfind=$(curl -s --max-time 20 -X PROPFIND -H 'Depth: 1' -w '%{http_code}' "$origin/docs/")
expect_contains "PROPFIND answers 207" '207' "${propfind: -3}"
expect_contains "PROPFIND lists the folder" '<d:href>/docs/img</d:href>' "$propfind"
propfind=$(curl -s --max-time 20 -X PROPFIND -H 'Depth: 1' "$origin/")
expect_contains "PROPFIND lists the é/日本 file" '/r%c3%a9sum%c3%a9_%e6%97%a5%e6%9c%ac.txt</d:href>' "$propfind"
expect_missing "PROPFIND leaves out a dot-file" '.quiet.txt' "$propfind"

# ---- a protected folder, reached by every spelling ----
for target in /secret/s.txt '/secret\s.txt' /secret%5Cs.txt //secret//s.txt /./secret/s.txt \
  /secret/./s.txt /%73ecret/s.txt /SECRET/s.txt /Secret/s.txt '/secret./s.txt' \
  '/secret%20/s.txt' '/secret.%20./s.txt' /SECRET/S.TXT; do
  status=$(curl_status --path-as-is "$origin$target")
  [[ $status == 401 || $status == 404 ]] && echo "ok: $target is not served ($status)" ||
    fail "$target without credentials answered $status"
done
# The short 8.3 name the system gives the folder reaches it as well.
short=$(timeout -k 5 60 "$wine_run" cmd.exe /c "for %I in ($(windows_path "$site/protected_area/s.txt")) do @echo %~sI" |
  tr -d '\r' | awk -F'\\' '{print $(NF-1)}')
if [[ $short == *'~'* ]]; then
  status=$(curl_status "$origin/$short/s.txt")
  [[ $status == 401 || $status == 404 ]] && echo "ok: /$short/s.txt is not served ($status)" ||
    fail "/$short/s.txt without credentials answered $status"
else
  fail "no short name for protected_area: [$short]"
fi
expect_equal "an alternate data stream is no file" 404 "$(curl_status "$origin/a.txt::\$DATA")"
expect_equal "the protected file with credentials" guarded \
  "$(curl -s --max-time 20 "${digest[@]}" "$origin/secret/s.txt")"

# ---- a port already taken, a client too slow with its head ----
port=${origin##*:}
taken=$(timeout -k 5 120 "$wine_run" "$exe" -open=no -port="$port" -root="$site")
expect_equal "a second server on the same port" \
  "ERROR: Can't bind to port $port! Try finding another free port!" "$(tr -d '\r' <<<"$taken")"

stop_server

start_server -root="$site" -option=request_timeout_ms=1000
# One byte of a request head every 200 ms: the head never ends, and the request time-out ends
# the connection however often bytes arrive.
slow=$(python3 - "${origin##*:}" <<'PYTHON'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
started = time.monotonic()
try:
    for byte in b"GET /a.txt HTTP/1.1\r\nX-Slow: " + b"x" * 100:
        s.sendall(bytes([byte]))
        s.settimeout(0.2)
        try:
            if s.recv(4096) == b"":
                break
        except socket.timeout:
            pass
except OSError:
    pass
print("closed" if time.monotonic() - started < 8 else "still open")
PYTHON
)
expect_equal "a head sent one byte at a time is cut at the request time-out" closed "$slow"
stop_server

# ---- the open command, through the interpreter that COMSPEC names ----
# Wine sets COMSPEC from its own registry, so the interpreter is named inside a cmd.exe that
# then starts the server; the stand-in records its command line and returns, and the server,
# which runs on, is ended by name.
record=$scratch/interpreter.txt
open_with() {  # COMSPEC value, launcher arguments...
  local comspec=$1
  shift
  rm -f "$record"
  VX_RECORD_FILE=$(windows_path "$record") timeout -k 5 120 "$wine_run" cmd.exe /c \
    "set COMSPEC=$comspec&& $(windows_path "$exe") -root=$(windows_path "$site") -port=0 $*" \
    >"$scratch/open.txt" 2>&1 &
  local runner=$!
  for ((i = 0; i < 600; i++)); do
    [[ -s $record ]] && break
    sleep 0.1
  done
  opened=$(tr -d '\r' <"$record" 2>/dev/null)
  timeout -k 5 60 "$wine_run" taskkill.exe /f /im vexora-server.exe >/dev/null 2>&1
  wait "$runner" 2>/dev/null
}
expect_match() {  # what, pattern, text
  if [[ $3 =~ $2 ]]; then echo "ok: $1"; else fail "$1: [$3] does not match [$2]"; fi
}
interpreter=$(windows_path "$recorder")
quoted=${interpreter//\\/\\\\}
open_with "$interpreter" -url=tour.html
expect_match "\"start\" goes to COMSPEC with /c" \
  "^$quoted /c start http://[^ ]+:[0-9]+/tour\.html$" "$opened"
open_with "$interpreter" -url=/a.txt '-open=Z:\apps\viewer.exe'
expect_match "an application path goes quoted, with the address" \
  "^$quoted /c \"Z:\\\\apps\\\\viewer\.exe\" http://[^ ]+:[0-9]+/a\.txt$" "$opened"
open_with 'Z:\missing\interpreter.exe' "-open=$interpreter"
expect_match "a COMSPEC that cannot be started falls back to cmd.exe" \
  "^$quoted http://[^ ]+:[0-9]+$" "$opened"

# ---- HTTPS without the OpenSSL DLLs ----
no_dlls=$(timeout -k 5 120 "$wine_run" "$exe" -open=no -port=0 -root="$site" -cert="$scratch/none.pem")
expect_equal "-cert= without DLLs ends with status 1" 1 "$?"
expect_equal "-cert= names the DLLs it looked for" \
  'ERROR: cannot load libssl-3-x64.dll or libssl-1_1-x64.dll or ssleay32.dll' "$(tr -d '\r' <<<"$no_dlls")"
no_dlls=$(VEXORA_LIBSSL=missing-ssl.dll timeout -k 5 120 "$wine_run" "$exe" -open=no -port=0 \
  -root="$site" -cert="$scratch/none.pem")
expect_equal "VEXORA_LIBSSL names the DLL to load" 'ERROR: cannot load missing-ssl.dll' \
  "$(tr -d '\r' <<<"$no_dlls")"

no_dlls=$(timeout -k 5 120 "$wine_run" "$exe" -open=no -port=0 -root="$site" -cert=auto)
expect_equal "-cert=auto without DLLs fails as -cert=FILE does" \
  'ERROR: cannot load libssl-3-x64.dll or libssl-1_1-x64.dll or ssleay32.dll' "$(tr -d '\r' <<<"$no_dlls")"

# ---- the QR code of the address and the request lines, into a pipe when asked for ----
start_server -root="$site" -qr=yes -log=yes -url=docs/
curl_status "$origin/a.txt" >/dev/null
curl_status "$origin/missing.txt" >/dev/null
sleep 1
console=$(tr -d '\r' <"$scratch/console.txt")
stop_server
address=$(grep -o 'http://[^ ]*:[0-9]*' <<<"$console" | head -1)
# Each character cell is two modules, one above the other: the image is drawn from the half
# blocks and read back by zbarimg.
printf '%s\n' "$console" >"$scratch/qr.txt"
decoded=$(python3 - "$scratch/qr.txt" "$scratch/qr.pgm" <<'PYTHON' && zbarimg -q --raw "$scratch/qr.pgm"
import sys
text = open(sys.argv[1], encoding="utf-8").read()
rows = [line for line in text.split("\n") if any(c in line for c in "\u2588\u2580\u2584")]
scale, pixels = 6, []
for line in rows:
    top = [0 if c in "\u2588\u2580" else 255 for c in line]
    bottom = [0 if c in "\u2588\u2584" else 255 for c in line]
    for half in (top, bottom):
        wide = [value for value in half for _ in range(scale)]
        pixels += [wide] * scale
width = max(len(row) for row in pixels) + 8 * scale
pixels = [[255] * (4 * scale) + row + [255] * (width - len(row) - 4 * scale) for row in pixels]
blank = [[255] * width for _ in range(4 * scale)]
pixels = blank + pixels + blank
with open(sys.argv[2], "wb") as image:
    image.write(b"P5 %d %d 255\n" % (width, len(pixels)))
    image.write(bytes(value for row in pixels for value in row))
PYTHON
)
expect_equal "the QR code reads as the opened address" "$address/docs/" "$decoded"
expect_match "a line for the file that was there" \
  $'(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} +127\\.0\\.0\\.1 +GET /a\\.txt +200 ' "$console"
expect_match "a line for the missing file" \
  $'(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} +127\\.0\\.0\\.1 +GET /missing\\.txt +404 ' "$console"

echo "$failures failed"
((failures == 0))
