#!/usr/bin/env bash
# callgrind_decode.sh: instructions the decoder executes on a fixed set of
# decodes, counted by callgrind, to compare two builds where timing would be
# too noisy (a refactoring that should leave the speed as it was).
#
#   bench/callgrind_decode.sh BUILD PHOTO.jpg [WxH]
#
# BUILD holds the tool (BUILD/tools/vrjpeg, a release build). The photo is cut
# to WxH around its centre (default 1920x1080) and libjpeg's cjpeg makes the
# streams: q75 4:2:0, q95 4:4:4 and progressive q75 4:2:0. Cases: those three
# through the default paths (--fast), q75 4:2:0 through the accurate transform
# with smooth upsampling (the tool's default), and q75 4:2:0 at 1/4 scale.
# One thread, output to a PPM in a temporary folder. Printed per case: the
# instructions inside libvrjpeg40 and in the whole process; callgrind counts
# the same figures on every run of the same build.
set -euo pipefail
build=${1:?usage: callgrind_decode.sh BUILD PHOTO.jpg [WxH]}
photo=${2:?usage: callgrind_decode.sh BUILD PHOTO.jpg [WxH]}
size=${3:-1920x1080}
tool=$(cd "$build" && pwd)/tools/vrjpeg
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert "$photo" -resize "$size^" -gravity center -extent "$size" "$tmp/in.ppm"
cjpeg -quality 75 -sample 2x2 "$tmp/in.ppm" > "$tmp/q75_420.jpg"
cjpeg -quality 95 -sample 1x1 "$tmp/in.ppm" > "$tmp/q95_444.jpg"
cjpeg -quality 75 -sample 2x2 -progressive "$tmp/in.ppm" > "$tmp/prog_420.jpg"

# Self cost per object from a callgrind output file: the Ir of libvrjpeg40's
# functions (calls' inclusive costs left out) and the total.
count() {
  /usr/bin/python3 - "$1" << 'PY'
import re, sys
names, ob, lib, total, skip = {}, "", 0, 0, False
for line in open(sys.argv[1]):
    if line.startswith(("ob=", "cob=")):
        # Names are compressed: "(id) name" the first time, "(id)" after.
        m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
        name = line.split("=", 1)[1].strip()
        if m:
            if m.group(2): names[m.group(1)] = m.group(2)
            name = names.get(m.group(1), "")
        if line.startswith("ob="): ob = name
    elif line.startswith("calls="):
        skip = True
    elif line[:1] in "0123456789+-*":
        if skip:
            skip = False
            continue
        ir = int(line.split()[-1])
        total += ir
        if "libvrjpeg40" in ob: lib += ir
print(f"{lib:>14,} {total:>14,}")
PY
}

printf '%-22s %14s %14s\n' case libvrjpeg40 process
run() {
  local name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$tmp/$name.out" "$tool" --threads 1 --quiet \
    decode "$@" "$tmp/$name.ppm" > /dev/null 2>&1
  printf '%-22s %s\n' "$name" "$(count "$tmp/$name.out")"
}
run q75_420 --fast "$tmp/q75_420.jpg"
run q95_444 --fast "$tmp/q95_444.jpg"
run prog_420 --fast "$tmp/prog_420.jpg"
run q75_420_accurate "$tmp/q75_420.jpg"
run q75_420_scale4 --fast --scale 1/4 "$tmp/q75_420.jpg"
