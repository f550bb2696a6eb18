#!/bin/bash
# One definition of each type: the two drivers are linked with link-time
# optimisation, where the compiler compares every class, struct and enum
# that translation units define under one name.  Two different types of
# one name in a library (for example a stand-in record in one folder and
# the real one in another) fail the run.  Its own build folder, only the
# two libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ODR_DIR:-build/odr}
jobs=${JOBS:-$(nproc)}
flags="-flto=auto -Werror=odr -Werror=lto-type-mismatch"
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKREL_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="-flto=auto" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
# KREL_WERROR=ON (as CI sets it) fails the build on any compiler warning.
[ -z "${KREL_WERROR:-}" ] || cmake -S . -B "$dir" -DKREL_WERROR="$KREL_WERROR" >/dev/null
cmake --build "$dir" -j "$jobs" --target krel zentgl
echo "odr: one definition of each type in libkrel.so and libzentgl.so"
