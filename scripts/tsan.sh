#!/bin/bash
# ThreadSanitizer run of the concurrency-heavy test binaries: the memory
# manager, the kernel interface, the emulated device, the GLES base, the
# GLES job dispatcher, EGL, GL entry and GL context layers, the Vulkan device
# layer (fences, semaphores and their host waits), the pipeline-layout
# reference count, descriptor sets updated beside their pool's allocations,
# the pipeline, blend-shader and super caches (merges, writer and cleaning
# threads), and the loader-level
# synchronisation, command-list submission and device-loss tests of the
# Vulkan entry layer.
# Its own build folder, only these targets; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${TSAN_DIR:-build/tsan}
jobs=${JOBS:-$(nproc)}
[ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKREL_TSAN=ON
# KREL_WERROR=ON (as CI sets it) fails the build on any compiler warning.
[ -z "${KREL_WERROR:-}" ] || cmake -S . -B "$dir" -DKREL_WERROR="$KREL_WERROR" >/dev/null
# Each binary with the tests it runs under ThreadSanitizer ("*": all).
# Holes are named with the reason they are there, and closed by whoever
# mends that race.
runs=(
  "umd/mmngr/krel_mmngr_tests|*"
  "umd/base/krel_base_tests|*"
  "platform/kmd/krel_kmd_tests|*"
  "gles/base/zentgl_base_tests|*"
  "gles/cframe/zentgl_cframe_tests|*"
  "gles/egl/zentgl_egl_tests|*"
  "gles/api/zentgl_api_tests|*"
  "gles/cstate/zentgl_cstate_state_tests|*"
  "gles/cstate/zentgl_cstate_objects_tests|*"
  "gles/cstate/zentgl_cstate_objects_texture_tests|*"
  "gles/cstate/zentgl_cstate_objects_framebuffer_tests|*"
  "gles/cstate/zentgl_cstate_program_tests|*"
  "gles/fixed/zentgl_fixed_tests|*"
  "gles/cstate/zentgl_cstate_draw_tests|*"
  "gles/cstate/zentgl_cstate_draw_jobs_tests|*"
  "gles/cstate/zentgl_cstate_draw_pso_tests|*"
  "gles/cframe/passes/zentgl_cframe_passes_tests|*"
  "umd/vulkan/device/krel_vk_device_tests|*"
  "umd/vulkan/api/krel_vk_api_tests|DeviceLossLoaderTest.*:DeviceLossStressLoaderTest.*:SyncEntryTest.*:EventSubmitTest.*:ClSubmitTest.*:ClSubmitLoaderTest.*"
  "umd/vulkan/pipeline/krel_vk_pipeline_tests|*"
  "umd/vulkan/shader/cache/krel_vk_shader_cache_tests|PipelineCacheCommonTest.*:PipelineCacheTest.*:BlendShaderCacheTest.*:SucCrc32Test.*:SuperCacheTest.*:SuperCacheEntries.*:ProgramCacheInternalTest.*"
  "umd/vulkan/resource/krel_vk_resource_tests|PipelineLayoutTest.*:DescriptorSetTest.*"
)
targets=()
for r in "${runs[@]}"; do targets+=("$(basename "${r%%|*}")"); done
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()
for r in "${runs[@]}"; do
  bin=${r%%|*}
  name=$(basename "$bin")
  echo "== tsan: $name (${r#*|})"
  if ! GTEST_FILTER="${r#*|}" ctest --test-dir "$dir" -R "^$name\$" --output-on-failure --timeout 600 \
      | tee "$logs/$name.log"; then
    status=1
    failed+=("$name")
  fi
done
# A long failing output is cut when it is shown; what failed, and the first
# lines of each report, are repeated here at the end.
for name in "${failed[@]}"; do
  echo "== tsan failed: $name"
  grep -E -m 40 -A 12 'Randomizing tests|^\[  FAILED  \]|^WARNING: ThreadSanitizer|^SUMMARY: ThreadSanitizer|Failure$|^ThreadSanitizer:' \
    "$logs/$name.log" | head -n 120 || true
done
exit $status
