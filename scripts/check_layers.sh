#!/usr/bin/env bash
# Fails when an include crosses a layer the wrong way. The layers, lowest
# first: common, dsp, decode and encode (side by side: neither includes the
# other), transform, then the faces (tools, libjpeg, python). A file may include
# its own layer and the ones below it; the public headers (h/) are open to all.
#   scripts/check_layers.sh        prints every wrong include, exits 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case $1 in
    common) echo 0 ;;
    dsp) echo 1 ;;
    decode | encode) echo 2 ;;
    transform) echo 3 ;;
    tools | libjpeg | python) echo 4 ;;
    *) echo "" ;;
  esac
}

# The folder a source file belongs to: src/LAYER/... or a face's top folder.
layer_of() {
  case $1 in
    src/*) local rest=${1#src/} && echo "${rest%%/*}" ;;
    *) echo "${1%%/*}" ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  from_rank=$(rank "$from")
  [ -n "$from_rank" ] || continue
  while IFS=: read -r line inc; do
    to=${inc%%/*}
    [ "$to" != "$inc" ] || continue  # same folder or a public header
    to_rank=$(rank "$to")
    [ -n "$to_rank" ] || continue
    if [ "$to_rank" -gt "$from_rank" ] || { [ "$to_rank" -eq "$from_rank" ] && [ "$to" != "$from" ]; }; then
      echo "$file:$line: $from includes $inc"
      bad=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(git ls-files 'src/*.h' 'src/*.cpp' 'tools/*.h' 'tools/*.cpp' 'libjpeg/*.h' 'libjpeg/*.cpp' 'libjpeg/*.c' 'python/*.cpp' 'python/*.h' 2>/dev/null ||
  find src tools libjpeg python -name '*.h' -o -name '*.cpp' -o -name '*.c' 2>/dev/null)
if [ "$bad" -ne 0 ]; then
  echo "check_layers: includes above cross a layer the wrong way" >&2
  exit 1
fi
echo "check_layers: no include crosses a layer the wrong way"
