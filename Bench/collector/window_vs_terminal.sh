#!/usr/bin/env bash
# A verbose run in the window against the same run in the terminal: a fixture tree with FILES
# small log files (default 200,000; one verbose line each) collected by `vellicor -v`, in the
# terminal with both streams into a file, and in the window under an Xvfb and a headless weston
# of this script's own. The window's time is the time until the run is over (its archive
# written, its report removed: the window then stays open and is ended); the terminal's is the
# process's. The runs alternate, RUNS times (default 3); each line gives the medians, the ratio
# window / terminal, the goal (1.5 times the terminal's time plus 1 s) and the window process's
# largest resident size.
# Usage: window_vs_terminal.sh [BUILD_DIR] [RUNS] [FILES]   (default build-release, 3, 200000)
set -uo pipefail
bench_name=window_vs_terminal
source "$(dirname "$0")/collector_tools.sh"
runs="${2:-3}"
files="${3:-200000}"
for tool in Xvfb weston; do
    if ! command -v "$tool" >/dev/null; then
        echo "$bench_name: $tool is not installed" >&2
        exit 0
    fi
done
work=$(mktemp -d)
xpid=""
wpid=""
cleanup() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
    [ -n "$wpid" ] && kill "$wpid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$fixture" "$work/tree" >"$work/env" || exit 1
mapfile -t environment <"$work/env"
desktop="$work/tree/home/Desktop"
awk -v root="$work/tree/root/Applications/Astravex II/Logs/bench" -v n="$files" 'BEGIN {
    for (i = 0; i < n; i++) {
        if (i % 1000 == 0) {
            folder = sprintf("%s/part%03d", root, i / 1000)
            system("mkdir -p \"" folder "\"")
        }
        file = sprintf("%s/file%06d.log", folder, i)
        printf "%06d\n", i > file
        close(file)
    }
}'

# The display servers: an X display number Xvfb picks itself, a weston socket in a runtime
# folder of this script's own.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
runtime="$work/runtime"
mkdir -m 700 "$runtime"
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --no-config --idle-time=0 \
    --socket=bench >"$work/weston.log" 2>&1 &
wpid=$!
for _ in $(seq 200); do
    [ -s "$work/display" ] && [ -S "$runtime/bench" ] && break
    sleep 0.05
done
display=":$(head -1 "$work/display")"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

clear_desktop() { rm -rf "$desktop"; mkdir -p "$desktop"; }

run_terminal() {
    clear_desktop
    local start end
    start=$(now_ns)
    # GNU time, where it is installed, tells the run's largest resident size.
    local measure=()
    [ -x /usr/bin/time ] && measure=(/usr/bin/time -a -o "$work/terminal.kib" -f %M)
    env -u DISPLAY -u WAYLAND_DISPLAY "${environment[@]}" "${measure[@]}" "$collector" -v \
        -s 100000000000 >"$work/terminal.txt" 2>&1
    end=$(now_ns)
    echo $((end - start)) >>"$work/terminal.ns"
}

# The run is over once the archive is there and the report has gone.
run_over() {
    compgen -G "$desktop/KestraveLogs-*.zip" >/dev/null && ! compgen -G "$desktop/System-*" >/dev/null
}

# $1: the label; the rest: the environment of the display.
run_window() {
    local label="$1"
    shift
    clear_desktop
    local start end pid peak
    start=$(now_ns)
    env -u DISPLAY -u WAYLAND_DISPLAY "${environment[@]}" NO_AT_BRIDGE=1 "$@" "$collector" -v \
        -s 100000000000 >/dev/null 2>&1 &
    pid=$!
    until run_over; do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "$bench_name: the $label run ended early" >&2
            break
        fi
        sleep 0.01
    done
    end=$(now_ns)
    # The window has caught up with the run: its largest resident size by then.
    sleep 1
    peak=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    echo $((end - start)) >>"$work/$label.ns"
    echo "${peak:-0}" >>"$work/$label.kib"
}

for _ in $(seq "$runs"); do
    run_terminal
    run_window x11 DISPLAY="$display" GDK_BACKEND=x11
    run_terminal
    run_window wayland XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=bench
done
terminal=$(median <"$work/terminal.ns")
lines=$(wc -l <"$work/terminal.txt")
terminal_peak=$(sort -n "$work/terminal.kib" 2>/dev/null | tail -1)
echo "$bench_name: $files files, $lines lines of output; terminal $(awk -v t="$terminal" \
    -v p="${terminal_peak:-0}" 'BEGIN { printf "%.2f s, largest resident %.0f MiB", t / 1e9, p / 1024 }')"
for label in x11 wayland; do
    window=$(median <"$work/$label.ns")
    peak=$(sort -n "$work/$label.kib" | tail -1)
    awk -v l="$label" -v w="$window" -v t="$terminal" -v p="$peak" 'BEGIN {
        printf "  %-8s %.2f s, %.2fx the terminal, goal %.2f s (%s), largest resident %.0f MiB\n",
               l, w / 1e9, w / t, (1.5 * t + 1e9) / 1e9, (w <= 1.5 * t + 1e9) ? "met" : "missed",
               p / 1024
    }'
done
