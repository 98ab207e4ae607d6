# A D-Bus session of a script's own, with a throw-away HOME and XDG folders: the
# accessibility switch IsEnabled lives in dconf under HOME, and the session's bus (and
# the accessibility bus launcher it starts) sees only that home. Source it, then call
#   tw_private_session MARKER [COMMAND_PREFIX...] -- SCRIPT ARGS...
# at the top of SCRIPT. On the first pass (MARKER unset) it makes the home, runs SCRIPT
# again inside dbus-run-session (behind COMMAND_PREFIX, such as a timeout) with MARKER
# naming the home, removes the home and exits with SCRIPT's status. On the second pass it
# returns at once.
tw_private_session() {
    local marker="$1"
    shift
    [ -n "${!marker:-}" ] && return 0
    local prefix=()
    while [ "$1" != "--" ]; do
        prefix+=("$1")
        shift
    done
    shift
    local home status=0
    home=$(mktemp -d "${TMPDIR:-/tmp}/tw-session.XXXXXX")
    mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
    mkdir -m 700 "$home/run"
    env -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS -u NO_AT_BRIDGE \
        "$marker=$home" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
        XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
        "${prefix[@]}" dbus-run-session -- bash "$@" 2> >(grep -v '^dbus-daemon' >&2) || status=$?
    # at-spi-bus-launcher ends with the session bus; whatever it started goes with it.
    rm -rf "$home"
    exit "$status"
}
