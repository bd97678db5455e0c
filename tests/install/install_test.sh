#!/usr/bin/env bash
# Installs the build into a scratch prefix and uses it as an operator would,
# with no LD_LIBRARY_PATH and no KVZ_INSTALL: the programs find their
# libraries, transports and catalogue from where they stand.
set -euo pipefail
build=$1 cc=$2 compile=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zvo-install.XXXXXX")
qm_started=0
cleanup() {
  if [ $qm_started = 1 ]; then "$scratch/prefix/bin/kvqm" stop -i QINST >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

# Moving the tree shows nothing in it names where it was installed.
mv "$scratch/prefix" "$scratch/moved"
p=$scratch/moved
for f in bin/kvqm bin/kvqmd bin/runkvchl bin/runkvlsr bin/runkvsc lib/libzvochl_r.so lib/libzvo_r.so \
         lib/libzvocs_r.so lib/dzocctca_r.so lib/dzocltca_r.so msg/dzo.cat include/zvo/kv.h \
         lib/pkgconfig/zvo.pc lib/pkgconfig/zvochl.pc; do
  [ -e "$p/$f" ] || fail "$f is not installed"
done
for f in zvotstexit.so kvzcstestmod.so cluster_test_exit.so; do
  [ ! -e "$p/lib/$f" ] || fail "the test module $f is installed"
done
if readelf -d "$p/bin/kvqm" "$p/lib/libzvochl_r.so" | grep -E 'R(UN)?PATH' | grep -v '\$ORIGIN' >/dev/null; then
  fail "a run path is not relative to the binary: $(readelf -d "$p/bin/kvqm" | grep -E 'R(UN)?PATH')"
fi

unset LD_LIBRARY_PATH KVZ_INSTALL KVZ_LIB
export KVZ_ROOT=$scratch/root
mkdir -p "$KVZ_ROOT"
"$p/bin/kvqm" create QINST >/dev/null || fail "kvqm create from the installed tree failed"
"$p/bin/kvqm" start QINST >/dev/null || fail "kvqm start from the installed tree failed"
qm_started=1
"$p/bin/kvqm" put QINST SYSTEM.DEFAULT.LOCAL.QUEUE "installed" >/dev/null || fail "kvqm put failed"
got=$("$p/bin/kvqm" get QINST SYSTEM.DEFAULT.LOCAL.QUEUE) || fail "kvqm get failed"
case "$got" in *installed*) ;; *) fail "kvqm get gave '$got'";; esac
# A command script loads the channel library and the catalogue from the tree.
out=$(printf 'DEFINE QLOCAL(INST.Q)\n' | "$p/bin/runkvsc" QINST 2>&1) || fail "runkvsc failed: $out"

if [ "$compile" = 1 ]; then
  cat >"$scratch/client.c" <<'C'
#include <stdio.h>
#include "zvo/kv.h"
int main(int argc, char **argv) {
  KVHCONN h; int32_t cc, rc;
  KVCONN(argc > 1 ? argv[1] : "", &h, &cc, &rc);
  printf("%d %d\n", (int)cc, (int)rc);
  return cc == 0 ? 0 : 1;
}
C
  export PKG_CONFIG_PATH=$p/lib/pkgconfig
  # shellcheck disable=SC2046
  "$cc" -o "$scratch/client" "$scratch/client.c" $(pkg-config --cflags --libs zvochl) \
    || fail "a program built with pkg-config's flags does not compile or link"
  "$scratch/client" QINST >/dev/null || fail "a program built with pkg-config's flags cannot connect"
fi
echo "install test: passed"
