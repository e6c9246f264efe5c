#!/usr/bin/env bash
# The coverage a fuzz target reaches over its corpus, per source file of the
# project: functions reached of those instrumented, and edges (libFuzzer's
# -print_coverage; the edges include the sanitizers' checks).
#   fuzz/coverage.sh TARGET [FILE-PATTERN]    e.g. fuzz/coverage.sh imageio tools/
set -euo pipefail
cd "$(dirname "$0")/.."
t=${1:?usage: fuzz/coverage.sh TARGET [FILE-PATTERN]}
pattern=${2:-/(src|tools)/}
build=${BUILD:-build-fuzz-lf}
"$build/fuzz/fuzz_$t" "fuzz/corpus-$t" -runs=0 -print_coverage=1 2>&1 |
  grep -E '^(UN)?COVERED_FUNC' | grep -E "$pattern" |
  awk '{
    file = $NF; sub(/:[0-9]+$/, "", file); sub(/.*\/(src|tools)\//, "", file)
    split($5, e, "/"); funcs[file]++; edges[file] += e[2]
    if ($1 == "COVERED_FUNC:") { hit[file]++; covered[file] += e[1] }
  } END {
    for (f in funcs)
      printf "%-36s functions %3d/%-3d edges %5d/%-5d\n", f, hit[f], funcs[f], covered[f], edges[f]
  }' | sort
