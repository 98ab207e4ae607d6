#!/usr/bin/env bash
# A whole install run through the window, beside a script that makes the same transfers
# with wget and curl, against one loopback nginx over TLS: the system JDK as the runtime
# tree and a 200 MiB Launcher.jar. Also watches whether the window keeps drawing frames
# while the launcher download floods its UI queue with progress updates.
#
#   bench/install.sh [BUILD_DIR...]  (default: build; each needs the tarnwhistle-e2e target)
#
# Several build folders (say one of main and one of a branch) are run side by side:
# each round runs the reference once and then each build's window once, every build
# against the same server and tree (the other builds are given the first one's test CA);
# BENCH_RUNS rounds (default 1) give each figure as median, min and max. Every run installs into a fresh data directory on the disk of
# the work folder, and what an earlier run left is deleted and brought to disk first.
#
# BENCH_RTT_MS=50 puts a relay (tools/tw-latency-relay) between the clients and nginx
# that delays each direction by half that round trip. BENCH_TREE names the runtime tree
# to serve (default the system JDK 17); BENCH_JAR_MIB the archive's size (200).
#
# The statuses are seen through the e2e probe (TW_E2E_PROBE_FILE); the frames through
# the e2e build's frame log (TW_BENCH_FRAME_LOG: a monotonic timestamp per presented
# frame), read for the span in which the status says the archive downloads.
# This is a benchmark, not a test: it prints figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -gt 0 ] || set -- build
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
build="${builds[0]}"
jar_mib=${BENCH_JAR_MIB:-200}
runs=${BENCH_RUNS:-1}
tree_src=${BENCH_TREE:-/usr/lib/jvm/java-17-openjdk-amd64}

port=$(sed -n 's/^TARNWHISTLE_E2E_PORT:STRING=//p' "$build/CMakeCache.txt")
port=${port:-18443}
rtt_ms=${BENCH_RTT_MS:-0}
for b in "${builds[@]}"; do
    [ "$(sed -n 's/^TARNWHISTLE_E2E_PORT:STRING=//p' "$b/CMakeCache.txt")" = "$port" ] ||
        { echo "bench/install.sh: $b downloads from another port than $build ($port)" >&2; exit 1; }
    cmake --build "$b" --target tarnwhistle-e2e >/dev/null
done
cmake --build "$build" --target tw-latency-relay >/dev/null

export TW_E2E_BIN="$build/src/app/tarnwhistle-e2e" TW_SOURCE_DIR="$root" TW_E2E_ARTIFACTS="$build/bench-artifacts"
. "$root/tests/e2e/lib.sh"
. "$root/scripts/lib/serve-tls.sh"
e2e_init bench-install
work="$E2E_WORK"
tree="jdk-21.0.10-full(LINUX)"
www="$work/www"

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench/install.sh: port $port is taken by another program" >&2
    exit 1
fi
certs="$build/e2e"
tw_tls_make_certs "$certs"
# Each e2e build trusts the test CA in its own folder: the others are given the first's.
for b in "${builds[@]:1}"; do
    mkdir -p "$b/e2e"
    cp "$certs"/* "$b/e2e/"
done
mkdir -p "$work/tls" "$www"
cp "$certs/server.pem" "$certs/server.key" "$work/tls/"
relay_pid=""
trap '[ -n "$relay_pid" ] && kill "$relay_pid"; tw_nginx_stop "$work/tls"; e2e_cleanup' EXIT

echo "preparing: the runtime tree ($tree_src) and a $jar_mib MiB Launcher.jar"
cp -rL "$tree_src" "$www/$tree" 2>/dev/null || true
head -c "$((jar_mib * 1024 * 1024))" /dev/urandom >"$www/Launcher.jar"
files=$(find "$www/$tree" -type f | wc -l)
tree_bytes=$(du -sb "$www/$tree" | cut -f1)
if [ "$rtt_ms" -gt 0 ]; then
    # The window's download base names $port: the relay takes it and nginx the next one.
    TW_NGINX_HTTP2=on TW_NGINX_ACCESS_LOG=off tw_nginx_start "$work/tls" "$((port + 1))" "$www"
    "$build/tools/tw-latency-relay" "$port" "$((port + 1))" "$((rtt_ms / 2))" &
    relay_pid=$!
    for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
else
    TW_NGINX_HTTP2=on TW_NGINX_ACCESS_LOG=off tw_nginx_start "$work/tls" "$port" "$www"
fi
base="https://localhost:$port"

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# What the last run left is deleted, and the deletion brought to disk, before the next
# run starts: no run pays for another's write-back.
settle() {
    rm -rf "$@"
    sync -f "$work"
}

# ---- the reference: the same transfers with wget and curl, and the tree with rclone --
reference_run() {
    local ref="$work/ref" t0 t1 t2
    settle "$ref"
    mkdir -p "$ref"
    t0=$(now)
    wget -q -r -np -nH -P "$ref" --ca-certificate="$certs/ca.pem" "$base/$tree/"
    t1=$(now)
    curl -s --cacert "$certs/ca.pem" -o "$ref/Launcher.jar" "$base/Launcher.jar"
    t2=$(now)
    diff -rq -x 'index.html*' "$www/$tree" "$ref/$tree" >/dev/null || echo "warning: wget's tree differs from the served one"
    printf 'wget %s %s\n' "$(secs "$t0" "$t1")" "$(secs "$t1" "$t2")" >>"$work/figures"
    settle "$ref"
    mkdir -p "$ref"
    t0=$(now)
    rclone copy --config /dev/null --ca-cert "$certs/ca.pem" --http-url "$base/$tree/" :http: "$ref/$tree" \
        --transfers 16 --checkers 16
    t1=$(now)
    diff -rq "$www/$tree" "$ref/$tree" >/dev/null || echo "warning: rclone's tree differs from the served one"
    printf 'rclone %s -\n' "$(secs "$t0" "$t1")" >>"$work/figures"
    settle "$ref"
}

# ---- the window ------------------------------------------------------------------
e2e_start_xvfb
py=/usr/bin/python3
[ -x "$py" ] || py=python3

# One install run of build number $1 through its window, into a fresh data directory.
window_run() {
    local index="$1" bin="${builds[$1]}/src/app/tarnwhistle-e2e" frame_log="$work/frames.log" watch_pid tc
    E2E_HOME="$work/home"
    E2E_DATA="$E2E_HOME/.local/share/velmoran-tarnwhistle"
    settle "$E2E_HOME"
    mkdir -p "$E2E_DATA"
    printf '{\n  "auto_launch": false\n}' >"$E2E_DATA/settings.json"  # the archive is random bytes
    rm -f "$frame_log"
    TW_E2E_BIN="$bin" e2e_start_app TW_BENCH_FRAME_LOG="$frame_log"

    # Watches the probe file: the time of every status change, the span (on the frame
    # log's monotonic clock) in which the archive downloads, and the percentages shown.
    "$py" - "$E2E_PROBE" >"$work/watch.txt" <<'PY' &
import os, sys, time
probe = sys.argv[1]
last_key = None
status = None
jar_span = [None, None]  # monotonic start and end of the archive's download
percents = set()
t_start = time.time()
while time.time() - t_start < 1800:
    try:
        st = os.stat(probe)
        key = (st.st_ino, st.st_mtime_ns)
    except FileNotFoundError:
        time.sleep(0.002); continue
    if key != last_key:
        last_key = key
        now = time.time()
        try:
            lines = open(probe).read().splitlines()
        except FileNotFoundError:
            continue
        kv = dict(l.split(" ", 1) for l in lines if " " in l)
        s = kv.get("status")
        if s != status:
            print(f"status {now:.6f} {s}", flush=True)
            if s == "downloading Launcher.jar...":
                jar_span[0] = time.monotonic()
            elif status == "downloading Launcher.jar...":
                jar_span[1] = time.monotonic()
            status = s
        if s == "downloading Launcher.jar...":
            percents.add(kv.get("progress", "").split(" ")[0])
        if s in ("Done", "failed to download Launcher.jar", "error upload Java") and kv.get("install_enabled") == "1":
            break
    time.sleep(0.001)
print(f"percents {len(percents)}", flush=True)
if None not in jar_span:
    print(f"jarspan {int(jar_span[0] * 1e6)} {int(jar_span[1] * 1e6)}", flush=True)
PY
    watch_pid=$!
    for _ in $(seq 1 200); do grep -q '^status ' "$work/watch.txt" && break; sleep 0.05; done
    tc=$(now)
    e2e_click install
    wait "$watch_pid"
    e2e_stop_app

    # The first status of the mirror can be replaced by a file count within one frame.
    local t_mirror t_jar t_done percents jar_from jar_to frames p50gap maxgap
    t_mirror=$(sed -n 's/^status \([0-9.]*\) Uploading Java runtime.*$/\1/p' "$work/watch.txt" | head -1)
    t_jar=$(sed -n 's/^status \([0-9.]*\) downloading Launcher.jar...$/\1/p' "$work/watch.txt" | head -1)
    t_done=$(sed -n 's/^status \([0-9.]*\) Done$/\1/p' "$work/watch.txt" | head -1)
    cp "$work/watch.txt" "$E2E_OUT/watch-$index.txt"
    [ -n "$t_done" ] && [ -n "$t_mirror" ] && [ -n "$t_jar" ] || { cat "$work/watch.txt"; e2e_fail "the run did not end with Done"; }
    diff -rq "$www/$tree" "$E2E_DATA/runtime" >/dev/null || e2e_fail "the installed runtime differs"
    cmp -s "$www/Launcher.jar" "$E2E_DATA/Launcher.jar" || e2e_fail "the installed Launcher.jar differs"
    percents=$(sed -n 's/^percents //p' "$work/watch.txt")
    read -r jar_from jar_to < <(sed -n 's/^jarspan //p' "$work/watch.txt") || true
    read -r frames p50gap maxgap < <("$py" - "$frame_log" "${jar_from:-0}" "${jar_to:-0}" <<'PY'
import sys
lo, hi = int(sys.argv[2]), int(sys.argv[3])
stamps = [t for t in (int(l) for l in open(sys.argv[1]) if l.strip()) if lo <= t <= hi]
gaps = sorted((b - a) / 1000 for a, b in zip(stamps, stamps[1:]))
print(len(stamps), f"{gaps[len(gaps) // 2]:.1f}" if gaps else "-", f"{gaps[-1]:.1f}" if gaps else "-")
PY
    )
    printf 'window%d %s %s\n' "$index" "$(secs "$t_mirror" "$t_jar")" "$(secs "$t_jar" "$t_done")" >>"$work/figures"
    printf 'frames%d %s %s %s %s %s\n' "$index" "$frames" "$percents" "$p50gap" "$maxgap" "$(secs "$tc" "$t_mirror")" \
        >>"$work/figures"
}

: >"$work/figures"
for ((r = 1; r <= runs; r++)); do
    echo "round $r of $runs"
    reference_run
    for i in "${!builds[@]}"; do window_run "$i"; done
done

# Median, min and max of one column (2: tree, 3: jar, 0: their sum) of one row kind.
stats() {
    awk -v kind="$1" -v col="$2" '$1 == kind && $2 != "-" {
        v = (col == 0) ? $2 + $3 : $col; a[n++] = v
    } END {
        if (n == 0) { printf "-"; exit }
        for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
        m = (n % 2) ? a[int(n / 2)] : (a[n / 2 - 1] + a[n / 2]) / 2
        printf "%.2f (%.2f-%.2f)", m, a[0], a[n - 1]
    }' "$work/figures"
}

printf '\n%s\n' "install run, loopback nginx over TLS ($files files, $((tree_bytes / 1048576)) MiB tree; $jar_mib MiB Launcher.jar; ${rtt_ms} ms round trips); $runs round(s): median (min-max) in s"
printf '  %-40s %-20s %-20s %-20s\n' "" "tree" "jar" "total"
for i in "${!builds[@]}"; do
    printf '  %-40s %-20s %-20s %-20s\n' "window of ${builds[$i]#"$root/"}" "$(stats "window$i" 2)" "$(stats "window$i" 3)" \
        "$(stats "window$i" 0)"
done
printf '  %-40s %-20s %-20s %-20s\n' "wget -r -np / curl" "$(stats wget 2)" "$(stats wget 3)" "$(stats wget 0)"
printf '  %-40s %-20s\n' "rclone copy (16 transfers)" "$(stats rclone 2)"
for i in "${!builds[@]}"; do
    awk -v kind="frames$i" -v name="${builds[$i]#"$root/"}" '$1 == kind {
        printf "  %s, last round: %s frames while the bar moved (%s distinct percentages); gap between frames median %s ms, longest %s ms; click (xdotool, with its 60 ms pauses) to the first mirror status %s s\n", name, $2, $3, $4, $5, $6
        } ' "$work/figures" | tail -1
done
