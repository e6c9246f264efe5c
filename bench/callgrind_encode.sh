#!/bin/bash
# callgrind_encode.sh: instructions the encoder executes on a fixed set of
# encodes, counted by callgrind (exact and repeatable, unlike a timing on a
# shared machine), with a checksum of each output so that a change can show
# both its cost and that the bytes stayed.
#
#   bench/callgrind_encode.sh BUILD PHOTO.jpg [WxH]
#
# BUILD is a release build with the tool (build/tools/vrjpeg); PHOTO any
# colour JPEG (bench/fetch_photos.sh), decoded by djpeg and cut at its top
# left corner to WxH (default 1920x1080). Each case is one run of the tool in
# the library's default encoding (--fast) from a PPM file; the columns give
# the instructions of the whole run (with the tool's reading of the PPM and
# the loader) and those inside libvrjpeg40.so. Run it before and after a
# change with the same photo and compare the columns.
set -euo pipefail
build=${1:?usage: callgrind_encode.sh BUILD PHOTO.jpg [WxH]}
photo=${2:?usage: callgrind_encode.sh BUILD PHOTO.jpg [WxH]}
size=${3:-1920x1080}
tool=$(cd "$build" && pwd)/tools/vrjpeg
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

djpeg -pnm "$photo" | pnmcut -left 0 -top 0 -width "${size%x*}" -height "${size#*x}" \
    > "$tmp/in.ppm"

# name | options
cases=(
  "q75 4:2:0|-q 75"
  "q95 4:4:4|-q 95 --sampling 1x1"
  "q75 4:2:0 optimized|-q 75 --optimize"
  "q75 4:2:0 progressive|-q 75 --progressive"
  "q75 4:2:0 restart 4|-q 75 --restart 4"
  "q90 gray|-q 90 --grayscale"
  "q75 4:2:0 accurate|-q 75 --dct int"
  "q75 4:2:0 4 threads|-q 75 --threads 4"
  "q75 progressive 4 threads|-q 75 --progressive --threads 4"
)

printf '%-28s %16s %16s  %s\n' case "Ir (run)" "Ir (library)" "output md5"
for c in "${cases[@]}"; do
  name=${c%%|*}
  opts=${c#*|}
  threads=1
  case $opts in *--threads*) threads=${opts##*--threads }; opts=${opts%--threads*} ;; esac
  fast=--fast
  case $opts in *--dct*) fast= ;; esac
  out=$tmp/cg.out
  # shellcheck disable=SC2086  # the options are words
  valgrind --tool=callgrind --callgrind-out-file="$out" --separate-threads=no \
      "$tool" --quiet --threads "$threads" encode $fast $opts --strip "$tmp/in.ppm" \
      "$tmp/out.jpg" 2> "$tmp/log"
  total=$(sed -n 's/^summary: *//p' "$out")
  lib=$(/usr/bin/python3 - "$out" << 'PY'
# Self cost by object: cost lines count for the object of their function;
# the line after calls= is a call's inclusive cost and is skipped.
import re, sys
names, ob, skip, total = {}, "", False, 0
for line in open(sys.argv[1]):
    if skip:
        skip = False
        continue
    m = re.match(r"(c?)ob=(\(\d+\))?\s*(.*)", line)
    if m:
        key, name = m.group(2), m.group(3).strip()
        if key and name:
            names[key] = name
        if not m.group(1):
            ob = names.get(key, name) if key else name
    elif line.startswith("calls="):
        skip = True
    elif line[:1].isdigit() or line[:1] in "+-*":
        parts = line.split()
        if len(parts) > 1 and "libvrjpeg40.so" in ob:
            total += int(parts[1])
print(total)
PY
)
  printf '%-28s %16s %16s  %s\n' "$name" "$total" "$lib" "$(md5sum < "$tmp/out.jpg" | cut -c1-12)"
done
