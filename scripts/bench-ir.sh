#!/bin/bash
# Instructions per operation of one benchmark row, for rows whose time the
# shared machine's load hides: callgrind on the measuring thread only,
# collecting inside the row's function, run for N and for 2N operations;
# the difference holds only the operations themselves (set-up, warm-up of
# the driver and the first pass cancel out).
#
#   scripts/bench-ir.sh DIR BENCH SIDE ROW FUNCTION N [OPS]
#
# DIR: the release build folder; BENCH: bench_recording or
# bench_gles_upload; SIDE: ours, lavapipe or llvmpipe; ROW: the row's name
# (as `--child` takes it); FUNCTION: a callgrind --toggle-collect pattern
# naming the row's function ('*Draws*', '*Transfers*', '*SubDataDraw*').
# A row runs a tenth of N as its warm-up pass before its N operations, so
# the difference covers 1.1 N of them unless OPS says otherwise: rows that
# record in whole buffers round each pass up to one (the draw rows, 500 a
# buffer, cover N in the difference for N = 1000: pass OPS=1000).
set -euo pipefail
if [ $# -ne 6 ] && [ $# -ne 7 ]; then
  sed -n 2,18p "$0"
  exit 2
fi
dir=$(cd "$1" && pwd) bench=$2 side=$3 row=$4 pattern=$5 n=$6 ops=${7:-}
command -v valgrind >/dev/null || { echo "bench-ir.sh: valgrind is not installed"; exit 1; }
work=$(mktemp -d /tmp/bench-ir.XXXXXX)
trap 'rm -rf "$work"' EXIT
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
mesa_egl=/usr/share/glvnd/egl_vendor.d/50_mesa.json

run() {
  local iterations=$1 out=$work/cg.$1
  local -a env_args child_args
  case $bench/$side in
    bench_recording/ours)
      env_args=(VK_ICD_FILENAMES="$dir/lib/krel_icd.json" VK_DRIVER_FILES="$dir/lib/krel_icd.json" KREL_DEVICE=emulated)
      child_args=(--child "$row" "$iterations") ;;
    bench_recording/lavapipe)
      env_args=(VK_ICD_FILENAMES=$lavapipe VK_DRIVER_FILES=$lavapipe)
      child_args=(--child "$row" "$iterations") ;;
    bench_gles_upload/ours)
      env_args=(KREL_DEVICE=emulated)
      child_args=(--child ours "$row" "$iterations") ;;
    bench_gles_upload/llvmpipe)
      env_args=(__EGL_VENDOR_LIBRARY_FILENAMES=$mesa_egl LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe)
      child_args=(--child llvmpipe "$row" "$iterations") ;;
    *) echo "bench-ir.sh: no side $side for $bench" >&2; return 1 ;;
  esac
  (cd "$work" && env "${env_args[@]}" valgrind --tool=callgrind --separate-threads=yes \
      --toggle-collect="$pattern" --callgrind-out-file="$out" "$dir/bench/$bench" "${child_args[@]}" \
      >/dev/null 2>"$out.log") || { echo "bench-ir.sh: the run failed (see its log)" >&2; tail -5 "$out.log" >&2; return 1; }
  # Thread 1 is the measuring thread; its file's totals line is the count.
  awk '/^totals:/ { print $2 }' "$out-01"
}

a=$(run "$n")
b=$(run $((2 * n)))
awk -v a="$a" -v b="$b" -v ops="${ops:-$(awk -v n="$n" 'BEGIN { print 1.1 * n }')}" -v what="$bench $side $row" \
  'BEGIN { printf "%s: %.0f instructions per operation\n", what, (b - a) / ops }'
