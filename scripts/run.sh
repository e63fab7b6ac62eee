#!/usr/bin/env bash
# Installs what is missing, builds an optimised tree into build-release/ and runs the
# collector with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELLICOR_SANITIZE=OFF >/dev/null
cmake --build build-release --parallel "$jobs"

if [ ! -x build-release/src/vellicor ]; then
    echo "run.sh: the collector (build-release/src/vellicor) is not built yet" >&2
    exit 1
fi
exec build-release/src/vellicor "$@"
