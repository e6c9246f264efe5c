#!/bin/sh
# Installs the build into a scratch prefix and builds the example host against
# it twice: through pkg-config and through find_package. Both must run.
set -eu
build=$1 examples=$2 work=$3
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
"$CMAKE" --install "$build" --prefix "$prefix" > "$work/install.log"

# pkg-config
PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs vrjpeg40)
$CXX -std=c++17 -o "$work/host_pc" "$examples/decode_host.cpp" $flags
LD_LIBRARY_PATH="$prefix/lib" "$work/host_pc" --selftest

# CMake package
"$CMAKE" -S "$examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log"
"$CMAKE" --build "$work/cmake-build" > "$work/build.log"
LD_LIBRARY_PATH="$prefix/lib" "$work/cmake-build/decode_host" --selftest
echo "install_package: ok"
