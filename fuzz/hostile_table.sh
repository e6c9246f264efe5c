#!/usr/bin/env bash
# The time and peak memory of every hostile file of tests/regression/files/
# with each decoding option at 1, 8 and 16 threads, tolerant mode, through
# vrj_replay under GNU time. Prints one line per file, option and thread count:
#   file  option  threads  seconds  peak-RSS-MiB  how-it-ended
# Usage: fuzz/hostile_table.sh [REPLAY] [THREADS...]   (default build-fuzz-lf/fuzz/vrj_replay; 1 8 16)
set -euo pipefail
cd "$(dirname "$0")/.."
replay=${1:-build-fuzz-lf/fuzz/vrj_replay}
shift || true
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1 8 16)
options=("plain:" "accurate:--accurate" "scale2:--scale 2" "scale4:--scale 4" "scale8:--scale 8"
  "smooth:--smooth" "gray:--gray" "rgb:--rgb" "strict:STRICT")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for f in tests/regression/files/hostile-*.jpg; do
  for o in "${options[@]}"; do
    name=${o%%:*}
    args=${o#*:}
    mode=--tolerant
    [ "$args" = STRICT ] && { args=""; mode=""; }
    for t in "${threads[@]}"; do
      # shellcheck disable=SC2086
      /usr/bin/time -f "%e %M" -o "$log" "$replay" $mode $args --threads "$t" "$f" > "$log.out" 2>&1 || true
      read -r secs kb < "$log"
      ended=$(sed -e 's/.*rows, //' -e 's/, [0-9.]* ms$//' "$log.out" | head -n 1)
      printf '%-34s %-8s %2s %7s %7.1f  %s\n' "$(basename "$f")" "$name" "$t" "$secs" \
        "$(echo "$kb / 1024" | bc -l)" "$ended"
    done
  done
done
rm -f "$log.out"
