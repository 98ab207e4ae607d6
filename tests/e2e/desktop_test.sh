#!/usr/bin/env bash
# The window among the desktop's conventions, under a bare X server and under a real
# window manager: it takes the keyboard itself, stays usable and idle in a tile smaller
# than it would like, ends the launcher's startup notification, keeps one window per
# player and session, and ends quietly when another client destroys it.
#   desktop_test.sh CASE [openbox]   (CASE: the name of one of the test_* functions
#                                     below; openbox: under that window manager)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly FALSE_FORM=$'{\n  "auto_launch": false\n}'

install_fake_runtime() {
    mkdir -p "$E2E_DATA/runtime/bin"
    cp "$TW_FAKE_JAVA" "$E2E_DATA/runtime/bin/java"
    chmod 755 "$E2E_DATA/runtime/bin/java"
    touch "$E2E_DATA/Launcher.jar"
}

# The pointer is where the harness parked it, off the window: nothing but the window
# itself can have given it the keys.
pointer_outside_window() {
    local px py x y w h
    eval "$(xdotool getmouselocation --shell | sed -n 's/^X=/px=/p; s/^Y=/py=/p')"
    read -r x y w h < <(xwininfo -id "$E2E_WID" |
        awk '/Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4} /Width:/{w=$2} /Height:/{h=$2}
             END{print x, y, w, h}')
    [ "$px" -lt "$x" ] || [ "$px" -ge $((x + w)) ] || [ "$py" -lt "$y" ] || [ "$py" -ge $((y + h)) ] ||
        e2e_fail "the pointer ($px,$py) is over the window ($x,$y ${w}x$h)"
}

# A launcher's startup notification (tw_e2e_startup_watch) for an id made of PREFIX:
# sets STARTUP_ID, once its "new:" is out, and WATCHER, which ends when the program has
# ended the sequence.
start_watch() {
    "${TW_E2E_STARTUP_WATCH:?}" "$1-$$" 60 >"$E2E_WORK/watch.out" 2>&1 &
    WATCHER=$!
    E2E_PIDS+=("$WATCHER")
    local i
    STARTUP_ID=
    for ((i = 0; i < 200; i++)); do
        # The file may not be there yet: the watcher's shell makes it.
        STARTUP_ID=$(sed -n 's/^sent //p' "$E2E_WORK/watch.out" 2>/dev/null || true)
        [ -n "$STARTUP_ID" ] && return 0
        sleep 0.05
    done
    e2e_fail "the startup watcher did not start: $(cat "$E2E_WORK/watch.out")"
}

# CPU ticks (user and system) the process has used.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Keyboard from the first moment: Tab and Space, with nobody focusing the window for
# the program, untick the check box and settings.json follows. The window carries the
# hints GTK sets, so a window manager knows it takes the keyboard.
test_keyboard() {
    e2e_start_app
    pointer_outside_window
    e2e_key Tab
    e2e_wait_probe "focus 5"
    e2e_key space
    e2e_wait_probe "checked 0"
    e2e_assert_file_eq "$E2E_DATA/settings.json" "$FALSE_FORM" "settings.json after Tab and Space"
    xprop -id "$E2E_WID" WM_HINTS | grep -q 'Client accepts input or input focus: True' ||
        e2e_fail "WM_HINTS: $(xprop -id "$E2E_WID" WM_HINTS)"
    e2e_assert_eq "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL" \
        "$(xprop -id "$E2E_WID" _NET_WM_WINDOW_TYPE)" "window type"
    # The desktop entry names the window's class, so that a window manager ends a
    # launcher's startup notification at the map.
    local entry="$TW_SOURCE_DIR/packaging/net.velmoran.tarnwhistle.desktop" class
    class=$(sed -n 's/^StartupWMClass=//p' "$entry")
    xprop -id "$E2E_WID" WM_CLASS | grep -qF "\"$class\", \"$class\"" ||
        e2e_fail "StartupWMClass $class, WM_CLASS $(xprop -id "$E2E_WID" WM_CLASS)"
    grep -qx 'StartupNotify=true' "$entry" || e2e_fail "the desktop entry does not ask for startup notification"
}

# A window manager that holds the window in a tile narrower than its content and refuses
# every other size: the window asks once, then idles, and keeps its controls in view.
test_refused_size() {
    local tile_w=420 tile_h=700
    e2e_start_wm refusing "${tile_w}x$tile_h"
    e2e_start_app
    e2e_wait_probe "window $tile_w $tile_h 1.00"
    sleep 1  # start-up work after the first frame (the icon, the kept program) settles
    local refused_before t0 t1
    refused_before=$(grep -c '^refused' "$E2E_WORK/wm.out" || true)
    t0=$(cpu_ticks "$E2E_APP_PID")
    sleep 5
    t1=$(cpu_ticks "$E2E_APP_PID")
    local percent
    percent=$(awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) * 100 / (hz * 5) }')
    e2e_log "idle CPU in the refused size: $percent % of a core; requests refused: $refused_before"
    awk -v p="$percent" 'BEGIN { exit !(p < 0.5) }' || e2e_fail "idle CPU $percent % of a core in a refused size"
    e2e_assert_eq "$refused_before" "$(grep -c '^refused' "$E2E_WORK/wm.out" || true)" \
        "requests refused while idle"
    # Once: the tile is narrower than the window's minimum, and the manager's word stands.
    e2e_assert_eq 1 "$refused_before" "requests for a larger size"
    # Every control lies inside the tile, and the screenshot shows both buttons.
    local shot name x y w h spread
    shot=$(e2e_screenshot refused-size)
    for name in title status auto_launch_drawn install run; do
        read -r x y w h < <(e2e_rect "$name")
        [ "$name" = title ] || [ "$name" = status ] || [ $((x + w)) -le "$tile_w" ] ||
            e2e_fail "$name ends at $((x + w)), outside the tile of $tile_w"
        [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((y + h)) -le "$tile_h" ] ||
            e2e_fail "$name at $x,$y ${w}x$h is outside the tile"
    done
    for name in install run; do
        # A drawn button holds its text: its pixels are far from one colour.
        read -r x y w h < <(e2e_rect "$name")
        spread=$(convert "$shot" -crop "${w}x${h}+${x}+${y}" -colorspace Gray -format '%[fx:standard_deviation]' info:)
        awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }' || e2e_fail "the $name button is not in the screenshot ($spread)"
    done
    # And the keyboard works there too (this manager gives no focus: the window takes it).
    e2e_key Tab Tab
    e2e_wait_probe "focus 6"
}

# Started by a launcher with startup notification: the window carries the id before it
# is mapped, ends the sequence once it is shown, and the launcher it starts in turn
# does not get the id.
test_startup_notification() {
    install_fake_runtime
    start_watch tw-e2e-launcher
    local id="$STARTUP_ID" i
    e2e_start_app DESKTOP_STARTUP_ID="$id" TW_FAKE_JAVA_LOG="$E2E_WORK/java.log" TW_FAKE_JAVA_ENV=DESKTOP_STARTUP_ID
    local status=0
    wait "$WATCHER" || status=$?
    e2e_assert_eq 0 "$status" "the sequence ended (watcher: $(tr '\n' '|' <"$E2E_WORK/watch.out"))"
    grep -qxF "mapped $E2E_WID startup-id $id" "$E2E_WORK/watch.out" ||
        e2e_fail "_NET_STARTUP_ID was not there when the window was mapped: $(tr '\n' '|' <"$E2E_WORK/watch.out")"
    grep -qF "remove: ID=\"$id\"" "$E2E_WORK/watch.out" || e2e_fail "no remove: message for $id"
    # A window manager is asked for the focus with the time of the launcher's click.
    if [ "$wm" = openbox ]; then
        grep -qx "activate $E2E_WID ${id##*_TIME}" "$E2E_WORK/watch.out" ||
            e2e_fail "no focus request with the launcher's time: $(tr '\n' '|' <"$E2E_WORK/watch.out")"
    fi
    e2e_key Tab Tab Tab space
    e2e_wait_probe "status Launcher is running"
    for ((i = 0; i < 100; i++)); do
        [ -s "$E2E_WORK/java.log" ] && grep -q '^env=' "$E2E_WORK/java.log" && break
        sleep 0.05
    done
    e2e_assert_eq "env=DESKTOP_STARTUP_ID unset" "$(grep '^env=' "$E2E_WORK/java.log")" "the launcher's environment"
}

# A second start in the same session hands over to the open window, which comes forward
# with the keyboard focus, ends the second start's sequence, and the second start exits
# 0 without a window of its own.
test_second_instance() {
    e2e_start_session_bus
    e2e_start_app
    local first="$E2E_WID"
    # The player turns to another window.
    xev -name 'another window' >/dev/null 2>&1 &
    E2E_PIDS+=("$!")
    local other i
    other=$("$TW_E2E_WAIT_WINDOW" 'another window' 30 | cut -d' ' -f1) || e2e_fail "the other window did not appear"
    # Without a window manager nothing moves the focus to a new window or on a click: the
    # test moves it, for the player turning to that window. (This is not the program's
    # focus, which the test is about.)
    [ "$wm" = openbox ] || xdotool windowfocus "$other"
    for ((i = 0; i < 100; i++)); do
        [ "$(e2e_probe focused)" = 0 ] && break
        sleep 0.05
    done
    e2e_assert_eq 0 "$(e2e_probe focused)" "the first window's focus once another window has it"

    start_watch tw-e2e-second
    local id="$STARTUP_ID" status=0
    (cd "$E2E_WORK" && exec env HOME="$E2E_HOME" DESKTOP_STARTUP_ID="$id" TW_E2E_PROBE_FILE="$E2E_WORK/second.txt" \
        timeout 60 "$TW_E2E_BIN" >"$E2E_WORK/second.out" 2>"$E2E_WORK/second.err") || status=$?
    e2e_assert_eq 0 "$status" "the second start's exit status"
    e2e_assert_eq "" "$(cat "$E2E_WORK/second.out" "$E2E_WORK/second.err")" "what the second start printed"
    [ ! -e "$E2E_WORK/second.txt" ] || e2e_fail "the second start drew a frame"
    wait "$WATCHER" || e2e_fail "the second start's sequence did not end: $(tr '\n' '|' <"$E2E_WORK/watch.out")"
    e2e_assert_eq 1 "$(xdotool search --onlyvisible --name '^Velmoran Tarnwhistle$' | wc -l)" "windows of the program"
    e2e_wait_probe "focused 1"
    if [ "$wm" = openbox ]; then
        e2e_assert_eq "$(printf '0x%x' "$first")" "$(xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //')" "active window"
        grep -qx "activate $first ${id##*_TIME}" "$E2E_WORK/watch.out" ||
            e2e_fail "no focus request with the second start's time: $(tr '\n' '|' <"$E2E_WORK/watch.out")"
    else
        e2e_assert_eq "$first" "$(xdotool getwindowfocus)" "focused window"
    fi
    e2e_key Tab
    e2e_wait_probe "focus 5"
}

# Without a session bus every start runs on its own, as before: two windows, and the
# install lock keeps the second start's run off the data directory.
test_no_bus() {
    e2e_silent_listener "${TW_E2E_PORT:-18443}"
    e2e_start_app
    local first_pid="$E2E_APP_PID" first_wid="$E2E_WID" first_probe="$E2E_PROBE"
    e2e_click install
    e2e_wait_probe "busy 1"
    # The second window, with a probe of its own.
    E2E_PROBE="$E2E_WORK/second-probe.txt"
    E2E_OTHER_WINDOWS="$first_wid" e2e_start_app
    e2e_assert_eq 2 "$(xdotool search --onlyvisible --name '^Velmoran Tarnwhistle$' | wc -l)" "windows of the program"
    e2e_click install
    e2e_wait_probe "dialog Another install is running in $E2E_DATA"
    e2e_screenshot lock-dialog >/dev/null
    kill -0 "$first_pid" || e2e_fail "the first start died"
    E2E_PROBE="$first_probe"
    e2e_assert_eq 1 "$(e2e_probe busy)" "the first start's run goes on"
}

# Another client destroys the window (xdotool windowclose): the program ends as when it
# is closed, with status 0 and nothing said.
test_destroyed() {
    e2e_start_app
    xdotool windowclose "$E2E_WID"
    local i status=0
    for ((i = 0; i < 600; i++)); do
        kill -0 "$E2E_APP_PID" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$E2E_APP_PID" 2>/dev/null && e2e_fail "the app did not exit when its window was destroyed"
    wait "$E2E_APP_PID" || status=$?
    E2E_APP_PID=
    e2e_assert_eq 0 "$status" "exit status after the window was destroyed"
    e2e_assert_eq "" "$(cat "$E2E_WORK/app.err")" "what the app printed"
}

case_name="${1:?usage: desktop_test.sh CASE [openbox]}"
wm="${2:-none}"
declare -F "test_$case_name" >/dev/null || { echo "no such case: $case_name" >&2; exit 2; }
e2e_init "desktop-$case_name-$wm"
e2e_start_xvfb
[ "$wm" = none ] || e2e_start_wm "$wm"
"test_$case_name"
e2e_log "PASS desktop $case_name ($wm)"
