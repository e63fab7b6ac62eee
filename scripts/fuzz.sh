#!/usr/bin/env bash
# Runs the fuzz targets of Tests/Fuzz under libFuzzer.
#
#     scripts/fuzz.sh [TARGET|all] [SECONDS]      (default: all, 60 seconds each)
#
# Installs clang and its runtime libraries when missing (the fuzz build needs them; the ordinary
# build and CI do not), configures and builds build-fuzz/ with -DVELLICOR_FUZZ=ON, and runs each
# target for SECONDS over its corpus Tests/Fuzz/corpus/TARGET/. The inputs the fuzzer finds that
# widen the coverage are kept in build-fuzz/corpus/TARGET/ for the next run; an input that shows a
# fault is written into the corpus in the tree (crash-*, leak-*, timeout-*, oom-*), where the
# replay test FuzzReplay.TARGET picks it up, and the script ends with status 1. A run that holds
# more than 512 MB, or asks for that much in one allocation, is such a fault (oom-*): no input of
# these sizes may make the code under test take that much memory.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
case "$seconds" in
'' | *[!0-9]*)
    echo "fuzz.sh: SECONDS must be a whole number: $seconds" >&2
    exit 2
    ;;
esac

# The fuzz build's compiler and runtime come in addition to the project's packages.
bash scripts/install-deps.sh clang libclang-rt-14-dev

corpus_root=Tests/Fuzz/corpus
if [ "$target" = all ]; then
    targets=()
    for dir in "$corpus_root"/*/; do
        targets+=("$(basename "$dir")")
    done
else
    if [ ! -d "$corpus_root/$target" ]; then
        echo "fuzz.sh: no such target (no folder $corpus_root/$target)" >&2
        exit 2
    fi
    targets=("$target")
fi

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build-fuzz -DVELLICOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz --parallel "$jobs" --target "${targets[@]}"

# AddressSanitizer keeps up to 256 MB of freed memory in its quarantine, which with the runtime's
# own came to about 400 of the 512 MB that -rss_limit_mb below allows (an empty input was once
# reported as out of memory); a small quarantine leaves the limit to what the code under test
# holds. Options the caller sets come after it and win.
export ASAN_OPTIONS="quarantine_size_mb=32${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

failed=()
for name in "${targets[@]}"; do
    corpus="$corpus_root/$name"
    work="build-fuzz/corpus/$name"
    mkdir -p "$work"
    echo "== $name: ${seconds} s over $corpus"
    if ! build-fuzz/Tests/Fuzz/"$name" -max_total_time="$seconds" -rss_limit_mb=512 \
        -artifact_prefix="$corpus/" -print_final_stats=1 "$work" "$corpus"; then
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: findings in: ${failed[*]} (inputs written to $corpus_root/<target>/)" >&2
    exit 1
fi
echo "fuzz.sh: no findings in ${targets[*]}"
