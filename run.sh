#!/usr/bin/env bash
# The quick start: installs what the build needs (scripts/install_deps.sh, the
# script test.sh installs with), builds in Release and runs the main job, the vrjpeg tool: its
# demo without arguments, else ./run.sh ARGS runs "vrjpeg ARGS" in the folder
# it was called from. JOBS=N sets the build's parallel jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install_deps.sh" run
jobs=${JOBS:-$(nproc 2> /dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
build=$here/build-release
mkdir -p "$build"
if ! { cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVRJ_BUILD_TESTS=OFF \
         -DVRJ_BUILD_BENCH=OFF && cmake --build "$build" -j "$jobs"; } > "$build/build.log" 2>&1; then
  tail -n 30 "$build/build.log" >&2
  echo "run.sh: the build failed; the whole log is $build/build.log" >&2
  exit 1
fi
exec "$build/tools/vrjpeg" "$@"
