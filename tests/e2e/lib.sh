# End-to-end test harness: the real tarnwhistle-e2e binary in a real X server (Xvfb
# with Mesa's software OpenGL), driven with real key and pointer events. Source it from
# a bash test script; `set -euo pipefail` is the caller's choice.
#
# Environment the tests are given by CTest (tests/e2e/CMakeLists.txt):
#   TW_E2E_BIN        the tarnwhistle-e2e executable
#   TW_E2E_ARTIFACTS  folder for screenshots and logs worth keeping
#   TW_SOURCE_DIR     the source tree (scripts/lib)
#   TW_FAKE_JAVA      the built fake java (tests/support/fake_java_main.cpp)
#   TW_E2E_CLOSE_WINDOW, TW_E2E_WAIT_WINDOW, TW_E2E_WINDOW_ICON, TW_E2E_REFUSING_WM,
#   TW_E2E_STARTUP_WATCH
#                     small X clients built here: close a window as a window manager
#                     would; wait for a window without polling (without it the harness
#                     falls back to xdotool search --sync); read a window's icon; a
#                     window manager that refuses every size; a launcher's side of the
#                     startup notification
#
# Nobody focuses the window for the program, clicks for it or waits on its behalf: a
# test sees what a player would. The tests get no session bus (the player's own, if the
# machine has one, is out of their reach) unless they start one of their own
# (e2e_start_session_bus), or run inside one and say so with E2E_SESSION_BUS=keep.
#
# Functions:
#   e2e_init NAME           work dir ($E2E_WORK), fake HOME ($E2E_HOME), artifact dir
#                           ($E2E_OUT), and a trap that stops everything started here
#   e2e_start_xvfb [WxH]    an X server on a free display (1280x800 unless told);
#                           sets DISPLAY
#   e2e_start_wm openbox | refusing WxH
#                           a window manager on that display, once it manages it:
#                           openbox, or tw_e2e_refusing_wm with its tile size (its
#                           output in $E2E_WORK/wm.out)
#   e2e_start_session_bus   a session bus of the test's own (dbus-daemon, no
#                           activation); sets DBUS_SESSION_BUS_ADDRESS
#   e2e_start_app [--no-home] [-u VAR...] [VAR=value...]
#                           starts the app, waits for its window ($E2E_WID, not one of
#                           the ids in $E2E_OTHER_WINDOWS), its first frame and its
#                           taking the keyboard focus; --no-home runs it with HOME
#                           unset, -u VAR without VAR
#   e2e_stop_app            stops the app (kills it)
#   e2e_close_app           closes the window as a window manager would and sets
#                           E2E_EXIT_STATUS once the app has exited (fails after 30 s)
#   e2e_probe KEY           the value the app's probe reports for KEY ("status",
#                           "checked", ...); e2e_rect NAME prints "x y w h"
#   e2e_wait_probe LINE [S] waits until the probe holds exactly LINE (30 s at most:
#                           a loaded machine with software GL can be slow)
#   e2e_click NAME [DX DY]  clicks the centre (or DX,DY inside) of a widget's rectangle
#                           (window coordinates, wherever a window manager put it)
#   e2e_key KEY...          presses keys (xdotool names), 60 ms apart
#   e2e_screenshot NAME     the window's area of the screen as $E2E_OUT/NAME.png
#   e2e_pixel FILE X Y      "r g b" of one pixel of a screenshot
#   e2e_pixels_differing A B X Y W H
#                           how many pixels of the rectangle differ between two shots
#   e2e_fail MSG; e2e_assert_eq WANT GOT MSG; e2e_assert_file_eq FILE CONTENT MSG
#   e2e_silent_listener PORT
#                           accepts TCP connections on 127.0.0.1:PORT and never answers
#                           (holds a download in flight); stopped by the trap
#   e2e_start_nginx [CONF]  the download server: nginx over TLS on 127.0.0.1:$PORT
#                           serving $WWW, with a certificate from the CA the e2e build
#                           trusts ($TW_E2E_CA_FILE, made once per build by the e2e_certs
#                           fixture and shared by every e2e test, so it is reused, never
#                           replaced); CONF is added to its server block. Sets TLS (its
#                           folder in the work dir, with access.log). Needs
#                           scripts/lib/serve-tls.sh sourced.
#   e2e_small_tree          a small runtime tree at $WWW/$TREE: bin/java is the
#                           recording stand-in, lib/ holds a few files

E2E_PIDS=()
E2E_XVFB_PID=
E2E_APP_PID=
E2E_WID=
E2E_STEP_DELAY=${E2E_STEP_DELAY:-0.06}

e2e_log() { printf 'e2e: %s\n' "$*" >&2; }

e2e_fail() {
    e2e_log "FAIL: $*"
    if [ -n "${E2E_OUT:-}" ] && [ -n "${DISPLAY:-}" ]; then
        e2e_screenshot "failure" >/dev/null 2>&1 || true
        [ -f "${E2E_PROBE:-}" ] && cp "$E2E_PROBE" "$E2E_OUT/failure-probe.txt" 2>/dev/null
        [ -f "${E2E_WORK:-}/app.err" ] && cp "$E2E_WORK/app.err" "$E2E_OUT/app.err" 2>/dev/null
        e2e_log "artifacts in $E2E_OUT"
    fi
    exit 1
}

e2e_assert_eq() {
    [ "$1" = "$2" ] || e2e_fail "$3: want [$1], got [$2]"
}

# Byte-exact comparison, trailing newlines included.
e2e_assert_file_eq() {
    local file="$1" want="$2" msg="$3"
    [ -f "$file" ] || e2e_fail "$msg: $file does not exist"
    cmp -s "$file" <(printf '%s' "$want") || e2e_fail "$msg: $file holds [$(od -c "$file" | head -5)]"
}

e2e_cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${E2E_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "${E2E_WORK:-}" ] && [ -z "${E2E_KEEP_WORK:-}" ]; then rm -rf "$E2E_WORK"; fi
}

e2e_init() {
    local name="$1"
    : "${TW_E2E_BIN:?TW_E2E_BIN must name the tarnwhistle-e2e binary}"
    : "${TW_SOURCE_DIR:?TW_SOURCE_DIR must name the source tree}"
    E2E_NAME="$name"
    E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e-$name.XXXXXX")
    E2E_HOME="$E2E_WORK/home"
    E2E_DATA="$E2E_HOME/.local/share/velmoran-tarnwhistle"
    E2E_PROBE="$E2E_WORK/probe.txt"
    E2E_OUT="${TW_E2E_ARTIFACTS:-$E2E_WORK/artifacts}/$name"
    mkdir -p "$E2E_HOME" "$E2E_OUT"
    rm -f "$E2E_OUT"/*.png "$E2E_OUT"/*.txt "$E2E_OUT"/app.err
    trap e2e_cleanup EXIT
    trap 'exit 130' INT TERM
    # A second start would hand over to any window of the program on a shared bus.
    [ "${E2E_SESSION_BUS:-}" = keep ] || export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_WORK/no-session-bus"
}

# Xvfb picks a free display number itself (-displayfd), which two tests starting at
# the same moment cannot both get.
e2e_start_xvfb() {
    local fifo="$E2E_WORK/displayfd" n i
    mkfifo "$fifo"
    # -noreset: the server keeps its state (root properties such as Xft.dpi) when the
    # last client disconnects between two starts of the app.
    Xvfb -displayfd 3 -screen 0 "${1:-1280x800}x24" -nolisten tcp -noreset 3>"$fifo" >"$E2E_WORK/xvfb.log" 2>&1 &
    E2E_XVFB_PID=$!
    E2E_PIDS+=("$E2E_XVFB_PID")
    n=$(timeout 20 head -n1 "$fifo") || e2e_fail "Xvfb did not start: $(cat "$E2E_WORK/xvfb.log")"
    [ -n "$n" ] || e2e_fail "Xvfb reported no display: $(cat "$E2E_WORK/xvfb.log")"
    export DISPLAY=":$n"
    for ((i = 0; i < 100; i++)); do
        xdpyinfo >/dev/null 2>&1 && break
        sleep 0.05
    done
    # Without a window manager the keys go to the window under the pointer until a
    # window takes the focus itself: the pointer starts off the window, so that a test
    # sees whether it does.
    xdotool mousemove 1270 790
    unset XAUTHORITY
    export LIBGL_ALWAYS_SOFTWARE=1
}

e2e_start_wm() {
    local i
    case "$1" in
    openbox)
        # Its own configuration folder, away from the machine's.
        env HOME="$E2E_WORK/wm-home" openbox --sm-disable >"$E2E_WORK/wm.out" 2>&1 &
        E2E_PIDS+=("$!")
        for ((i = 0; i < 200; i++)); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
            sleep 0.05
        done
        e2e_fail "openbox did not start: $(cat "$E2E_WORK/wm.out")"
        ;;
    refusing)
        local size="${2:?e2e_start_wm refusing needs a tile size WxH}"
        "${TW_E2E_REFUSING_WM:?TW_E2E_REFUSING_WM must name tw_e2e_refusing_wm}" "${size%x*}" "${size#*x}" \
            >"$E2E_WORK/wm.out" 2>&1 &
        E2E_PIDS+=("$!")
        for ((i = 0; i < 200; i++)); do
            grep -qx ready "$E2E_WORK/wm.out" 2>/dev/null && return 0
            sleep 0.05
        done
        e2e_fail "the refusing window manager did not start: $(cat "$E2E_WORK/wm.out")"
        ;;
    *) e2e_fail "no such window manager: $1" ;;
    esac
}

e2e_start_session_bus() {
    local dir="$E2E_WORK/bus" line="" i
    mkdir -p "$dir"
    cat >"$dir/bus.conf" <<EOF
<busconfig><type>session</type><listen>unix:dir=$dir</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
    dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" 2>"$dir/daemon.err" &
    E2E_PIDS+=("$!")
    for ((i = 0; i < 200; i++)); do
        line=$(head -n1 "$dir/address" 2>/dev/null || true)
        [ -n "$line" ] && break
        sleep 0.05
    done
    [ -n "$line" ] || e2e_fail "dbus-daemon did not start: $(cat "$dir/daemon.err")"
    export DBUS_SESSION_BUS_ADDRESS="$line"
}

e2e_start_app() {
    local -a env_args=(env)
    if [ "${1:-}" = "--no-home" ]; then
        env_args+=(-u HOME)
        shift
    else
        env_args+=("HOME=$E2E_HOME")
    fi
    rm -f "$E2E_PROBE"
    (cd "$E2E_WORK" && exec "${env_args[@]}" "$@" TW_E2E_PROBE_FILE="$E2E_PROBE" "$TW_E2E_BIN" \
        >"$E2E_WORK/app.out" 2>"$E2E_WORK/app.err") &
    E2E_APP_PID=$!
    E2E_PIDS+=("$E2E_APP_PID")
    if [ -n "${TW_E2E_WAIT_WINDOW:-}" ]; then
        # shellcheck disable=SC2086 # the ids are meant to split
        E2E_WID=$("$TW_E2E_WAIT_WINDOW" 'Velmoran Tarnwhistle' 60 ${E2E_OTHER_WINDOWS:-} | cut -d' ' -f1) ||
            e2e_fail "no window appeared: $(cat "$E2E_WORK/app.err")"
    else
        E2E_WID=$(timeout 60 xdotool search --sync --onlyvisible --name '^Velmoran Tarnwhistle$' | head -n1) ||
            e2e_fail "no window appeared: $(cat "$E2E_WORK/app.err")"
    fi
    local i
    for ((i = 0; i < 600; i++)); do
        [ -s "$E2E_PROBE" ] && break
        kill -0 "$E2E_APP_PID" 2>/dev/null || e2e_fail "the app exited: $(cat "$E2E_WORK/app.err")"
        sleep 0.05
    done
    [ -s "$E2E_PROBE" ] || e2e_fail "no frame was drawn"
    # The window takes the keyboard focus itself, with or without a window manager; a
    # player's keys reach it once it shows that it has it.
    e2e_wait_probe "focused 1"
    sleep "$E2E_STEP_DELAY"
}

e2e_stop_app() {
    [ -n "$E2E_APP_PID" ] || return 0
    kill "$E2E_APP_PID" 2>/dev/null || true
    wait "$E2E_APP_PID" 2>/dev/null || true
    E2E_APP_PID=
}

e2e_close_app() {
    "${TW_E2E_CLOSE_WINDOW:?TW_E2E_CLOSE_WINDOW must name tw_e2e_close_window}" "$E2E_WID" ||
        e2e_fail "could not ask the window to close"
    local i status
    for ((i = 0; i < 600; i++)); do
        kill -0 "$E2E_APP_PID" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$E2E_APP_PID" 2>/dev/null && e2e_fail "the app did not exit after its window was closed"
    status=0
    wait "$E2E_APP_PID" || status=$?
    E2E_APP_PID=
    E2E_EXIT_STATUS=$status
}

e2e_probe() {
    sed -n "s/^$1 //p" "$E2E_PROBE" | head -n1
}

e2e_rect() {
    local r
    r=$(sed -n "s/^rect $1 //p" "$E2E_PROBE" | head -n1)
    [ -n "$r" ] || e2e_fail "no rectangle '$1' on screen"
    printf '%s\n' "$r"
}

e2e_wait_probe() {
    local want="$1" seconds="${2:-30}" i
    for ((i = 0; i < seconds * 20; i++)); do
        grep -qxF -- "$want" "$E2E_PROBE" 2>/dev/null && return 0
        sleep 0.05
    done
    e2e_fail "the window never showed [$want]; last frame: $(tr '\n' '|' <"$E2E_PROBE")"
}

e2e_click() {
    local x y w h px py
    read -r x y w h < <(e2e_rect "$1")
    px=$((x + ${2:-$((w / 2))}))
    py=$((y + ${3:-$((h / 2))}))
    xdotool mousemove --window "$E2E_WID" "$px" "$py"
    sleep "$E2E_STEP_DELAY"
    xdotool click 1
    sleep "$E2E_STEP_DELAY"
}

e2e_key() {
    local k
    for k in "$@"; do
        xdotool key "$k"
        sleep "$E2E_STEP_DELAY"
    done
}

e2e_screenshot() {
    local name="$1" x y w h
    read -r x y w h < <(xwininfo -id "$E2E_WID" |
        awk '/Absolute upper-left X:/{x=$4} /Absolute upper-left Y:/{y=$4} /Width:/{w=$2} /Height:/{h=$2}
             END{print x, y, w, h}')
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$E2E_OUT/$name.png"
    printf '%s\n' "$E2E_OUT/$name.png"
}

e2e_pixel() {
    convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- |
        sed -n 's/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' | head -n1
}

# How many pixels differ between two screenshots inside the rectangle X Y W H.
e2e_pixels_differing() {
    local a="$1" b="$2" x="$3" y="$4" w="$5" h="$6"
    convert "$a" -crop "${w}x${h}+${x}+${y}" +repage "$E2E_WORK/crop-a.png"
    convert "$b" -crop "${w}x${h}+${x}+${y}" +repage "$E2E_WORK/crop-b.png"
    # compare prints the count on stderr and exits 1 when the images differ.
    compare -metric AE "$E2E_WORK/crop-a.png" "$E2E_WORK/crop-b.png" null: 2>&1 | cut -d' ' -f1 || true
}

# Mean luminance (0-255) of every column of the region: "x mean" per line.
e2e_column_means() {
    local file="$1" x="$2" y="$3" w="$4" h="$5"
    convert "$file" -crop "${w}x${h}+${x}+${y}" +repage -colorspace Gray -scale "${w}x1!" -depth 16 txt:- |
        sed -n 's/^\([0-9]*\),0: (\([0-9.]*\).*/\1 \2/p'
}

e2e_silent_listener() {
    local port="$1"
    perl -MIO::Socket::INET -e '
        my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 16, ReuseAddr => 1)
            or die "listen: $!\n";
        my @held;
        while (my $c = $s->accept) { push @held, $c }' "$port" &
    local pid=$! i
    E2E_PIDS+=("$pid")
    for ((i = 0; i < 100; i++)); do
        # The port may answer because someone else holds it: then the listener is gone.
        kill -0 "$pid" 2>/dev/null || e2e_fail "cannot listen on 127.0.0.1:$port"
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    e2e_fail "listener on $port did not start"
}

e2e_start_nginx() {
    local extra="${1:-}"
    : "${TW_E2E_CA_FILE:?TW_E2E_CA_FILE must name the CA file the e2e build trusts}"
    if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
        e2e_fail "port $PORT is taken by another program; free it or configure with -DTARNWHISTLE_E2E_PORT=<port>"
    fi
    local certs
    certs="$(dirname "$TW_E2E_CA_FILE")"
    tw_tls_make_certs "$certs" || e2e_fail "cannot make the test CA in $certs"
    [ "$certs/ca.pem" -ef "$TW_E2E_CA_FILE" ] || e2e_fail "the CA is not at $TW_E2E_CA_FILE"
    TLS="$E2E_WORK/tls"
    mkdir -p "$TLS"
    cp "$certs/server.pem" "$certs/server.key" "$TLS/"
    trap 'tw_nginx_stop "$TLS"; e2e_cleanup' EXIT
    tw_nginx_start "$TLS" "$PORT" "$WWW" "$extra" || e2e_fail "nginx did not start"
}

e2e_small_tree() {
    mkdir -p "$WWW/$TREE/bin" "$WWW/$TREE/lib"
    cp "$TW_FAKE_JAVA" "$WWW/$TREE/bin/java"
    chmod 644 "$WWW/$TREE/bin/java"
    local f
    for f in a b c; do head -c 20000 /dev/urandom >"$WWW/$TREE/lib/$f"; done
    printf 'JAVA_VERSION="21.0.10"\n' >"$WWW/$TREE/release"
}
