#!/usr/bin/env python3
"""Checks a stream of stored blocks on standard input: each block of MD5SIZE data bytes (the last
one may be shorter) is followed by the 32 hexadecimal digits of its MD5. Prints the number of data
bytes and exits with 0 when every digest matches; names the first block that differs and exits
with 1 otherwise. transport_vs_curl.sh checks curl's copy of the stored ranges with it, as the
transport checks its own.
Usage: stored_blocks_check.py MD5SIZE"""
import hashlib
import sys


def main():
    if len(sys.argv) != 2 or int(sys.argv[1]) <= 0:
        sys.exit(__doc__.splitlines()[-1])
    stored = int(sys.argv[1]) + 32
    read = sys.stdin.buffer.read
    md5 = hashlib.md5
    blocks = 0
    data = 0
    while True:
        # Many blocks a read: fewer system calls; the views copy nothing.
        run = read(stored * 64)
        if not run:
            break
        view = memoryview(run)
        for at in range(0, len(run), stored):
            block = view[at:at + stored]
            digits = bytes(block[-32:]).lower()
            if len(block) <= 32 or md5(block[:-32]).hexdigest().encode() != digits:
                sys.exit("stored_blocks_check: block %d: the digest differs" % blocks)
            blocks += 1
            data += len(block) - 32
    print(data)


main()
