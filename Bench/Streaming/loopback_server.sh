# Sourced by the streaming benchmarks: checks that the programs named are built and curl is
# installed (the benchmark is skipped, exit 0, when not), makes the work folder `work` (removed at
# exit), generates `file` of `size` random bytes in it and starts the tree's loopback_httpd on it
# (stopped at exit); `port` is its port.
# Needs: name (for messages), build, size; sets server, work, file, port; defines elapsed_ns and
# median.
server="$build/Tests/loopback_httpd"
for program in "$server" "$@"; do
    if [ ! -x "$program" ]; then
        echo "$name: $program is not built" >&2
        exit 0
    fi
done
if ! command -v curl >/dev/null; then
    echo "$name: curl is not installed" >&2
    exit 0
fi

work=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
file="$work/data.bin"
head -c "$size" /dev/urandom >"$file"

"$server" "$file" >"$work/port" &
pid=$!
for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.05
done
port=$(head -n1 "$work/port")
if [ -z "$port" ]; then
    echo "$name: loopback_httpd did not start" >&2
    exit 1
fi

# Runs the command with its output in $work/out and prints the nanoseconds it took.
elapsed_ns() {
    local start end
    start=$(date +%s%N)
    "$@" >"$work/out" 2>"$work/err" || echo "$name: failed: $*: $(cat "$work/err")" >&2
    end=$(date +%s%N)
    echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
