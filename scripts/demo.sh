#!/bin/bash
# The main job: what the drivers can show so far, on the emulated device.
set -euo pipefail
dir=$(cd "$1" && pwd)
export KREL_DEVICE=emulated
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for d in "$dir"/tools/*_demo; do
  [ -x "$d" ] || continue
  echo "== $(basename "$d")"
  "$d" "$dir/lib"
done
