#!/usr/bin/env bash
# tarnwhistle-check as a publisher runs it: the e2e build of the command, which trusts the
# tests' CA, against nginx on a free loopback port.
#   command_test.sh CASE     usage | clean | json | progress | broken
# Environment: TW_CHECK (the command), TW_SOURCE_DIR, TW_E2E_CA_FILE (beside it the
# server certificate that CA signed).
set -euo pipefail
case_name=${1:?usage: command_test.sh CASE}
. "$TW_SOURCE_DIR/scripts/lib/serve-tls.sh"

work=$(mktemp -d)
cleanup() { tw_nginx_stop "$work/nginx" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The status of a command, without set -e ending the script.
status() { "$@" >"$work/out" 2>"$work/err" && echo 0 || echo $?; }

serve() {  # serve ROOT: nginx on a free port; sets base
    mkdir -p "$work/nginx"
    cp "$(dirname "$TW_E2E_CA_FILE")/server.pem" "$(dirname "$TW_E2E_CA_FILE")/server.key" "$work/nginx/"
    local port
    # From below the kernel's range for outgoing connections, which a test beside this
    # one could otherwise take between this choice and nginx's bind.
    port=$(/usr/bin/python3 -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
while True:
    port = random.randint(20000, low - 1)  # the e2e tests fix ports below 20000
    try:
        socket.socket().bind(("127.0.0.1", port))
        break
    except OSError:
        pass
print(port)')
    TW_NGINX_HTTP2=on TW_NGINX_ACCESS_LOG=off tw_nginx_start "$work/nginx" "$port" "$1" >/dev/null
    base="https://localhost:$port"
}

tree() {  # tree ROOT: a small runtime for this build, and Launcher.jar
    local rt="$1/jdk-21.0.10-full(LINUX)"
    mkdir -p "$rt/bin" "$rt/lib/server" "$rt/conf"
    printf '#!/bin/sh\n' >"$rt/bin/java"
    head -c 20000 /dev/zero >"$rt/lib/server/libjvm.so"
    echo conf >"$rt/conf/security"
    printf 'PK\003\004launcher' >"$1/Launcher.jar"
}

case "$case_name" in
usage)
    for args in "--bogus" "http://localhost:1" "https://localhost:1/path" "https://a https://b" "--rtt" "--rtt x" \
                "--mbit 0"; do
        # shellcheck disable=SC2086
        rc=$(status "$TW_CHECK" $args)
        [ "$rc" = 2 ] || fail "'$args' gave $rc, not 2"
        grep -q '^usage: tarnwhistle-check' "$work/err" || fail "'$args' printed no usage"
    done
    rc=$(status "$TW_CHECK" --help)
    [ "$rc" = 0 ] && grep -q 'Exit status' "$work/out" || fail "--help gave $rc"
    ;;
clean)
    tree "$work/www"
    serve "$work/www"
    mkdir "$work/tmp"
    rc=$(TMPDIR="$work/tmp" status "$TW_CHECK" "$base")
    cat "$work/out"
    [ "$rc" = 0 ] || fail "exit $rc: $(cat "$work/err")"
    grep -q 'Players of linux/amd64 will install correctly' "$work/out" || fail "no verdict"
    tr -s '\n ' '  ' <"$work/out" | grep -q 'java at bin/java' || fail "no java"
    [ -z "$(ls -A "$work/tmp")" ] || fail "left behind: $(ls -A "$work/tmp")"
    ;;
json)
    tree "$work/www"
    serve "$work/www"
    rc=$(status "$TW_CHECK" --json --rtt 100 --mbit 20 "$base")
    [ "$rc" = 0 ] || fail "exit $rc: $(cat "$work/err")"
    /usr/bin/python3 - "$work/out" <<'PY' || fail "the JSON report does not hold what it should"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["installs"] is True and r["exit_status"] == 0, r
assert r["estimate"]["rtt_ms"] == 100 and r["estimate"]["mbits"] == 20, r["estimate"]
rows = {row["platform"]: row for row in r["rows"]}
assert rows["linux/amd64"]["this_build"] and rows["linux/amd64"]["java"] == "bin/java", rows
assert not rows["darwin/amd64"]["served"], rows
assert all(f["scope"] != "linux/amd64" for f in r["findings"]), r["findings"]
assert any(f["id"] == "not-served" and f["scope"] == "darwin/amd64" for f in r["findings"]), r["findings"]
PY
    ;;
progress)
    tree "$work/www"
    serve "$work/www"
    # On a terminal, the mirror shows its progress on stderr, and clears it.
    script -qec "'$TW_CHECK' '$base'" "$work/typescript" >/dev/null || fail "exit $? on a terminal"
    grep -aq 'mirroring linux/amd64: ' "$work/typescript" || fail "no progress line on the terminal"
    rc=$(status "$TW_CHECK" "$base")
    ! grep -q 'mirroring' "$work/err" || fail "a progress line where stderr is no terminal"
    ;;
broken)
    mkdir -p "$work/www"
    printf 'PK\003\004launcher' >"$work/www/Launcher.jar"
    serve "$work/www"
    rc=$(status "$TW_CHECK" "$base")
    cat "$work/out"
    [ "$rc" = 1 ] || fail "exit $rc for a server without this build's runtime"
    grep -q 'Players of linux/amd64 will NOT install correctly' "$work/out" || fail "no verdict"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "PASS: $case_name"
