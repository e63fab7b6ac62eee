#!/usr/bin/env bash
# Builds the suites that run threads (CTest label "threads": the archive library's, the streaming
# package's, the core's thread, lock, pool and job suites) and the window's output reader's into
# build-tsan/ with ThreadSanitizer and runs them. Any report fails the run. Warnings are the
# sanitizer build's business (scripts/test.sh): at -O1 g++ 12 warns of overflows in inlined
# standard code that are not there.
# JOBS sets the parallel jobs (default: the processor count). The compiler cache is used when the
# environment names one (CCACHE_DIR) and ccache is installed. The ThreadSanitizer runtime
# (libtsan2) comes with g++, which scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc 2>/dev/null || echo 4)}
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [ -n "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
flags="-fsanitize=thread -O1"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELLICOR_SANITIZE=OFF \
    -DVELLICOR_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
    "${launcher[@]}" >/dev/null
cmake --build build-tsan --parallel "$jobs" --target \
    Source_Packages_Tesral_tests Source_Packages_Streaming_tests Source_System_Thread_tests \
    Source_System_Lock_tests Source_Packages_Util_Jobs_tests src_Shell_tests

# A report makes the test fail (exitcode), and the children of the tests report as well.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 \
suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# ThreadSanitizer's memory layout does not hold with every address randomisation a kernel may
# use: the tests run with it turned off where setarch can do so.
run=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
    run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir build-tsan -L '^threads$' --output-on-failure --parallel "$jobs" \
    --no-tests=error
# The window's output reader and the redirection it reads (src/Shell, no display needed).
"${run[@]}" ctest --test-dir build-tsan -R '^(OutputReader|OutputPipe|Utf8Stream)\.' \
    --output-on-failure --parallel "$jobs" --no-tests=error
