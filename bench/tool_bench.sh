#!/usr/bin/env bash
# Peak memory and wall time of the vrjpeg tool against cjpeg and djpeg, run as
# processes with the same settings on the same files.
#
#   bench/tool_bench.sh [BUILD_DIR [SIZE...]]    (defaults: build 4000x3000 12000x8000)
#
# Needs a Release build with the tool and the benchmarks, cjpeg and djpeg
# (libjpeg-turbo-progs) and GNU time (/usr/bin/time). Each case runs three
# times; the table shows the best wall time (including process start-up) and
# the largest peak resident memory. The goal column is the output's size plus 16 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4000x3000 12000x8000)
tool=$build/tools/vrjpeg
make_photo=$build/bench/make_photo
for need in "$tool" "$make_photo" /usr/bin/time; do
  [ -x "$need" ] || { echo "tool_bench: $need is missing (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 1; }
done
for need in cjpeg djpeg; do
  command -v "$need" > /dev/null || { echo "tool_bench: $need is missing (libjpeg-turbo-progs)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tool_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Decoded images go to a copy of the null device made here (as root), so the
# disk's write-back does not time the decoders; elsewhere to a file.
sink=$work/sink.ppm
mknod "$sink" c 1 3 2> /dev/null || sink=$work/sink-file.ppm

# measure CMD...: best wall seconds and largest peak KB over three runs.
measure() {
  local best="" peak=0 t0 t1 t m
  for _ in 1 2 3; do
    t0=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/time" "$@" > "$work/stdout"
    t1=$EPOCHREALTIME
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
    read -r m < "$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}

printf '%-10s %-31s %9s %9s %9s %6s %9s %9s %9s\n' size case "out MB" "vrjpeg s" "peer s" ratio \
  "vrjpeg MB" "peer MB" "goal MB"
row() {  # size, case name, output bytes, our result, the peer's result
  local size=$1 name=$2 bytes=$3
  read -r ts tm <<< "$4"
  read -r ps pm <<< "$5"
  awk -v size="$size" -v name="$name" -v ts="$ts" -v tm="$tm" -v b="$bytes" -v ps="$ps" -v pm="$pm" \
    'BEGIN { goal = b / 1048576 + 16; mb = tm / 1024;
             printf "%-10s %-31s %9.1f %9.3f %9.3f %6.2f %9.1f %9.1f %9.1f%s\n", size, name, b / 1048576,
                    ts, ps, (ps > 0 ? ts / ps : 0), mb, pm / 1024, goal, (mb > goal ? "  over" : "") }'
}

# encode NAME OURS-OPTIONS -- CJPEG-OPTIONS
encode() {
  local name=$1 ours=() peer=()
  shift
  while [ "$1" != -- ]; do ours+=("$1"); shift; done
  shift
  peer=("$@")
  local a b
  a=$(measure "$tool" encode "${ours[@]}" "$work/in.ppm" "$work/o.jpg")
  b=$(measure cjpeg "${peer[@]}" -outfile "$work/c.jpg" "$work/in.ppm")
  row "$size" "$name" "$(stat -c %s "$work/o.jpg")" "$a" "$b"
}

for size in "${sizes[@]}"; do
  w=${size%x*} h=${size#*x}
  "$make_photo" "$w" "$h" > "$work/in.ppm"
  encode "encode q75" -q 75 -- -quality 75
  encode "encode q75 --fast" -q 75 --fast -- -quality 75
  encode "encode q90 optimize" -q 90 -optimize -- -quality 90 -optimize
  encode "encode q75 progressive" -q 75 -progressive -- -quality 75 -progressive
  a=$(measure sh -c "cat '$work/in.ppm' | '$tool' encode -q 75 - '$work/o.jpg'")
  b=$(measure sh -c "cat '$work/in.ppm' | cjpeg -quality 75 -outfile '$work/c.jpg'")
  row "$size" "encode from a pipe" "$(stat -c %s "$work/o.jpg")" "$a" "$b"

  # The decoders read cjpeg's files, so both get the same input.
  cjpeg -quality 75 -outfile "$work/base.jpg" "$work/in.ppm"
  cjpeg -quality 75 -progressive -outfile "$work/prog.jpg" "$work/in.ppm"
  bytes=$((w * h * 3))
  # djpeg -nosmooth replicates chroma, as the library's default path (--fast)
  # does; by default both smooth it.
  row "$size" "decode baseline, -nosmooth" "$bytes" \
    "$(measure "$tool" decode --fast "$work/base.jpg" "$sink")" \
    "$(measure djpeg -nosmooth -outfile "$sink" "$work/base.jpg")"
  row "$size" "decode baseline, djpeg default" "$bytes" \
    "$(measure "$tool" decode "$work/base.jpg" "$sink")" \
    "$(measure djpeg -outfile "$sink" "$work/base.jpg")"
  row "$size" "decode progressive, -nosmooth" "$bytes" \
    "$(measure "$tool" decode --fast "$work/prog.jpg" "$sink")" \
    "$(measure djpeg -nosmooth -outfile "$sink" "$work/prog.jpg")"
  row "$size" "decode to PNG" "$bytes" \
    "$(measure "$tool" decode "$work/base.jpg" "$work/o.png")" "0 0"
  rm -f "$work"/*.jpg "$work"/*.png "$work/in.ppm"
done
