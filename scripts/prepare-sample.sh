#!/usr/bin/env bash
# Prepares the sample tour in examples/site/tour/: installs the panorama viewer (pannellum, from
# the npm registry, pinned by scripts/sample-viewer/) into vendor/, and makes the panorama, the
# sound and the video with ffmpeg when they are missing. Does nothing when all is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

tour=examples/site/tour
viewer=scripts/sample-viewer

need() {
  command -v "$1" >/dev/null || {
    echo "prepare-sample: $1 is missing (bash scripts/install-deps.sh installs it)" >&2
    exit 1
  }
}

if [[ ! -f $tour/vendor/pannellum/pannellum.js || ! -f $tour/vendor/pannellum/pannellum.css ]]; then
  need npm
  echo "prepare-sample: installing the panorama viewer"
  npm ci --prefix "$viewer" --no-audit --no-fund --loglevel=error
  mkdir -p "$tour/vendor/pannellum"
  cp "$viewer/node_modules/pannellum/build/pannellum.js" \
    "$viewer/node_modules/pannellum/build/pannellum.css" \
    "$viewer/node_modules/pannellum/COPYING" "$tour/vendor/pannellum/"
fi

# The media are small enough to keep in the repository; these steps remake any that is missing.
ffmpeg_run() {
  need ffmpeg
  ffmpeg -hide_banner -loglevel error -nostdin -y "$@"
}

# A 2:1 equirectangular harbour: a sky with a sun, four coloured beacons at the compass points
# (red ahead, yellow right, green behind, violet left), and a chequered quay below the horizon.
if [[ ! -f $tour/panorama.jpg ]]; then
  echo "prepare-sample: making panorama.jpg"
  beam="between(Y,250,511)"
  sun="lt(hypot(X-1300,Y-220),70)"
  red="lt(abs(X-1024),36)*$beam"
  yellow="lt(abs(X-1536),36)*$beam"
  green="(lt(X,36)+gt(X,2011))*$beam"
  violet="lt(abs(X-512),36)*$beam"
  chequer="mod(floor(X/64)+floor(Y/32),2)"
  pixel() { # sun beacon-red beacon-yellow beacon-green beacon-violet sky quay
    echo "if($sun,$1,if($red,$2,if($yellow,$3,if($green,$4,if($violet,$5,if(lt(Y,512),$6,$7))))))"
  }
  r=$(pixel 255 220 240 60 170 "70+110*Y/512" "96+40*$chequer")
  g=$(pixel 230 60 200 180 70 "130+90*Y/512" "110+36*$chequer")
  b=$(pixel 120 50 40 80 200 "225+25*Y/512" "90+24*$chequer")
  ffmpeg_run -f lavfi -i "color=c=black:s=2048x1024:d=1,format=rgb24" \
    -vf "geq=r='$r':g='$g':b='$b'" -frames:v 1 -q:v 5 "$tour/panorama.jpg"
fi

# Four seconds of a soft major chord, faded in and out.
if [[ ! -f $tour/harbour.ogg ]]; then
  echo "prepare-sample: making harbour.ogg"
  chord="0.25*sin(2*PI*220*t)+0.18*sin(2*PI*277.18*t)+0.14*sin(2*PI*329.63*t)"
  ffmpeg_run -f lavfi -i "aevalsrc='$chord':s=22050:d=4" \
    -af "afade=t=in:d=0.5,afade=t=out:st=3.3:d=0.7" -c:a libvorbis -q:a 1 "$tour/harbour.ogg"
fi

# Six seconds of a moving test picture in VP8, a key frame every second so seeking is exact.
if [[ ! -f $tour/harbour.webm ]]; then
  echo "prepare-sample: making harbour.webm"
  ffmpeg_run -f lavfi -i "testsrc2=s=320x180:r=25:d=6" -c:v libvpx -b:v 160k -g 25 \
    -pix_fmt yuv420p "$tour/harbour.webm"
fi
