#!/usr/bin/env bash
# Lossless transforms against jpegtran on 4000x3000 photographs: wall time,
# peak resident memory and output size of `vrjpeg transform` and jpegtran,
# both run as processes in the same rounds, alternately.
#   bench/bench_transform.sh [--rounds N] [--cpu N] [--tool PATH] [--dir DIR]
# Defaults: 5 rounds, build/tools/vrjpeg, build/photos-transform; --cpu pins
# both programs to one processor (taskset), which steadies the times.
#
# The photographs come from Debian's archive (apt-get download needs no root;
# nothing is committed). Two test images, both q90 4:2:0 made by cjpeg:
#   mosaic    four nature photographs of plasma-workspace-wallpapers
#             (EveningGlow, BytheWater, Path, OneStandsOut), 2000x1500 of each
#             at their own resolution, put together as 4000x3000;
#   elephants the middle 4000x3000 of mate-backgrounds' Elephants_5640x3172,
#             a scanned painting full of fine texture.
# Every pair of outputs is also checked: djpeg must decode both to the same
# pixels. Times are the median of the rounds, memory the largest.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
pin=()
tool=build/tools/vrjpeg
dir=build/photos-transform
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cpu) pin=(taskset -c "$2"); shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--cpu N] [--tool PATH] [--dir DIR]" >&2; exit 2 ;;
  esac
done
for prog in jpegtran djpeg cjpeg pamcut pnmcat /usr/bin/time "$tool"; do
  command -v "$prog" >/dev/null || { echo "$0: $prog is missing" >&2; exit 1; }
done
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
mkdir -p "$dir"
cd "$dir"

fetch() {  # package, extracted directory
  if [ ! -d "$2" ]; then
    apt-get download "$1" >/dev/null
    dpkg-deb -x "$1"_*.deb "$2"
  fi
}
if [ ! -f mosaic.jpg ]; then
  fetch plasma-workspace-wallpapers plasma
  w=plasma/usr/share/wallpapers
  i=0
  for n in EveningGlow BytheWater Path OneStandsOut; do
    djpeg "$w/$n/contents/images/2560x1600.jpg" |
      pamcut -left 280 -top 50 -width 2000 -height 1500 >"part$i.ppm"
    i=$((i + 1))
  done
  pnmcat -lr part0.ppm part1.ppm >top.ppm
  pnmcat -lr part2.ppm part3.ppm >bottom.ppm
  pnmcat -tb top.ppm bottom.ppm | cjpeg -quality 90 >mosaic.jpg
  rm -f part?.ppm top.ppm bottom.ppm
fi
if [ ! -f elephants.jpg ]; then
  fetch mate-backgrounds mate
  djpeg mate/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg |
    pamcut -left 820 -top 86 -width 4000 -height 3000 | cjpeg -quality 90 >elephants.jpg
fi

# "seconds kilobytes" of one run.
measure() {
  /usr/bin/time -f "%e %M" -o time.txt "${pin[@]}" "$@" >/dev/null
  cat time.txt
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

cases=(
  "optimize|--optimize|-optimize"
  "progressive|--progressive|-progressive"
  "rotate 90|--rotate 90|-rotate 90 -trim"
  "crop 2000x1500+1000+750|--crop 2000x1500+1000+750|-crop 2000x1500+1000+750"
  "rotate 90, progressive|--rotate 90 --progressive|-rotate 90 -trim -progressive"
)

printf '%-10s %-26s %9s %9s %8s %8s %11s %11s %8s\n' image case "ours s" "jt s" "ours MB" \
  "jt MB" "ours bytes" "jt bytes" "size"
for image in mosaic elephants; do
  for c in "${cases[@]}"; do
    IFS='|' read -r name ours theirs <<<"$c"
    : >ours.t
    : >theirs.t
    for _ in $(seq "$rounds"); do
      # shellcheck disable=SC2086
      measure "$tool" --quiet transform $ours "$image.jpg" ours.jpg >>ours.t
      # shellcheck disable=SC2086
      measure jpegtran $theirs -outfile theirs.jpg "$image.jpg" >>theirs.t
    done
    cmp -s <(djpeg ours.jpg) <(djpeg theirs.jpg) || {
      echo "$0: $image, $name: the outputs decode differently" >&2
      exit 1
    }
    os=$(stat -c %s ours.jpg)
    ts=$(stat -c %s theirs.jpg)
    printf '%-10s %-26s %9s %9s %8.1f %8.1f %11s %11s %+7.3f%%\n' "$image" "$name" \
      "$(cut -d' ' -f1 ours.t | median)" "$(cut -d' ' -f1 theirs.t | median)" \
      "$(cut -d' ' -f2 ours.t | sort -n | tail -1 | awk '{print $1 / 1024}')" \
      "$(cut -d' ' -f2 theirs.t | sort -n | tail -1 | awk '{print $1 / 1024}')" \
      "$os" "$ts" "$(awk -v a="$os" -v b="$ts" 'BEGIN {print 100 * (a - b) / b}')"
  done
done
rm -f ours.jpg theirs.jpg ours.t theirs.t time.txt
