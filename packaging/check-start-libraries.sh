#!/usr/bin/env bash
# Checks that the program starts without the download libraries: libcurl and RE2 are
# needed by the fetch module only, which an install loads when it begins.
#   check-start-libraries.sh PROGRAM MODULE
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PROGRAM MODULE" >&2; exit 2; }
program=$1 module=$2

needed() { readelf --dynamic --wide "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
program_needs=$(needed "$program")
module_needs=$(needed "$module")
echo "program needs: $(tr '\n' ' ' <<<"$program_needs")"
echo "module needs:  $(tr '\n' ' ' <<<"$module_needs")"

failed=0
for lib in libcurl libre2; do
    if grep -q "^$lib" <<<"$program_needs"; then echo "FAILED: the program links $lib"; failed=1; fi
    if ! grep -q "^$lib" <<<"$module_needs"; then echo "FAILED: the module does not link $lib"; failed=1; fi
done
if ! readelf --dyn-syms --wide "$module" | grep -q ' tw_fetch_module_api$'; then
    echo "FAILED: the module does not export its entry point"; failed=1
fi
exported=$(readelf --dyn-syms --wide "$module" | awk '$7 != "UND" && $5 == "GLOBAL" {print $8}')
if [ "$exported" != tw_fetch_module_api ]; then
    echo "FAILED: the module exports more than its entry point: $(tr '\n' ' ' <<<"$exported")"; failed=1
fi
[ $failed = 0 ] && echo "ok: libcurl and RE2 come with the module only"
exit $failed
