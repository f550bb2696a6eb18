#!/bin/bash
# Installs the build into a scratch prefix and runs the system's clients on
# it with nothing but environment variables: vulkaninfo through the
# installed loader manifest, eglinfo and a GLES client built with the
# installed pkg-config files (-lEGL -lGLESv2) through LD_LIBRARY_PATH.
#   check_install.sh <build folder> <client source> [sanitizer runtime...]
set -euo pipefail
build=$(cd "$1" && pwd)
client=$2
shift 2
preload=$(IFS=:; echo "$*")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Given relative, as a user may type it: what the install writes must still
# name the prefix in full.
(cd "$scratch" && cmake --install "$build" --prefix prefix >/dev/null)
prefix=$scratch/prefix

fail() { echo "check_install: $*" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name libzentgl.so.1 | head -n 1)")
manifest=$prefix/share/vulkan/icd.d/krel_icd.json
[ -f "$manifest" ] || fail "no manifest in share/vulkan/icd.d"
grep -q "\"library_path\": \"$libdir/libkrel.so\"" "$manifest" || fail "the manifest does not name $libdir/libkrel.so"
for name in libEGL.so.1 libGLESv2.so.2 libGLESv1_CM.so.1 libgbm.so.1 libwayland-egl.so.1; do
  [ "$(readlink "$libdir/$name")" = libzentgl.so.1 ] || fail "$name is not a link to libzentgl.so.1"
done
for pc in egl glesv2 gbm; do
  [ -f "$libdir/pkgconfig/$pc.pc" ] || fail "no $pc.pc"
  grep -qx "prefix=$prefix" "$libdir/pkgconfig/$pc.pc" || fail "$pc.pc does not name $prefix"
done

# Foreign programs of a sanitizer build need its runtime loaded first.
run() {
  env -i PATH="$PATH" HOME="$prefix" XDG_RUNTIME_DIR="$prefix" KREL_DEVICE=emulated \
    ${preload:+LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0} "$@"
}

out=$(run VK_DRIVER_FILES="$manifest" vulkaninfo --summary 2>&1) || fail "vulkaninfo failed: $out"
grep -q "deviceName *= Orvanta 520" <<< "$out" || fail "vulkaninfo does not list the device: $out"

# eglinfo also tries the Wayland and X11 platforms, which need a server and
# fail without one; its GBM platform is the one that must answer.
out=$(run LD_LIBRARY_PATH="$libdir" eglinfo 2>&1) || true
grep -q "EGL vendor string: QORVIX" <<< "$out" || fail "eglinfo did not reach libzentgl: $out"

flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs egl glesv2 gbm)
# shellcheck disable=SC2086
cc -o "$prefix/gles_client" "$client" $flags || fail "the client does not build with: $flags"
readelf -d "$prefix/gles_client" | grep -q "NEEDED.*\[libzentgl.so.1\]" || fail "the client does not need libzentgl.so.1"
out=$(run LD_LIBRARY_PATH="$libdir" "$prefix/gles_client" 2>&1) || fail "the client failed: $out"
grep -q "GL_VENDOR: QORVIX" <<< "$out" || fail "the client did not draw on libzentgl: $out"
echo "check_install: vulkaninfo, eglinfo and a -lEGL -lGLESv2 client run from $prefix"
