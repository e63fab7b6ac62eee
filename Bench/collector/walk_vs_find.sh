#!/usr/bin/env bash
# Walks generated trees of 10,000 and 40,000 files with the collector's folder walker and lists
# them with find DIR -type f; prints "ratio N: X" (walker time / find time, medians of five
# alternating runs) for each size, and "ratio with sizes N: X" for the walk that also reads every
# file's size and time, as a collection run does (against find DIR -type f -printf '%s %T@\n',
# which reads them too, and against plain find). Linear growth keeps the 40,000 ratios near the
# 10,000 ones.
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

# median_pair A_CMD... -- B_CMD...: runs A and B alternately five times each and prints the
# median nanoseconds of A and of B.
median_pair() {
    local a=() b=() i start end
    for i in "$@"; do [ "$i" = "--" ] && break; a+=("$i"); done
    b=("${@:$((${#a[@]} + 2))}")
    local timesA=() timesB=()
    for _ in 1 2 3 4 5; do
        start=$(date +%s%N); "${a[@]}" >/dev/null; end=$(date +%s%N); timesA+=($((end - start)))
        start=$(date +%s%N); "${b[@]}" >/dev/null; end=$(date +%s%N); timesB+=($((end - start)))
    done
    printf '%s\n' "${timesA[@]}" | sort -n | sed -n 3p
    printf '%s\n' "${timesB[@]}" | sort -n | sed -n 3p
}

for n in 10000 40000; do
    tree="$work/tree$n"
    "$bin" --make "$tree" "$n" || exit 0
    found=$("$bin" "$tree")
    listed=$(find "$tree" -type f | wc -l)
    { read -r ours; read -r theirs; } < <(median_pair "$bin" "$tree" -- find "$tree" -type f)
    echo "files $n: walker $found, find $listed; walker $((ours / 1000)) us, find $((theirs / 1000)) us"
    awk -v n="$n" -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio %d: %.2f\n", n, a / b }'
    { read -r sized; read -r printed; } < <(median_pair "$bin" --sizes "$tree" -- \
        find "$tree" -type f -printf '%s %T@\n')
    echo "files $n with sizes: walker $((sized / 1000)) us, find -printf $((printed / 1000)) us"
    awk -v n="$n" -v a="$sized" -v b="$printed" -v c="$theirs" 'BEGIN {
        printf "ratio with sizes %d: %.2f (against plain find %.2f)\n", n, a / b, a / c }'
done
exit 0
