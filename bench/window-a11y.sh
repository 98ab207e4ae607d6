#!/usr/bin/env bash
# What the accessibility bridge costs: bench/window.sh (start-up, idle CPU, memory,
# beside zenity) three times, in a D-Bus session of its own with at-spi2-core:
#   off     NO_AT_BRIDGE=1 (IsEnabled is true, so only the switch differs)
#   on      IsEnabled true: the bridge joins the accessibility bus
#   client  as on, with a pyatspi client listening to every event and reading the
#           whole tree of every application every 2 s, as a screen reader would
# The machine's load drifts between the three blocks, so start-up is also measured with
# the modes taken in turn, round after round (to the first presented frame).
# Not a test: it prints figures.
#
#   bench/window-a11y.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

. "$root/scripts/lib/private-session.sh"
tw_private_session TW_BENCH_A11Y_HOME -- "$0" "$@"

gsettings set org.gnome.desktop.interface toolkit-accessibility true

# The client, as a screen reader: it listens to every event and walks every tree.
start_client() {
    /usr/bin/python3 - <<'PY' &
import pyatspi
from gi.repository import GLib

def walk(acc, depth=0):
    if acc is None or depth > 10:
        return 0
    n = 1
    acc.name, acc.getRole(), acc.getState()
    for i in range(acc.childCount):
        n += walk(acc.getChildAtIndex(i), depth + 1)
    return n

def tick():
    try:
        walk(pyatspi.Registry.getDesktop(0))
    except Exception:
        pass
    return True

pyatspi.Registry.registerEventListener(lambda e: None, "object:", "window:", "focus:")
GLib.timeout_add_seconds(2, tick)
pyatspi.Registry.start()
PY
    client=$!
    sleep 2
}
stop_client() {
    kill -TERM "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
}

# BENCH_STARTUP_ONLY=1: only the start-up rounds below.
if [ -z "${BENCH_STARTUP_ONLY:-}" ]; then
    echo "== bridge off (NO_AT_BRIDGE=1)"
    NO_AT_BRIDGE=1 bash "$root/bench/window.sh" "$build"
    echo "== bridge on (IsEnabled true, no client)"
    bash "$root/bench/window.sh" "$build"
    echo "== bridge on, a client connected"
    start_client
    bash "$root/bench/window.sh" "$build"
    stop_client
fi

rounds=${BENCH_ROUNDS:-8}
echo "== start-up to the first frame, modes in turn, $rounds rounds: median (min-max) s"
Xvfb :97 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
export DISPLAY=:97 LIBGL_ALWAYS_SOFTWARE=1
apphome=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-a11y-app.XXXXXX")
first_frame() {
    local start pid t
    rm -f "$apphome/err"
    start=$(date +%s.%N)
    HOME="$apphome" TW_BENCH_FIRST_FRAME=1 "$build/src/app/tarnwhistle-e2e" 2>"$apphome/err" &
    pid=$!
    while ! grep -qs '^first-frame ' "$apphome/err"; do sleep 0.005; done
    t=$(sed -n 's/^first-frame //p' "$apphome/err")
    sleep 1
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$t - $start" | bc -l
}
declare -A times=([off]="" [on]="" [client]="")
for ((r = 0; r < rounds; r++)); do
    times[off]+="$(NO_AT_BRIDGE=1 first_frame) "
    times[on]+="$(first_frame) "
    start_client
    times[client]+="$(first_frame) "
    stop_client
done
for mode in off on client; do
    printf '%-7s %s\n' "$mode" "$(printf '%s\n' ${times[$mode]} | sort -n |
        awk '{a[NR]=$1} END{m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.3f (%.3f-%.3f)", m, a[1], a[NR]}')"
done
kill "$xvfb"
rm -rf "$apphome"
