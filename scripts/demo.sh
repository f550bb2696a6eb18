#!/bin/bash
# The main job: the stack as its users meet it, on the emulated device.
# Unmodified clients run on the drivers of the build folder given:
# vkcube on an X server (Xvfb) with the Khronos validation layer on, and
# glmark2 on the project's test Wayland compositor through the drivers as
# `make install` lays them out; each run ends with what the emulated device
# checked of its work.  Then vulkaninfo's summary and eglinfo.
#
# The emulated device follows and checks every job, descriptor and pointer
# the drivers send, as the GPU would read them, and runs copies and fills;
# it runs no shaders, so nothing is drawn and no window shows a picture.
set -euo pipefail
dir=$(cd "$1" && pwd)
export KREL_DEVICE=emulated
# The emulated device prints what it checked when each client exits.
export KREL_KMD_SUMMARY=1
work=$(mktemp -d)
xvfb=
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Wayland clients and the loader look for a private runtime folder.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
cd "$work"
manifest=$dir/lib/krel_icd.json
status=0

echo "== vkcube on Xvfb: 100 frames, Khronos validation layer on"
for n in $(seq 90 140); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break
done
Xvfb :$n -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -e /tmp/.X11-unix/X$n ] && break
  sleep 0.1
done
DISPLAY=:$n VK_DRIVER_FILES=$manifest VK_ICD_FILENAMES=$manifest \
  VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation \
  vkcube --c 100 || { echo "vkcube failed ($?)"; status=1; }
kill "$xvfb" 2>/dev/null || true
xvfb=

# The GL client finds libEGL.so.1 and libGLESv2.so.2 where `make install`
# puts them, through nothing but LD_LIBRARY_PATH.
prefix=$work/prefix
cmake --install "$dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libEGL.so.1 | head -n 1)")
echo
echo "== glmark2-es2-wayland on the test compositor: three scenes"
LD_LIBRARY_PATH=$libdir "$dir/tools/krel_wayland_host" glmark2-es2-wayland --size 320x240 \
  -b build:duration=1 -b texture:duration=1 -b shading:shading=phong:duration=1 ||
  { echo "glmark2-es2-wayland failed ($?)"; status=1; }

echo
echo "== vulkaninfo --summary"
VK_DRIVER_FILES="$prefix/share/vulkan/icd.d/krel_icd.json" KREL_KMD_SUMMARY= \
  vulkaninfo --summary || { echo "vulkaninfo failed ($?)"; status=1; }

echo
echo "== eglinfo: the GBM platform"
# eglinfo tries every platform; the others need a compositor or an X
# server of their own.
LD_LIBRARY_PATH=$libdir KREL_KMD_SUMMARY= eglinfo > eglinfo.txt 2>&1 || true
grep -q "EGL vendor string: QORVIX" eglinfo.txt || { cat eglinfo.txt; echo "eglinfo did not reach libzentgl"; status=1; }
sed -n '/^GBM platform:/,/^Configurations:/p' eglinfo.txt | sed '$d'
exit $status
