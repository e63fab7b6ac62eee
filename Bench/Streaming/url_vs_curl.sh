#!/usr/bin/env bash
# Downloads a generated 256 MiB file from the tree's loopback_httpd, once with a Content-Length
# and once chunked, with the HTTP client's blocking Get into a RawBuffer (bench_streaming_get,
# which holds the body in memory) and with `curl -s -o FILE` into a file on tmpfs (/dev/shm: the
# body kept in memory as well, the same work), and with `curl -s -o /dev/null` (the body dropped:
# the floor no client that keeps the body reaches). Five runs of each, the three alternating;
# prints the median and best times and `ratio <curl into tmpfs / ours>` of the medians for each
# form (target at least 1.0), the /dev/null ratio beside it.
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
shm=$(mktemp -d /dev/shm/url_vs_curl.XXXXXX) || exit 1
trap 'rm -rf "$shm"; loopback_cleanup' EXIT

start_loopback "$server" "$file"
# The median and best of one side's times, in ms.
ms() { echo "$(($(median <"$work/$1.times") / 1000000)) ms (best $(($(best <"$work/$1.times") / 1000000)))"; }

for form in file chunked; do
    url="http://127.0.0.1:$port/$form"
    : >"$work/shm.times"
    : >"$work/null.times"
    : >"$work/ours.times"
    for _ in 1 2 3 4 5; do
        rm -f "$shm/body"
        elapsed_ns curl -s -o "$shm/body" "$url" >>"$work/shm.times"
        received=$(stat -c %s "$shm/body" 2>/dev/null)
        rm -f "$shm/body"
        if [ "$received" != "$size" ]; then
            echo "url_vs_curl: $form: curl wrote $received bytes of $size" >&2
        fi
        elapsed_ns "$driver" "$url" >>"$work/ours.times"
        received=$(cat "$work/out")
        if [ "$received" != "$size" ]; then
            echo "url_vs_curl: $form: received $received bytes of $size" >&2
        fi
        elapsed_ns curl -s -o /dev/null "$url" >>"$work/null.times"
    done
    shm_median=$(median <"$work/shm.times")
    null_median=$(median <"$work/null.times")
    ours_median=$(median <"$work/ours.times")
    label=$([ "$form" = file ] && echo "content-length" || echo "chunked")
    echo "$label: curl into tmpfs median $(ms shm), Get median $(ms ours), curl into /dev/null median $(ms null)"
    awk -v a="$shm_median" -v n="$null_median" -v b="$ours_median" -v l="$label" \
        'BEGIN { printf "ratio %s %.2f (against /dev/null %.2f)\n", l, a / b, n / b }'
done
exit 0
