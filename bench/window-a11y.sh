#!/usr/bin/env bash
# What the accessibility bridge costs: bench/window.sh (start-up, idle CPU, memory,
# beside zenity) three times, in a D-Bus session of its own with at-spi2-core:
#   off     NO_AT_BRIDGE=1 (IsEnabled is true, so only the switch differs)
#   on      IsEnabled true: the bridge joins the accessibility bus
#   client  as on, with a pyatspi client listening to every event and reading the
#           whole tree of every application every 2 s, as a screen reader would
# Not a test: it prints figures.
#
#   bench/window-a11y.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

if [ -z "${TW_BENCH_A11Y_HOME:-}" ]; then
    home=$(mktemp -d "${TMPDIR:-/tmp}/tw-bench-a11y.XXXXXX")
    mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
    mkdir -m 700 "$home/run"
    status=0
    env -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS -u NO_AT_BRIDGE \
        TW_BENCH_A11Y_HOME="$home" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
        XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
        dbus-run-session -- bash "$0" "$@" 2> >(grep -v '^dbus-daemon' >&2) || status=$?
    rm -rf "$home"
    exit "$status"
fi

gsettings set org.gnome.desktop.interface toolkit-accessibility true

echo "== bridge off (NO_AT_BRIDGE=1)"
NO_AT_BRIDGE=1 bash "$root/bench/window.sh" "$build"

echo "== bridge on (IsEnabled true, no client)"
bash "$root/bench/window.sh" "$build"

echo "== bridge on, a client connected"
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
bash "$root/bench/window.sh" "$build"
kill -TERM "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
