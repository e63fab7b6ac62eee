#!/usr/bin/env bash
# Streams a generated 128 MiB file from the tree's loopback_httpd through the streaming layer in
# 1 MiB ReadAt calls (bench_streaming_read) on a fresh partial file, against `curl -s -o FILE URL`;
# then reads it again, all local, against `dd if=PARTIAL of=/dev/null bs=1M count=128`. Five runs
# of each pair, the tools alternating; prints the medians and `ratio <tool/ours>` of the medians
# for each (targets: at least 0.95 streaming, at least 0.8 local). The streamed read is timed as a
# whole process, as curl is; the local read by the driver itself, from InitializeStreaming to the
# layer's shutdown: dd loads no HTTP library, and loading those is no part of reading.
# Usage: streaming_vs_curl.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
build="${1:-build-release}"
bench_name=streaming_vs_curl
server="$build/Tests/loopback_httpd"
driver="$build/Bench/Streaming/bench_streaming_read"
source "$(dirname "$0")/loopback_tools.sh"
require_tools "$server" "$driver" curl dd
file="$work/data.bin"
size=$((128 * 1024 * 1024))
head -c "$size" /dev/urandom >"$file"
start_loopback "$server" "$file"
location="http://127.0.0.1:$port/"

check_read() {
    local received
    received=$(cut -d' ' -f1 "$work/out")
    if [ "$received" != "$size" ]; then
        echo "streaming_vs_curl: read $received bytes of $size" >&2
    fi
}

: >"$work/curl.times"
: >"$work/stream.times"
: >"$work/dd.times"
: >"$work/local.times"
for run in 1 2 3 4 5; do
    folder="$work/run$run"
    mkdir -p "$folder"
    elapsed_ns curl -s -o "$work/curl.bin" "${location}file" >>"$work/curl.times"
    rm -f "$work/curl.bin"
    elapsed_ns "$driver" "$location" "$size" "$folder" >>"$work/stream.times"
    check_read
    elapsed_ns dd if="$folder/data/file" of=/dev/null bs=1M count=128 >>"$work/dd.times"
    elapsed_ns "$driver" "$location" "$size" "$folder" >/dev/null
    check_read
    cut -d' ' -f2 "$work/out" >>"$work/local.times"
    if ! cmp -s -n "$size" "$file" "$folder/data/file"; then
        echo "streaming_vs_curl: the partial file differs from the source" >&2
    fi
    rm -rf "$folder"
done

report() {
    local label="$1" tool="$2" tool_times="$3" ours_times="$4"
    local tool_median ours_median
    tool_median=$(median <"$tool_times")
    ours_median=$(median <"$ours_times")
    echo "$label: $tool median $((tool_median / 1000000)) ms, streaming layer median $((ours_median / 1000000)) ms"
    awk -v a="$tool_median" -v b="$ours_median" 'BEGIN { printf "ratio %.2f\n", a / b }'
}
report "fresh partial file" curl "$work/curl.times" "$work/stream.times"
report "all local" dd "$work/dd.times" "$work/local.times"
exit 0
