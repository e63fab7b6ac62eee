# Sourced by the archive library's benchmark scripts: the check that a tool is built, the wall
# time of one command in nanoseconds (its standard output dropped; a failure is reported under
# `bench_name`), the median of five numbers and five alternating timings of two commands.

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

# Times two commands, given one after the other with "--" between them, five times each in
# alternation; sets ours_ns and theirs_ns to the medians of the first and of the second.
alternate_medians() {
    local first=() second=() ours=() theirs=()
    while [ "$1" != -- ]; do
        first+=("$1")
        shift
    done
    shift
    second=("$@")
    for _ in 1 2 3 4 5; do
        ours+=("$(elapsed_ns "${first[@]}")")
        theirs+=("$(elapsed_ns "${second[@]}")")
    done
    ours_ns=$(median "${ours[@]}")
    theirs_ns=$(median "${theirs[@]}")
}
