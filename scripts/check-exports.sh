#!/bin/bash
# Compares the dynamic symbols a deliverable defines with the names its
# version-script fragments list, both ways.
#   check-exports.sh <library> <version or ""> <fragment>...
set -euo pipefail
lib=$1; version=$2; shift 2

expected=$(mktemp); actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT

# Quoted entries are demangled C++ names; bare "name;" entries are C names.
for f in "$@"; do
  sed -e 's://.*$::' -e 's:#.*$::' -e 's/extern *"C++"//g' -e 's/extern *"C"//g' "$f" \
    | grep -o '"[^"]*"' | tr -d '"' || true
  sed -e 's://.*$::' -e 's:#.*$::' -e 's/"[^"]*"//g' -e 's/extern//g' -e 's/[{}]//g' "$f" \
    | tr ';' '\n' | tr -d ' \t' | grep -v '^$' || true
done | sort -u > "$expected"

status=0
nm -D --defined-only -C "$lib" | awk '$2 != "A" { $1=""; $2=""; sub(/^  /, ""); print }' \
  | while IFS= read -r sym; do
      name=${sym%%@*}
      if [ -n "$version" ] && [[ "$sym" != *"@@$version" ]]; then
        echo "symbol without version $version: $sym" >&2
        echo "$name" >> "$actual.badver"
      fi
      echo "$name"
    done | sort -u > "$actual"

if [ -s "$actual.badver" ] 2>/dev/null; then status=1; fi
rm -f "$actual.badver"

extra=$(comm -13 "$expected" "$actual")
missing=$(comm -23 "$expected" "$actual")
if [ -n "$extra" ]; then echo "exported but not listed:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "listed but not exported:"; echo "$missing"; status=1; fi
echo "$(wc -l < "$actual") exported symbols checked in $(basename "$lib")"
exit $status
