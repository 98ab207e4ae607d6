#!/usr/bin/env bash
# A long run of the real window under a flood of display updates, watching for what
# only shows over minutes: memory that creeps up, file descriptors or threads that pile
# up, and frames that stall.
#
#   bench/window-soak.sh [BUILD_DIR] [SECONDS]   (defaults: build, 600; needs the
#                                                 tarnwhistle-e2e target built there)
#
# tarnwhistle-e2e runs under Xvfb with Mesa's software OpenGL, HOME in a temp dir, with
# TW_E2E_FLOOD_HZ (1000 unless BENCH_FLOOD_HZ says otherwise: a thread handing the UI
# thread alternating status texts and progress fractions through runOnUI) and
# TW_BENCH_FRAME_LOG (a monotonic timestamp per presented frame). Every 10 s it samples
# VmRSS, the thread count and the open fds from /proc. Exits 1 if, after a 10 s warm-up,
# resident memory grew by more than 10 % (and more than the noise floor of
# BENCH_RSS_NOISE_KIB, 2 MiB unless told), or the fds or threads grew, or the app died.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-600}
flood_hz=${BENCH_FLOOD_HZ:-1000}
noise_kib=${BENCH_RSS_NOISE_KIB:-2048}
warmup=10
interval=10

export TW_E2E_BIN="$build/src/app/tarnwhistle-e2e" TW_SOURCE_DIR="$root"
[ -x "$TW_E2E_BIN" ] || { echo "window-soak: build tarnwhistle-e2e in $build first" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt "$warmup" ] ||
    { echo "window-soak: SECONDS must be a whole number above $warmup" >&2; exit 2; }
wait_window="$build/tests/e2e/tw_e2e_wait_window"
[ -x "$wait_window" ] && export TW_E2E_WAIT_WINDOW="$wait_window"
. "$root/tests/e2e/lib.sh"
e2e_init window-soak
E2E_OUT="$E2E_WORK/out"
mkdir -p "$E2E_OUT"
e2e_start_xvfb
frames="$E2E_WORK/frames.log"
samples="$E2E_WORK/samples.txt"

# Started here rather than with e2e_start_app: without TW_E2E_PROBE_FILE the process is
# the release window plus only the flood and the frame log, and the probe's per-frame
# file writes do not blur the figures.
(cd "$E2E_WORK" && exec env HOME="$E2E_HOME" TW_E2E_FLOOD_HZ="$flood_hz" TW_BENCH_FRAME_LOG="$frames" \
    "$TW_E2E_BIN" >"$E2E_WORK/app.out" 2>"$E2E_WORK/app.err") &
pid=$!
E2E_PIDS+=("$pid")
for ((i = 0; i < 600; i++)); do
    [ -s "$frames" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "window-soak: the app exited: $(cat "$E2E_WORK/app.err")" >&2; exit 1; }
    sleep 0.05
done
[ -s "$frames" ] || { echo "window-soak: no frame was drawn" >&2; exit 1; }

sample() {
    local rss threads fds
    rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status") || return 1
    threads=$(awk '/^Threads:/{print $2}' "/proc/$pid/status") || return 1
    fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    printf '%s %s %s %s\n' "$1" "$rss" "$threads" "$fds"
}

echo "window-soak: ${seconds} s, flood ${flood_hz}/s, Xvfb $DISPLAY, LIBGL_ALWAYS_SOFTWARE=1, pid $pid, load $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$(date +%s)
: >"$samples"
elapsed=0
sleep "$warmup"
clk_tck=$(getconf CLK_TCK)
cpu0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
elapsed=$warmup
while :; do
    kill -0 "$pid" 2>/dev/null || { echo "window-soak: the app died after ${elapsed} s: $(cat "$E2E_WORK/app.err")" >&2; exit 1; }
    sample "$elapsed" >>"$samples"
    tail -n1 "$samples" | awk '{printf "  t=%4d s  RSS %7.1f MiB  threads %2d  fds %3d\n", $1, $2 / 1024, $3, $4}'
    [ "$elapsed" -ge "$seconds" ] && break
    # Sleep to the next multiple of the interval on the wall clock, so that slow
    # sampling does not stretch the run.
    next=$((elapsed + interval))
    [ "$next" -gt "$seconds" ] && next=$seconds
    sleep "$((t0 + next - $(date +%s)))" 2>/dev/null || true
    elapsed=$next
done
cpu1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

read -r _ rss0 threads0 fds0 <"$samples"
read -r _ rss1 threads1 fds1 < <(tail -n1 "$samples")
rss_max=$(awk 'BEGIN{m = 0} $2 > m {m = $2} END{print m}' "$samples")
# Frames after the warm-up only: start-up (shader compilation with software GL) is
# slow once and says nothing about the loop.
read -r nframes maxgap over50 p50 p99 < <(python3 - "$frames" "$warmup" <<'PY'
import sys
stamps = [int(l) for l in open(sys.argv[1]) if l.strip()]
stamps = [t for t in stamps if t - stamps[0] >= int(sys.argv[2]) * 1000000]
gaps = sorted((b - a) / 1000 for a, b in zip(stamps, stamps[1:]))
pick = lambda q: gaps[min(len(gaps) - 1, int(q * len(gaps)))] if gaps else 0
print(len(stamps), f"{gaps[-1] if gaps else 0:.1f}", sum(g > 50 for g in gaps), f"{pick(0.5):.1f}", f"{pick(0.99):.1f}")
PY
)
total_frames=$(wc -l <"$frames")
run_s=$((seconds - warmup))

printf '\nwindow soak: %d s (figures from t=%d s on), flood %d/s\n' "$seconds" "$warmup" "$flood_hz"
printf '  RSS      start %.1f MiB, end %.1f MiB, max %.1f MiB (%+.1f %%)\n' \
    "$(echo "$rss0 / 1024" | bc -l)" "$(echo "$rss1 / 1024" | bc -l)" "$(echo "$rss_max / 1024" | bc -l)" \
    "$(echo "($rss1 - $rss0) * 100 / $rss0" | bc -l)"
printf '  fds      start %d, end %d\n' "$fds0" "$fds1"
printf '  threads  start %d, end %d\n' "$threads0" "$threads1"
printf '  frames   %d drawn in all, %d after the warm-up (%.1f/s); gap median %s ms, p99 %s ms, longest %s ms; %d gaps over 50 ms\n' \
    "$total_frames" "$nframes" "$(echo "$nframes / $run_s" | bc -l)" "$p50" "$p99" "$maxgap" "$over50"
printf '  CPU      %.1f %% of one core after the warm-up\n' "$(echo "($cpu1 - $cpu0) * 100 / ($clk_tck * $run_s)" | bc -l)"
printf '  load     %s at the end\n' "$load_end"

status=0
grown=$((rss1 - rss0))
if [ "$grown" -gt "$noise_kib" ] && [ $((grown * 10)) -gt "$rss0" ]; then
    echo "window-soak: FAIL: resident memory grew by $((grown / 1024)) MiB (more than 10 %)" >&2
    status=1
fi
[ "$fds1" -le "$fds0" ] || { echo "window-soak: FAIL: open fds grew from $fds0 to $fds1" >&2; status=1; }
[ "$threads1" -le "$threads0" ] || { echo "window-soak: FAIL: threads grew from $threads0 to $threads1" >&2; status=1; }
# The flood changes the picture all the time: a loop that drew nothing had stalled.
[ "$nframes" -gt 0 ] || { echo "window-soak: FAIL: no frame drawn after the warm-up" >&2; status=1; }
exit "$status"
