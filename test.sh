#!/usr/bin/env bash
# Builds and runs every test: the release suite (with the end-to-end suites also
# run on the portable kernels), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the thread test under ThreadSanitizer.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install_deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

echo "== release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVRJ_SANITIZE=OFF > /dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build and tests (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRJ_SANITIZE=ON -DVRJ_BUILD_BENCH=OFF > /dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== thread test under ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRJ_TSAN=ON -DVRJ_BUILD_BENCH=OFF -DVRJ_BUILD_TOOLS=OFF > /dev/null
cmake --build build-tsan -j "$jobs" --target threads_test
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/threads_test

echo "== all tests passed"
