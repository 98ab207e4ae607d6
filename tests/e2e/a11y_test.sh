#!/usr/bin/env bash
# The window on the accessibility bus, end to end: tarnwhistle-e2e under Xvfb in a D-Bus
# session of its own (dbus-run-session), with a throw-away HOME and XDG folders (the
# accessibility switch IsEnabled lives in dconf under HOME), at-spi2-core started on
# demand by D-Bus, and a pyatspi client (a11y_client.py) as the screen reader.
#   a11y_test.sh session   absent until IsEnabled, the tree, Tab focus, the check box
#                          through the bus, a whole install and a failing one, leaving
#   a11y_test.sh hostile   bad paths, bad indices and a flood during a run
#   a11y_test.sh off       NO_AT_BRIDGE=1 and no session bus: the window works, silent
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

case_name="${1:?usage: a11y_test.sh CASE}"

# The whole test runs in a D-Bus session of its own.
. "$TW_SOURCE_DIR/scripts/lib/private-session.sh"
tw_private_session TW_A11Y_SESSION_HOME timeout -k 10 170 -- "$0" "$@"

# The session bus is the test's own: the harness leaves it alone.
E2E_SESSION_BUS=keep
. "$here/lib.sh"
. "$TW_SOURCE_DIR/scripts/lib/serve-tls.sh"
readonly PORT="${TW_E2E_PORT:-18443}"
readonly TREE="jdk-21.0.10-full(LINUX)"
readonly PY=/usr/bin/python3  # pyatspi is Debian's; another python3 on PATH lacks it

client() {
    local status=0
    timeout -k 5 160 "$PY" "$here/a11y_client.py" "$@" >"$E2E_WORK/client.out" 2>"$E2E_WORK/client.err" || status=$?
    cat "$E2E_WORK/client.out" >&2
    [ "$status" -eq 0 ] || {
        cp "$E2E_WORK/client.out" "$E2E_WORK/client.err" "$E2E_OUT/" 2>/dev/null || true
        e2e_fail "the client failed ($status): $(tail -3 "$E2E_WORK/client.err")"
    }
}

small_tree() {
    e2e_small_tree
    head -c 300000 /dev/urandom >"$WWW/Launcher.jar"
}

# IsEnabled starts false in a fresh home, whatever the machine's own setting is.
disable_accessibility() {
    gsettings set org.gnome.desktop.interface toolkit-accessibility false 2>/dev/null || true
    gsettings set org.gnome.desktop.a11y.applications screen-reader-enabled false 2>/dev/null || true
}

test_session() {
    disable_accessibility
    small_tree
    e2e_start_nginx
    e2e_start_xvfb
    e2e_start_app TW_FAKE_JAVA_LOG="$E2E_WORK/java.log"
    client session "$E2E_DATA/settings.json" "$WWW"
    kill -0 "$E2E_APP_PID" || e2e_fail "the app died"
}

test_hostile() {
    disable_accessibility
    small_tree
    e2e_start_nginx
    e2e_start_xvfb
    # 200 display updates a second keep the window drawing: the frame log shows whether
    # it goes on doing so under the flood.
    e2e_start_app TW_BENCH_FRAME_LOG="$E2E_WORK/frames.log" TW_FAKE_JAVA_LOG="$E2E_WORK/java.log" TW_E2E_FLOOD_HZ=200
    client hostile "$E2E_WORK/frames.log"
    kill -0 "$E2E_APP_PID" || e2e_fail "the app died under the flood"
}

test_off() {
    disable_accessibility
    gsettings set org.gnome.desktop.interface toolkit-accessibility true
    e2e_start_xvfb
    # With the bridge switched off the app must not appear, though IsEnabled is true.
    e2e_start_app NO_AT_BRIDGE=1
    local out
    out=$(timeout 20 "$PY" -c '
import pyatspi, time
time.sleep(1.5)
d = pyatspi.Registry.getDesktop(0)
print(sum(1 for i in range(d.childCount) if d[i] is not None and d[i].name == "Tarnwhistle"))
') || e2e_fail "cannot list the desktop"
    e2e_assert_eq "0" "$out" "applications named Tarnwhistle with NO_AT_BRIDGE=1"
    e2e_stop_app
    # Without a session bus at all the window still opens and works.
    e2e_start_app DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
    e2e_click auto_launch 7
    e2e_wait_probe "checked 0"
    e2e_key Tab
    e2e_wait_probe "focus 5"
    [ ! -s "$E2E_WORK/app.err" ] || e2e_fail "the app said something: $(cat "$E2E_WORK/app.err")"
}

declare -F "test_$case_name" >/dev/null || { echo "no such case: $case_name" >&2; exit 2; }
e2e_init "a11y-$case_name"
WWW="$E2E_WORK/www"
mkdir -p "$WWW"
"test_$case_name"
e2e_log "PASS a11y $case_name"
