#!/usr/bin/env bash
# A whole collection run against the zip tool: a generated tree of N text files of 4 KiB (N =
# 5,000 and 20,000) below the fixture's applications root, collected by `vellicor -s 100000000000`
# (no size pressure) and packed by `zip -r -q` of the same tree. Prints "ratio N: X" (collector
# time / zip time, best of three runs each) for each size; the run's walk, classification, report
# and archive all count on the collector's side.
# Usage: collect_vs_zip.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
build="${1:-build-release}"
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

# N files of 4,096 bytes of text lines, 500 to a folder.
make_tree() {
    awk -v root="$1" -v n="$2" 'BEGIN {
        for (i = 0; i < n; i++) {
            if (i % 500 == 0) {
                folder = sprintf("%s/part%03d", root, i / 500)
                system("mkdir -p \"" folder "\"")
            }
            file = sprintf("%s/file%05d.log", folder, i)
            text = ""
            for (line = 0; length(text) < 4096; line++)
                text = text sprintf("%05d %03d frame rendered in %d ms without errors\n", i, line, (i * 7 + line) % 97)
            printf "%s", substr(text, 1, 4096) > file
            close(file)
        }
    }'
}

best_ns() {
    local best=0 start end elapsed
    for _ in 1 2 3; do
        "$cleanup" 2>/dev/null
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        elapsed=$((end - start))
        if [ "$best" -eq 0 ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
    done
    echo "$best"
}

for n in 5000 20000; do
    dir="$work/fixture$n"
    "$fixture" "$dir" >"$work/env$n" || exit 0
    tree="$dir/root/Applications/Astravex II/Logs/bench"
    make_tree "$tree" "$n"
    mapfile -t environment <"$work/env$n"
    run_collector() {
        env -u DISPLAY -u WAYLAND_DISPLAY "${environment[@]}" "$collector" -s 100000000000
    }
    run_zip() { (cd "$tree/.." && zip -r -q "$work/zip$n.zip" bench); }
    clean_collector() { rm -f "$dir"/home/Desktop/KestraveLogs-*.zip; }
    clean_zip() { rm -f "$work/zip$n.zip"; }

    cleanup=clean_collector
    ours=$(best_ns run_collector)
    stored=$(unzip -l "$dir"/home/Desktop/KestraveLogs-*.zip 2>/dev/null | grep -c '/bench/part')
    cleanup=clean_zip
    theirs=$(best_ns run_zip)
    echo "files $n: collector stored $stored of them in $((ours / 1000)) us, zip $((theirs / 1000)) us"
    awk -v n="$n" -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio %d: %.2f\n", n, a / b }'
done
exit 0
