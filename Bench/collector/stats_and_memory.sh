#!/usr/bin/env bash
# Stat calls and memory of whole collection runs (`vellicor -s 100000000000`, no size pressure)
# over generated trees below the fixture's applications root:
# - `strace -f -c -e trace=stat,newfstatat,statx,lstat` of a run over 2,000 files (20 folders of
#   100 files of 1-4 KiB): prints "stat calls per file: X" (every such call of the run, the
#   fixture's own files and folders, the program's start and the process list command's reading
#   of /proc included, over the 2,000 generated files), and "stat calls per added file: X" (the
#   growth from 2,000 to 4,000 files over 2,000), and the process list command's share of a
#   run over 2,000 files beside the collector's own;
# - `/usr/bin/time -v` of runs over 10,000 and 100,000 small files (200 folders of 50 or 500
#   files of 100 bytes): prints each maximum resident set (median of five alternating runs) and
#   "bookkeeping per file: X KiB" (the growth from 10,000 to 100,000 files over 90,000).
# Installs strace and time when they are missing.
# Usage: stats_and_memory.sh [BUILD_DIR]   (default build-release)
set -uo pipefail
bench_name=stats_and_memory
source "$(dirname "$0")/collector_tools.sh"
for package in strace time; do
    [ -x "/usr/bin/$package" ] || apt-get -o DPkg::Lock::Timeout=600 install -y "$package" >/dev/null
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_tree ROOT FOLDERS FILES_PER_FOLDER MIN_BYTES MAX_BYTES
make_tree() {
    python3 -c '
import os, sys
root, folders, per, low, high = sys.argv[1], *map(int, sys.argv[2:])
line = b"0000 frame rendered without errors in 16 ms\n"
for f in range(folders):
    folder = os.path.join(root, "part%03d" % f)
    os.makedirs(folder, exist_ok=True)
    for i in range(per):
        n = f * per + i
        size = low + (n * 7919) % (high - low + 1)
        with open(os.path.join(folder, "file%05d.log" % n), "wb") as out:
            out.write((line * (size // len(line) + 1))[:size])
' "$@"
}

# prepare NAME: a fixture in $work/NAME with its environment in $work/NAME.env; prints the tree's
# folder.
prepare() {
    "$fixture" "$work/$1" >"$work/$1.env" || exit 0
    echo "$work/$1/root/Applications/Astravex II/Logs/bench"
}

run_in() { # NAME COMMAND...: runs the collector of that fixture under the command
    local name=$1
    shift
    mapfile -t environment < <(tr ' ' '\n' <"$work/$name.env")
    rm -f "$work/$name"/home/Desktop/KestraveLogs-*.zip
    (cd "$work/$name/home" && env -u DISPLAY -u WAYLAND_DISPLAY "${environment[@]}" "$@" \
        "$collector" -s 100000000000 >/dev/null 2>&1)
    rm -f "$work/$name"/home/Desktop/KestraveLogs-*.zip "$work/$name"/home/KestraveLogs-*.zip
}

# stat_calls NAME FOLDERS: the stat calls of one run over FOLDERS folders of 100 files
stat_calls() {
    make_tree "$(prepare "$1")" "$2" 100 1024 4096
    run_in "$1" strace -f -c -o "$work/strace-$1.txt" -e trace=stat,newfstatat,statx,lstat
    awk '$NF == "total" { print $4 }' "$work/strace-$1.txt"
}
calls=$(stat_calls stats 20)
more=$(stat_calls stats4000 40)
echo "stat calls of a run over 2000 files: $calls, over 4000 files: $more"
awk -v c="$calls" 'BEGIN { printf "stat calls per file: %.2f\n", c / 2000 }'
awk -v c="$calls" -v m="$more" 'BEGIN { printf "stat calls per added file: %.2f\n", (m - c) / 2000 }'
# The share of the process list command (it reads /proc once per running process, so it follows
# the machine's process count, not the tree), from one more run over the 2,000 files that records
# every call with its process.
run_in stats strace -f -o "$work/strace-stats-calls.txt" -e trace=stat,newfstatat,statx,lstat,execve
awk '$2 ~ /^execve\("\/usr\/bin\/ps"/ || $2 ~ /^execve\("\/bin\/ps"/ { ps[$1] = 1 }
     $2 ~ /^(stat|newfstatat|statx|lstat)\(/ { calls[$1]++ }
     END { for (p in calls) { total += calls[p]; if (p in ps) list += calls[p] }
           printf "of one run over 2000 files: %d stat calls, %d of them by the process list " \
                  "command (%.2f per file), the collector itself %.2f per file\n",
                  total, list, list / 2000, (total - list) / 2000 }' "$work/strace-stats-calls.txt"

make_tree "$(prepare small)" 200 50 100 100
make_tree "$(prepare large)" 200 500 100 100
rss() { # NAME: the maximum resident set of one run in KiB
    run_in "$1" /usr/bin/time -v -o "$work/time.txt"
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt"
}
small=()
large=()
for _ in 1 2 3 4 5; do
    small+=("$(rss small)")
    large+=("$(rss large)")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
a=$(median "${small[@]}")
b=$(median "${large[@]}")
echo "maximum resident set: 10000 files $a KiB, 100000 files $b KiB (runs: ${small[*]} / ${large[*]})"
awk -v a="$a" -v b="$b" 'BEGIN { printf "bookkeeping per file: %.3f KiB\n", (b - a) / 90000 }'
awk -v b="$b" 'BEGIN { printf "peak at 100000 files: %.1f MiB\n", b / 1024 }'
exit 0
