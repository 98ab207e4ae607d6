#!/usr/bin/env bash
# Runs lintian on the one .deb in DIR and fails on any error or warning. Exits 77 (a
# skip for ctest) when lintian is not installed.
#   lintian-deb.sh DIR
set -euo pipefail
dir=${1:?usage: lintian-deb.sh DIR}
if ! command -v lintian >/dev/null; then
    echo "lintian is not installed (apt-get install lintian, or scripts/install-deps test): skipped"
    exit 77
fi
debs=("$dir"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "expected one .deb in $dir, found: ${debs[*]}" >&2; exit 1; }
echo "+ lintian ${debs[0]}"
# At lintian's default level: errors and warnings (an override file would hide them,
# and there is none).
out=$(lintian --fail-on error,warning "${debs[0]}" 2>&1) && rc=0 || rc=$?
printf '%s\n' "$out"
if grep -Eq '^[EW]: ' <<<"$out"; then exit 1; fi
exit $rc
