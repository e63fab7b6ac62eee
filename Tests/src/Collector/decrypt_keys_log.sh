#!/usr/bin/env bash
# Reads a keys.log file with the openssl command, for the holder of the private key.
#
#   decrypt_keys_log.sh FILE PRIVATE
#
# FILE is a keys.log; PRIVATE the private key (PEM or DER, PKCS#8 or PKCS#1) that matches the
# public key keys.log was encrypted to. Writes the dump to standard output, without its trailing NUL byte.
#
# keys.log: a 4-byte little-endian length L, then L bytes of RSAES-OAEP-SHA1 holding the 16-byte
# key, then the dump and a NUL byte in AES-128-CBC under that key with a zero IV.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 FILE PRIVATE" >&2
    exit 2
fi
file=$1
private=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size=$(stat -c %s "$file")
if [ "$size" -lt 4 ]; then
    echo "$file: too short for keys.log" >&2
    exit 1
fi
length=$(od -An -tu4 -N4 --endian=little "$file" | tr -d ' \n')
if [ "$length" -eq 0 ] || [ $((4 + length)) -gt "$size" ]; then
    echo "$file: the RSA block length $length does not fit the file" >&2
    exit 1
fi

tail -c +5 "$file" | head -c "$length" > "$work/rsa"
tail -c +$((5 + length)) "$file" > "$work/aes"

openssl pkeyutl -decrypt -inkey "$private" -pkeyopt rsa_padding_mode:oaep \
    -pkeyopt rsa_oaep_md:sha1 -in "$work/rsa" -out "$work/key"
if [ "$(stat -c %s "$work/key")" -ne 16 ]; then
    echo "$file: the RSA block does not hold a 16-byte key" >&2
    exit 1
fi
key=$(od -An -tx1 "$work/key" | tr -d ' \n')
openssl enc -d -aes-128-cbc -K "$key" -iv 00000000000000000000000000000000 \
    -in "$work/aes" -out "$work/plain"

# The dump ends with one NUL byte, which is not part of it.
if [ "$(tail -c 1 "$work/plain" | od -An -tu1 | tr -d ' \n')" != "0" ]; then
    echo "$file: the decrypted dump does not end with a NUL byte" >&2
    exit 1
fi
head -c -1 "$work/plain"
