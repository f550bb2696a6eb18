#!/bin/bash
# Runs every fuzz target of a build folder for a bounded time each
# (FUZZ_SECONDS, 60 by default), in a scratch folder of its own, and says
# which ones stopped on a fault; an input a target stopped on is kept as
# fuzz-<target>-current in build/fuzz-findings.  Not part of the test run.
set -uo pipefail
build=${1:-build/debug}
seconds=${FUZZ_SECONDS:-60}
findings="$(cd "$build" && pwd)/fuzz-findings"
mkdir -p "$findings"
failed=0
ran=0
for target in "$build"/fuzz/krel_fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  target=$(readlink -f "$target")
  work=$(mktemp -d)
  echo "fuzz: $name for ${seconds}s"
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 KREL_DEVICE=emulated \
        "$target" -max_total_time="$seconds" > "$work/log" 2>&1); then
    tail -1 "$work/log"
  else
    echo "fuzz: $name FAULTED (log and input in $findings)"
    cp "$work/log" "$findings/$name.log"
    cp "$work"/fuzz-*-current "$findings/" 2>/dev/null
    failed=$((failed + 1))
  fi
  ran=$((ran + 1))
  rm -rf "$work"
done
echo "fuzz: $ran targets, $failed faulted"
[ "$ran" -gt 0 ] && [ "$failed" = 0 ]
