# Sourced by the streaming benchmarks that download from the tree's loopback_httpd: a work folder
# `work` removed at exit, `start_loopback SERVER [OPTION...] PATH` (starts the server on PATH with
# the options, sets `port`, and stops it at exit; ends the calling script when it does not start),
# `stop_loopback` (stops it before another starts), the timing helpers
# `elapsed_ns COMMAND...` (nanoseconds the command took; its standard output goes to
# "$work/out", its standard error to "$work/err", shown when it fails), `median` and `best` (of
# the numbers on standard input), and `require_tools TOOL...` (ends the calling script with
# status 0, the benchmark skipped, when a program path given is not built or a command named is
# not installed). `bench_name`: the caller's name for its messages.
work=$(mktemp -d)
loopback_pid=""
stop_loopback() {
    if [ -n "$loopback_pid" ]; then
        kill "$loopback_pid" 2>/dev/null
        wait "$loopback_pid" 2>/dev/null
    fi
    loopback_pid=""
}
loopback_cleanup() {
    stop_loopback
    rm -rf "$work"
}
trap loopback_cleanup EXIT

start_loopback() {
    : >"$work/port"
    "$@" >"$work/port" &
    loopback_pid=$!
    for _ in $(seq 100); do
        [ -s "$work/port" ] && break
        sleep 0.05
    done
    port=$(head -n1 "$work/port")
    if [ -z "$port" ]; then
        echo "$bench_name: loopback_httpd did not start" >&2
        exit 1
    fi
}

elapsed_ns() {
    local start end
    start=$(date +%s%N)
    "$@" >"$work/out" 2>"$work/err" || echo "$bench_name: failed: $*: $(cat "$work/err")" >&2
    end=$(date +%s%N)
    echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { sort -n | head -n1; }

require_tools() {
    local tool
    for tool in "$@"; do
        if [[ "$tool" == */* ]]; then
            [ -x "$tool" ] && continue
            echo "$bench_name: $tool is not built" >&2
        else
            command -v "$tool" >/dev/null && continue
            echo "$bench_name: $tool is not installed" >&2
        fi
        exit 0
    done
}
