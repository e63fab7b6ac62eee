#!/usr/bin/env bash
# Classifies 10,000 generated paths with the collector's fifteen patterns (six exclusions, nine
# claims) and does the same with grep -Eicx over the patterns written as POSIX extended
# expressions; prints the time ratio (collector / grep, best of five runs each).
# Usage: classify_vs_grep.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
build="${1:-build-release}"
bin="$build/Bench/collector/bench_collector_classify"
if [ ! -x "$bin" ]; then
    echo "classify_vs_grep: $bin is not built" >&2
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --write "$work/paths.txt" "$work/patterns.txt" || exit 0

best_ns() {
    local best=0 start end elapsed
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N)
        "$@" >/dev/null
        end=$(date +%s%N)
        elapsed=$((end - start))
        if [ "$best" -eq 0 ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
    done
    echo "$best"
}

ours_count=$("$bin" --classify "$work/paths.txt")
grep_count=$(grep -Eicx -f "$work/patterns.txt" "$work/paths.txt")
ours=$(best_ns "$bin" --classify "$work/paths.txt")
theirs=$(best_ns grep -Eicx -f "$work/patterns.txt" "$work/paths.txt")
echo "paths matched: collector $ours_count, grep $grep_count"
echo "collector: $((ours / 1000)) us, grep: $((theirs / 1000)) us"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.2f\n", a / b }'
exit 0
