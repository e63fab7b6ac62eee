#!/usr/bin/env bash
# Reads a 64 MiB stored member of an archive with 65536-byte raw chunks in 1 MiB reads through the
# chunk-MD5 layer (every chunk checked against its MD5; whole tool run) against md5sum of a file
# holding the same bytes, five alternating runs each from the page cache; prints the medians and
# the time ratio (ours / md5sum; target at most 1.5).
# Usage: md5verify_vs_md5sum.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
bench_name=md5verify_vs_md5sum
build="${1:-build-release}"
tool="$build/Bench/kestrave_md5verify_tool"
source "$(dirname "$0")/tesral_tools.sh"
require_tool "$tool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work/chunked.tsr" "$work/member.bin" || exit 1
cat "$work/chunked.tsr" "$work/member.bin" >/dev/null

alternate_medians "$tool" read "$work/chunked.tsr" -- md5sum "$work/member.bin"
a=$ours_ns
b=$theirs_ns
echo "64 MiB: verified member read $((a / 1000000)) ms, md5sum $((b / 1000000)) ms (medians of 5)"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio: %.2f\n", a / b }'
exit 0
