#!/bin/sh
# scripts/install_deps.sh against stand-ins for dpkg-query, apt-get, id and
# sudo: it installs what is missing, and says what it could not install
# instead of stopping silently.
set -eu
script=$1 work=$2
bash=$(command -v bash)
grep=$(command -v grep)
rm -rf "$work"
mkdir -p "$work"

# stub NAME BODY: a stand-in command in the folder of the case.
stub() {
  printf '#!/bin/sh\n%s\n' "$2" > "$bin/$1"
  chmod +x "$bin/$1"
}

# check CASE STATUS TEXT SETUP: runs the script (for the package set $SET,
# test by default) with only the stand-ins on PATH; it must exit with STATUS
# and say TEXT on standard error.
failures=0
check() {
  name=$1 want=$2 text=$3
  bin=$work/$name
  mkdir -p "$bin"
  ln -s "$grep" "$bin/grep"
  shift 3
  "$@"
  status=0
  PATH=$bin "$bash" "$script" "${SET:-test}" > "$bin/out" 2> "$bin/err" || status=$?
  if [ "$status" -ne "$want" ] || { [ -n "$text" ] && ! "$grep" -q -- "$text" "$bin/err"; }; then
    echo "install_deps_test: $name: status $status (want $want), stderr:" >&2
    cat "$bin/err" >&2
    failures=$((failures + 1))
  fi
}
commands() {
  for c in cmake g++ make pkg-config cjpeg djpeg clang-format aarch64-linux-gnu-g++ qemu-aarch64; do
    stub "$c" "exit 0"
  done
}
missing() { stub dpkg-query "exit 1"; }
installed() { stub dpkg-query "echo 'install ok installed'"; }
root() { stub id "echo 0"; }

install_fails() { missing; root; commands; stub apt-get 'case $1 in update) exit 0;; esac; exit 100'; }
check install_fails 1 "apt-get could not install: cmake g++ make" install_fails

no_sudo() { missing; stub id "echo 1000"; stub apt-get "exit 0"; commands; }
check no_sudo 1 "run as root or install them" no_sudo

with_sudo() { missing; stub id "echo 1000"; stub sudo '"$@"'; stub apt-get "echo \"\$@\" >> $work/with_sudo/apt"; commands; }
check with_sudo 0 "" with_sudo
"$grep" -q "install -y -qq --no-install-recommends cmake g++" "$work/with_sudo/apt" ||
  { echo "install_deps_test: with_sudo: apt-get was not asked to install" >&2; failures=$((failures + 1)); }

update_fails() { missing; root; commands; stub apt-get 'case $1 in update) exit 100;; esac; exit 0'; }
check update_fails 0 "apt-get update failed" update_fails

still_missing() { missing; root; stub apt-get "exit 0"; }
check still_missing 1 "cmake not found after installing" still_missing

all_there() { installed; root; commands; stub apt-get "echo called > $work/all_there/apt; exit 1"; }
check all_there 0 "" all_there
[ ! -e "$work/all_there/apt" ] ||
  { echo "install_deps_test: all_there: apt-get was called" >&2; failures=$((failures + 1)); }

not_debian() { root; }
check not_debian 1 "cmake not found, and this is no Debian system" not_debian

# run.sh's set is a part of test.sh's: no test tools, no cross compiler.
run_set() { missing; root; commands; stub apt-get "echo \"\$@\" >> $work/run_set/apt"; }
SET=run check run_set 0 "" run_set
if ! "$grep" -q "no-install-recommends cmake g++ make pkg-config libpng-dev$" "$work/run_set/apt"; then
  echo "install_deps_test: run_set: $(cat "$work/run_set/apt")" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "install_deps_test: ok"
