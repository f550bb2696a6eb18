#!/bin/bash
# Runs every test of the GoogleTest binaries one by one, each in a process
# of its own, through CTest so that each gets the working folder and the
# environment its binary has under CTest.  A test that passes here but fails
# in its binary's full run depends on another test; one that fails only
# here depends on a test that ran before it.
#
#   scripts/run-alone.sh [-j JOBS] [BUILD_DIR] [BINARY...]
#
# BUILD_DIR defaults to build/debug; BINARY names CTest tests such as
# krel_kmd_tests (default: every *_tests binary of the build).  Binaries run
# side by side (JOBS at once, default half the processors); the tests of
# one binary run one after another, as they share its working folder.  The
# output of each failing test is kept under BUILD_DIR/run-alone/.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(( ($(nproc) + 1) / 2 ))
if [ "${1:-}" = "-j" ]; then
  jobs=$2
  shift 2
fi
dir=${1:-build/debug}
[ $# -gt 0 ] && shift
[ -f "$dir/CTestTestfile.cmake" ] || { echo "run-alone: $dir is not a configured build folder" >&2; exit 2; }
dir=$(cd "$dir" && pwd)

binaries=("$@")
if [ ${#binaries[@]} -eq 0 ]; then
  mapfile -t binaries < <(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: \(.*_tests\)$/\1/p')
fi

out="$dir/run-alone"
rm -rf "$out"
mkdir -p "$out"

# The full names of a binary's tests, from --gtest_list_tests: a suite line
# ("Suite." or "Prefix/Suite.  # TypeParam = ..."), then its tests indented
# ("  Name/0  # GetParam() = ...").
list_tests() {
  "$1" --gtest_list_tests | awk '
    /^[^ ]/ { sub(/ *#.*/, ""); suite = $0; next }
    /^  /   { sub(/^ */, ""); sub(/ *#.*/, ""); if ($0 !~ /^DISABLED_/ && suite !~ /^DISABLED_/) print suite $0 }'
}

run_binary() {
  local name=$1
  local bin
  bin=$(find "$dir" -name "$name" -type f -perm -u+x -print -quit)
  if [ -z "$bin" ]; then
    echo "$name: not built" > "$out/$name.missing"
    return
  fi
  local passed=0 failed=0 test
  while read -r test; do
    if GTEST_FILTER="$test" GTEST_SHUFFLE=0 ctest --test-dir "$dir" -R "^${name}\$" --output-on-failure \
        --timeout 600 > "$out/current.$name" 2>&1; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      mv "$out/current.$name" "$out/$name.${test//\//_}.log"
      echo "FAILED alone: $name $test (log: $out/$name.${test//\//_}.log)"
    fi
  done < <(list_tests "$bin")
  rm -f "$out/current.$name"
  echo "$passed $failed" > "$out/$name.count"
  echo "$name: $passed passed, $failed failed alone"
}
export -f run_binary list_tests
export dir out

printf '%s\n' "${binaries[@]}" | xargs -P "$jobs" -I{} bash -c 'run_binary "$1"' _ {}

passed=0
failed=0
for f in "$out"/*.count; do
  [ -e "$f" ] || continue
  read -r p q < "$f"
  passed=$((passed + p))
  failed=$((failed + q))
done
missing=$(cat "$out"/*.missing 2>/dev/null || true)
[ -z "$missing" ] || { echo "$missing"; failed=$((failed + $(echo "$missing" | wc -l))); }
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
