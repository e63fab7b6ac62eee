#!/usr/bin/env bash
# Applies one bsdiff patch of a 32 MiB pair with scattered edits twice: with Debian's bspatch on
# bsdiff's own file and with Kestrave::Patch::Apply on the same patch converted to the 32-bit
# chunked form (bzip2 blocks unpacked). Five alternating runs each; prints the medians and the
# time ratio (ours / bspatch; target at most 1). Both outputs must equal the new file.
# Usage: patch_vs_bspatch.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
bench_name=patch_vs_bspatch
build="${1:-build-release}"
tool="$build/Bench/kestrave_patch_tool"
source "$(dirname "$0")/tesral_tools.sh"
require_tool "$tool"
for program in bsdiff bspatch; do
    if ! command -v "$program" >/dev/null; then
        echo "patch_vs_bspatch: $program is not installed" >&2
        exit 0
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work/old" "$work/new" 7 || exit 1
echo "diffing with bsdiff (this takes a while)..."
bsdiff "$work/old" "$work/new" "$work/patch.bsdiff" || exit 1
"$tool" convert "$work/patch.bsdiff" "$work/patch.ours" "$work/old" "$work/new" || exit 1
cat "$work/old" "$work/patch.bsdiff" "$work/patch.ours" >/dev/null

alternate_medians "$tool" apply "$work/old" "$work/patch.ours" "$work/out.ours" -- \
    bspatch "$work/old" "$work/out.bspatch" "$work/patch.bsdiff"
cmp -s "$work/out.ours" "$work/new" || echo "patch_vs_bspatch: our output differs from the new file"
cmp -s "$work/out.bspatch" "$work/new" || echo "patch_vs_bspatch: bspatch's output differs"
a=$ours_ns
b=$theirs_ns
echo "32 MiB: Kestrave::Patch::Apply $((a / 1000000)) ms, bspatch $((b / 1000000)) ms (medians of 5)"
echo "patch sizes: bsdiff $(stat -c %s "$work/patch.bsdiff") bytes, ours $(stat -c %s "$work/patch.ours") bytes"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio: %.2f\n", a / b }'
exit 0
