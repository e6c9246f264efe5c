#!/usr/bin/env bash
# The time and peak memory of vrjpeg transform on every hostile file of
# tests/regression/files/ with each transform option at 1, 8 and 16 threads
# (tolerant, as the tool runs by default), under GNU time. One line per file,
# option and thread count:
#   file  [options]  threads  seconds  peak-RSS-MiB  exit-status  output-bytes
# Usage: fuzz/transform_table.sh [VRJPEG] [THREADS...]   (default build/tools/vrjpeg; 1 8 16)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/tools/vrjpeg}
shift || true
threads=("$@")
[ ${#threads[@]} -eq 0 ] && threads=(1 8 16)
options=("" "--optimize" "--progressive" "--flip horizontal" "--crop 4000x3000+1000+999"
  "--restart 1" "--rotate 90")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for f in tests/regression/files/hostile-*.jpg; do
  for o in "${options[@]}"; do
    for t in "${threads[@]}"; do
      rc=0
      # shellcheck disable=SC2086
      /usr/bin/time -f "%e %M" -o "$work/time" "$tool" --quiet --threads "$t" transform $o "$f" \
        "$work/out.jpg" > /dev/null 2>&1 || rc=$?
      read -r secs kb < <(tail -n 1 "$work/time")
      bytes=$(stat -c %s "$work/out.jpg" 2> /dev/null || echo -)
      printf '%-34s %-28s %2s %7s %7.1f  rc=%s %s\n' "$(basename "$f")" "[$o]" "$t" "$secs" \
        "$(echo "$kb / 1024" | bc -l)" "$rc" "$bytes"
      rm -f "$work/out.jpg"
    done
  done
done
