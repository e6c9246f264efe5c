#!/usr/bin/env bash
# Checks the tree's format, then builds and runs every test, with warnings as
# errors:
#   format    every C and C++ file as clang-format writes it
#   layers    no include crosses a layer the wrong way (scripts/check_layers.sh)
#   release   the whole suite, the end-to-end suites also on the portable kernels
#   asan      the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   python    the Python module, installed with pip into a venv under build/
#             as python/README.md says, and its pytest suite, also on the
#             sanitizer build's module
#   tsan      the thread test under ThreadSanitizer
#   aarch64   a cross build for 64-bit Arm whose suites run under qemu-user,
#             with the Neon forms (the dsp suites compare them with the portable
#             ones, the *_portable suites run the portable forms). Left out there: the install test (it builds and runs a host
#             program with this machine's compiler and tools), the vrjpeg tool
#             and its process test (the emulated tests cannot start an Arm child
#             process) and the benchmarks. The libjpeg oracle tests do run,
#             against Debian's arm64 libjpeg.
# Prints one line per stage and a summary; each stage's full output goes to
# build/logs/STAGE.log, and a failing stage's errors or failing tests are
# printed. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
logdir=build/logs
mkdir -p "$logdir"
# The terminal, for the few things said while a stage's output goes to its log.
exec 3>&1

# --- stages -----------------------------------------------------------------

rows=()        # "stage|result|seconds|detail" for the summary
failed=0       # stages that failed
n_pass=0 n_fail=0 n_skip=0

# Test counts of a ctest log: "N passed, F failed, S skipped".
ctest_counts() {
  local total failedn skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -1)
  failedn=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$1" | tail -1)
  skipped=$(awk '/The following tests did not run:/{f=1; next} f && /^\t/{n++} f && !/^\t/{f=0} END{print n+0}' "$1")
  [ -n "$total" ] || return 1
  echo "$((total - failedn - skipped)) $failedn $skipped"
}

# Count of a gtest binary's log: "N passed, F failed, S skipped".
gtest_counts() {
  local p f s
  # Summed over every test program the log holds.
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$1" | awk '{n+=$1} END {if (NR) print n}')
  f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*, listed below.*/\1/p' "$1" |
    awk '{n+=$1} END {if (NR) print n}')
  s=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$1" | awk '{n+=$1} END {if (NR) print n}')
  [ -n "$p$f" ] || return 1
  echo "${p:-0} ${f:-0} ${s:-0}"
}

# Count of a pytest log's last line: "N passed, F failed, S skipped".
pytest_counts() {
  local line
  line=$(grep -E '^(=+ )?[0-9]+ (passed|failed|skipped|error)' "$1" | tail -1)
  [ -n "$line" ] || return 1
  of() { grep -oE "[0-9]+ $1" <<< "$line" | grep -oE '[0-9]+' || echo 0; }
  echo "$(of passed) $(($(of failed) + $(of error))) $(of skipped)"
}

# What a failed stage shows: for tests the failing tests' output, for builds
# the first errors and the end of the log.
show_failure() {
  local kind=$1 log=$2
  echo "---- $log"
  case $kind in
    ctest)
      awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { p = /\*\*\*/ && !/\*\*\*Skipped/ }
           /^ +Start +[0-9]+:/ { p = 0 }
           /^[0-9]+% tests passed/ { p = 0 }
           p' "$log" | head -n 300
      sed -n '/^The following tests FAILED:/,$p' "$log" | head -n 60
      ;;
    build)
      # From the first error on; a long tail is cut to its start and its end.
      local from
      from=$(grep -n -m 1 -E 'error|warning:|Error|No such file' "$log" | cut -d: -f1)
      from=${from:-$(($(wc -l < "$log") - 40))}
      [ "$from" -ge 1 ] || from=1
      if [ $(($(wc -l < "$log") - from)) -le 100 ]; then
        tail -n +"$from" "$log"
      else
        tail -n +"$from" "$log" | head -n 80
        echo "  ..."
        tail -n 15 "$log"
      fi
      ;;
    *)
      tail -n 80 "$log"
      ;;
  esac
  echo "---- (full output: $log)"
}

# run_stage NAME KIND COMMAND...: runs COMMAND with its output in the stage's
# log, records the result and, on failure, shows it. KIND is build, ctest,
# gtest or other.
run_stage() {
  local name=$1 kind=$2
  shift 2
  local log="$logdir/${name// /-}.log" start=$SECONDS rc=0 detail="" counts
  "$@" > "$log" 2>&1 || rc=$?
  local secs=$((SECONDS - start))
  case $kind in
    ctest) counts=$(ctest_counts "$log") || counts="" ;;
    gtest) counts=$(gtest_counts "$log") || counts="" ;;
    pytest) counts=$(pytest_counts "$log") || counts="" ;;
    *) counts="" ;;
  esac
  if [ -n "$counts" ]; then
    set -- $counts
    n_pass=$((n_pass + $1)) n_fail=$((n_fail + $2)) n_skip=$((n_skip + $3))
    detail="$1 passed, $2 failed, $3 skipped"
  fi
  if [ "$rc" -eq 0 ]; then
    rows+=("$name|passed|$secs|$detail")
    printf '%-16s passed  %5ss  %s\n' "$name" "$secs" "$detail"
  else
    rows+=("$name|FAILED|$secs|$detail")
    failed=$((failed + 1))
    printf '%-16s FAILED  %5ss  %s\n' "$name" "$secs" "$detail"
    show_failure "$kind" "$log"
  fi
  return "$rc"
}

skip_stage() {
  rows+=("$1|skipped|0|$2")
  printf '%-16s skipped         %s\n' "$1" "$2"
}

# --- packages ---------------------------------------------------------------

# Debian's arm64 builds of the test libraries, unpacked into the cross build's
# own folder (installing them through multiarch would tie the machine's C
# library to the arm64 one's version).
arm_pkgs=(libgtest-dev libjpeg62-turbo libjpeg62-turbo-dev)
arm_prefix=$PWD/build-aarch64/target-libs

apt_updated=0
apt_update() {
  [ "$apt_updated" -eq 1 ] && return 0
  apt_updated=1
  apt-get update -qq || true
}

# The package list and its install logic live in scripts/install_deps.sh,
# shared with run.sh.
install_packages() {
  scripts/install_deps.sh test
}

fetch_arm_libs() {
  local stamp="$arm_prefix/.packages" want="${arm_pkgs[*]}"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    echo "already unpacked in $arm_prefix"
    return 0
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "apt does not know arm64 packages: run as root, or 'dpkg --add-architecture arm64; apt-get update'"
      return 1
    fi
    echo "test.sh: adding the arm64 architecture to dpkg and running apt-get update," \
      "for the cross build's libraries" | tee /dev/fd/3
    dpkg --add-architecture arm64 || return 1
    apt_updated=0
    apt_update
  fi
  local debs=$PWD/build-aarch64/debs
  rm -rf "$debs" "$arm_prefix"
  mkdir -p "$debs" "$arm_prefix"
  local names=("${arm_pkgs[@]/%/:arm64}")
  if ! (cd "$debs" && apt-get download "${names[@]}"); then
    [ "$(id -u)" -eq 0 ] || { echo "apt-get download ${names[*]} failed"; return 1; }
    echo "test.sh: running apt-get update to fetch ${names[*]}" | tee /dev/fd/3
    apt_updated=0
    apt_update
    (cd "$debs" && apt-get download "${names[@]}") || {
      echo "cannot fetch ${names[*]} from Debian's repositories"
      return 1
    }
  fi
  local d
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$arm_prefix" || return 1; done
  echo "$want" > "$stamp"
}

if ! run_stage "packages" other install_packages; then
  echo "test.sh: cannot set up the tools; stopping" >&2
  exit 1
fi

# --- the tree's own rules -------------------------------------------------------

# Every C and C++ file as clang-format (the root .clang-format) writes it.
check_format() {
  local files
  if git rev-parse --git-dir > /dev/null 2>&1; then
    files=$(git ls-files '*.cpp' '*.h' '*.c')
  else
    files=$(find base h src tools tests bench fuzz examples libjpeg python \
      \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) 2> /dev/null)
  fi
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
}
run_stage "format" other check_format || true
run_stage "layers" other scripts/check_layers.sh || true

# --- builds and tests ---------------------------------------------------------

common=(-DVRJ_WERROR=ON)

build_release() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVRJ_SANITIZE=OFF "${common[@]}" &&
    cmake --build build -j "$jobs"
}
release_built=0
if run_stage "release build" build build_release; then
  release_built=1
  run_stage "release tests" ctest ctest --test-dir build --output-on-failure -j "$jobs" || true
else
  skip_stage "release tests" "build failed"
fi

build_asan() {
  # -O1 and line tables only: half the compile time of -O2 -g, the
  # sanitizers' reports still name file and line.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRJ_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVRJ_BUILD_BENCH=OFF -DVRJ_BUILD_PYTHON=ON -DPYTHON_EXECUTABLE=/usr/bin/python3 "${common[@]}" &&
    cmake --build build-asan -j "$jobs"
}
asan_built=0
if run_stage "asan build" build build_asan; then
  asan_built=1
  run_stage "asan tests" ctest env ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" || true
else
  skip_stage "asan tests" "build failed"
fi

# The Python module as a user installs it (python/README.md), with Debian's
# interpreter; its tests compare with the release build's row oracle and tool.
venv=build/python-venv
build_python() {
  if [ ! -x "$venv/bin/python3" ]; then
    /usr/bin/python3 -m venv --system-site-packages "$venv" || return 1
  fi
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python3" -m pip install --no-build-isolation \
    --no-index --force-reinstall --no-deps ./python
}
run_pytest() {
  env VRJPEG_ROWS_ORACLE="$PWD/build/python/vrjpeg_rows_oracle" VRJPEG_TOOL="$PWD/build/tools/vrjpeg" \
    "$venv/bin/python3" -m pytest -q -p no:cacheprovider python/tests
}
# The same tests on the sanitizer build's module, its runtimes preloaded into
# the uninstrumented interpreter (whose own leaks at exit are not counted;
# the leak test measures resident memory, which the sanitizer changes).
run_pytest_asan() {
  local cxx
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-asan/CMakeCache.txt)
  env LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONPATH="$PWD/build-asan/python" \
    VRJPEG_ROWS_ORACLE="$PWD/build/python/vrjpeg_rows_oracle" VRJPEG_TOOL="$PWD/build/tools/vrjpeg" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -k "not ten_thousand" python/tests
}
if [ "$release_built" -ne 1 ]; then
  skip_stage "python build" "release build failed"
  skip_stage "python tests" "release build failed"
  skip_stage "python asan" "release build failed"
else
  if run_stage "python build" other build_python; then
    run_stage "python tests" pytest run_pytest || true
  else
    skip_stage "python tests" "module build failed"
  fi
  if [ "$asan_built" -eq 1 ]; then
    run_stage "python asan" pytest run_pytest_asan || true
  else
    skip_stage "python asan" "asan build failed"
  fi
fi

# The test programs that start threads: separate objects on many threads,
# and one object on its own pool.
tsan_tests=(threads_test thread_pool_test threaded_decode_test band_pipeline_test threaded_encode_test damage_records_test rdo_options_test
  empty_bands_test)
build_tsan() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVRJ_TSAN=ON -DVRJ_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DVRJ_BUILD_TOOLS=OFF "${common[@]}" &&
    cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}"
}
run_tsan_tests() {
  local t rc=0
  for t in "${tsan_tests[@]}"; do
    env TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/$t" || rc=1
  done
  return "$rc"
}
if run_stage "tsan build" build build_tsan; then
  run_stage "tsan tests" gtest run_tsan_tests || true
else
  skip_stage "tsan tests" "build failed"
fi

build_aarch64() {
  # The toolchain is read on the first configure only.
  local toolchain=()
  [ -f build-aarch64/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  cmake -S . -B build-aarch64 "${toolchain[@]}" \
    -DVRJ_AARCH64_PREFIX="$arm_prefix" -DCMAKE_BUILD_TYPE=Release -DVRJ_BUILD_BENCH=OFF \
    -DVRJ_BUILD_TOOLS=OFF "${common[@]}" &&
    cmake --build build-aarch64 -j "$jobs"
}
if ! run_stage "aarch64 libs" other fetch_arm_libs; then
  skip_stage "aarch64 build" "no arm64 libraries"
  skip_stage "aarch64 tests" "no arm64 libraries"
elif run_stage "aarch64 build" build build_aarch64; then
  run_stage "aarch64 tests" ctest ctest --test-dir build-aarch64 --output-on-failure -j "$jobs" || true
else
  skip_stage "aarch64 tests" "build failed"
fi

# --- summary ----------------------------------------------------------------

# Why tests were skipped, from what their runs printed (ctest keeps it in
# LastTest.log): each reason once, with how many tests gave it and one of them.
skip_reasons() {
  local d
  for d in build build-asan build-aarch64; do
    [ -f "$d/Testing/Temporary/LastTest.log" ] || continue
    awk -v stage="$d" '
      /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); sub(/  #.*/, ""); name = $0 }
      want { want = 0; if (!($0 in n)) { first[$0] = name; order[++k] = $0 } n[$0]++ }
      /: Skipped$/ { want = 1 }
      END { for (i = 1; i <= k; i++) printf "  %-14s %3d x %s (e.g. %s)\n", stage, n[order[i]], order[i], first[order[i]] }
    ' "$d/Testing/Temporary/LastTest.log"
  done
}

echo
printf '%-16s %-8s %7s  %s\n' stage result seconds tests
for r in "${rows[@]}"; do
  IFS='|' read -r s res secs detail <<< "$r"
  printf '%-16s %-8s %7s  %s\n' "$s" "$res" "$secs" "$detail"
done
printf '%-16s %-8s %7s\n' total "" "$SECONDS"
echo "test.sh: $n_pass passed, $n_fail failed, $n_skip skipped"
if [ "$n_skip" -ne 0 ]; then
  echo "skipped, and why:"
  skip_reasons
fi
if [ "$failed" -ne 0 ]; then
  echo "test.sh: $failed stage(s) failed; logs in $logdir/" >&2
  exit 1
fi
echo "test.sh: all stages passed"
