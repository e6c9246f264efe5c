#!/usr/bin/env bash
# Builds in Release and runs the main job: the vrjpeg tool (its demo without
# arguments; ./run.sh ARGS passes ARGS on).
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVRJ_BUILD_TESTS=OFF -DVRJ_BUILD_BENCH=OFF > /dev/null
cmake --build build-release -j "$jobs" > /dev/null
if [ -x build-release/tools/vrjpeg ]; then
  exec build-release/tools/vrjpeg "$@"
fi
echo "vrjpeg40 built (build-release/libvrjpeg40.so); the vrjpeg tool is not built yet"
