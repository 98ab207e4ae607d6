#!/usr/bin/env bash
# The window's costs under Xvfb with Mesa's software OpenGL, side by side with
# `zenity --info` (GTK) on the same X server:
#   - start-up: from exec to the window being mapped on screen, and for tarnwhistle also
#     to its first presented frame, with the phases on the way (process start, context
#     made, assets decoded, first frame): tarnwhistle-e2e prints each when
#     TW_BENCH_FIRST_FRAME is set (tests/e2e/probe/bench_clocks.cpp);
#   - CPU while idle for 10 s, from /proc/PID/stat;
#   - peak resident memory (VmHWM), and how much of it is Mesa's libLLVM.
# Every start is the player's first: a session bus of the bench's own runs (nothing
# started by it on demand), so tarnwhistle claims its name there as on a desktop, and
# each start ends before the next.
# Not a test: it asserts nothing and prints figures.
#
#   [BENCH_XFT_DPI=192] bench/window.sh [BUILD_DIR]     (default: build; needs tarnwhistle-e2e and
#                                    tw_e2e_wait_window built there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${BENCH_RUNS:-5}
idle_seconds=${BENCH_IDLE_SECONDS:-10}
idle_runs=${BENCH_IDLE_RUNS:-3}

if ! command -v zenity >/dev/null; then
    echo "bench: installing zenity for the comparison" >&2
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends zenity >/dev/null
fi

export TW_E2E_BIN="$build/src/app/tarnwhistle-e2e" TW_SOURCE_DIR="$root"
wait_window="$build/tests/e2e/tw_e2e_wait_window"
[ -x "$TW_E2E_BIN" ] && [ -x "$wait_window" ] ||
    { echo "bench: build tarnwhistle-e2e and tw_e2e_wait_window in $build first" >&2; exit 2; }
. "$root/tests/e2e/lib.sh"
e2e_init bench-window
E2E_OUT="$E2E_WORK/out"
mkdir -p "$E2E_OUT"
# BENCH_XFT_DPI=192: the start-up at content scale 2 (on a screen large enough for it),
# where the background's full-size level is drawn from the first frame.
if [ -n "${BENCH_XFT_DPI:-}" ]; then
    e2e_start_xvfb 1920x1080
    xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t%s\n' "$BENCH_XFT_DPI")"
else
    e2e_start_xvfb
fi
e2e_start_session_bus
clk_tck=$(getconf CLK_TCK)

now() { date +%s.%N; }

# Seconds from $1 (a timestamp) until a window named exactly $2 is mapped. The waiter
# listens for map events, so it takes no CPU from the program being timed.
wait_mapped() {
    local start="$1" name="$2" seen
    seen=$("$wait_window" "$name" 60 | cut -d' ' -f2) || { echo "bench: no window '$name'" >&2; exit 1; }
    echo "$seen - $start" | bc -l
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss_kib() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
llvm_rss_kib() {
    awk '/^[0-9a-f]+-/{name=$6} /^Rss:/{if (name ~ /libLLVM/) s += $2} END{print s + 0}' "/proc/$1/smaps"
}


# One start of a program: prints "mapped_s first_frame_s cpu_ticks" (CPU used up to
# then: a figure less at the mercy of a busy machine than the wall-clock times); leaves
# the pid in $pid, so call it without a command substitution.
start_one() {
    local kind="$1" start
    start=$(now)
    if [ "$kind" = tarnwhistle ]; then
        HOME="$E2E_HOME" TW_BENCH_FIRST_FRAME=1 "$TW_E2E_BIN" 2>"$E2E_WORK/app.err" &
        pid=$!
        local mapped
        mapped=$(wait_mapped "$start" 'Velmoran Tarnwhistle')
        while ! grep -q '^phase first-frame ' "$E2E_WORK/app.err"; do sleep 0.005; done
        local frame
        frame=$(sed -n 's/^first-frame //p' "$E2E_WORK/app.err")
        # "name seconds-since-exec process-CPU-seconds" per phase, for the table.
        awk -v s="$start" '/^phase /{printf "%s %.6f %s\n", $2, $3 - s, $4}' "$E2E_WORK/app.err" >>"$E2E_WORK/phases"
        echo "$mapped $(echo "$frame - $start" | bc -l) $(cpu_ticks "$pid")"
    else
        zenity --info --title="Bench Zenity" --text="Ready to install" 2>/dev/null &
        pid=$!
        echo "$(wait_mapped "$start" 'Bench Zenity') - $(cpu_ticks "$pid")"
    fi
}

stop_one() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# "median (min-max)" of the numbers on standard input, with printf format $1.
spread() {
    sort -n | awk -v f="$1" '{a[NR]=$1} END{m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2;
        printf f " (" f "-" f ")", m, a[1], a[NR]}'
}

report() {
    local kind="$1" i mapped=() frames=() cpus=() a b c
    for ((i = 0; i < runs; i++)); do
        start_one "$kind" >"$E2E_WORK/line"
        read -r a b c <"$E2E_WORK/line"
        mapped+=("$a")
        frames+=("$b")
        cpus+=("$(echo "$c / $clk_tck" | bc -l)")
        stop_one "$pid"
        sleep 0.3
    done
    cp "$E2E_WORK/phases" "$E2E_WORK/phases.timed"  # the timed starts only
    local m f=- startcpu
    m=$(printf '%s\n' "${mapped[@]}" | spread %.3f)
    startcpu=$(printf '%s\n' "${cpus[@]}" | spread %.2f)
    [ "$kind" = tarnwhistle ] && f=$(printf '%s\n' "${frames[@]}" | spread %.3f)

    local idle=() peaks=() rsss=() llvms=() t0 t1
    for ((i = 0; i < idle_runs; i++)); do
        start_one "$kind" >"$E2E_WORK/line"
        sleep 2  # let start-up work settle
        t0=$(cpu_ticks "$pid")
        sleep "$idle_seconds"
        t1=$(cpu_ticks "$pid")
        idle+=("$(echo "($t1 - $t0) * 100 / ($clk_tck * $idle_seconds)" | bc -l)")
        peaks+=("$(echo "$(peak_rss_kib "$pid") / 1024" | bc -l)")
        rsss+=("$(echo "$(rss_kib "$pid") / 1024" | bc -l)")
        llvms+=("$(echo "$(llvm_rss_kib "$pid") / 1024" | bc -l)")
        stop_one "$pid"
    done
    printf '%-12s start-up to mapped %s s, to first frame %s s, CPU %s s\n' "$kind" "$m" "$f" "$startcpu"
    printf '%-12s idle CPU %s %% | peak RSS %s MiB, idle RSS %s MiB, of it libLLVM %s MiB\n' "" \
        "$(printf '%s\n' "${idle[@]}" | spread %.2f)" "$(printf '%s\n' "${peaks[@]}" | spread %.1f)" \
        "$(printf '%s\n' "${rsss[@]}" | spread %.1f)" "$(printf '%s\n' "${llvms[@]}" | spread %.1f)"
    if [ "$kind" = tarnwhistle ]; then
        # Where the time goes: each phase's time since exec and the CPU used by then.
        python3 - "$E2E_WORK/phases.timed" <<'PY'
import statistics, sys
runs = {}
order = []
for line in open(sys.argv[1]):
    name, wall, cpu = line.split()
    if name not in runs:
        runs[name] = ([], [])
        order.append(name)
    runs[name][0].append(float(wall))
    runs[name][1].append(float(cpu))
print("  phase          since exec, s: median [min-max]   process CPU by then, s: median [min-max]")
for name in order:
    w, c = runs[name]
    print(f"  {name:<14} {statistics.median(w):7.3f} [{min(w):.3f}-{max(w):.3f}]"
          f"            {statistics.median(c):6.3f} [{min(c):.3f}-{max(c):.3f}]")
PY
    fi
}

echo "bench: median (min-max) of $runs starts each, and of $idle_runs times ${idle_seconds} s idle, Xvfb $DISPLAY, LIBGL_ALWAYS_SOFTWARE=1, load $(cut -d' ' -f1-3 /proc/loadavg)"
# The floor any OpenGL program pays here: glxinfo creating one software context.
glx_s=() glx_cpu=() glx_kib=()
for ((i = 0; i < runs; i++)); do
    glx=$( { /usr/bin/time -f '%e %U %S %M' glxinfo -B >/dev/null; } 2>&1 | tail -n1)
    read -r a u s k <<<"$glx"
    glx_s+=("$a") glx_cpu+=("$(echo "$u + $s" | bc -l)") glx_kib+=("$k")
done
printf '%-12s create a GL context and exit %s s, CPU %s s, peak RSS %s MiB (median [min-max])\n' glxinfo \
    "$(printf '%s\n' "${glx_s[@]}" | spread %.2f)" "$(printf '%s\n' "${glx_cpu[@]}" | spread %.2f)" \
    "$(printf '%s\n' "${glx_kib[@]}" | awk '{print $1 / 1024}' | spread %.1f)"
: >"$E2E_WORK/phases"
report tarnwhistle
report zenity
echo "bench: load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
