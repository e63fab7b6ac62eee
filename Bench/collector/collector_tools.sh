# Sourced by the collector benchmarks that run the real collector: sets `collector` (absolute)
# and `fixture` from the build folder of the first argument (default build-release), or ends
# the calling script quietly when either is not built. $1 of the caller: the build folder;
# `bench_name`: the caller's name for its messages.
build="${1:-build-release}"
collector="$build/src/vellicor"
fixture="$build/Tests/src/Fixture/vellicor-fixture"
for tool in "$collector" "$fixture"; do
    if [ ! -x "$tool" ]; then
        echo "$bench_name: $tool is not built" >&2
        exit 0
    fi
done
collector=$(realpath "$collector")
