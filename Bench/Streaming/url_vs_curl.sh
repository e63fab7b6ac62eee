#!/usr/bin/env bash
# Downloads a generated 256 MiB file from the tree's loopback_httpd, once with a Content-Length
# and once chunked, with `curl -s -o /dev/null` and with the HTTP client's blocking Get into a
# RawBuffer (bench_streaming_get). Five runs of each, the two tools alternating; prints the
# median and best times and `ratio <curl/ours>` of the medians for each form (target at least
# 0.8: both run on libcurl, ours also holds the body in memory).
# Usage: url_vs_curl.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
build="${1:-build-release}"
server="$build/Tests/loopback_httpd"
driver="$build/Bench/Streaming/bench_streaming_get"
bench_name=url_vs_curl
source "$(dirname "$0")/loopback_tools.sh"
require_tools "$server" "$driver" curl
file="$work/data.bin"
size=$((256 * 1024 * 1024))
head -c "$size" /dev/urandom >"$file"

start_loopback "$server" "$file"

for form in file chunked; do
    url="http://127.0.0.1:$port/$form"
    : >"$work/curl.times"
    : >"$work/ours.times"
    for _ in 1 2 3 4 5; do
        elapsed_ns curl -s -o /dev/null "$url" >>"$work/curl.times"
        elapsed_ns "$driver" "$url" >>"$work/ours.times"
        received=$(cat "$work/out")
        if [ "$received" != "$size" ]; then
            echo "url_vs_curl: $form: received $received bytes of $size" >&2
        fi
    done
    curl_median=$(median <"$work/curl.times")
    ours_median=$(median <"$work/ours.times")
    label=$([ "$form" = file ] && echo "content-length" || echo "chunked")
    echo "$label: curl median $((curl_median / 1000000)) ms (best $(($(best <"$work/curl.times") / 1000000))), Get median $((ours_median / 1000000)) ms (best $(($(best <"$work/ours.times") / 1000000)))"
    awk -v a="$curl_median" -v b="$ours_median" -v l="$label" \
        'BEGIN { printf "ratio %s %.2f\n", l, a / b }'
done
exit 0
