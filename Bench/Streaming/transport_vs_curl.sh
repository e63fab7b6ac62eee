#!/usr/bin/env bash
# Copies a generated 64 MiB file stored with md5size 16384 and splitsize 4 MiB (16 pieces of
# blocks followed by their digests) from the tree's loopback_httpd: once with the transport's
# DispatchByScheme in 1 MiB ranges, which checks and strips every block's digest
# (bench_streaming_transport), and once with `curl -s` of each piece piped to `md5sum`. The copy
# is checked against the source once before the timing. Five runs of each, the two alternating;
# prints the median and best times and `ratio <curl+md5sum / ours>` of the medians (target at
# least 0.6).
# Usage: transport_vs_curl.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
bench_name=transport_vs_curl
build="${1:-build-release}"
server="$build/Tests/loopback_httpd"
driver="$build/Bench/Streaming/bench_streaming_transport"
source "$(dirname "$0")/loopback_tools.sh"
require_tools "$server" "$driver" curl md5sum
source="$work/data.bin"
size=$((64 * 1024 * 1024))
head -c "$size" /dev/urandom >"$source"
mkdir "$work/pieces"
pieces=$("$driver" store "$source" "$work/pieces" data.bin)
if [ -z "$pieces" ]; then
    echo "$bench_name: the stored form was not written" >&2
    exit 1
fi

start_loopback "$server" "$work/pieces"
base="http://127.0.0.1:$port/"

if [ "$("$driver" fetch "$base" data.bin "$size" "$source")" != "$size" ]; then
    echo "$bench_name: the transport did not copy the file back" >&2
    exit 1
fi

curl_pieces() {
    local n
    for ((n = 0; n < pieces; ++n)); do
        curl -s "${base}data.bin.$n" | md5sum || return 1
    done
}

: >"$work/curl.times"
: >"$work/ours.times"
for _ in 1 2 3 4 5; do
    elapsed_ns curl_pieces >>"$work/curl.times"
    elapsed_ns "$driver" fetch "$base" data.bin "$size" >>"$work/ours.times"
done
curl_median=$(median <"$work/curl.times")
ours_median=$(median <"$work/ours.times")
echo "curl+md5sum median $((curl_median / 1000000)) ms (best $(($(best <"$work/curl.times") / 1000000))), DispatchByScheme median $((ours_median / 1000000)) ms (best $(($(best <"$work/ours.times") / 1000000)))"
awk -v a="$curl_median" -v b="$ours_median" 'BEGIN { printf "ratio %.2f\n", a / b }'
exit 0
