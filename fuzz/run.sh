#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer + ASan + UBSan) and runs every
# target for SECONDS each, all at once. Seeds are generated on first use.
#   fuzz/run.sh SECONDS [target...]     targets: header decompress compress
#     imageio transform metadata threads
# Environment: FORK=N runs N fuzzing workers per target (default 1);
# BUILD=dir picks the build directory (default build-fuzz-lf).
# Findings land in BUILD/artifacts/<target>/, logs in BUILD/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:?usage: fuzz/run.sh SECONDS [target...]}
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(header decompress compress imageio transform metadata threads)
build=${BUILD:-build-fuzz-lf}
fork=${FORK:-1}

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRJ_FUZZ=ON -DVRJ_BUILD_TESTS=OFF \
  -DVRJ_BUILD_BENCH=OFF -DVRJ_BUILD_TOOLS=OFF > /dev/null
cmake --build "$build" -j "${JOBS:-4}" --target "${targets[@]/#/fuzz_}" > /dev/null
[ -d fuzz/corpus-decompress ] || python3 fuzz/make_seeds.py

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
pids=()
for t in "${targets[@]}"; do
  case $t in
    compress) maxlen=2048 ;;
    *) maxlen=8192 ;;
  esac
  mkdir -p "$build/artifacts/$t" "fuzz/corpus-$t"
  extra=()
  [ "$fork" -gt 1 ] && extra=(-fork="$fork" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  "$build/fuzz/fuzz_$t" "fuzz/corpus-$t" -max_total_time="$secs" -timeout=10 \
    -rss_limit_mb=2048 -max_len="$maxlen" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "${extra[@]}" \
    > "$build/logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: finding, see $build/logs/${targets[$i]}.log" >&2
    status=1
  fi
done
for t in "${targets[@]}"; do
  echo "== fuzz_$t"
  grep -E '^#[0-9]+' "$build/logs/$t.log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/logs/$t.log" || true
  ls "$build/artifacts/$t" 2>/dev/null | sed 's/^/  artifact: /'
done
exit $status
