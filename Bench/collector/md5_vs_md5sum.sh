#!/usr/bin/env bash
# Digests a generated 256 MiB file with the collector's file MD5 and with md5sum (best of three
# runs each, after one warm-up read that brings the file into the page cache), checks that the
# digests agree and prints the time ratio (collector / md5sum; target at most 1.5).
# Usage: md5_vs_md5sum.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
build="${1:-build-release}"
bin="$build/Bench/collector/bench_collector_md5"
if [ ! -x "$bin" ]; then
    echo "md5_vs_md5sum: $bin is not built" >&2
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null

best_ns() {
    local best=0 start end elapsed
    for _ in 1 2 3; do
        start=$(date +%s%N)
        "$@" >"$work/out.txt"
        end=$(date +%s%N)
        elapsed=$((end - start))
        if [ "$best" -eq 0 ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
    done
    echo "$best"
}

ours=$(best_ns "$bin" "$file")
ours_digest=$(tr 'A-F' 'a-f' <"$work/out.txt")
theirs=$(best_ns md5sum "$file")
theirs_digest=$(cut -d' ' -f1 <"$work/out.txt")
if [ "$ours_digest" != "$theirs_digest" ]; then
    echo "md5_vs_md5sum: digests differ: $ours_digest vs $theirs_digest"
fi
echo "256 MiB: GetFileMD5 $((ours / 1000000)) ms, md5sum $((theirs / 1000000)) ms"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.2f\n", a / b }'
exit 0
