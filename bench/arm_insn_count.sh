#!/bin/bash
# arm_insn_count.sh: guest instructions per pixel that libvrjpeg40 executes on
# 64-bit Arm, counted under qemu-aarch64 (Arm speed cannot be timed on x86
# machines; qemu's run time is no proxy either, as it emulates many Neon
# operations through helper calls). Each case of bench_photo runs once, in its
# own qemu, at VRJPEG_SIMD=none (portable forms) and at the Neon level; qemu
# logs the translated and the executed blocks that lie inside libvrjpeg40.so,
# and their instructions are summed. PHOTO should be small (its size is the
# case size), since the bench's setup runs under qemu too.
#
#   bench/arm_insn_count.sh BUILD PHOTO.jpg [WxH]
#
# BUILD is an aarch64 build with the benches (as ./test.sh's, with
# -DVRJ_BUILD_BENCH=ON; bench_photo built) whose build-aarch64/target-libs
# holds the arm64 libjpeg. The logs go to a temporary folder.
set -euo pipefail
build=${1:?usage: arm_insn_count.sh BUILD PHOTO.jpg [WxH]}
photo=${2:?usage: arm_insn_count.sh BUILD PHOTO.jpg [WxH]}
size=${3:-512x384}
here=$(cd "$(dirname "$0")/.." && pwd)
libs=$here/build-aarch64/target-libs/usr/lib/aarch64-linux-gnu:$(cd "$build" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pixels=$(( ${size%x*} * ${size#*x} ))

# The library's code, from the system calls of a run without the block log:
# the executable mapping ld.so makes right after opening it (qemu-user places
# it at the same address on every run of the same command).
lib_range() {
  /usr/bin/python3 - "$1" << 'PY'
import re, sys
opened = False
for line in open(sys.argv[1], errors="replace"):
    if re.search(r'libvrjpeg40\.so\.40",O_RDONLY\|O_CLOEXEC\) = [0-9]', line):
        opened = True
    elif opened:
        m = re.search(r"mmap\(0x([0-9a-f]+),(\d+),PROT_EXEC\|PROT_READ,", line)
        if m:
            print("0x%s+%d" % (m.group(1), int(m.group(2))))
            sys.exit(0)
sys.exit("libvrjpeg40.so.40 not found in the system calls")
PY
}

count() {  # the block log -> instructions executed
  /usr/bin/python3 - "$1" << 'PY'
import re, sys
size, start, total = {}, None, 0
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("IN:"):
        start = None
        continue
    m = re.match(r"0x([0-9a-f]+):\s", line)
    if m:
        pc = int(m.group(1), 16)
        if start is None:
            start = pc
            size[start] = 0
        size[start] += 1
        continue
    if line.startswith("Trace"):
        m = re.search(r"\[[0-9a-f]+/([0-9a-f]+)/", line)
        if m:
            total += size.get(int(m.group(1), 16), 0)
print(total)
PY
}

printf '%-34s %12s %12s %8s\n' "case ($size)" "portable/px" "neon/px" "ratio"
for c in "decode q75 4:2:0" "decode q95 4:2:0" "decode q95 4:4:4" "decode q75 4:2:0 accurate" \
  "decode q95 4:4:4 accurate" "decode gray q75" "decode q75 progressive" "encode q75 4:2:0" \
  "encode q95 4:4:4" "encode q75 4:2:0 accurate" "encode q95 4:4:4 accurate" "encode q75 optimized"; do
  declare -A per=()
  for s in none neon; do
    run=(env "VRJPEG_SIMD=$s" qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH="$libs")
    args=("$build/bench/bench_photo" --rounds 1 --size "$size" --only "=$size $c" "$photo")
    "${run[@]}" -strace -D "$tmp/calls" "${args[@]}" > /dev/null
    range=$(lib_range "$tmp/calls")
    "${run[@]}" -d in_asm,exec,nochain -dfilter "$range" -D "$tmp/log" "${args[@]}" > /dev/null
    per[$s]=$(count "$tmp/log")
  done
  awk -v c="$c" -v a="${per[none]}" -v b="${per[neon]}" -v p="$pixels" \
    'BEGIN { printf "%-34s %12.1f %12.1f %8.2f\n", c, a / p, b / p, a / b }'
done
