#!/bin/sh
# Two builds of qm_bench side by side in one run: each round runs the old
# build, then the new one (the order swapped every other round), and the
# figures are printed per shape with the ratio new/old of each round and
# the median ratio.
#   bench/qm/compare.sh OLD_QM_BENCH NEW_QM_BENCH [ROUNDS [qm_bench args...]]
set -eu
old=$1 new=$2
rounds=${3:-3}
shift 2
[ $# -gt 0 ] && shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=1
while [ "$i" -le "$rounds" ]; do
  if [ $((i % 2)) -eq 1 ]; then order="old new"; else order="new old"; fi
  for which in $order; do
    if [ "$which" = old ]; then bin=$old; else bin=$new; fi
    "$bin" "$@" | sed "s/^/$which $i /" >>"$out/figures"
  done
  i=$((i + 1))
done
# "<which> <round> <shape> <persistence> batch=<B> msg/s <figure>"
awk '
  { key = $3 " " $4 " " $5; fig[$1, $2, key] = $7; if (!(key in seen)) { seen[key] = 1; keys[++n] = key } rounds[$2] = 1 }
  END {
    for (k = 1; k <= n; ++k) {
      key = keys[k]; line = sprintf("%-38s", key); m = 0
      for (r in rounds) {
        o = fig["old", r, key]; w = fig["new", r, key]
        if (o > 0) { ratio[++m] = w / o; line = line sprintf("  %7.0f -> %7.0f (%.2fx)", o, w, w / o) }
      }
      for (a = 1; a <= m; ++a) for (b = a + 1; b <= m; ++b) if (ratio[b] < ratio[a]) { t = ratio[a]; ratio[a] = ratio[b]; ratio[b] = t }
      if (m > 0) line = line sprintf("  median %.2fx", ratio[int((m + 1) / 2)])
      print line
    }
  }' "$out/figures"
