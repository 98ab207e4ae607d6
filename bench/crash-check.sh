#!/usr/bin/env bash
# The crash check, run by hand (root and loop devices; not in CI): what a power cut
# during or after an install leaves, on ext4, xfs and btrfs.
#
#   bench/crash-check.sh [BUILD_DIR] [FS...]     (default: build; ext4 xfs btrfs)
#
# For each file system an image is made and loop-mounted as the data directory's disk,
# and the real window (tarnwhistle-e2e under Xvfb) installs from a loopback nginx: first
# a fresh install, then an update run that replaces Launcher.jar, then a run that
# repairs a runtime whose lib/modules was emptied after its install. Meanwhile, and for a
# while after each run, the image is copied with a reflink, an atomic snapshot of what
# the disk had been given at that moment, as a power cut would leave it (the kernel's
# dirty pages are lost; the snapshot keeps what reached the device). Each snapshot is
# then mounted, so its journal is replayed, and classified:
#   runtime   whole (the served tree, byte for byte) / none / damaged, and for a damaged
#             one whether the next Install/ Update repairs it: findJava fails, or the
#             manifest says damaged (tw-check-runtime, the program's own functions)
#   jar       whole (the old or the new archive) / none / damaged
# The goal: no damaged runtime that the repair path would not catch.
#
# The images live on an xfs image of their own (reflinks need xfs or btrfs below them),
# in CRASH_DIR (default /var/tmp). Everything is unmounted and detached at the end; a
# loop device that refuses to detach is named.
#
# Environment: CRASH_APP_BUILD (another build folder whose tarnwhistle-e2e installs, say
# main's, to compare; it is given this build's test CA; its port must be the same),
# CRASH_TREE (the runtime tree; default the system JDK), CRASH_JAR_MIB (64),
# CRASH_EVERY (seconds between snapshots during a run; 0.25),
# CRASH_AFTER (seconds after a run's end; "0.5 1 2 4 7 12 20 31").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="$(cd "${1:-build}" && pwd)"
[ $# -gt 0 ] && shift
fss=("$@")
[ ${#fss[@]} -gt 0 ] || fss=(ext4 xfs btrfs)
[ "$(id -u)" = 0 ] || { echo "crash-check: needs root (loop devices, mounts)" >&2; exit 1; }
for tool in mkfs.ext4 mkfs.xfs mkfs.btrfs losetup; do
    command -v "$tool" >/dev/null || { echo "crash-check: $tool missing (scripts/install-deps all)" >&2; exit 1; }
done

port=$(sed -n 's/^TARNWHISTLE_E2E_PORT:STRING=//p' "$build/CMakeCache.txt")
port=${port:-18443}
cmake --build "$build" --target tarnwhistle-e2e tw-check-runtime >/dev/null
check_runtime="$build/bench/tw-check-runtime"
tree_src=${CRASH_TREE:-/usr/lib/jvm/java-17-openjdk-amd64}
jar_mib=${CRASH_JAR_MIB:-64}
every=${CRASH_EVERY:-0.25}
read -r -a after <<<"${CRASH_AFTER:-0.5 1 2 4 7 12 20 31}"

app_build="$(cd "${CRASH_APP_BUILD:-$build}" && pwd)"
export TW_E2E_BIN="$app_build/src/app/tarnwhistle-e2e" TW_SOURCE_DIR="$root" \
    TW_E2E_ARTIFACTS="$build/bench-artifacts"
. "$root/tests/e2e/lib.sh"
. "$root/scripts/lib/serve-tls.sh"
e2e_init crash-check
work="$E2E_WORK"
tree="jdk-21.0.10-full(LINUX)"
www="$work/www"
scratch="${CRASH_DIR:-/var/tmp}/tw-crash-check.$$"
mkdir -p "$scratch/host" "$scratch/mnt" "$scratch/snap-mnt" "$www"

# ---- clean-up: every mount and loop device made here --------------------------------
loops=()    # every loop device attached here, the host image's first
snapper=""
cleanup() {
    local i d
    set +e  # every step is tried, whatever fails before it
    [ -n "$snapper" ] && kill "$snapper" 2>/dev/null && wait "$snapper" 2>/dev/null
    e2e_stop_app
    for d in "$scratch/snap-mnt" "$scratch/mnt"; do
        if mountpoint -q "$d"; then umount "$d" || umount -l "$d"; fi
    done
    # The images' devices before the host image's file system they live on.
    for ((i = ${#loops[@]} - 1; i >= 0; i--)); do
        d=${loops[$i]}
        [ "$i" = 0 ] && mountpoint -q "$scratch/host" && umount "$scratch/host"
        losetup "$d" >/dev/null 2>&1 || continue
        losetup -d "$d" 2>/dev/null || echo "crash-check: cannot detach $d (losetup -d $d later)" >&2
    done
    mountpoint -q "$scratch/host" || rm -rf "$scratch"
}
# Attaches the image $1 to a free loop device, named in $attached.
attach() {
    attached=$(losetup -f --show "$1")
    loops+=("$attached")
}
detach() {
    losetup -d "$1" 2>/dev/null || echo "crash-check: cannot detach $1" >&2
}

certs="$build/e2e"
tw_tls_make_certs "$certs"
# The e2e build trusts the test CA in its own folder.
if [ "$app_build" != "$build" ]; then
    mkdir -p "$app_build/e2e"
    cp "$certs"/* "$app_build/e2e/"
fi
mkdir -p "$work/tls"
cp "$certs/server.pem" "$certs/server.key" "$work/tls/"
trap 'cleanup; tw_nginx_stop "$work/tls"; e2e_cleanup' EXIT

echo "preparing: the runtime tree ($tree_src) and a $jar_mib MiB Launcher.jar"
cp -rL "$tree_src" "$www/$tree" 2>/dev/null || true
head -c "$((jar_mib << 20))" /dev/urandom >"$work/jar-1"
head -c "$((jar_mib << 20))" /dev/urandom >"$work/jar-2"
tree_mib=$(($(du -sb "$www/$tree" | cut -f1) >> 20))
image_mib=$((tree_mib * 2 + jar_mib * 3 + 400))
tw_nginx_start "$work/tls" "$port" "$www"

host_img="$scratch/host.img"
truncate -s "$((image_mib * ${#fss[@]} + 1024))M" "$host_img"
attach "$host_img"
host_dev=$attached
mkfs.xfs -q -f -m reflink=1 "$host_dev"
mount "$host_dev" "$scratch/host"
e2e_start_xvfb

# Requests for Launcher.jar served so far.
jar_requests() { grep -c '"GET /Launcher.jar ' "$work/tls/access.log" 2>/dev/null || true; }

# Snapshots the image as NAME-N.img every $every s until the file $1 appears.
snapshot_until() {
    local stop="$1" prefix="$2" n=0
    while [ ! -e "$stop" ]; do
        cp --reflink=always "$img" "$snaps/$prefix-$(printf %02d $n).img"
        n=$((n + 1))
        sleep "$every"
    done
}

# One run through the window, with snapshots during it and after its end.
run_with_snapshots() {
    local phase="$1" before t0 t i
    before=$(jar_requests)
    rm -f "$work/run-ended"
    snapshot_until "$work/run-ended" "$phase-during" &
    snapper=$!
    e2e_click install
    for ((i = 0; i < 1200; i++)); do
        [ "$(jar_requests)" -gt "$before" ] && grep -qx "install_enabled 1" "$E2E_PROBE" && break
        sleep 0.05
    done
    e2e_wait_probe "status Done" 60
    e2e_wait_probe "install_enabled 1" 60
    t0=$(date +%s.%N)
    touch "$work/run-ended"
    wait "$snapper"
    snapper=""
    for t in "${after[@]}"; do
        sleep "$(awk -v t0="$t0" -v t="$t" -v now="$(date +%s.%N)" 'BEGIN { d = t0 + t - now; print (d > 0 ? d : 0) }')"
        cp --reflink=always "$img" "$snaps/$phase-after-$(printf '%05.1f' "$t")s.img"
    done
}

# classify SNAPSHOT FS: sets $result to "runtime=<...> jar=<...>"
classify() {
    local snap="$1" fs="$2" dev opts=() rt jar data state verdict java
    attach "$snap"
    dev=$attached
    [ "$fs" = xfs ] && opts=(-o nouuid)
    [ "$fs" = btrfs ] && btrfs device scan --forget >/dev/null 2>&1 || true
    if ! mount "${opts[@]}" "$dev" "$scratch/snap-mnt" 2>"$work/mount.err"; then
        detach "$dev"
        result="runtime=unmountable jar=unmountable"
        printf '%s: cannot be mounted: %s\n' "$fs $(basename "$snap")" "$(head -1 "$work/mount.err")" >>"$work/damage.log"
        return
    fi
    data="$scratch/snap-mnt/home/.local/share/velmoran-tarnwhistle"
    rt="$data/runtime"
    if [ ! -e "$rt" ]; then
        verdict="none"
    elif diff -rq "$www/$tree" "$rt" >/dev/null 2>&1; then
        verdict="whole"
    else
        state=$("$check_runtime" "$rt")
        java=${state%% manifest*}
        if [ "$java" = "java missing" ] || [[ "$state" == *"manifest damaged"* ]]; then
            verdict="damaged-caught"
        else
            verdict="damaged-NOT-caught"
        fi
        printf '%s: %s; %s; first difference: %s\n' "$fs $(basename "$snap")" "$verdict" "$state" \
            "$(diff -rq "$www/$tree" "$rt" 2>&1 | head -1)" >>"$work/damage.log"
    fi
    if [ ! -e "$data/Launcher.jar" ]; then
        jar="none"
    elif cmp -s "$data/Launcher.jar" "$work/jar-1" || cmp -s "$data/Launcher.jar" "$work/jar-2"; then
        jar="whole"
    else
        jar="damaged"
        printf '%s: Launcher.jar %s bytes\n' "$fs $(basename "$snap")" "$(stat -c %s "$data/Launcher.jar")" >>"$work/damage.log"
    fi
    umount "$scratch/snap-mnt"
    detach "$dev"
    result="runtime=$verdict jar=$jar"
}

: >"$work/damage.log"
summary=()
for fs in "${fss[@]}"; do
    echo "== $fs"
    img="$scratch/host/$fs.img"
    snaps="$scratch/host/snaps-$fs"
    mkdir -p "$snaps"
    truncate -s "${image_mib}M" "$img"
    attach "$img"
    dev=$attached
    case "$fs" in
        ext4) mkfs.ext4 -q -F "$dev" ;;
        xfs) mkfs.xfs -q -f "$dev" ;;
        btrfs) mkfs.btrfs -q -f "$dev" ;;
    esac
    mount "$dev" "$scratch/mnt"
    E2E_HOME="$scratch/mnt/home"
    E2E_DATA="$E2E_HOME/.local/share/velmoran-tarnwhistle"
    mkdir -p "$E2E_DATA"
    printf '{\n  "auto_launch": false\n}' >"$E2E_DATA/settings.json"
    sync -f "$E2E_DATA"

    cp "$work/jar-1" "$www/Launcher.jar"
    e2e_start_app
    run_with_snapshots install
    cp "$work/jar-2" "$www/Launcher.jar"
    run_with_snapshots update
    # A runtime damaged since (here by hand; as a crash of an earlier version, a disk
    # error or a player would leave it): the next run must mirror it again.
    truncate -s 0 "$E2E_DATA/runtime/lib/modules"
    sync -f "$E2E_DATA"
    run_with_snapshots repair
    e2e_stop_app
    umount "$scratch/mnt"
    detach "$dev"

    declare -A count=()
    n=0
    for snap in "$snaps"/*.img; do
        classify "$snap" "$fs"
        printf '  %-28s %s\n' "$(basename "$snap" .img)" "$result"
        for kv in $result; do count[$kv]=$((${count[$kv]:-0} + 1)); done
        n=$((n + 1))
        rm -f "$snap"
    done
    line=$(printf '%-6s %3d snapshots: runtime whole %d, none %d, damaged and caught %d, damaged NOT caught %d; jar whole %d, none %d, damaged %d' \
        "$fs" "$n" "${count[runtime=whole]:-0}" "${count[runtime=none]:-0}" "${count[runtime=damaged-caught]:-0}" \
        "${count[runtime=damaged-NOT-caught]:-0}" "${count[jar=whole]:-0}" "${count[jar=none]:-0}" "${count[jar=damaged]:-0}")
    summary+=("$line")
    unset count
    rm -f "$img"
done

echo
echo "crash check of $TW_E2E_BIN: $tree_mib MiB runtime, $jar_mib MiB Launcher.jar;"
echo "snapshots every $every s during each run (install, update, repair) and at ${after[*]} s after its end"
printf '  %s\n' "${summary[@]}"
if [ -s "$work/damage.log" ]; then
    echo "damaged snapshots:"
    sed 's/^/  /' "$work/damage.log"
fi
