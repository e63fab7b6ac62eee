#!/usr/bin/env bash
# One collector run against one resolver time-out, on a resolver that drops every query: in a
# private mount namespace /etc/resolv.conf is bind-mounted to a file that names a local UDP port
# (a small socket that reads and ignores every query) with a time-out of 2 s and one attempt.
# Over the built-in host list the network table is the stretch of the run between the progress
# lines "Building file list..." and "Preparing data for archiving..." (the rest of the report is
# written in it too); one time-out is what `getent ahostsv4` of one such host takes in the same
# namespace. Prints both medians of five alternating runs and "ratio: X" (table / time-out).
# With a host list file (lines "group name", as VELLICOR_HOST_LIST takes them) the table is built
# from that list instead of the built-in one.
# Needs root (unshare -m, port 53 of a loopback address).
# Usage: hosts_vs_timeout.sh [BUILD_DIR] [HOST_LIST]   (default build-release, the built-in list)
set -uo pipefail
bench_name=hosts_vs_timeout
source "$(dirname "$0")/collector_tools.sh"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v python3 >/dev/null; then
    echo "hosts_vs_timeout: needs root, unshare and python3" >&2
    exit 0
fi
work=$(mktemp -d)
server=127.53.0.1
dropper=""
cleanup() {
    if [ -n "$dropper" ]; then kill "$dropper" 2>/dev/null; wait "$dropper" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
' "$server" >"$work/dropper.log" 2>&1 &
dropper=$!
for _ in $(seq 50); do grep -q ready "$work/dropper.log" 2>/dev/null && break; sleep 0.1; done
if ! grep -q ready "$work/dropper.log"; then
    echo "hosts_vs_timeout: cannot listen on $server:53" >&2
    exit 0
fi
printf 'nameserver %s\noptions timeout:2 attempts:1\n' "$server" >"$work/resolv.conf"

"$fixture" "$work/fixture" >"$work/env" || exit 0
mapfile -t environment < <(tr ' ' '\n' <"$work/env" | grep -v '^VELLICOR_HOST_LIST=')
if [ -n "${2:-}" ]; then
    environment+=("VELLICOR_HOST_LIST=$(realpath "$2")")
fi

# Runs the command in a private mount namespace that sees the dropping resolver; prints the
# seconds between the two marker lines of its output (or the whole run without markers).
in_namespace() {
    unshare -m -- sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$work/resolv.conf" \
        python3 -c '
import subprocess, sys, time
start = time.monotonic()
marks = {}
with subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as p:
    for line in p.stdout:
        text = line.decode(errors="replace").strip()
        if text in ("Building file list...", "Preparing data for archiving..."):
            marks[text] = time.monotonic()
end = time.monotonic()
if len(marks) == 2:
    print("%.6f" % (marks["Preparing data for archiving..."] - marks["Building file list..."]))
else:
    print("%.6f" % (end - start))
' "$@"
}

tables=()
timeouts=()
for _ in 1 2 3 4 5; do
    tables+=("$(cd "$work/fixture/home" && in_namespace env -u DISPLAY -u WAYLAND_DISPLAY \
        "${environment[@]}" "$collector")")
    rm -f "$work"/fixture/home/Desktop/KestraveLogs-*.zip "$work"/fixture/home/KestraveLogs-*.zip
    timeouts+=("$(in_namespace getent ahostsv4 us.patch.orvanto.invalid)")
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
table=$(median "${tables[@]}")
timeout=$(median "${timeouts[@]}")
echo "network table $table s, one resolver time-out $timeout s (runs: ${tables[*]} / ${timeouts[*]})"
awk -v a="$table" -v b="$timeout" 'BEGIN { printf "ratio: %.2f\n", a / b }'
exit 0
