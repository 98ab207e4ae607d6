#!/usr/bin/env bash
# The main window end to end: start-up effects on disk, the check box, "Run Launcher",
# the error dialog, a missing HOME, resizing, the progress bars and the content scale.
#   window_test.sh CASE   (CASE: the name of one of the test_* functions below)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

readonly TRUE_FORM=$'{\n  "auto_launch": true\n}'
readonly FALSE_FORM=$'{\n  "auto_launch": false\n}'

# A runtime whose java is the recording stand-in, and (unless told otherwise) a
# launcher archive.
install_fake_runtime() {
    mkdir -p "$E2E_DATA/runtime/bin"
    cp "$TW_FAKE_JAVA" "$E2E_DATA/runtime/bin/java"
    chmod 755 "$E2E_DATA/runtime/bin/java"
}

test_first_start() {
    e2e_start_app
    e2e_assert_file_eq "$E2E_DATA/settings.json" "$TRUE_FORM" "settings.json after the first start"
    e2e_assert_eq 25 "$(stat -c %s "$E2E_DATA/settings.json")" "size of settings.json"
    e2e_assert_eq "1" "$(e2e_probe checked)" "check box"
    e2e_assert_eq "Ready to install" "$(e2e_probe status)" "status"
    e2e_assert_eq "1" "$(e2e_probe install_enabled)" "Install/ Update enabled"
    e2e_assert_eq "0" "$(e2e_probe run_enabled)" "Run Launcher enabled"
    e2e_assert_eq "720 380 1.00" "$(e2e_probe window)" "initial drawing area"
    # Nothing but settings.json is written in the data directory. Outside it there is
    # only the renderer's program in the cache directory, written after the first frame.
    e2e_assert_eq "settings.json" "$(ls -A "$E2E_DATA")" "data directory contents"
    wait_kept_program
    e2e_assert_eq ".cache .local" "$(ls -A "$E2E_HOME" | paste -sd' ')" "home contents"
    e2e_assert_eq "velmoran-tarnwhistle/gl-program" "$(cd "$E2E_HOME/.cache" && find . -type f | cut -c3-)" \
        "cache contents"
    xprop -id "$E2E_WID" WM_CLASS | grep -qF '"net.velmoran.tarnwhistle", "net.velmoran.tarnwhistle"' ||
        e2e_fail "WM_CLASS: $(xprop -id "$E2E_WID" WM_CLASS)"
    # The window's icon is the application icon in several sizes, small ones first, so a
    # task bar need not shrink the large one; the last is the icon itself (its centre
    # pixel as in the PNG).
    local want_centre icons
    want_centre=$(convert "$TW_SOURCE_DIR/assets/Icon-512.png" -crop 1x1+256+256 -depth 8 txt:- |
        sed -n 's/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3 \4/p' | head -n1)
    # The icon is set just after the first frame.
    local i
    for ((i = 0; i < 100; i++)); do
        icons=$("$TW_E2E_WINDOW_ICON" "$E2E_WID" 2>/dev/null) && break
        sleep 0.05
    done
    [ -n "$icons" ] || e2e_fail "the window has no icon"
    e2e_assert_eq "16x16 32x32 48x48 64x64 128x128 256x256 512x512" \
        "$(awk '{ printf "%s%sx%s", (NR > 1 ? " " : ""), $1, $2 }' <<<"$icons")" "window icon sizes"
    e2e_assert_eq "512 512 $want_centre" "$(tail -n1 <<<"$icons")" "window icon at 512"
    # The 32 px icon is the 512 one reduced, not some other picture: its centre pixel is
    # the mean of the 16 x 16 block it stands for (ImageMagick's box filter here).
    local want32 got32 c w g
    want32=$(convert "$TW_SOURCE_DIR/assets/Icon-512.png" -filter box -resize 32x32 -crop 1x1+16+16 -depth 8 txt:- |
        sed -n 's/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3 \4/p' | head -n1)
    got32=$(sed -n 's/^32 32 //p' <<<"$icons")
    read -r -a w <<<"$want32"
    read -r -a g <<<"$got32"
    for c in 0 1 2 3; do
        [ $((g[c] - w[c])) -le 3 ] && [ $((w[c] - g[c])) -le 3 ] ||
            e2e_fail "32 px icon centre [$got32], ImageMagick's box reduction [$want32]"
    done
    local shot
    shot=$(e2e_screenshot initial)
    # The frame around the picture is the theme's background colour.
    e2e_assert_eq "24 25 30" "$(e2e_pixel "$shot" 2 2)" "window frame colour"
    e2e_assert_eq "24 25 30" "$(e2e_pixel "$shot" 717 377)" "window frame colour, far corner"
}

test_false_untouched() {
    mkdir -p "$E2E_DATA"
    printf '%s' "$FALSE_FORM" >"$E2E_DATA/settings.json"
    touch -d '2021-03-04 05:06:07.123456789' "$E2E_DATA/settings.json"
    local before
    before=$(stat -c '%s %y %i' "$E2E_DATA/settings.json")
    e2e_start_app
    e2e_assert_eq "0" "$(e2e_probe checked)" "check box"
    sleep 0.3
    e2e_assert_eq "$before" "$(stat -c '%s %y %i' "$E2E_DATA/settings.json")" "settings.json size, mtime, inode"
    e2e_assert_file_eq "$E2E_DATA/settings.json" "$FALSE_FORM" "settings.json"
}

test_untick() {
    e2e_start_app
    # Only the square and the text take a click, not the empty rest of the row.
    local x y w h
    read -r x y w h < <(e2e_rect auto_launch)
    e2e_click auto_launch $((w - 4))
    sleep 0.2
    e2e_assert_eq "1" "$(e2e_probe checked)" "check box after a click beside its text"
    # A click on the square unticks it.
    e2e_click auto_launch 7
    e2e_wait_probe "checked 0"
    e2e_assert_file_eq "$E2E_DATA/settings.json" "$FALSE_FORM" "settings.json after unticking by click"
    # The keyboard: Tab reaches the check box first, Space ticks it again.
    e2e_key Tab
    e2e_wait_probe "focus 5"
    e2e_screenshot focus-ring >/dev/null
    e2e_key space
    e2e_wait_probe "checked 1"
    e2e_assert_file_eq "$E2E_DATA/settings.json" "$TRUE_FORM" "settings.json after ticking by keyboard"
    e2e_key Return
    e2e_wait_probe "checked 0"
    e2e_assert_file_eq "$E2E_DATA/settings.json" "$FALSE_FORM" "settings.json after unticking by keyboard"
}

test_keyboard_order() {
    install_fake_runtime
    touch "$E2E_DATA/Launcher.jar"
    e2e_start_app TW_FAKE_JAVA_LOG="$E2E_WORK/java.log"
    e2e_assert_eq "-1" "$(e2e_probe focus)" "focus at start"
    # Check box (5), Install (6), Run (7), around again; Shift+Tab goes back.
    e2e_key Tab
    e2e_wait_probe "focus 5"
    e2e_key Tab
    e2e_wait_probe "focus 6"
    e2e_key Tab
    e2e_wait_probe "focus 7"
    e2e_key Tab
    e2e_wait_probe "focus 5"
    e2e_key shift+Tab
    e2e_wait_probe "focus 7"
    e2e_key Return
    e2e_wait_probe "status Launcher is running"
}

test_run_launcher() {
    install_fake_runtime
    touch "$E2E_DATA/Launcher.jar"
    # The window sets XCOMPOSEFILE for a moment while it starts: the launcher gets the
    # player's own.
    e2e_start_app TW_FAKE_JAVA_LOG="$E2E_WORK/java.log" TW_FAKE_JAVA_ENV=XCOMPOSEFILE \
        XCOMPOSEFILE="$E2E_HOME/my compose"
    e2e_assert_eq "1" "$(e2e_probe run_enabled)" "Run Launcher enabled with a runtime and Launcher.jar"
    e2e_click run
    e2e_wait_probe "status Launcher is running"
    local i
    for ((i = 0; i < 100; i++)); do
        [ -f "$E2E_WORK/java.log" ] && break
        sleep 0.05
    done
    [ -f "$E2E_WORK/java.log" ] || e2e_fail "the fake java never started"
    local want
    want=$(printf 'arg=%s\narg=-jar\narg=%s\ncwd=%s\npwd=%s' "$E2E_DATA/runtime/bin/java" "$E2E_DATA/Launcher.jar" \
        "$E2E_DATA" "$E2E_DATA")
    e2e_assert_eq "$want" "$(head -n5 "$E2E_WORK/java.log")" "java's arguments and directories"
    e2e_assert_eq "env=XCOMPOSEFILE=$E2E_HOME/my compose" "$(grep '^env=' "$E2E_WORK/java.log")" \
        "java's XCOMPOSEFILE"
    e2e_assert_eq "0" "$(e2e_probe dialogs)" "dialogs"
    e2e_assert_eq "1" "$(e2e_probe run_enabled)" "Run Launcher stays enabled"

    # The archive goes away: the next tap shows why, and changes nothing else.
    rm "$E2E_DATA/Launcher.jar" "$E2E_WORK/java.log"
    e2e_click run
    e2e_wait_probe "dialog Launcher.jar not found. Press «Install/ Update»"
    e2e_assert_eq "Launcher is running" "$(e2e_probe status)" "status after a failed start"
    e2e_assert_eq "1" "$(e2e_probe run_enabled)" "Run Launcher after a failed start"
    e2e_screenshot dialog >/dev/null
    # The dialog is modal: a click on the check box behind it does nothing.
    e2e_click auto_launch 7
    e2e_assert_eq "1" "$(e2e_probe checked)" "check box behind the dialog"
    # Enter, a click on OK and Escape each close it.
    e2e_key Return
    e2e_wait_probe "dialogs 0"
    e2e_click run
    e2e_wait_probe "dialogs 1"
    e2e_click dialog_ok
    e2e_wait_probe "dialogs 0"
    e2e_click run
    e2e_wait_probe "dialogs 1"
    e2e_key Escape
    e2e_wait_probe "dialogs 0"
    [ ! -e "$E2E_WORK/java.log" ] || e2e_fail "java started without Launcher.jar"
}

test_run_button_at_start() {
    # Case: name, what to create, whether "Run Launcher" starts enabled.
    local -a cases=(
        "neither||0"
        "only the archive|jar|0"
        "only the runtime|runtime|0"
        "both|jar runtime|1"
        "a directory named Launcher.jar|jardir runtime|1"
        "a link to the archive|jarlink runtime|1"
        "a dangling link|danglink runtime|0"
    )
    local c name make want item
    for c in "${cases[@]}"; do
        IFS='|' read -r name make want <<<"$c"
        e2e_log "case: $name"
        rm -rf "$E2E_DATA"
        mkdir -p "$E2E_DATA"
        for item in $make; do
            case "$item" in
            jar) touch "$E2E_DATA/Launcher.jar" ;;
            jardir) mkdir "$E2E_DATA/Launcher.jar" ;;
            jarlink) touch "$E2E_WORK/real.jar" && ln -s "$E2E_WORK/real.jar" "$E2E_DATA/Launcher.jar" ;;
            danglink) ln -s "$E2E_WORK/nowhere.jar" "$E2E_DATA/Launcher.jar" ;;
            runtime) install_fake_runtime ;;
            esac
        done
        e2e_start_app
        e2e_assert_eq "$want" "$(e2e_probe run_enabled)" "Run Launcher at start ($name)"
        e2e_stop_app
    done
}

test_home_unset() {
    # Everything in the work directory (the app's working directory) and the would-be
    # home, apart from the harness's own files.
    listing() { (cd "$E2E_WORK" && find . -name 'probe.txt*' -o -name 'app.*' -o -print | sort); }
    local before
    before=$(listing)
    e2e_start_app --no-home
    e2e_wait_probe 'dialog $HOME is not defined'
    e2e_assert_eq "0" "$(e2e_probe has_content)" "window content"
    e2e_assert_eq "1" "$(e2e_probe dialogs)" "dialogs"
    local shot
    shot=$(e2e_screenshot home-unset)
    sleep 0.3
    e2e_assert_eq "$before" "$(listing)" "files in the working directory and the would-be home"
    # Behind the dialog the window is empty: the theme's background, shaded by the dialog.
    local corner
    corner=$(e2e_pixel "$shot" 10 10)
    e2e_assert_eq "$corner" "$(e2e_pixel "$shot" 700 360)" "empty window, two corners alike"
    e2e_key Return
    e2e_wait_probe "dialogs 0"
    sleep 0.2
    shot=$(e2e_screenshot home-unset-closed)
    e2e_assert_eq "24 25 30" "$(e2e_pixel "$shot" 360 190)" "empty window after the dialog closed"
}

test_dialog_language() {
    # "Error" and "OK" follow LANGUAGE's list (unless the locale is C), then LC_ALL, then
    # LC_MESSAGES, then LANG; the message stays.
    local -a cases=(
        "LANGUAGE first, in Greek|LANGUAGE=xx:el_GR:de LC_ALL=de_DE.UTF-8|Σφάλμα|Εντάξει"
        "LANGUAGE ignored under C|LANGUAGE=de LANG=C|Error|OK"
        "LC_ALL first|LC_ALL=de_DE.UTF-8 LC_MESSAGES=fr_FR.UTF-8 LANG=es_ES.UTF-8|Fehler|OK"
        "empty LC_ALL skipped|LC_ALL= LC_MESSAGES=tr_TR.UTF-8 LANG=de_DE.UTF-8|Hata|Tamam"
        "LANG last|LC_ALL= LC_MESSAGES= LANG=uk_UA.UTF-8|Помилка|Гаразд"
        "C is English|LC_ALL=C LANG=de_DE.UTF-8|Error|OK"
    )
    local c name vars title ok
    for c in "${cases[@]}"; do
        IFS='|' read -r name vars title ok <<<"$c"
        e2e_log "case: $name"
        # shellcheck disable=SC2086 # the variables are meant to split
        e2e_start_app --no-home -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG $vars
        e2e_wait_probe 'dialog $HOME is not defined'
        e2e_assert_eq "$title" "$(e2e_probe dialog_title)" "dialog title ($name)"
        e2e_assert_eq "$ok" "$(e2e_probe dialog_ok_text)" "dialog button ($name)"
        [ "$name" = "LANG last" ] && e2e_screenshot dialog-uk >/dev/null
        [ "$name" = "LANGUAGE first, in Greek" ] && e2e_screenshot dialog-el >/dev/null
        e2e_stop_app
    done
}

# Where the card's left and right edges are in a screenshot. Along a band of rows
# without text (between the status and the check box rows) the card darkens the picture
# to about a third: its edges are the steepest fall and the steepest rise of the
# column means.
card_edges_in() {
    local shot="$1" y="$2" h="$3" w="$4"
    e2e_column_means "$shot" 0 "$y" "$w" "$h" | awk '
        { m[$1] = $2 + 256 }
        END {
            for (x = 1; x < '"$w"'; x++) {
                r = m[x] / m[x - 1]
                if (fall == "" || r < fall) { fall = r; left = x }
                if (rise == "" || r > rise) { rise = r; right = x - 1 }
            }
            print left, right
        }'
}

test_resize() {
    e2e_start_app
    local x y w h
    read -r x y w h < <(e2e_rect card)
    # No window manager here: the window itself refuses to be smaller than its content,
    # the card with the window's own padding around it.
    local pad ww wh
    read -r pad _ < <(e2e_rect content)
    local min_w=$((w + 2 * pad)) min_h=$((h + 2 * pad))
    xdotool windowsize "$E2E_WID" 200 120
    e2e_wait_probe "window $min_w $min_h 1.00"
    read -r ww wh _ < <(xwininfo -id "$E2E_WID" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
    e2e_assert_eq "$min_w $min_h" "$ww $wh" "X window size after shrinking"
    e2e_screenshot minimum >/dev/null
    xdotool windowsize "$E2E_WID" 1200 700
    e2e_wait_probe "window 1200 700 1.00"
    local nx ny nw nh cx cy cw ch
    read -r nx ny nw nh < <(e2e_rect card)
    read -r cx cy cw ch < <(e2e_rect content)
    e2e_assert_eq "$w $h" "$nw $nh" "card size after growing the window"
    # The content area: the window inset by the theme's padding, as at the start.
    local pad
    read -r pad _ < <(e2e_rect content)
    e2e_assert_eq "$pad $pad $((1200 - 2 * pad)) $((700 - 2 * pad))" "$cx $cy $cw $ch" "content area after growing"
    local left=$((nx - cx)) right=$((cx + cw - nx - nw))
    [ $((left - right)) -le 1 ] && [ $((right - left)) -le 1 ] || e2e_fail "card not centred: $left vs $right"
    local shot first last
    shot=$(e2e_screenshot resized)
    # The picture is drawn to the window's new proportions, into the content area's
    # far corner.
    [ "$(e2e_pixel "$shot" $((1200 - pad - 2)) $((700 - pad - 2)))" != "24 25 30" ] ||
        e2e_fail "picture does not reach the bottom right"
    # The card as drawn: found in the screenshot, centred in the content area.
    local sx sy sw sh ax ay aw ah
    read -r sx sy sw sh < <(e2e_rect status)
    read -r ax ay aw ah < <(e2e_rect auto_launch)
    read -r first last < <(card_edges_in "$shot" "$((sy + sh - 2))" "$((ay + 2 - (sy + sh - 2)))" 1200)
    e2e_log "card drawn from column $first to $last (layout: $nx to $((nx + nw - 1)))"
    [ $((first - nx)) -le 2 ] && [ $((nx - first)) -le 2 ] || e2e_fail "card's left edge at $first, not $nx"
    local dl=$((first - cx)) dr=$((cx + cw - 1 - last))
    [ $((dl - dr)) -le 2 ] && [ $((dr - dl)) -le 2 ] || e2e_fail "drawn card not centred: $dl vs $dr"
}

test_bars() {
    # A server that accepts and never answers keeps a run in flight, so the bars stay.
    e2e_silent_listener "${TW_E2E_PORT:-18443}"
    e2e_start_app
    e2e_click install
    e2e_wait_probe "busy 1"
    e2e_assert_eq "Uploading Java runtime (this may take time)..." "$(e2e_probe status)" "status while mirroring"
    e2e_assert_eq "0" "$(e2e_probe install_enabled)" "Install/ Update during a run"
    local busy1 busy2
    busy1=$(e2e_screenshot busy)
    sleep 0.25
    busy2=$(e2e_screenshot busy-later)
    # The indeterminate bar animates without any input; the rest stands still.
    local bx by bw bh moved still
    read -r bx by bw bh < <(e2e_rect indeterminate)
    moved=$(e2e_pixels_differing "$busy1" "$busy2" "$bx" "$by" "$bw" "$bh")
    [ "${moved:-0}" -gt 0 ] || e2e_fail "the busy bar did not move"
    read -r bx by bw bh < <(e2e_rect note)
    still=$(e2e_pixels_differing "$busy1" "$busy2" "$bx" "$by" "$bw" "$bh")
    e2e_assert_eq 0 "$still" "pixels of the note label that changed"
    e2e_stop_app

    # With a runtime in place the run goes straight to the launcher download at 10 %.
    install_fake_runtime
    e2e_start_app
    e2e_click install
    e2e_wait_probe "progress 10% 1"
    e2e_assert_eq "downloading Launcher.jar..." "$(e2e_probe status)" "status while downloading"
    e2e_assert_eq "0" "$(e2e_probe busy)" "busy bar hidden"
    e2e_screenshot bar >/dev/null
}

test_scale_two() {
    # GLFW takes the content scale from Xft.dpi, as a desktop sets it.
    xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER $'Xft.dpi:\t192\n'
    e2e_start_app
    e2e_assert_eq "1440 760 2.00" "$(e2e_probe window)" "initial drawing area at scale 2"
    local x y w h
    read -r x y w h < <(e2e_rect install)
    [ "$h" -ge 50 ] || e2e_fail "Install button only $h pixels high at scale 2"
    e2e_screenshot scale-two >/dev/null
}

# The picture as first shown, at 720 x 380 and at scale 2, against references made
# before the start-up work on fonts and pictures (screenshots.sha256 says how), so that
# work on how the window is drawn proves that it changed nothing on screen. Under Xvfb
# with Mesa's software OpenGL two starts give the same pixels, byte for byte.
#
# At 720 x 380 the picture is the same pixel for pixel. At scale 2 everything outside
# the card is too; inside it, where the text is, a few pixels at the edges of glyphs may
# be one level (1/255) apart: the font atlas holds fewer glyphs than it did, so each
# glyph sits elsewhere in a smaller texture and its texture coordinates round a little
# differently in the rasteriser's bilinear weights. At most 32 such pixels are allowed
# (4 were measured).
#   picture_matches NAME WIDTHxHEIGHT [WINDOW_SIZE]
# WINDOW_SIZE ("W H"): the window is resized to it before the screenshot.
picture_matches() {
    local name="$1" size="$2" resize="${3:-}" shot want x y w h got sw sh
    # The pointer is parked in the screen's far corner, outside the window, so that
    # nothing is hovered.
    read -r sw sh < <(xdotool getdisplaygeometry)
    xdotool mousemove $((sw - 1)) $((sh - 1))
    e2e_start_app
    if [ -n "$resize" ]; then
        # shellcheck disable=SC2086  # "W H", two arguments
        xdotool windowsize "$E2E_WID" $resize
        e2e_wait_probe "window $resize 1.00"
    fi
    shot=$(e2e_screenshot "$name")
    e2e_assert_eq "$size" "$(identify -format '%wx%h' "$shot")" "screenshot size"
    read -r want x y w h < <(awk -v n="$name" '$2 == n {print $1, $3, $4, $5, $6}' \
        "$TW_SOURCE_DIR/tests/e2e/screenshots.sha256")
    [ -n "$want" ] || e2e_fail "no reference for $name in screenshots.sha256"
    if [ -z "$x" ]; then
        got=$(convert "$shot" -depth 8 rgb:- | sha256sum | cut -d' ' -f1)
        e2e_assert_eq "$want" "$got" "checksum of the $name picture (kept in $shot)"
        return
    fi
    got=$(convert "$shot" -fill black -draw "rectangle $x,$y $((x + w - 1)),$((y + h - 1))" -depth 8 rgb:- |
        sha256sum | cut -d' ' -f1)
    e2e_assert_eq "$want" "$got" "checksum of the $name picture outside the card (kept in $shot)"
    convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage "$E2E_WORK/card.png"
    local reference="$TW_SOURCE_DIR/tests/e2e/reference/$name-card.png" differing peak
    differing=$(compare -metric AE "$reference" "$E2E_WORK/card.png" null: 2>&1 | cut -d' ' -f1 || true)
    # The largest difference in any channel, as a fraction of the full range.
    peak=$(compare -metric PAE "$reference" "$E2E_WORK/card.png" null: 2>&1 | sed -n 's/.*(\(.*\))/\1/p' || true)
    e2e_log "$name: $differing pixels of the card differ, by at most $peak of the range"
    [[ "$differing" =~ ^[0-9]+$ ]] && [ "$differing" -le 32 ] ||
        e2e_fail "$name: $differing pixels of the card differ from the reference (32 allowed)"
    awk -v p="$peak" 'BEGIN { exit !(p + 0 <= 1.0 / 255 + 1e-6) }' ||
        e2e_fail "$name: the card differs from the reference by $peak of the range (1/255 allowed)"
}

kept_program_file() { echo "$E2E_HOME/.cache/velmoran-tarnwhistle/gl-program"; }
wait_kept_program() {
    local i
    for ((i = 0; i < 100; i++)); do
        [ -s "$(kept_program_file)" ] && return 0
        sleep 0.05
    done
    e2e_fail "the renderer's program was not kept"
}

# The renderer's program is compiled on a first start and kept; later starts take it
# back from the driver, and draw the same picture. A kept file that is damaged is not
# handed to the driver: that start compiles, draws the same, and keeps a good one again.
test_kept_program() {
    export TW_BENCH_FIRST_FRAME=1  # the start-up trace says where the program came from
    e2e_start_app
    grep -q '^phase program-compiled ' "$E2E_WORK/app.err" || e2e_fail "a first start did not compile"
    wait_kept_program
    e2e_stop_app
    picture_matches initial-720x380 720x380
    grep -q '^phase program-kept ' "$E2E_WORK/app.err" || e2e_fail "the kept program was not taken"
    e2e_stop_app
    local good size
    good=$(sha256sum <"$(kept_program_file)")
    size=$(stat -c %s "$(kept_program_file)")
    # One byte in the driver's binary flipped.
    printf '\xff' | dd of="$(kept_program_file)" bs=1 seek=$((size - 100)) conv=notrunc status=none
    picture_matches initial-720x380 720x380
    grep -q '^phase program-compiled ' "$E2E_WORK/app.err" || e2e_fail "a damaged program was taken"
    local i
    for ((i = 0; i < 100; i++)); do
        [ "$(sha256sum <"$(kept_program_file)")" = "$good" ] && break
        sleep 0.05
    done
    e2e_assert_eq "$good" "$(sha256sum <"$(kept_program_file)")" "the program kept again"
}

test_picture() {
    picture_matches initial-720x380 720x380
    grep -q libEGL_mesa "/proc/$E2E_APP_PID/maps" || e2e_fail "the context was not made through EGL"
}

# Where EGL has no way to the display, the window is made through GLX and looks the same.
test_picture_through_glx() {
    export __EGL_VENDOR_LIBRARY_FILENAMES="$E2E_WORK/no-egl-vendor.json"
    picture_matches initial-720x380 720x380
    grep -q libGLX_mesa "/proc/$E2E_APP_PID/maps" || e2e_fail "the context was not made through GLX"
}

# Grown from 720 x 380 to more than half the picture's size, the window starts to read
# the picture's full-size level, which it leaves out of the texture until then; the
# reference is of a window that had the whole picture from the start.
test_picture_grown() { picture_matches grown-1200x700 1200x700 "1200 700"; }

test_picture_scale_two() {
    xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER $'Xft.dpi:\t192\n'
    picture_matches initial-scale-2 1440x760
}

test_close() {
    # Closing ends the process with status 0, also in the middle of a run whose
    # download is stuck.
    e2e_start_app
    e2e_close_app
    e2e_assert_eq 0 "$E2E_EXIT_STATUS" "exit status after closing an idle window"
    e2e_silent_listener "${TW_E2E_PORT:-18443}"
    install_fake_runtime
    e2e_start_app
    e2e_click install
    e2e_wait_probe "progress 10% 1"
    e2e_close_app
    e2e_assert_eq 0 "$E2E_EXIT_STATUS" "exit status after closing during a run"
    e2e_start_app --no-home
    e2e_close_app
    e2e_assert_eq 0 "$E2E_EXIT_STATUS" "exit status after closing the window without HOME"
}

case_name="${1:?usage: window_test.sh CASE}"
declare -F "test_$case_name" >/dev/null || { echo "no such case: $case_name" >&2; exit 2; }
e2e_init "window-$case_name"
# The scale-2 window is wider than the usual screen.
if [ "$case_name" = scale_two ] || [ "$case_name" = picture_scale_two ]; then e2e_start_xvfb 1920x1080; else e2e_start_xvfb; fi
"test_$case_name"
e2e_log "PASS window $case_name"
