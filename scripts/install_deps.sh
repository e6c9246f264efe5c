#!/usr/bin/env bash
# Installs the Debian packages the project needs, when they are missing:
#   scripts/install_deps.sh run    what building and running the tool need (run.sh)
#   scripts/install_deps.sh test   that, and what the tests and benchmarks need
#                                  (test.sh; also the default)
# As root it uses apt-get directly, otherwise sudo; when it cannot install, it
# stops with a message naming what is missing.
set -euo pipefail

set_name=${1:-test}
packages=(
  cmake g++ make pkg-config  # the build
  libpng-dev                 # the tool's PNG files
)
commands=(cmake g++ make pkg-config)
case $set_name in
  run) ;;
  test)
    packages+=(
      libgtest-dev                      # the tests
      libjpeg62-turbo-dev               # libjpeg, the tests' oracle
      libjpeg-turbo-progs               # cjpeg and djpeg, peers in tests and benchmarks
      imagemagick                       # CMYK round trips in the tool tests
      libimage-exiftool-perl            # exiftool, reading our metadata in the tests
      time                              # GNU time: peak memory in tests and benchmarks
      libjxl-devtools python3-numpy python3-pil  # the metrics and the script of bench/bench_rd.py
      clang-format                      # the format check of test.sh
      g++-aarch64-linux-gnu qemu-user   # the aarch64 cross build and its test run
      python3-dev python3-venv python3-pip python3-setuptools python3-wheel  # the Python module
      python3-pybind11 python3-numpy    # its build
      python3-pytest python3-pil        # its tests; Pillow as the peer
    )
    commands+=(cjpeg djpeg clang-format aarch64-linux-gnu-g++ qemu-aarch64)
    ;;
  *)
    echo "usage: scripts/install_deps.sh [run|test]" >&2
    exit 2
    ;;
esac

fail() {
  echo "install_deps: $*" >&2
  exit 1
}

if ! command -v dpkg-query > /dev/null; then
  # Not Debian: nothing to install with, so only check the commands.
  for c in "${commands[@]}"; do
    command -v "$c" > /dev/null || fail "$c not found, and this is no Debian system: install it by hand (Debian package names: ${packages[*]})"
  done
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2> /dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo > /dev/null || fail "missing packages: ${missing[*]}; run as root or install them"
    sudo=(sudo)
  fi
  command -v apt-get > /dev/null || fail "missing packages: ${missing[*]}, and apt-get is not here"
  echo "install_deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A failed update leaves the old lists, which may still do; the install says.
  "${sudo[@]}" apt-get update -qq || echo "install_deps: apt-get update failed; trying the lists already here" >&2
  if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null; then
    fail "apt-get could not install: ${missing[*]}"
  fi
fi
for c in "${commands[@]}"; do
  command -v "$c" > /dev/null || fail "$c not found after installing ${packages[*]}"
done
