#!/bin/bash
# The main job: what the drivers can show so far, on the emulated device.
set -euo pipefail
dir=$(cd "$1" && pwd)
export KREL_DEVICE=emulated
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The Vulkan driver through the system's loader, with only our manifest
# visible.
echo "== vulkaninfo --summary"
env -u VK_LOADER_DEBUG VK_ICD_FILENAMES="$dir/lib/krel_icd.json" VK_DRIVER_FILES="$dir/lib/krel_icd.json" \
  vulkaninfo --summary || echo "vulkaninfo failed ($?)"
for d in "$dir"/tools/*_demo; do
  [ -x "$d" ] || continue
  echo "== $(basename "$d")"
  "$d" "$dir/lib"
done
