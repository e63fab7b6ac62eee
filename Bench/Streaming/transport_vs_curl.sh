#!/usr/bin/env bash
# Copies a generated 64 MiB file stored with md5size 16384 and splitsize 4 MiB (16 pieces of
# blocks followed by their digests) from the tree's loopback_httpd, both sides asking the same 64
# ranges (1 MiB of data each, with its digests) on one keep-alive connection and checking every
# block's digest: the transport's DispatchByScheme in 1 MiB ranges, which checks and strips the
# digests (bench_streaming_transport fetch, each range into the same 1 MiB buffer), and one `curl -s -K CONFIG` process with the ranges
# the transport asks (bench_streaming_transport plan) as url/range/next entries, its output piped
# to stored_blocks_check.py (MD5 of each block against the digest stored after it). The same curl
# process into /dev/null (the ranges received, nothing checked or kept) is the wire's speed. Both
# copies are checked once before the timing: ours against the source, curl's by the checker. Five
# runs of each of the three, alternating; prints the median and best times, the slowest of the
# server's answers to one curl run into /dev/null (its latency per range), and two ratios of the
# medians: `ratio wire <curl into /dev/null / ours>` (target at least 0.8) and
# `ratio check <curl+check / ours>` (target at least 3).
# Usage: transport_vs_curl.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
bench_name=transport_vs_curl
build="${1:-build-release}"
server="$build/Tests/loopback_httpd"
driver="$build/Bench/Streaming/bench_streaming_transport"
checker="$(dirname "$0")/stored_blocks_check.py"
source "$(dirname "$0")/loopback_tools.sh"
require_tools "$server" "$driver" curl python3
md5size=16384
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

# One entry per request: its URL, its range, and a line on standard error with the time the
# answer took, the connections it opened and its status.
"$driver" plan data.bin "$size" | awk -v base="$base" '
    NR > 1 { print "next" }
    {
        printf "url = \"%s%s\"\nrange = \"%s-%s\"\n", base, $1, $2, $3
        print "write-out = \"%{stderr}%{time_total} %{num_connects} %{http_code}\\n\""
    }' >"$work/curl.config"
requests=$(grep -c '^url' "$work/curl.config")

curl_blocks() {
    curl -s -K "$work/curl.config" 2>/dev/null | python3 "$checker" "$md5size"
}
curl_null() {
    curl -s -K "$work/curl.config" >/dev/null 2>&1
}
if [ "$(curl_blocks)" != "$size" ]; then
    echo "$bench_name: curl's copy did not pass the check" >&2
    exit 1
fi
# The server's answers alone, without the checker behind curl: all 206, on one connection.
curl -s -K "$work/curl.config" >/dev/null 2>"$work/curl.answers"
connections=$(awk '{ c += $2 } END { print c }' "$work/curl.answers")
if [ "$(awk '$3 != 206' "$work/curl.answers" | wc -l)" != 0 ] || [ "$connections" != 1 ]; then
    echo "$bench_name: curl's $requests answers were not all 206 on one connection" >&2
    exit 1
fi
slowest=$(awk '$1 > m { m = $1 } END { printf "%.1f", m * 1000 }' "$work/curl.answers")

: >"$work/curl.times"
: >"$work/null.times"
: >"$work/ours.times"
for _ in 1 2 3 4 5; do
    elapsed_ns curl_blocks >>"$work/curl.times"
    [ "$(cat "$work/out")" = "$size" ] || echo "$bench_name: curl's copy did not pass the check" >&2
    elapsed_ns "$driver" fetch "$base" data.bin "$size" >>"$work/ours.times"
    [ "$(cat "$work/out")" = "$size" ] || echo "$bench_name: the transport's copy failed" >&2
    elapsed_ns curl_null >>"$work/null.times"
done
ms() { echo "$(($(median <"$work/$1.times") / 1000000)) ms (best $(($(best <"$work/$1.times") / 1000000)))"; }
echo "$requests ranges on one connection: curl into /dev/null median $(ms null) (its slowest answer took $slowest ms), curl+check median $(ms curl), DispatchByScheme median $(ms ours)"
awk -v n="$(median <"$work/null.times")" -v c="$(median <"$work/curl.times")" \
    -v b="$(median <"$work/ours.times")" \
    'BEGIN { printf "ratio wire %.2f\nratio check %.2f\n", n / b, c / b }'
exit 0
