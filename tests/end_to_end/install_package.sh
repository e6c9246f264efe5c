#!/bin/sh
# Installs the build into a scratch prefix and builds the example host against
# it twice: through pkg-config and through find_package. Both must run without
# LD_LIBRARY_PATH, as the installed libraries and tool find each other through
# their $ORIGIN run paths; the installed tool, man page and completion too.
set -eu
build=$1 examples=$2 work=$3
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
"$CMAKE" --install "$build" --prefix "$prefix" > "$work/install.log"
unset LD_LIBRARY_PATH
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
libdir=${libdir%/}

fail() {
  echo "install_package: $*" >&2
  exit 1
}
runpath() {
  # The RUNPATH (or RPATH) entry of an ELF file, read with the loader's own tool.
  LC_ALL=C readelf -d "$1" 2> /dev/null | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p'
}
if command -v readelf > /dev/null; then
  [ "$(runpath "$libdir/libvrjpeg40.so")" = '$ORIGIN' ] || fail "libvrjpeg40.so has run path '$(runpath "$libdir/libvrjpeg40.so")', not \$ORIGIN"
fi

# pkg-config, linked as a host links a library in a prefix of its own: a run
# path to the library only. libvrbase40.so is found through libvrjpeg40.so.
PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs vrjpeg40)
$CXX -std=c++17 -o "$work/host_pc" "$examples/decode_host.cpp" $flags -Wl,--as-needed \
  -Wl,-rpath,"$libdir"
"$work/host_pc" --selftest

# CMake package
"$CMAKE" -S "$examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log"
"$CMAKE" --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/decode_host" --selftest

# The encoding example: a PPM through it and back through the decoding one.
enc=$work/cmake-build/encode_host
{ printf 'P6\n# a comment\n16 8\n255\n'; i=0; while [ $i -lt 128 ]; do printf '\310\074\036'; i=$((i + 1)); done; } > "$work/flat.ppm"
"$enc" "$work/flat.ppm" "$work/flat.jpg" 85 || fail "encode_host: a flat PPM"
"$work/cmake-build/decode_host" "$work/flat.jpg" "$work/flat.out.ppm" || fail "decode_host: encode_host's file"
head -c 2 "$work/flat.out.ppm" | grep -q "^P6" || fail "encode_host's file did not decode to a PPM"
status=0
"$enc" "$work/missing.ppm" "$work/never.jpg" 2> "$work/enc_err" || status=$?
[ "$status" -eq 1 ] && [ ! -e "$work/never.jpg" ] ||
  fail "encode_host on a missing file: status $status, $(cat "$work/enc_err")"
head -c 20 "$work/flat.ppm" > "$work/cut.ppm"
status=0
"$enc" "$work/cut.ppm" "$work/cut.jpg" 2> "$work/enc_err" || status=$?
[ "$status" -eq 1 ] && [ ! -e "$work/cut.jpg" ] ||
  fail "encode_host on a cut PPM: status $status, left $(ls "$work"/cut.jpg 2>/dev/null)"

# The documented hosts compile and run the same way: the small host of
# doc/library.md and the README's decoding and encoding programs.
# doc_code FILE SECTION OUT: the first C++ block after the heading SECTION.
doc_code() {
  awk -v head="## $2" 'index($0, head) == 1 { inside = 1 } inside && /^```cpp/ { code = 1; next }
     code && /^```/ { exit } code { print }' "$1" > "$3"
  [ -s "$3" ] || fail "no C++ program in the '$2' section of $1"
}
doc_code "$examples/../doc/library.md" "A small host" "$work/readme_host.cpp"
$CXX -std=c++17 -o "$work/readme_host" "$work/readme_host.cpp" $flags -Wl,-rpath,"$libdir"
doc_code "$examples/../README.md" "Decoding" "$work/readme_decode.cpp"
doc_code "$examples/../README.md" "Encoding" "$work/readme_encode.cpp"
$CXX -std=c++17 -Wall -Wextra -Werror -o "$work/readme_decode" "$work/readme_decode.cpp" $flags \
  -Wl,-rpath,"$libdir"
$CXX -std=c++17 -Wall -Wextra -Werror -o "$work/readme_encode" "$work/readme_encode.cpp" $flags \
  -Wl,-rpath,"$libdir"
(cd "$work" && ./readme_encode) || fail "the README's encoding program failed"
"$work/readme_decode" "$work/gradient.jpg" "$work/gradient.ppm" ||
  fail "the README's decoding program failed on the encoding program's file"
[ "$(head -c 15 "$work/gradient.ppm")" = "$(printf 'P6\n256 256\n255\n')" ] ||
  fail "the README's programs: not a 256x256 PPM"
status=0
"$work/readme_decode" "$work/missing.jpg" "$work/o.ppm" 2> "$work/readme_err" || status=$?
[ "$status" -eq 1 ] && grep -q "missing.jpg: No such file or directory" "$work/readme_err" ||
  fail "README's decoding program on a missing file: status $status, $(cat "$work/readme_err")"
status=0
"$work/readme_host" "$work/missing.jpg" "$work/o.ppm" 2> "$work/readme_err" || status=$?
[ "$status" -eq 1 ] && grep -q "missing.jpg: No such file or directory" "$work/readme_err" ||
  fail "README host on a missing file: status $status, $(cat "$work/readme_err")"

# The tool, with its man page and completion.
if [ -x "$prefix/bin/vrjpeg" ]; then
  "$prefix/bin/vrjpeg" --version > "$work/version.txt" || fail "the installed vrjpeg does not start"
  grep -q "^vrjpeg .*(vrjpeg40 library " "$work/version.txt" || fail "vrjpeg --version: $(cat "$work/version.txt")"
  [ -f "$prefix/share/man/man1/vrjpeg.1" ] || fail "no man page at share/man/man1/vrjpeg.1"
  [ -f "$prefix/share/bash-completion/completions/vrjpeg" ] ||
    fail "no completion at share/bash-completion/completions/vrjpeg"
fi
# The example host on files: gray, colour and CMYK images become PGM and PPM
# files; every failure is one line and exit status 1, leaving no output.
if [ -x "$prefix/bin/vrjpeg" ]; then
  host=$work/cmake-build/decode_host
  t=$work/host-files
  mkdir -p "$t"
  { printf 'P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n'
    printf '\000\000\000\000\377\000\000\000\000\377\000\000\000\000\377\000'
    printf '\000\000\000\377\000\000\000\000\000\000\000\000\000\000\000\000'; } > "$t/cmyk.pam"
  printf 'P5\n4 2\n255\n01234567' > "$t/gray.pgm"
  "$prefix/bin/vrjpeg" encode -q 100 "$t/cmyk.pam" "$t/cmyk.jpg"
  "$prefix/bin/vrjpeg" encode "$t/gray.pgm" "$t/gray.jpg"
  "$host" "$t/cmyk.jpg" "$t/cmyk.ppm" || fail "decode_host: CMYK file"
  head -c 11 "$t/cmyk.ppm" | grep -q "^P6" || fail "decode_host: CMYK did not become a PPM"
  # White, then cyan (no red), magenta (no green), yellow (no blue).
  pixels=$(tail -c 24 "$t/cmyk.ppm" | od -An -tu1 | tr -s ' \n' ' ')
  set -- $pixels
  [ "$1" -gt 240 ] && [ "$4" -lt 15 ] && [ "$8" -lt 15 ] && [ "${12}" -lt 15 ] && [ "${13}" -lt 15 ] ||
    fail "decode_host: CMYK converted to the wrong colours: $pixels"
  "$host" "$t/gray.jpg" "$t/gray.pgm.out" || fail "decode_host: gray file"
  "$work/readme_host" "$t/gray.jpg" "$t/readme.pgm" || fail "README host: gray file"
  cmp -s "$t/gray.pgm.out" "$t/readme.pgm" || fail "README host: not the example's PGM"
  "$work/readme_host" "$t/cmyk.jpg" "$t/readme.ppm" || fail "README host: CMYK file"
  cmp -s "$t/cmyk.ppm" "$t/readme.ppm" || fail "README host: not the example's PPM of CMYK"
  head -c 2 "$t/gray.pgm.out" | grep -q "^P5" || fail "decode_host: gray did not become a PGM"
  head -c 100 "$t/gray.jpg" > "$t/cut.jpg"
  for bad in "missing.jpg $t/o.ppm" "$t/gray.jpg $t/nodir/o.ppm" "$t/cut.jpg $t/o.ppm" "$t/gray.pgm $t/o.ppm"; do
    set -- $bad
    status=0
    "$host" "$1" "$2" > "$t/out" 2> "$t/err" || status=$?
    [ "$status" -eq 1 ] || fail "decode_host $bad: exit status $status, not 1"
    [ "$(wc -l < "$t/err")" -eq 1 ] || fail "decode_host $bad: $(cat "$t/err")"
    [ ! -e "$2" ] || fail "decode_host $bad: left $2 behind"
  done
fi
echo "install_package: ok"
