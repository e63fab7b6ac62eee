#!/usr/bin/env bash
# Checks the signature of a 256 MiB archive signed with a key made for the run
# (SFileAuthenticateArchiveWithKey, whole tool run) against sha1sum of the same file, five
# alternating runs each from the page cache; prints the medians and the time ratio (ours /
# sha1sum; target at most 1.3).
# Usage: authenticate_vs_sha1sum.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
bench_name=authenticate_vs_sha1sum
build="${1:-build-release}"
tool="$build/Bench/kestrave_authenticate_tool"
source "$(dirname "$0")/tesral_tools.sh"
require_tool "$tool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work/signed.tsr" || exit 1
cat "$work/signed.tsr" >/dev/null

alternate_medians "$tool" auth "$work/signed.tsr" -- sha1sum "$work/signed.tsr"
a=$ours_ns
b=$theirs_ns
echo "256 MiB: SFileAuthenticateArchive $((a / 1000000)) ms, sha1sum $((b / 1000000)) ms (medians of 5)"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio: %.2f\n", a / b }'
exit 0
