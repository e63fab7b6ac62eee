# Sourced by the archive library's benchmark scripts: the check that a tool is built, the wall
# time of one command in nanoseconds (its standard output dropped; a failure is reported under
# `bench_name`) and the median of five numbers.

# Ends the calling script quietly when the tool is not built.
require_tool() {
    if [ ! -x "$1" ]; then
        echo "$bench_name: $1 is not built" >&2
        exit 0
    fi
}

elapsed_ns() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null || echo "$bench_name: $1 failed" >&2
    end=$(date +%s%N)
    echo $((end - start))
}

median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
