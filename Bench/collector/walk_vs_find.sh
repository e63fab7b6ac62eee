#!/usr/bin/env bash
# Walks generated trees of 10,000 and 40,000 files with the collector's folder walker and lists
# them with find DIR -type f; prints "ratio N: X" (walker time / find time, best of five runs each)
# for each size. Linear growth keeps the 40,000 ratio near the 10,000 one.
# Usage: walk_vs_find.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
build="${1:-build-release}"
bin="$build/Bench/collector/bench_collector_walk"
if [ ! -x "$bin" ]; then
    echo "walk_vs_find: $bin is not built" >&2
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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

for n in 10000 40000; do
    tree="$work/tree$n"
    "$bin" --make "$tree" "$n" || exit 0
    found=$("$bin" "$tree")
    listed=$(find "$tree" -type f | wc -l)
    ours=$(best_ns "$bin" "$tree")
    theirs=$(best_ns find "$tree" -type f)
    echo "files $n: walker $found, find $listed; walker $((ours / 1000)) us, find $((theirs / 1000)) us"
    awk -v n="$n" -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio %d: %.2f\n", n, a / b }'
done
exit 0
