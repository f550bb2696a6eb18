#!/bin/bash
# A driver must find the libraries it ships with relative to itself: its
# search path holds no absolute folder, and a copy of the driver and its
# neighbours in another folder resolves them there.
#   check-runpath.sh <driver> <neighbour library>...
set -euo pipefail
driver=$1; shift

paths=$(readelf -d "$driver" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n')
status=0
while IFS= read -r p; do
  [ -z "$p" ] && continue
  if [[ "$p" != '$ORIGIN'* ]]; then
    echo "absolute search path in $driver: $p" >&2
    status=1
  fi
done <<< "$paths"

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$driver" "$copy/"
for lib in "$@"; do
  cp "$lib" "$copy/"
done
resolved=$(ldd "$copy/$(basename "$driver")")
for lib in "$@"; do
  name=$(basename "$lib")
  where=$(awk -v n="$name" '$1 == n { print $3 }' <<< "$resolved")
  if [ "$where" != "$copy/$name" ]; then
    echo "copied $(basename "$driver") resolves $name to '${where}', not the copy beside it" >&2
    status=1
  fi
done
exit $status
