#!/bin/sh
# Fails when a source file includes a header from a folder above its own layer.
# Layers, lowest first; a file may include headers of its own folder and of lower ones.
set -eu
cd "$(dirname "$0")/../src"
LAYERS="core sparse input circuit rootmode fit report app"
rank() {
  r=0
  for l in $LAYERS; do
    [ "$l" = "$1" ] && { echo "$r"; return; }
    r=$((r + 1))
  done
  echo "unknown"
}
bad=0
for f in */*.h */*.cpp; do
  own=$(rank "${f%%/*}")
  if [ "$own" = unknown ]; then
    echo "$f: folder is not a known layer"; bad=1; continue
  fi
  # Quoted includes name their folder: #include "circuit/sweep.h"
  for h in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f"); do
    case "$h" in
      */*) ;;
      *) echo "$f: #include \"$h\" does not name its folder"; bad=1; continue ;;
    esac
    to=$(rank "${h%%/*}")
    if [ "$to" = unknown ]; then
      echo "$f: #include \"$h\": no such layer"; bad=1
    elif [ "$to" -gt "$own" ]; then
      echo "$f: #include \"$h\" reaches up from ${f%%/*} into ${h%%/*}"; bad=1
    fi
  done
done
[ "$bad" -eq 0 ] && echo "layers: every include points down or sideways"
exit "$bad"
