#!/usr/bin/env bash
# Fetches real photographs for bench_photo from Debian's archive (apt-get
# download needs no root) and prints their paths. Nothing is committed.
#   bench/fetch_photos.sh [DIR]      (default: build/photos)
#
# mate-backgrounds: Elephants_5640x3172.jpg, a scanned painting full of fine
# texture (big enough to cut 4000x3000 from), and TwoWings.jpg and Wood.jpg,
# 2560-wide nature photographs.
set -euo pipefail
dir=${1:-build/photos}
mkdir -p "$dir"
cd "$dir"
if [ ! -d extracted ]; then
  apt-get download mate-backgrounds >/dev/null
  dpkg-deb -x mate-backgrounds_*.deb extracted
fi
for f in abstract/Elephants_5640x3172.jpg nature/TwoWings.jpg nature/Wood.jpg; do
  echo "$PWD/extracted/usr/share/backgrounds/mate/$f"
done
