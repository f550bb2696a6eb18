#!/bin/bash
# Runs every benchmark program the release build produced.  Installs first
# the packages only the benchmarks use as baselines, never linked by the
# drivers: jemalloc and mimalloc (bench_mmngr loads them with dlopen) and
# Mesa's lavapipe (the Vulkan benchmarks' baseline through the loader) and
# llvmpipe with glvnd's EGL and GLES (bench_gles_upload's baseline).
set -euo pipefail
dir=$1

packages=(libjemalloc2 libmimalloc2.0 mesa-vulkan-drivers libegl-mesa0 libegl1 libgles2)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "installing benchmark baselines: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  # A machine without them still runs the benchmarks, without those rows.
  if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
    echo "could not install ${missing[*]}: their rows are skipped"
  fi
fi

found=0
for b in "$dir"/bench/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ $found -eq 1 ] || echo "no benchmarks built"
