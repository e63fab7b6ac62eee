#!/usr/bin/env bash
# A whole collection run against the zip tool: generated trees below the fixture's applications
# root (2,000 log files of 1 to 128 KiB, about 128 MiB; 20,000 log files of 4 KiB), collected by
# `vellicor -s 100000000000` (a cap above the tree) and packed by `zip -r -q -6` of the same tree.
# The collector runs with its archive workers (one per logical processor) and with one worker
# (VELLICOR_ARCHIVE_WORKERS=1: one file after another). The three runs alternate, RUNS times
# (default 5); each line gives the median times and the ratio collector / zip. The run's walk,
# classification, report and archive all count on the collector's side.
# Usage: collect_vs_zip.sh [BUILD_DIR] [RUNS]   (default build-release, 5)
set -uo pipefail
build="${1:-build-release}"
runs="${2:-5}"
collector="$build/src/vellicor"
fixture="$build/Tests/src/Fixture/vellicor-fixture"
for tool in "$collector" "$fixture"; do
    if [ ! -x "$tool" ]; then
        echo "collect_vs_zip: $tool is not built" >&2
        exit 0
    fi
done
if ! command -v zip >/dev/null; then
    echo "collect_vs_zip: zip is not installed" >&2
    exit 0
fi
collector=$(realpath "$collector")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

# N files of log lines, 500 to a folder; sizes from MIN to MAX bytes (fixed pseudo-random draw).
make_tree() {
    awk -v root="$1" -v n="$2" -v min="$3" -v max="$4" 'BEGIN {
        srand(7)
        for (i = 0; i < n; i++) {
            if (i % 500 == 0) {
                folder = sprintf("%s/part%03d", root, i / 500)
                system("mkdir -p \"" folder "\"")
            }
            size = min + int(rand() * (max - min + 1))
            file = sprintf("%s/file%05d.log", folder, i)
            for (line = 0; written[i] < size; line++) {
                text = sprintf("%05d %04d frame %d rendered in %d ms, queue %d, state %s\n", i, line,
                               int(rand() * 100000), int(rand() * 97), int(rand() * 13),
                               (rand() < 0.9) ? "ok" : "late")
                if (written[i] + length(text) > size)
                    text = substr(text, 1, size - written[i])
                printf "%s", text > file
                written[i] += length(text)
            }
            close(file)
        }
    }'
}

# Elapsed nanoseconds of one run of the command.
time_ns() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench() {
    local label="$1" n="$2" min="$3" max="$4"
    local dir="$work/fixture$n"
    "$fixture" "$dir" >"$work/env$n" || return
    local tree="$dir/root/Applications/Astravex II/Logs/bench"
    make_tree "$tree" "$n" "$min" "$max"
    mapfile -t environment <"$work/env$n"
    run_collector() {
        rm -f "$dir"/home/Desktop/KestraveLogs-*.zip
        env -u DISPLAY -u WAYLAND_DISPLAY "${environment[@]}" "$collector" -s 100000000000
    }
    run_collector_one() { VELLICOR_ARCHIVE_WORKERS=1 run_collector; }
    run_zip() {
        rm -f "$work/zip$n.zip"
        (cd "$tree/.." && zip -r -q -6 "$work/zip$n.zip" bench)
    }
    : >"$work/ours" >"$work/one" >"$work/theirs"
    for _ in $(seq "$runs"); do
        time_ns run_collector >>"$work/ours"
        time_ns run_zip >>"$work/theirs"
        time_ns run_collector_one >>"$work/one"
    done
    local stored ours one theirs
    stored=$(unzip -l "$dir"/home/Desktop/KestraveLogs-*.zip 2>/dev/null | grep -c '/bench/part')
    ours=$(median <"$work/ours")
    one=$(median <"$work/one")
    theirs=$(median <"$work/theirs")
    echo "$label: collector stored $stored of $n files; medians of $runs alternating runs:" \
        "collector $((ours / 1000)) us ($cores workers), $((one / 1000)) us (1 worker)," \
        "zip -6 $((theirs / 1000)) us"
    awk -v l="$label" -v a="$ours" -v o="$one" -v b="$theirs" -v c="$cores" 'BEGIN {
        printf "ratio %s, %d workers on %d cores: %.2f\n", l, c, c, a / b
        printf "ratio %s, 1 worker: %.2f\n", l, o / b
    }'
    rm -rf "$dir"
}

bench "2000 files of 1-128 KiB" 2000 1024 131072
bench "20000 files of 4 KiB" 20000 4096 4096
exit 0
