#!/usr/bin/env bash
# check_exports.sh LIBRARY LISTDIR: the library's defined dynamic symbols are
# exactly the names listed in LISTDIR/*.txt.
set -uo pipefail
shopt -s nullglob
lib=$1 dir=$2
lists=("$dir"/*.txt)
expected=$( { [ ${#lists[@]} -gt 0 ] && cat "${lists[@]}"; } | sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' | sort -u)
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' \
         | grep -v -x -E '_init|_fini|_edata|_end|__bss_start' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols of $lib differ from $dir (- listed only, + exported only):"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | grep '^[<>]' | sed -e 's/^</-/' -e 's/^>/+/'
  exit 1
fi
echo "$(printf '%s' "$expected" | grep -c . || true) names exported as listed"
