#!/usr/bin/env bash
# Two measures of the streaming layer's fetches (bench_streaming_read against the tree's
# loopback_httpd), five runs of each, on fresh partial files:
# - Requests per chunk: a generated 40 MiB file read front to back in ReadAt calls of 4 KiB,
#   100,003 bytes, 1 MiB and 3 MiB; the GET requests the server logged for each run, divided by
#   the file's chunk count (16 KiB chunks), and the bytes the requests asked for over the file's
#   size. Each chunk is fetched once when the bytes asked equal the file (1.00); the target is at
#   most 1.02 requests per chunk. Prints the median and the worst run of each block size.
# - Four streams against one: four generated 16 MiB files from a server that delays every answer
#   by 20 ms, read in 1 MiB calls by four threads at once (one file each) and by one thread (the
#   four files one after another), the two alternating; prints both medians and `ratio
#   <one thread / four threads>` of the medians (target: at least 3).
# Usage: streaming_fetches.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
build="${1:-build-release}"
bench_name=streaming_fetches
server="$build/Tests/loopback_httpd"
driver="$build/Bench/Streaming/bench_streaming_read"
source "$(dirname "$0")/loopback_tools.sh"
require_tools "$server" "$driver"
chunk=16384

# Requests per chunk.
file="$work/data.bin"
size=$((40 * 1024 * 1024))
head -c "$size" /dev/urandom >"$file"
log="$work/requests.log"
start_loopback "$server" --log "$log" "$file"
location="http://127.0.0.1:$port/"
chunks=$(((size + chunk - 1) / chunk))

# The log's line count once the server has written every request (it appends every 20 ms).
logged_lines() {
    local before after
    after=$(wc -l <"$log" 2>/dev/null || echo 0)
    while :; do
        sleep 0.1
        before=$after
        after=$(wc -l <"$log" 2>/dev/null || echo 0)
        [ "$before" = "$after" ] && break
    done
    echo "$after"
}

for block in 4096 100003 1048576 3145728; do
    : >"$work/per_chunk"
    for run in 1 2 3 4 5; do
        folder="$work/fetch$run"
        mkdir -p "$folder"
        first=$(logged_lines)
        if ! "$driver" --block "$block" "$location" "$size" "$folder" >"$work/out" 2>"$work/err"; then
            echo "$bench_name: block $block failed: $(cat "$work/err")" >&2
        fi
        last=$(logged_lines)
        # GETs of the run and the bytes they asked for.
        tail -n +"$((first + 1))" "$log" | head -n "$((last - first))" | awk -v chunks="$chunks" \
            -v size="$size" '$1 == "GET" {
                n++
                if (split($3, r, /[=-]/) == 3) asked += r[3] - r[2] + 1; else asked += size
            } END { printf "%.3f %.3f %d\n", n / chunks, asked / size, n }' >>"$work/per_chunk"
        if ! cmp -s -n "$size" "$file" "$folder/data/file"; then
            echo "$bench_name: block $block: the partial file differs from the source" >&2
        fi
        rm -rf "$folder"
    done
    sort -n "$work/per_chunk" | awk -v block="$block" -v chunks="$chunks" '
        { v[NR] = $1; a[NR] = $2; g[NR] = $3 }
        END {
            m = int((NR + 1) / 2)
            printf "requests per chunk, block %d: median %.3f (%d GETs for %d chunks, bytes asked %.3f of the file), worst %.3f\n",
                block, v[m], g[m], chunks, a[m], v[NR]
        }'
done
stop_loopback

# Four streams against one.
files="$work/files"
mkdir -p "$files"
size=$((16 * 1024 * 1024))
names=(one two three four)
for name in "${names[@]}"; do
    head -c "$size" /dev/urandom >"$files/$name"
done
start_loopback "$server" --delay 20 "$files"
location="http://127.0.0.1:$port/"
: >"$work/one.times"
: >"$work/four.times"
for run in 1 2 3 4 5; do
    for threads in 1 4; do
        folder="$work/streams$run.$threads"
        mkdir -p "$folder"
        "$driver" --threads "$threads" "$location" "$size" "$folder" "${names[@]}" >"$work/out" \
            2>"$work/err" || echo "$bench_name: $threads threads failed: $(cat "$work/err")" >&2
        received=$(cut -d' ' -f1 "$work/out")
        [ "$received" = $((4 * size)) ] ||
            echo "$bench_name: $threads threads read $received bytes of $((4 * size))" >&2
        if [ "$threads" = 1 ]; then times="$work/one.times"; else times="$work/four.times"; fi
        cut -d' ' -f2 "$work/out" >>"$times"
        rm -rf "$folder"
    done
done
one=$(median <"$work/one.times")
four=$(median <"$work/four.times")
echo "four streams, 20 ms per answer: one thread median $((one / 1000000)) ms, four threads median $((four / 1000000)) ms"
awk -v a="$one" -v b="$four" 'BEGIN { printf "ratio %.2f\n", a / b }'
exit 0
