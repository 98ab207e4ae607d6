#!/usr/bin/env bash
# Checks a built program for the hardening a Debian package gets, and for the build's
# own folders, which a reproducible build leaves out:
#   check-hardening.sh PROGRAM FORTIFIED(0|1) SOURCE_DIR BINARY_DIR
# Stack-clash probes and control-flow protection leave no mark that survives linking
# with system objects built without them, so they are not checked here.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 PROGRAM FORTIFIED SOURCE_DIR BINARY_DIR" >&2; exit 2; }
program=$1 fortified=$2 src=$3 bin=$4

failed=0
check() {  # check WHAT COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok:     $what"; else echo "FAILED: $what"; failed=1; fi
}

header=$(readelf --file-header --wide "$program")
dynamic=$(readelf --dynamic --wide "$program")
segments=$(readelf --program-headers --wide "$program")
symbols=$(readelf --dyn-syms --wide "$program")

check "position-independent executable (type DYN)" grep -q 'Type: *DYN' <<<"$header"
check "BIND_NOW (-z now)" grep -Eq '\((FLAGS|FLAGS_1)\).*(BIND_NOW|NOW)' <<<"$dynamic"
check "GNU_RELRO segment (-z relro)" grep -q 'GNU_RELRO' <<<"$segments"
check "stack protector (__stack_chk_fail)" grep -q ' __stack_chk_fail' <<<"$symbols"
if [ "$fortified" = 1 ]; then
    check "_FORTIFY_SOURCE (glibc __*_chk functions)" grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$symbols"
fi
# A build that names a CA file below these folders (scripts/demo does) builds no tests.
check "no source or build folder in the program" \
    bash -c '! grep -aqF -e "$1" -e "$2" "$3"' _ "$src" "$bin" "$program"

exit $failed
