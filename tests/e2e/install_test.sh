#!/usr/bin/env bash
# The install/update run end to end, real parts only: tarnwhistle-e2e under Xvfb,
# "Install/ Update" pressed with a real pointer click, nginx serving a runtime tree as
# autoindex pages over TLS on the build's loopback port, and the outcome read on disk.
#   install_test.sh real_jdk     a real JDK mirrored, a real jar started with it
#   install_test.sh mid_tree_404 a file of the tree is missing: dialog, nothing in place
#   install_test.sh second_run   with a runtime in place only Launcher.jar is fetched
#   install_test.sh long_url_404 the longest path of the system JDK's tree is missing:
#                                its whole URL readable in the dialog at 720 x 380
#   install_test.sh repair       a runtime damaged after its install (a file cut short,
#                                deleted, or replaced by a directory) is mirrored again by
#                                the next Install/ Update; one without its manifest is kept
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/lib.sh"
. "$TW_SOURCE_DIR/scripts/lib/serve-tls.sh"

readonly PORT="${TW_E2E_PORT:-18443}"
readonly TREE="jdk-21.0.10-full(LINUX)"
readonly SYSTEM_JDK=/usr/lib/jvm/java-17-openjdk-amd64

# The requests nginx has served so far, one "GET <path> <status>" per line.
served() {
    sed -n 's/^[^"]*"\(GET [^ ]*\) HTTP[^"]*" \([0-9]*\) .*/\1 \2/p' "$TLS/access.log"
}

wait_for_file() {
    local file="$1" seconds="$2" i
    for ((i = 0; i < seconds * 10; i++)); do
        [ -s "$file" ] && return 0
        sleep 0.1
    done
    e2e_fail "$file did not appear within $seconds s; status: $(e2e_probe status); dialogs: $(sed -n 's/^dialog //p' "$E2E_PROBE")"
}


test_real_jdk() {
    command -v javac >/dev/null || e2e_fail "javac missing (scripts/install-deps installs openjdk-17-jdk-headless)"
    [ -x "$SYSTEM_JDK/bin/java" ] || e2e_fail "no JDK at $SYSTEM_JDK"
    # The served tree is a plain copy: links followed, the dangling ones (src.zip) left out.
    cp -rL "$SYSTEM_JDK" "$WWW/$TREE" 2>"$E2E_WORK/copy.err" || true
    [ -x "$WWW/$TREE/bin/java" ] || e2e_fail "cannot copy $SYSTEM_JDK: $(head -3 "$E2E_WORK/copy.err")"

    # A launcher that proves it ran, and where: it writes its working directory to a file
    # named relative to that directory.
    mkdir -p "$E2E_WORK/jar"
    cat >"$E2E_WORK/jar/Marker.java" <<'JAVA'
import java.nio.file.Files;
import java.nio.file.Paths;

public class Marker {
    public static void main(String[] args) throws Exception {
        Files.writeString(Paths.get("launcher-ran.txt"), System.getProperty("user.dir") + "\n");
    }
}
JAVA
    (cd "$E2E_WORK/jar" && javac Marker.java && jar --create --file "$WWW/Launcher.jar" --main-class Marker Marker.class) ||
        e2e_fail "cannot build the test jar"

    e2e_start_nginx
    e2e_start_xvfb
    e2e_start_app
    e2e_click install
    wait_for_file "$E2E_DATA/launcher-ran.txt" 300
    e2e_wait_probe "status Launcher is running" 30
    e2e_wait_probe "install_enabled 1"
    e2e_wait_probe "run_enabled 1"
    e2e_screenshot done >/dev/null

    e2e_assert_file_eq "$E2E_DATA/launcher-ran.txt" "$E2E_DATA"$'\n' "working directory of java -jar"
    diff -r "$WWW/$TREE" "$E2E_DATA/runtime" >"$E2E_OUT/diff.txt" 2>&1 ||
        e2e_fail "the runtime differs from the served tree: $(head -5 "$E2E_OUT/diff.txt")"
    cmp -s "$WWW/Launcher.jar" "$E2E_DATA/Launcher.jar" || e2e_fail "Launcher.jar differs"
    local bad
    bad=$(cd "$E2E_DATA/runtime" && find . -path '*/bin/*' ! -type d ! -perm 0755)
    [ -z "$bad" ] || e2e_fail "files under bin without mode 0755: $bad"
    [ -n "$(cd "$E2E_DATA/runtime" && find . -path './bin/*' -perm 0755)" ] || e2e_fail "no programs in bin"
    [ ! -e "$E2E_DATA/runtime.part" ] || e2e_fail "the staging directory stayed"
}

test_mid_tree_404() {
    e2e_small_tree
    # lib/b is listed but cannot be fetched: bin/java and lib/a are stored before it.
    e2e_start_nginx "location = \"/$TREE/lib/b\" { return 404; }"
    e2e_start_xvfb
    e2e_start_app
    e2e_click install
    e2e_wait_probe "status error upload Java" 60
    e2e_wait_probe "install_enabled 1"
    e2e_screenshot dialog >/dev/null
    e2e_assert_eq "1" "$(e2e_probe dialogs)" "open dialogs"
    e2e_assert_eq "Error uploading Java: https://localhost:$PORT/$TREE/lib/b -> http 404" \
        "$(e2e_probe dialog)" "dialog message"
    e2e_assert_eq "0" "$(e2e_probe run_enabled)" "Run Launcher after a failed run"
    e2e_assert_eq "0" "$(e2e_probe busy)" "busy bar after a failed run"
    [ ! -e "$E2E_DATA/runtime" ] || e2e_fail "a partial runtime was put in place: $(cd "$E2E_DATA" && find runtime)"
    [ -f "$E2E_DATA/runtime.part/bin/java" ] || e2e_fail "the staged bin/java is missing"
    cmp -s "$WWW/$TREE/lib/a" "$E2E_DATA/runtime.part/lib/a" || e2e_fail "the staged lib/a differs"
    [ ! -e "$E2E_DATA/runtime.part/lib/c" ] || e2e_fail "the mirror went on after the 404"
    [ ! -e "$E2E_DATA/Launcher.jar" ] || e2e_fail "Launcher.jar was fetched after a failed mirror"
}

# Every line of the newest dialog's message lies inside the dialog, and the dialog inside
# the window.
assert_dialog_lines_inside() {
    local bx by bw bh ww wh n=0 x y w h
    read -r bx by bw bh < <(e2e_rect dialog_box)
    read -r ww wh _ < <(e2e_probe window)
    [ "$bx" -ge 0 ] && [ "$by" -ge 0 ] && [ $((bx + bw)) -le "$ww" ] && [ $((by + bh)) -le "$wh" ] ||
        e2e_fail "dialog $bx $by $bw $bh outside the window $ww x $wh"
    while read -r x y w h; do
        n=$((n + 1))
        [ "$x" -ge "$bx" ] && [ $((x + w)) -le $((bx + bw)) ] && [ "$y" -ge "$by" ] && [ $((y + h)) -le $((by + bh)) ] ||
            e2e_fail "dialog line $x $y $w $h sticks out of the dialog $bx $by $bw $bh"
    done < <(sed -n 's/^rect dialog_line_[0-9]* //p' "$E2E_PROBE")
    [ "$n" -ge 2 ] || e2e_fail "the long message was not wrapped: $n line(s)"
}

test_long_url_404() {
    [ -d "$SYSTEM_JDK" ] || e2e_fail "no JDK at $SYSTEM_JDK"
    # The longest file path of the tree that scripts/demo serves (the system JDK, links
    # followed), here as a small tree whose that one file is missing.
    local longest
    longest=$(cd "$SYSTEM_JDK" && find -L . -type f 2>/dev/null | sed 's|^\./||' | awk '{ print length($0), $0 }' |
        sort -n | tail -n1 | cut -d' ' -f2-)
    [ -n "$longest" ] || e2e_fail "no files under $SYSTEM_JDK"
    e2e_log "longest runtime path: $longest"
    e2e_small_tree
    mkdir -p "$WWW/$TREE/$(dirname "$longest")"
    printf 'x' >"$WWW/$TREE/$longest"
    e2e_start_nginx "location = \"/$TREE/$longest\" { return 404; }"
    e2e_start_xvfb
    e2e_start_app
    e2e_assert_eq "720 380 1.00" "$(e2e_probe window)" "window size"
    e2e_click install
    e2e_wait_probe "status error upload Java" 60
    e2e_assert_eq "Error uploading Java: https://localhost:$PORT/$TREE/$longest -> http 404" \
        "$(e2e_probe dialog)" "dialog message"
    e2e_screenshot long-url-dialog >/dev/null
    assert_dialog_lines_inside
}

test_second_run() {
    e2e_small_tree
    printf 'first archive' >"$WWW/Launcher.jar"
    e2e_start_nginx
    e2e_start_xvfb
    local log="$E2E_WORK/java.log"
    e2e_start_app TW_FAKE_JAVA_LOG="$log"
    e2e_click install
    wait_for_file "$log" 60
    e2e_wait_probe "status Launcher is running" 30
    e2e_wait_probe "install_enabled 1"
    e2e_assert_file_eq "$E2E_DATA/Launcher.jar" "first archive" "Launcher.jar after the first run"
    local first_pid inode before
    first_pid=$(sed -n 's/^pid=//p' "$log")
    inode=$(stat -c %i "$E2E_DATA/runtime/bin/java")
    before=$(served | wc -l)
    [ "$before" -ge 6 ] || e2e_fail "the first run made only $before requests"

    printf 'second archive' >"$WWW/Launcher.jar"
    e2e_click install
    local i
    for ((i = 0; i < 300; i++)); do
        [ "$(sed -n 's/^pid=//p' "$log" 2>/dev/null)" != "$first_pid" ] && [ -n "$(sed -n 's/^pid=//p' "$log" 2>/dev/null)" ] && break
        sleep 0.1
    done
    [ "$(sed -n 's/^pid=//p' "$log")" != "$first_pid" ] || e2e_fail "the second run did not start the launcher"
    e2e_wait_probe "install_enabled 1"
    e2e_wait_probe "status Launcher is running"

    e2e_assert_eq "GET /Launcher.jar 200" "$(served | tail -n +"$((before + 1))")" "requests of the second run"
    e2e_assert_file_eq "$E2E_DATA/Launcher.jar" "second archive" "Launcher.jar after the second run"
    e2e_assert_eq "$inode" "$(stat -c %i "$E2E_DATA/runtime/bin/java")" "inode of the installed java"
}

# Presses "Install/ Update" and waits for the run to end with "Done"; sets REQUESTS to
# the requests it made, one "GET <path> <status>" per line.
install_once() {
    local before i
    before=$(served | wc -l)
    e2e_click install
    # The archive is fetched last, whatever the run did before it.
    for ((i = 0; i < 600; i++)); do
        served | tail -n +"$((before + 1))" | grep -qx 'GET /Launcher.jar 200' && break
        sleep 0.1
    done
    e2e_wait_probe "install_enabled 1" 60
    e2e_wait_probe "status Done"
    REQUESTS=$(served | tail -n +"$((before + 1))")
}

# Whether the last run's requests were a whole mirror of the tree or the archive alone.
assert_mirrored() {
    local what="$1"
    grep -qx "GET /$TREE/lib/c 200" <<<"$REQUESTS" || e2e_fail "$what: the runtime was not mirrored again: $REQUESTS"
    diff -r "$WWW/$TREE" "$E2E_DATA/runtime" >"$E2E_OUT/diff.txt" 2>&1 ||
        e2e_fail "$what: the repaired runtime differs from the served tree: $(head -5 "$E2E_OUT/diff.txt")"
    [ -f "$E2E_DATA/runtime.manifest" ] || e2e_fail "$what: no manifest after the repair"
}
assert_kept() {
    local what="$1"
    e2e_assert_eq "GET /Launcher.jar 200" "$REQUESTS" "$what: requests of the run"
}

test_repair() {
    e2e_small_tree
    printf 'archive' >"$WWW/Launcher.jar"
    mkdir -p "$E2E_DATA"
    printf '{\n  "auto_launch": false\n}' >"$E2E_DATA/settings.json"
    e2e_start_nginx
    e2e_start_xvfb
    e2e_start_app
    install_once
    assert_mirrored "first install"
    install_once
    assert_kept "an untouched runtime"

    truncate -s 100 "$E2E_DATA/runtime/lib/a"
    install_once
    assert_mirrored "a file cut short"

    rm "$E2E_DATA/runtime/lib/b"
    install_once
    assert_mirrored "a file deleted"

    rm "$E2E_DATA/runtime/lib/c"
    mkdir "$E2E_DATA/runtime/lib/c"
    install_once
    assert_mirrored "a file replaced by a directory"
    e2e_assert_eq "1" "$(e2e_probe run_enabled)" "Run Launcher after a repair"

    # No manifest: an install of an earlier version, which is trusted as before, even
    # with a file cut short.
    rm "$E2E_DATA/runtime.manifest"
    truncate -s 100 "$E2E_DATA/runtime/lib/a"
    install_once
    assert_kept "a runtime without its manifest"
    e2e_assert_eq "100" "$(stat -c %s "$E2E_DATA/runtime/lib/a")" "size of the file kept as it was"
    e2e_assert_eq "0" "$(e2e_probe dialogs)" "open dialogs"
}

case_name="${1:?usage: install_test.sh CASE}"
declare -F "test_$case_name" >/dev/null || { echo "no such case: $case_name" >&2; exit 2; }
e2e_init "install-$case_name"
WWW="$E2E_WORK/www"
mkdir -p "$WWW"
"test_$case_name"
e2e_log "PASS install $case_name"
