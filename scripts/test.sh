#!/usr/bin/env bash
# Installs what is missing, builds the whole tree into build/ with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, and runs the complete test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug -DVELLICOR_SANITIZE=ON \
    -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror
cmake --build build --parallel "$jobs"
ctest --test-dir build --output-on-failure --parallel "$jobs" --no-tests=error
